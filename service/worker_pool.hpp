// SPDX-License-Identifier: Apache-2.0
#pragma once

// Threads that run jobs in the order they were submitted. A thread is started
// only when a job finds every running thread busy and no other thread
// starting, up to a maximum, so an idle service holds few threads, a burst of
// short jobs few more, and a busy one many.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace trelm::service {

/// @par Thread Safety
/// `Submit` may be called from any thread, also from a job; `Shutdown` from
/// any thread but a job's.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  /// Shuts down, as `Shutdown` does.
  ~WorkerPool();

  /// Queues `job`; false (and `job` dropped) once the pool is shutting down.
  bool Submit(std::function<void()> job);

  /// Runs the jobs queued so far, then ends every thread and returns.
  void Shutdown();

 private:
  void run();
  void startIfNeeded();  // with `mu` held

  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  std::size_t maxThreads;
  std::size_t idle = 0;
  std::size_t starting = 0;  // started, not yet waiting for jobs
  bool stopping = false;
};

}  // namespace trelm::service
