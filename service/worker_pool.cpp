// SPDX-License-Identifier: Apache-2.0
#include "worker_pool.hpp"

#include <algorithm>
#include <utility>

namespace trelm::service {

WorkerPool::WorkerPool(std::size_t max) : maxThreads(std::max<std::size_t>(max, 1)) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  jobs.push_back(std::move(job));
  // Jobs already queued have a claim on the idle threads too. A thread
  // counts as idle from its start, and only one starts at a time: a burst
  // of short jobs is run by the threads there are before many more could
  // start, while jobs that keep their threads waiting still start one after
  // another as fast as threads start.
  startIfNeeded();
  wake.notify_one();
  return true;
}

void WorkerPool::startIfNeeded() {
  if (!stopping && idle < jobs.size() && starting == 0 && threads.size() < maxThreads) {
    ++idle;
    ++starting;
    threads.emplace_back([this] { run(); });
  }
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> ending;
  {
    std::lock_guard lock(mu);
    stopping = true;
    ending.swap(threads);
  }
  wake.notify_all();
  for (auto& t : ending) t.join();
}

void WorkerPool::run() {
  std::unique_lock lock(mu);
  --starting;
  // Jobs still waiting for a thread: the next one starts now.
  startIfNeeded();
  for (;;) {
    wake.wait(lock, [this] { return stopping || !jobs.empty(); });
    --idle;
    if (jobs.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever it holds goes before the lock is taken again
    lock.lock();
    ++idle;
  }
}

}  // namespace trelm::service
