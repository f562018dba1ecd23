// SPDX-License-Identifier: Apache-2.0
#include "results_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "trelm/json.hpp"

namespace trelm::cli {
namespace {

// Opens the destination for result lines in steps that leave existing data alone until each check
// has passed. OpenResults first compares device and inode with the input, then applies the chosen
// policy to a regular file with content. Resuming uses lastCompleteLine to find where to cut and
// ResultLineNumber to learn which input line was reached. Only then is the descriptor wrapped in a
// stdio stream; until that succeeds, every error path closes it.
Error fileError(const std::string& path, const std::string& what) {
  return Error::New(path + ": " + what);
}

// Inode numbers are unique only within one device, so both fields must match.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The offset just past the last newline of the file, and the complete line
// before it, reading backwards in blocks.
Result<off_t> lastCompleteLine(int fd, off_t size, std::string& line, const std::string& path) {
  std::string tail;  // the bytes from `from` to the end
  off_t from = size;
  for (;;) {
    const auto last = tail.rfind('\n');
    if (last != std::string::npos) {
      // When the newline is at index 0, last - 1 would wrap round and the search would find that
      // same newline again.
      const auto before = last == 0 ? std::string::npos : tail.rfind('\n', last - 1);
      // Without an earlier newline the line may begin in a block not read yet, so the loop goes on
      // until the start of the file. For "a\nbc\nde", last is 4 and before is 1, so line becomes
      // "bc" and the result is 5.
      if (before != std::string::npos || from == 0) {
        const std::size_t start = before == std::string::npos ? 0 : before + 1;
        line = tail.substr(start, last - start);
        return from + static_cast<off_t>(last) + 1;
      }
    } else if (from == 0) {
      return off_t{0};  // no complete line at all
    }
    const off_t step = std::min<off_t>(from, 65536);
    from -= step;
    std::string block(static_cast<std::size_t>(step), '\0');
    if (::pread(fd, block.data(), block.size(), from) != static_cast<ssize_t>(step)) {
      return std::unexpected(fileError(path, std::string("cannot read: ") + std::strerror(errno)));
    }
    tail.insert(0, block);
  }
}

}  // namespace

// Zero doubles as the failure value, so a line number of 0 is rejected too. A double counts only
// when whole: 12.0 gives 12, 12.5 gives 0. Its range is tested before the cast, which would be
// undefined for a value that does not fit.
std::uint64_t ResultLineNumber(const std::string& text) {
  json::Value v;
  if (!json::Unmarshal(text, v) || v.Map() == nullptr) return 0;
  const auto it = v.Map()->find("line");
  if (it == v.Map()->end()) return 0;
  if (const auto* i = it->second.Int(); i != nullptr && *i > 0) {
    return static_cast<std::uint64_t>(*i);
  }
  if (const auto* u = it->second.Uint()) return *u;
  // The decoder reads numbers as 64-bit floats.
  if (const auto* d = it->second.Double();
      d != nullptr && *d >= 1 && *d < 9007199254740992.0 &&
      *d == static_cast<double>(static_cast<std::uint64_t>(*d))) {
    return static_cast<std::uint64_t>(*d);
  }
  return 0;
}

Result<ResultsFile> OpenResults(const std::string& path, int inputFd, ExistingResults existing) {
  struct stat in {};
  const bool inputKnown = ::fstat(inputFd, &in) == 0;
  ResultsFile r;
  if (path.empty()) {
    struct stat out {};
    // Only a regular file is compared, so a terminal serving as both input and output is accepted.
    if (inputKnown && S_ISREG(in.st_mode) && ::fstat(STDOUT_FILENO, &out) == 0 &&
        sameFile(in, out)) {
      return std::unexpected(Error::New("standard output is the input file; give --results FILE"));
    }
    r.out = stdout;
    return r;
  }
  // Never O_TRUNC before the checks: the file may be the input.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fileError(path, std::strerror(errno)));
  // The caller builds the Error before this runs, so errno is read before close can change it.
  auto closeFail = [fd](Error e) -> Result<ResultsFile> {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return closeFail(fileError(path, std::strerror(errno)));
  if (inputKnown && sameFile(in, st)) {
    return closeFail(
        fileError(path, "this is the input file; the results need a file of their own"));
  }
  const bool holdsData = S_ISREG(st.st_mode) && st.st_size > 0;
  if (holdsData) {
    switch (existing) {
      case ExistingResults::Refuse:
        return closeFail(
            fileError(path,
                      "already holds results; give --resume to go on after its last line, or "
                      "--overwrite to replace it"));
      case ExistingResults::Overwrite:
        if (::ftruncate(fd, 0) != 0) return closeFail(fileError(path, std::strerror(errno)));
        break;
      case ExistingResults::Resume: {
        std::string line;
        auto keep = lastCompleteLine(fd, st.st_size, line, path);
        if (!keep) return closeFail(keep.error());
        if (*keep > 0) {
          r.lastLine = ResultLineNumber(line);
          // Refused before any truncation, so a file that is not a results file keeps its content.
          if (r.lastLine == 0) {
            return closeFail(fileError(path, "its last line is not a result line; not resuming"));
          }
        }
        // A last line cut short (the run was killed) is written again.
        if (*keep < st.st_size && ::ftruncate(fd, *keep) != 0) {
          return closeFail(fileError(path, std::strerror(errno)));
        }
        break;
      }
    }
  }
  // Reading with pread left the offset at 0. Moving to the end, as it stands after any truncation,
  // keeps new lines from overwriting the kept ones.
  if (S_ISREG(st.st_mode)) ::lseek(fd, 0, SEEK_END);
  // Unlike fopen, fdopen with "w" does not truncate. On success the stream owns fd, and closing
  // the stream closes it.
  r.out = ::fdopen(fd, "w");
  if (r.out == nullptr) return closeFail(fileError(path, std::strerror(errno)));
  r.standardOutput = false;
  return r;
}

}  // namespace trelm::cli
