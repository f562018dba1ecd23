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

/// What became of one line: its word in the result line.
enum class Verdict {
  Created,    ///< stored now (the service answered 201)
  Exists,     ///< stored before (the service answered 200)
  Skipped,    ///< an empty line
  Malformed,  ///< not an assertion line
  Invalid,    ///< an assertion that fails the local checks; nothing was sent
  Api,        ///< the service refused it
  Transport,  ///< no answer from the service
};

/// What became of one line.
struct Outcome {
  Verdict verdict = Verdict::Transport;
  std::string text;     ///< the hash when stored, else the error
  std::string code;     ///< the service's error code (Api)
  long httpStatus = 0;  ///< the service's HTTP status (Api; 0 for an answer that was no use)
  [[nodiscard]] bool stored() const {
    return verdict == Verdict::Created || verdict == Verdict::Exists;
  }
  [[nodiscard]] bool failed() const { return !stored() && verdict != Verdict::Skipped; }
};

/// The word of a verdict in result lines: "created", "exists", "skipped",
/// "malformed", "invalid", "api" or "transport".
[[nodiscard]] const char* VerdictWord(Verdict v);

/// The result line of input line `line` (JSON, with its newline).
[[nodiscard]] std::string ResultLine(std::uint64_t line, const Outcome& o);

/// What became of the submission of one line, from the call's result: the
/// service's word for a stored claim, and for a failure its kind.
[[nodiscard]] Outcome Classify(const Result<CreateResponse>& created);

/// @par Thread Safety
/// For one controlling thread; the workers synchronise with it internally.
class Workers {
 public:
  /// `count` threads; once `maxNoAnswer` calls in a row (as they end) got
  /// no answer from the service, the workers take no more lines.
  Workers(std::shared_ptr<const Client> shared, int count, std::uint64_t maxNoAnswer);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  /// Waits for the queued lines and the calls in flight.
  ~Workers();

  void push(Job job);
  /// Drops the lines no worker has taken yet; the first dropped line, if any.
  std::optional<std::uint64_t> dropQueued();
  /// Moves the finished outcomes into `out`, waiting up to `waitMs` for one.
  void collect(std::map<std::uint64_t, Outcome>& out, int waitMs);
  /// Whether the workers stopped taking lines: the service stopped answering.
  [[nodiscard]] bool gaveUp() const;

 private:
  void work();
  [[nodiscard]] Outcome submit(const std::string& text) const;

  std::shared_ptr<const Client> client;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<Job> queue;                      // guarded by mu
  std::map<std::uint64_t, Outcome> finished;  // guarded by mu
  bool closing = false;                       // guarded by mu
  const std::uint64_t maxNoAnswer;
  std::uint64_t noAnswerInRow = 0;  // guarded by mu
  std::vector<std::thread> threads;
};

}  // namespace trelm::cli
