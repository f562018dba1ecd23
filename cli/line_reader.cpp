// SPDX-License-Identifier: Apache-2.0
#include "line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace trelm::cli {

// Splits a descriptor's bytes into numbered lines, each with a checksum and a length, without
// holding an overlong line. Bytes go from poll and read into a buffer, and lines are cut from its
// front; once an unfinished line outgrows the limit, its bytes feed only a running sum until its
// newline or the end of input. Both paths sum the same bytes, newline excluded, so a line's
// checksum does not depend on how the reads fell. The reader keeps its place between calls, so a
// caller may simply call again after Waiting.
void LineSum::add(std::string_view bytes) {
  for (const char c : bytes) {
    state ^= static_cast<unsigned char>(c);
    state *= 0x100000001b3ULL;
  }
}

// Fills the digits from the right, four bits at a time, so small sums keep their leading zeros:
// 0x1f becomes fourteen zeros and then "1f".
std::string LineSum::Hex(std::uint64_t sum) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, sum >>= 4) out[static_cast<std::size_t>(i)] = kDigits[sum & 15];
  return out;
}

std::uint64_t LineSum::Of(std::string_view bytes) {
  LineSum s;
  s.add(bytes);
  return s.value();
}

// Sums and copies the bytes from `taken` up to `end`, but leaves the buffer alone: the caller
// moves `taken` or clears the buffer afterwards, never before.
LineReader::Status LineReader::finishLine(std::string& line, std::size_t end, bool tooLarge) {
  const std::string_view text(buffer.data() + taken, end - taken);
  lastSum = LineSum::Of(text);
  lastLength = text.size();
  if (tooLarge) {
    line.clear();
  } else {
    line.assign(text);
  }
  ++lineNumber;
  return tooLarge ? Status::TooLarge : Status::Line;
}

LineReader::Status LineReader::next(std::string& line, int waitMs) {
  if (!failure.empty()) return Status::Failed;
  // Reading a long line to its end goes back to the caller now and then.
  for (int reads = 0;; ++reads) {
    if (!discarding) {
      const auto nl = buffer.find('\n', scanned);
      if (nl != std::string::npos) {
        const Status s = finishLine(line, nl, nl - taken > maxLine);
        taken = scanned = nl + 1;
        return s;
      }
      // Drop the lines handed out before reading more.
      buffer.erase(0, taken);
      taken = 0;
      scanned = buffer.size();
      // Only an unfinished line is left in the buffer here. With a limit of 4, "abcd" is kept and
      // "abcde" starts the discarding.
      if (buffer.size() > maxLine) {
        // Too long to hold: from here on only counted.
        discarding = true;
        discardSum = LineSum();
        discardSum.add(buffer);
        discardLength = buffer.size();
        buffer.clear();
        buffer.shrink_to_fit();
        scanned = 0;
      }
    }
    if (ended) {
      if (discarding) {
        discarding = false;
        lastSum = discardSum.value();
        lastLength = discardLength;
        ++lineNumber;
        line.clear();
        return Status::TooLarge;
      }
      if (buffer.empty()) return Status::End;
      const std::size_t end = buffer.size();
      // Never too large: anything over the limit was moved to discarding above.
      const Status s = finishLine(line, end, false);
      buffer.clear();
      taken = scanned = 0;
      return s;
    }
    if (!notText.empty()) {
      // What is left is the line with the NUL byte, or a part of it.
      failure = notText;
      buffer.clear();
      discarding = false;
      return Status::Failed;
    }
    // At most 64 reads of up to 64 KiB, so about 4 MiB, before the caller gets a turn.
    if (reads >= 64) return Status::Waiting;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return Status::Waiting;
    if (ready < 0) return fail();
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Status::Waiting;
    if (n < 0) return fail();
    // Only the first poll of a call may wait; later rounds take what is already there.
    waitMs = 0;
    if (n == 0) {
      ended = true;
      continue;
    }
    std::string_view got(chunk, static_cast<std::size_t>(n));
    if (const auto nul = got.find('\0'); nul != std::string_view::npos) {
      // The lines before the one with the NUL are still handed out; that
      // line and everything after it are not read.
      const auto before = got.substr(0, nul);
      const std::uint64_t at =
          lineNumber + 1 +
          static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
      notText = "input line " + std::to_string(at) +
                " holds a NUL byte: this is not text, and nothing after it is read";
      const auto lastNewline = before.rfind('\n');
      got = lastNewline == std::string_view::npos ? std::string_view()
                                                  : got.substr(0, lastNewline + 1);
    }
    if (discarding) {
      const auto nl = got.find('\n');
      const auto part = got.substr(0, nl);
      discardSum.add(part);
      discardLength += part.size();
      if (nl == std::string_view::npos) continue;
      discarding = false;
      lastSum = discardSum.value();
      lastLength = discardLength;
      ++lineNumber;
      buffer.assign(got.substr(nl + 1));
      taken = scanned = 0;
      line.clear();
      return Status::TooLarge;
    }
    buffer.append(got);
  }
}

LineReader::Status LineReader::fail() {
  failure = std::strerror(errno);
  return Status::Failed;
}

std::optional<std::uint64_t> CountLines(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::uint64_t> lines;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::uint64_t n = 0;
    char last = '\n';
    std::vector<char> buf(1 << 20);
    ssize_t got = 0;
    while ((got = ::read(fd, buf.data(), buf.size())) > 0) {
      n += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + got, '\n'));
      last = buf[static_cast<std::size_t>(got) - 1];
    }
    // A last line without a newline counts too: "a\nb" gives 1 + 1 = 2. An empty file gives 0
    // because `last` starts as a newline, and a read error leaves the result empty.
    if (got == 0) lines = n + (last != '\n' ? 1 : 0);
  }
  ::close(fd);
  return lines;
}

}  // namespace trelm::cli
