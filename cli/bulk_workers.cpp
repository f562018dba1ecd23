// SPDX-License-Identifier: Apache-2.0
#include "bulk_workers.hpp"

#include <chrono>
#include <utility>

namespace trelm::cli {

Workers::Workers(std::shared_ptr<const Client> shared, int count) : client(std::move(shared)) {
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

void Workers::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu);
      wake.wait(lock, [this] { return closing || !queue.empty(); });
      if (queue.empty()) return;
      job = std::move(queue.front());
      queue.pop_front();
    }
    Outcome o = submit(job.text);
    {
      std::lock_guard lock(mu);
      finished.emplace(job.line, std::move(o));
    }
    done.notify_one();
  }
}

Outcome Workers::submit(const std::string& text) const {
  Outcome o;
  if (text.find_first_not_of(" \t\r") == std::string::npos) {
    o.text = "empty line";
    return o;
  }
  Assertion a;
  if (auto r = json::Unmarshal(text, a); !r) {
    o.text = "malformed line: " + r.error().Message();
    return o;
  }
  // The client signs anew; whatever signatures the line carried go.
  a.Signatures.clear();
  o.sent = true;
  auto hash = client->Assert(Context::Background(), std::move(a));
  if (hash) {
    o.stored = true;
    o.text = std::move(*hash);
  } else {
    o.text = hash.error().Message();
  }
  return o;
}

}  // namespace trelm::cli
