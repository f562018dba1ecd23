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
  TooLarge,   ///< longer than --max-line-bytes; never read whole, nothing was sent
  Invalid,    ///< an assertion that fails the local checks; nothing was sent
  Api,        ///< the service refused it
  Transport,  ///< no answer from the service
  Signer,     ///< the signer could not sign (ssh-agent gone, a callback failing)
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
  /// No answer, or no signature: nothing was learned about the line itself.
  [[nodiscard]] bool unanswered() const {
    return verdict == Verdict::Transport || verdict == Verdict::Signer;
  }
};

/// The word of a verdict in result lines: "created", "exists", "skipped",
/// "malformed", "too_large", "invalid", "api", "transport" or "signer".
[[nodiscard]] const char* VerdictWord(Verdict v);

/// The result line of input line `line` (JSON, with its newline), ending
/// with the checksum of the input line ("line_sum", see `LineSum`). Error
/// texts and codes are cut to a few KiB.
[[nodiscard]] std::string ResultLine(std::uint64_t line, const Outcome& o, std::uint64_t lineSum);

/// What became of the submission of one line, by the kind of its error.
[[nodiscard]] Outcome Classify(const Result<CreateResponse>& created);

/// The outcome of a line that was not decoded or sent: empty, malformed, or
/// valid to send (nothing); `maxLineBytes` does not apply here.
[[nodiscard]] std::optional<Outcome> CheckLine(const std::string& text);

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
  /// Why not all threads could be started (then none takes a line); empty
  /// when they were.
  [[nodiscard]] const std::string& startError() const { return startFailure; }

 private:
  void work();
  [[nodiscard]] Outcome submit(std::string text) const;

  // The most bytes of input lines that the workers handle at once (one line
  // is always taken, however long).
  static constexpr std::size_t kMaxBytesInFlight = std::size_t{4} << 20;

  std::shared_ptr<const Client> client;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<Job> queue;                      // guarded by mu
  std::map<std::uint64_t, Outcome> finished;  // guarded by mu
  bool closing = false;                       // guarded by mu
  const std::uint64_t maxNoAnswer;
  std::uint64_t noAnswerInRow = 0;  // guarded by mu
  std::size_t bytesInFlight = 0;    // guarded by mu
  std::string startFailure;
  std::vector<std::thread> threads;
};

}  // namespace trelm::cli
