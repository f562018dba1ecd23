// SPDX-License-Identifier: Apache-2.0
#include "bulk_workers.hpp"

#include <chrono>
#include <utility>

namespace trelm::cli {

Workers::Workers(std::shared_ptr<const Client> shared, int count, std::uint64_t noAnswerLimit)
    : client(std::move(shared)), maxNoAnswer(noAnswerLimit) {
  threads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
}

Workers::~Workers() {
  {
    std::lock_guard lock(mu);
    closing = true;
  }
  wake.notify_all();
  for (auto& t : threads) t.join();
}

void Workers::push(Job job) {
  {
    std::lock_guard lock(mu);
    queue.push_back(std::move(job));
  }
  wake.notify_one();
}

std::optional<std::uint64_t> Workers::dropQueued() {
  std::lock_guard lock(mu);
  if (queue.empty()) return std::nullopt;
  const auto first = queue.front().line;
  queue.clear();
  return first;
}

void Workers::collect(std::map<std::uint64_t, Outcome>& out, int waitMs) {
  std::unique_lock lock(mu);
  if (finished.empty() && waitMs > 0) {
    done.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !finished.empty(); });
  }
  out.merge(finished);
}

bool Workers::gaveUp() const {
  std::lock_guard lock(mu);
  return noAnswerInRow >= maxNoAnswer;
}

void Workers::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu);
      wake.wait(lock,
                [this] { return closing || (!queue.empty() && noAnswerInRow < maxNoAnswer); });
      if (queue.empty() || noAnswerInRow >= maxNoAnswer) return;
      job = std::move(queue.front());
      queue.pop_front();
    }
    Outcome o = submit(job.text);
    {
      std::lock_guard lock(mu);
      noAnswerInRow = o.verdict == Verdict::Transport ? noAnswerInRow + 1 : 0;
      finished.emplace(job.line, std::move(o));
    }
    done.notify_one();
  }
}

const char* VerdictWord(Verdict v) {
  switch (v) {
    case Verdict::Created:
      return "created";
    case Verdict::Exists:
      return "exists";
    case Verdict::Skipped:
      return "skipped";
    case Verdict::Malformed:
      return "malformed";
    case Verdict::Invalid:
      return "invalid";
    case Verdict::Api:
      return "api";
    case Verdict::Transport:
      break;
  }
  return "transport";
}

std::string ResultLine(std::uint64_t line, const Outcome& o) {
  std::string out =
      "{\"line\":" + std::to_string(line) + ",\"result\":\"" + VerdictWord(o.verdict) + '"';
  if (o.stored()) {
    out += ",\"hash\":";
    out += json::MarshalString(o.text);
  } else if (o.verdict != Verdict::Skipped) {
    if (o.verdict == Verdict::Api) {
      if (o.httpStatus > 0) out += ",\"status\":" + std::to_string(o.httpStatus);
      out += ",\"code\":";
      out += json::MarshalString(o.code);
    }
    out += ",\"error\":";
    out += json::MarshalString(o.text);
  }
  out += "}\n";
  return out;
}

Outcome Classify(const Result<CreateResponse>& created) {
  Outcome o;
  if (created) {
    const bool before =
        created->Status == "exists" || (created->Status != "created" && created->StatusCode == 200);
    o.verdict = before ? Verdict::Exists : Verdict::Created;
    o.text = created->Hash;
    return o;
  }
  const Error& e = created.error();
  o.text = e.Message();
  switch (e.Kind()) {
    case ErrorKind::API:
      o.verdict = Verdict::Api;
      if (const auto* api = e.As<APIError>()) {
        o.code = api->Code;
        o.httpStatus = static_cast<long>(api->StatusCode);
      }
      break;
    case ErrorKind::Validation:
    case ErrorKind::Signer:
    case ErrorKind::Signature:
    case ErrorKind::LocalFile:
      // Refused before anything was sent: the checks, or signing (a NaN).
      o.verdict = Verdict::Invalid;
      break;
    case ErrorKind::Decode:
      // An answer came but could not be used (e.g. a body that is not JSON).
      o.verdict = Verdict::Api;
      o.code = "BAD_RESPONSE";
      break;
    case ErrorKind::Transport:
    case ErrorKind::Timeout:
    case ErrorKind::Canceled:
    case ErrorKind::TLS:
    case ErrorKind::Other:
      o.verdict = Verdict::Transport;
      break;
  }
  return o;
}

Outcome Workers::submit(const std::string& text) const {
  Outcome o;
  if (text.find_first_not_of(" \t\r") == std::string::npos) {
    o.verdict = Verdict::Skipped;
    return o;
  }
  // Strictly: a line with a typo in a key, a member twice or malformed
  // UTF-8 must not be signed as something else.
  Assertion a;
  if (auto r = json::Unmarshal(text, a, json::Refuse::All); !r) {
    o.verdict = Verdict::Malformed;
    o.text = "malformed line: " + r.error().Message();
    return o;
  }
  // The client signs anew; whatever signatures the line carried go.
  a.Signatures.clear();
  return Classify(client->Submit(Context::Background(), std::move(a)));
}

}  // namespace trelm::cli
