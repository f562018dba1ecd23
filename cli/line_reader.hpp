// SPDX-License-Identifier: Apache-2.0
#pragma once

// Input lines for bulk submission, read so that the caller can do other work
// (write results, redraw progress, notice Ctrl-C) while no line is ready.

#include <cstdint>
#include <optional>
#include <string>

namespace trelm::cli {

/// Lines split from a file descriptor, waiting at most a given time for more.
class LineReader {
 public:
  explicit LineReader(int descriptor) : fd(descriptor) {}

  enum class Status {
    Line,     ///< `line` holds the next line, without its newline
    Waiting,  ///< nothing came within the wait (or a signal ended it)
    End,      ///< the input ended; a last line without a newline came before
    Failed,   ///< reading failed; `error()` says why
  };

  /// The next line, waiting up to `waitMs` for input to arrive.
  Status next(std::string& line, int waitMs);

  [[nodiscard]] const std::string& error() const { return failure; }

 private:
  Status fail();

  int fd;
  std::string buffer;
  std::size_t taken = 0;    // bytes of `buffer` already handed out as lines
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no newline
  bool ended = false;
  std::string failure;
};

/// The number of lines of the regular file at `path`; nothing for a pipe,
/// a terminal or an unreadable file.
[[nodiscard]] std::optional<std::uint64_t> CountLines(const std::string& path);

}  // namespace trelm::cli
