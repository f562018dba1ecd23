// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where the result lines of a bulk run go, opened so that no data is ever
// lost: never the input itself, never over earlier results unless the user
// said to, and with --resume read first to learn which lines still need
// sending. Results are written so that the file always ends with a complete
// line and the caller knows exactly which line was the last one written.
//
// A results file holds one line per result, {"line":N,"result":...}. The
// same input line may have several: a later one supersedes the earlier
// ones, so a resumed run appends the new result of a line it sends again.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "trelm/errors.hpp"

namespace trelm::cli {

/// What to do with a results file that already holds something.
enum class ExistingResults {
  Refuse,     ///< fail, naming --resume and --overwrite
  Overwrite,  ///< replace what it holds
  Resume,     ///< keep its complete lines, go on after them
};

/// What earlier results say, for --resume.
struct ResumeState {
  /// The first and the last input line with a result; 0 when there is none.
  /// Every line between them has at least one.
  std::uint64_t firstLine = 0;
  std::uint64_t lastLine = 0;
  /// The lines whose latest result is one worth sending again: no answer
  /// (transport), a signer that failed, or a refusal that may pass (408,
  /// 429, 5xx).
  std::set<std::uint64_t> resend;
  /// Recorded checksums of input lines (see `LineSum`) that a resumed run
  /// compares with its input: the first and last lines, the first few, and
  /// every line to send again.
  std::map<std::uint64_t, std::uint64_t> sums;
};

/// An opened results file, or standard output.
struct ResultsFile {
  int fd = 1;
  /// Whether `fd` is standard output.
  bool standardOutput = true;
  /// Whether `fd` is a regular file (which a failed write is cut back in).
  bool regular = false;
  ResumeState resume;
};

/// Opens `path` (empty: standard output) for the results of the input
/// `inputFd`. Refuses a results file that is the input (same device and
/// inode, however named). With Resume, reads the earlier results forward
/// (in time linear in the file, holding one line at a time), drops a last
/// line cut short, and refuses a file with a line that is not a result or
/// with a gap in its lines, saying what to do. A file that does not exist
/// yet is started empty. Only a regular file with content counts as holding
/// something: devices and pipes are written as they are.
[[nodiscard]] Result<ResultsFile> OpenResults(const std::string& path, int inputFd,
                                              ExistingResults existing);

/// The input line named by one result line ({"line":N,...}); 0 when the
/// text is not a result line.
[[nodiscard]] std::uint64_t ResultLineNumber(const std::string& text);

/// Whether a result line's verdict is worth sending again: "transport",
/// "signer", or "api" with status 408, 429 or 500 and above.
[[nodiscard]] bool RetryableResult(std::string_view result, std::int64_t status);

/// Result lines written in order to a descriptor, in batches, so that after
/// a failed write the output ends with a complete line and `lastWritten`
/// names the last input line whose result was written whole.
class ResultsWriter {
 public:
  /// `regular`: a failed write is cut back to the end of the last complete
  /// line. The descriptor stays the caller's.
  ResultsWriter(int descriptor, bool regular);

  /// Queues the result line `text` (with its newline) of input line `line`.
  void add(std::uint64_t line, std::string_view text);
  /// Writes what is queued; false once a write failed (then `error()` is
  /// its errno and nothing more is written).
  bool flush();
  [[nodiscard]] bool failed() const { return errorNumber != 0; }
  [[nodiscard]] int error() const { return errorNumber; }
  /// The input line of the last result written whole; 0 before any.
  [[nodiscard]] std::uint64_t lastWritten() const { return last; }
  /// After a failed write: the input line of the first result not written.
  [[nodiscard]] std::uint64_t firstUnwritten() const { return unwritten; }

 private:
  int fd;
  bool regular;
  std::string buffer;
  std::vector<std::pair<std::uint64_t, std::size_t>> ends;  // line, end offset in buffer
  std::uint64_t last = 0;
  std::uint64_t unwritten = 0;
  int errorNumber = 0;
};

}  // namespace trelm::cli
