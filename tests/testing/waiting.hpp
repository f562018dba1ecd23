// SPDX-License-Identifier: Apache-2.0
#pragma once

// Waiting on conditions instead of fixed sleeps, always with a bound, so a
// slow or loaded machine makes a test slower but never wrong, and a fault
// makes it fail rather than hang.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace trelm::testing {

/// Polls `done` until it holds or `timeout` passes; returns its last value.
template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

/// A one-time event: notified once (or more, which changes nothing) by one
/// thread, waited for by others.
class Notification {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu);
      notified = true;
    }
    cv.notify_all();
  }
  /// True once notified; false when `timeout` passed first.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return notified; });
  }
  [[nodiscard]] bool HasBeenNotified() {
    std::lock_guard lock(mu);
    return notified;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool notified = false;
};

}  // namespace trelm::testing
