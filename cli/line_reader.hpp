// SPDX-License-Identifier: Apache-2.0
#pragma once

// Input lines for bulk submission, read so that the caller can do other work
// (write results, redraw progress, notice Ctrl-C) while no line is ready, and
// bounded: a line longer than the limit is passed over as it arrives, never
// held whole, and input that holds a NUL byte (not text at all, such as
// /dev/zero) ends the reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelm::cli {

/// The checksum of one input line (FNV-1a, 64 bits), kept in its result line
/// so that --resume can tell whether a results file belongs to an input.
/// Not a cryptographic hash: it tells files apart, it proves nothing.
class LineSum {
 public:
  void add(std::string_view bytes);
  [[nodiscard]] std::uint64_t value() const { return state; }
  /// The sum of `bytes` in 16 lowercase hex digits.
  [[nodiscard]] static std::string Hex(std::uint64_t sum);
  [[nodiscard]] static std::uint64_t Of(std::string_view bytes);

 private:
  std::uint64_t state = 0xcbf29ce484222325ULL;
};

/// Lines split from a file descriptor, waiting at most a given time for more.
class LineReader {
 public:
  /// `maxLineBytes`: the longest line handed out whole (without its newline).
  explicit LineReader(int descriptor, std::size_t maxLineBytes = std::size_t{1} << 20)
      : fd(descriptor), maxLine(maxLineBytes) {}

  enum class Status {
    Line,      ///< `line` holds the next line, without its newline
    TooLarge,  ///< the next line was longer than the limit; `line` is empty
    Waiting,   ///< nothing came within the wait (or a signal ended it)
    End,       ///< the input ended; a last line without a newline came before
    Failed,    ///< reading failed, or the input is not text; `error()` says why
  };

  /// The next line, waiting up to `waitMs` for input to arrive.
  Status next(std::string& line, int waitMs);

  /// The checksum of the line just handed out (Line or TooLarge).
  [[nodiscard]] std::uint64_t sum() const { return lastSum; }
  /// The length in bytes of the line just handed out, also when too large.
  [[nodiscard]] std::uint64_t length() const { return lastLength; }
  [[nodiscard]] const std::string& error() const { return failure; }

 private:
  Status fail();
  Status finishLine(std::string& line, std::size_t end, bool tooLarge);

  int fd;
  std::size_t maxLine;
  std::string buffer;
  std::size_t taken = 0;    // bytes of `buffer` already handed out as lines
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no newline
  bool ended = false;
  // The line being passed over: too long to hold. Its bytes go into the sum
  // and the count only.
  bool discarding = false;
  LineSum discardSum;
  std::uint64_t discardLength = 0;
  std::uint64_t lineNumber = 0;  // lines handed out so far
  std::uint64_t lastSum = 0;
  std::uint64_t lastLength = 0;
  std::string notText;  // the NUL byte seen: the failure once the lines before it are out
  std::string failure;
};

/// The number of lines of the regular file at `path`; nothing for a pipe,
/// a terminal or an unreadable file.
[[nodiscard]] std::optional<std::uint64_t> CountLines(const std::string& path);

}  // namespace trelm::cli
