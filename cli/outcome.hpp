// SPDX-License-Identifier: Apache-2.0
#pragma once

// What became of one line of a bulk submission, and its result line.

#include <cstdint>
#include <optional>
#include <string>

#include "trelm/client.hpp"

namespace trelm::cli {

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

}  // namespace trelm::cli
