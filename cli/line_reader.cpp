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

// Splits a descriptor's bytes into lines without blocking longer than the caller allows. Each call
// first hands out a line already buffered; otherwise it drops the used bytes, polls and reads,
// resuming the newline search at `scanned`. After one successful read the wait falls to zero, so a
// partial line cannot prolong the call. At end of input an unfinished last line is returned once,
// then End.
LineReader::Status LineReader::next(std::string& line, int waitMs) {
  for (;;) {
    const auto nl = buffer.find('\n', scanned);
    if (nl != std::string::npos) {
      line.assign(buffer, taken, nl - taken);
      taken = scanned = nl + 1;
      return Status::Line;
    }
    // Drop the lines handed out before reading more.
    buffer.erase(0, taken);
    taken = 0;
    scanned = buffer.size();
    if (ended) {
      if (buffer.empty()) return Status::End;
      line = std::move(buffer);
      buffer.clear();
      scanned = 0;
      return Status::Line;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return Status::Waiting;
    if (ready < 0) return fail();
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Status::Waiting;
    if (n < 0) return fail();
    if (n == 0) {
      ended = true;
    } else {
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    waitMs = 0;
  }
}

LineReader::Status LineReader::fail() {
  // errno must be read before any other call can change it.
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
    // Starting as a newline makes an empty file count 0 lines; "a\nb" has one newline and ends in
    // b, giving 2.
    char last = '\n';
    std::vector<char> buf(1 << 20);
    ssize_t got = 0;
    while ((got = ::read(fd, buf.data(), buf.size())) > 0) {
      n += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + got, '\n'));
      last = buf[static_cast<std::size_t>(got) - 1];
    }
    if (got == 0) lines = n + (last != '\n' ? 1 : 0);
  }
  ::close(fd);
  return lines;
}

}  // namespace trelm::cli
