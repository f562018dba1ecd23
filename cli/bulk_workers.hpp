// SPDX-License-Identifier: Apache-2.0
#pragma once

// The threads of a bulk submission: each takes the oldest queued line,
// decodes it and submits it on the one shared client.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "trelm/client.hpp"

namespace trelm::cli {

/// One input line to submit.
struct Job {
  std::uint64_t line = 0;
  std::string text;
};

/// What became of one line.
struct Outcome {
  bool sent = false;    ///< it reached the service
  bool stored = false;  ///< and was stored; `text` is then the hash, else the error
  std::string text;
};

/// @par Thread Safety
/// For one controlling thread; the workers synchronise with it internally.
class Workers {
 public:
  Workers(std::shared_ptr<const Client> shared, int count);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  /// Waits for the queued lines and the calls in flight.
  ~Workers();

  void push(Job job);
  /// Drops the lines no worker has taken yet; the first dropped line, if any.
  std::optional<std::uint64_t> dropQueued();
  /// Moves the finished outcomes into `out`, waiting up to `waitMs` for one.
  void collect(std::map<std::uint64_t, Outcome>& out, int waitMs);

 private:
  void work();
  Outcome submit(const std::string& text) const;

  std::shared_ptr<const Client> client;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<Job> queue;                      // guarded by mu
  std::map<std::uint64_t, Outcome> finished;  // guarded by mu
  bool closing = false;                       // guarded by mu
  std::vector<std::thread> threads;
};

}  // namespace trelm::cli
