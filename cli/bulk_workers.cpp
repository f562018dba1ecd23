// SPDX-License-Identifier: Apache-2.0
#include "bulk_workers.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "claim_input.hpp"
#include "line_reader.hpp"

namespace trelm::cli {

Workers::Workers(std::shared_ptr<const Client> shared, int count, std::uint64_t noAnswerLimit)
    : client(std::move(shared)), maxNoAnswer(noAnswerLimit) {
  threads.reserve(static_cast<std::size_t>(count));
  try {
    for (int i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
  } catch (const std::system_error& e) {
    // Too many threads for the limits (e.g. ulimit -v): nothing is taken.
    startFailure = "cannot start " + std::to_string(count) + " threads for --jobs (" +
                   e.code().message() + " after " + std::to_string(threads.size()) +
                   "); give a smaller --jobs";
    std::lock_guard lock(mu);
    closing = true;
    noAnswerInRow = maxNoAnswer;
  }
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
      // Long lines take several times their size while they are decoded,
      // signed and sent: a line waits while others hold the bytes.
      auto fits = [this] {
        return bytesInFlight == 0 || bytesInFlight + queue.front().text.size() <= kMaxBytesInFlight;
      };
      wake.wait(lock, [&] {
        if (noAnswerInRow >= maxNoAnswer) return true;
        if (queue.empty()) return closing;
        return fits();
      });
      if (queue.empty() || noAnswerInRow >= maxNoAnswer) return;
      job = std::move(queue.front());
      queue.pop_front();
      bytesInFlight += job.text.size();
    }
    const std::size_t bytes = job.text.size();
    Outcome o = submit(std::move(job.text));
    {
      std::lock_guard lock(mu);
      bytesInFlight -= bytes;
      noAnswerInRow = o.unanswered() ? noAnswerInRow + 1 : 0;
      finished.emplace(job.line, std::move(o));
    }
    done.notify_one();
    // Bytes were freed: a worker that waited for them can take a line.
    wake.notify_one();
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
    case Verdict::TooLarge:
      return "too_large";
    case Verdict::Invalid:
      return "invalid";
    case Verdict::Signer:
      return "signer";
    case Verdict::Api:
      return "api";
    case Verdict::Transport:
      break;
  }
  return "transport";
}

namespace {

// An error text or code in a result line: whole up to a few KiB, so that a
// result line stays short whatever the service says.
std::string capped(const std::string& text) {
  constexpr std::size_t kMax = 4096;
  if (text.size() <= kMax) return json::MarshalString(text);
  std::size_t cut = kMax;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
  return json::MarshalString(text.substr(0, cut) + "...");
}

}  // namespace

std::string ResultLine(std::uint64_t line, const Outcome& o, std::uint64_t lineSum) {
  std::string out =
      "{\"line\":" + std::to_string(line) + ",\"result\":\"" + VerdictWord(o.verdict) + '"';
  if (o.stored()) {
    out += ",\"hash\":";
    out += capped(o.text);
  } else if (o.verdict != Verdict::Skipped) {
    if (o.verdict == Verdict::Api) {
      // An answer that could not be used has no status of its own.
      if (o.httpStatus > 0) out += ",\"status\":" + std::to_string(o.httpStatus);
      out += ",\"code\":";
      out += capped(o.code);
    }
    out += ",\"error\":";
    out += capped(o.text);
  }
  out += ",\"line_sum\":\"" + LineSum::Hex(lineSum) + "\"}\n";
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
    case ErrorKind::Decode:
      // An answer came but could not be used (e.g. a body that is not JSON).
      o.verdict = Verdict::Api;
      o.code = "BAD_RESPONSE";
      break;
    case ErrorKind::Signer:
      o.verdict = Verdict::Signer;
      break;
    case ErrorKind::Transport:
    case ErrorKind::Timeout:
    case ErrorKind::Canceled:
    case ErrorKind::TLS:
    case ErrorKind::LocalFile:
      o.verdict = Verdict::Transport;
      break;
    case ErrorKind::Validation:
    case ErrorKind::Signature:
    case ErrorKind::Other:
      // Refused before anything was sent: the checks, or signing (a NaN).
      o.verdict = Verdict::Invalid;
      break;
  }
  return o;
}

std::optional<Outcome> CheckLine(const std::string& text) {
  Outcome o;
  if (text.find_first_not_of(" \t\r") == std::string::npos) {
    o.verdict = Verdict::Skipped;
    return o;
  }
  return std::nullopt;
}

Outcome Workers::submit(std::string text) const {
  if (auto early = CheckLine(text)) return *early;
  auto a = ClaimFromLine(text);
  text = std::string();  // the line's bytes are not needed while the claim is sent
  if (!a) {
    Outcome o;
    o.verdict = Verdict::Malformed;
    o.text = "malformed line: " + a.error();
    return o;
  }
  return Classify(client->Submit(Context::Background(), std::move(*a)));
}

}  // namespace trelm::cli
