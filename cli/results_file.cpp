// SPDX-License-Identifier: Apache-2.0
#include "results_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "trelm/json.hpp"

namespace trelm::cli {
namespace {

// No result line the program writes comes near this; a longer line is not
// one (a last line this long, cut short, is dropped as any other).
constexpr std::size_t kMaxResultLine = 64 * 1024;
// How many of the first result lines keep their checksums for the check.
constexpr std::size_t kFirstSums = 64;

Error fileError(const std::string& path, const std::string& what) {
  return Error::New(path + ": " + what);
}

// Inode numbers are unique only within one device, so both must match. This recognises the same
// file through links or another spelling of its path.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const std::string kStartAgain = "give --overwrite to start again, or another --results file";

// One parsed result line.
struct Record {
  // Zero never comes out of parseRecord, which leaves it free to mean "none" in ResultLineNumber
  // and ResumeState.
  std::uint64_t line = 0;
  bool retryable = false;
  std::optional<std::uint64_t> sum;
};

// Accepts 7 or 7.0; refuses 0, -1 and 7.5, which no longer equals itself after the round trip
// through an integer. The double must be below 2 to the 53rd, beyond which not every integer has
// its own value, and that bound is tested first because casting an out-of-range double is
// undefined.
std::optional<std::uint64_t> wholeNumber(const json::Value& v) {
  if (const auto* i = v.Int(); i != nullptr && *i > 0) return static_cast<std::uint64_t>(*i);
  if (const auto* u = v.Uint(); u != nullptr && *u > 0) return *u;
  // The decoder reads numbers as 64-bit floats.
  if (const auto* d = v.Double(); d != nullptr && *d >= 1 && *d < 9007199254740992.0 &&
                                  *d == static_cast<double>(static_cast<std::uint64_t>(*d))) {
    return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;
}

// A positive "line" and a text "result" are required. "status" and "line_sum" are optional, and an
// unusable one does not make the line invalid.
std::optional<Record> parseRecord(std::string_view text) {
  json::Value v;
  if (!json::Unmarshal(text, v) || v.Map() == nullptr) return std::nullopt;
  const auto& m = *v.Map();
  Record r;
  const auto line = m.find("line");
  if (line == m.end()) return std::nullopt;
  const auto n = wholeNumber(line->second);
  if (!n) return std::nullopt;
  r.line = *n;
  const auto result = m.find("result");
  if (result == m.end() || result->second.String() == nullptr) return std::nullopt;
  std::int64_t status = 0;
  if (const auto s = m.find("status"); s != m.end()) {
    // A missing or unusable status becomes 0, which RetryableResult does not count as retryable
    // for an "api" result.
    status = static_cast<std::int64_t>(wholeNumber(s->second).value_or(0));
  }
  r.retryable = RetryableResult(*result->second.String(), status);
  if (const auto s = m.find("line_sum"); s != m.end() && s->second.String() != nullptr) {
    const std::string& hex = *s->second.String();
    std::uint64_t sum = 0;
    // from_chars stops quietly at the first character that is not a hex digit, so `p` must have
    // reached the end. Together with the length test this admits exactly 16 digits; anything else
    // leaves the sum unset.
    const auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), sum, 16);
    if (ec == std::errc() && p == hex.data() + hex.size() && hex.size() == 16) r.sum = sum;
  }
  return r;
}

// Reads every result line of `fd` forward; the offset after the last
// complete line.
Result<off_t> readEarlier(int fd, const std::string& path, ResumeState& state) {
  // `line` carries a partial line from one chunk to the next. `offset` is where the next read
  // starts, and `lineStart` is the first byte after the last newline seen.
  std::string line;
  bool overlong = false;
  std::uint64_t number = 0;  // lines of the results file
  off_t offset = 0;
  off_t lineStart = 0;
  std::size_t firstSums = 0;
  std::optional<std::uint64_t> sumOfLast;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(fileError(path, std::string("cannot read: ") + std::strerror(errno)));
    if (n == 0) {
      // Which line is the last is known only at the end of the file, so its checksum is held aside
      // until now.
      if (sumOfLast) state.sums[state.lastLine] = *sumOfLast;
      return lineStart;  // anything after the last newline was cut short
    }
    std::string_view got(chunk, static_cast<std::size_t>(n));
    offset += n;
    while (!got.empty()) {
      const auto nl = got.find('\n');
      const auto part = got.substr(0, nl);
      // Once a line is too long its remaining chunks are skipped, which bounds memory. If its
      // newline arrives it is refused as no result line; if the file ends first it is merely cut
      // off.
      if (!overlong && line.size() + part.size() <= kMaxResultLine) {
        line.append(part);
      } else {
        overlong = true;
        line.clear();
      }
      if (nl == std::string_view::npos) break;
      got.remove_prefix(nl + 1);
      ++number;
      // `offset` already lies past the whole chunk, so the unread rest is subtracted: 100 bytes
      // read from 0 with a newline at index 39 leave 60, and the next line starts at 40.
      lineStart = offset - static_cast<off_t>(got.size());
      const auto record = overlong ? std::nullopt : parseRecord(line);
      if (!record) {
        return std::unexpected(fileError(path, "line " + std::to_string(number) +
                                                   " is not a result line; not resuming (" +
                                                   kStartAgain + ")"));
      }
      line.clear();
      const std::uint64_t at = record->line;
      if (state.lastLine == 0) {
        state.firstLine = state.lastLine = at;
      } else if (at > state.lastLine + 1 || at + 1 < state.firstLine) {
        const bool after = at > state.lastLine;
        const std::uint64_t from = after ? state.lastLine + 1 : at + 1;
        const std::uint64_t to = after ? at - 1 : state.firstLine - 1;
        return std::unexpected(
            fileError(path, "no result for input lines " + std::to_string(from) +
                                (from == to ? "" : "-" + std::to_string(to)) + ", though line " +
                                std::to_string(at) +
                                " has one: these are not the results of runs over one input; not "
                                "resuming (" +
                                kStartAgain + ")"));
      } else {
        state.firstLine = std::min(state.firstLine, at);
        state.lastLine = std::max(state.lastLine, at);
      }
      // The latest result decides, so a line that failed with "transport" and later succeeded is
      // taken out again.
      if (record->retryable) {
        state.resend.insert(at);
      } else {
        state.resend.erase(at);
      }
      // Compared after `lastLine` was updated, so a new highest line replaces the held checksum
      // and a repeat of a lower line leaves it alone.
      if (at == state.lastLine) sumOfLast = record->sum;
      if (record->sum) {
        // Sums are kept for the first distinct lines, for retryable ones and for lines already
        // kept, so the map does not grow with each ordinary result.
        const bool keep = firstSums < kFirstSums || record->retryable || state.sums.contains(at);
        if (keep) {
          if (!state.sums.contains(at)) ++firstSums;
          state.sums[at] = *record->sum;
        }
      }
      overlong = false;
    }
  }
}

}  // namespace

std::uint64_t ResultLineNumber(const std::string& text) {
  const auto r = parseRecord(text);
  return r ? r->line : 0;
}

// parseRecord relies on this too, so a change here also changes which lines a resumed run sends
// again.
bool RetryableResult(std::string_view result, std::int64_t status) {
  if (result == "transport" || result == "signer") return true;
  return result == "api" && (status == 408 || status == 429 || status >= 500);
}

Result<ResultsFile> OpenResults(const std::string& path, int inputFd, ExistingResults existing) {
  struct stat in {};
  // If the input cannot be examined, both comparisons with it are skipped and the open goes on.
  const bool inputKnown = ::fstat(inputFd, &in) == 0;
  ResultsFile r;
  if (path.empty()) {
    struct stat out {};
    // Only a regular input is compared: a terminal is often standard input and standard output at
    // once, and that is fine.
    if (inputKnown && S_ISREG(in.st_mode) && ::fstat(STDOUT_FILENO, &out) == 0 &&
        sameFile(in, out)) {
      return std::unexpected(Error::New("standard output is the input file; give --results FILE"));
    }
    r.fd = STDOUT_FILENO;
    struct stat out2 {};
    r.regular = ::fstat(STDOUT_FILENO, &out2) == 0 && S_ISREG(out2.st_mode);
    return r;
  }
  // Never O_TRUNC before the checks: the file may be the input.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fileError(path, std::strerror(errno)));
  // Every failure after the open returns through here so that the descriptor is closed. On success
  // it passes to the caller.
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
  // A new file or a device skips the switch, so --resume on it simply starts with an empty state.
  if (holdsData) {
    switch (existing) {
      case ExistingResults::Refuse:
        return closeFail(fileError(path,
                                   "already holds results; give --resume to go on with them, or "
                                   "--overwrite to replace them"));
      case ExistingResults::Overwrite:
        if (::ftruncate(fd, 0) != 0) return closeFail(fileError(path, std::strerror(errno)));
        break;
      case ExistingResults::Resume: {
        auto keep = readEarlier(fd, path, r.resume);
        if (!keep) return closeFail(keep.error());
        // A last line cut short (the run was killed) is written again.
        if (*keep < st.st_size && ::ftruncate(fd, *keep) != 0) {
          return closeFail(fileError(path, std::strerror(errno)));
        }
        break;
      }
    }
  }
  r.regular = S_ISREG(st.st_mode);
  // Neither pread nor ftruncate moves the file position, which is still 0 after a resume; without
  // this seek new results would overwrite the kept ones.
  if (r.regular) ::lseek(fd, 0, SEEK_END);
  r.fd = fd;
  r.standardOutput = false;
  return r;
}

ResultsWriter::ResultsWriter(int descriptor, bool isRegular) : fd(descriptor), regular(isRegular) {}

void ResultsWriter::add(std::uint64_t line, std::string_view text) {
  if (errorNumber != 0) return;
  buffer.append(text);
  // Ends are cumulative: texts of 30 and 20 bytes record 30 and 50.
  ends.emplace_back(line, buffer.size());
}

bool ResultsWriter::flush() {
  if (errorNumber != 0) return false;
  std::size_t written = 0;
  while (written < buffer.size()) {
    const ssize_t n = ::write(fd, buffer.data() + written, buffer.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in; it also ends a loop that might
      // make no progress.
      errorNumber = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The last line written whole; a part of the next one is cut off again.
  std::size_t complete = 0;
  // Ends rise in queue order, so the first one beyond `written` marks the first incomplete line.
  // With ends 30, 50 and 70 and 60 bytes written, the second line is the last whole one and 10
  // bytes are cut off below.
  for (const auto& [line, end] : ends) {
    if (end > written) {
      unwritten = line;
      break;
    }
    last = line;
    complete = end;
  }
  if (errorNumber != 0 && regular && complete < written) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0) {
      const off_t good = at - static_cast<off_t>(written - complete);
      // The position must follow the cut, or a later write through this descriptor would leave a
      // gap of zero bytes.
      if (::ftruncate(fd, good) == 0) ::lseek(fd, good, SEEK_SET);
    }
  }
  // The queue is emptied after a failure as well; the caller learns from firstUnwritten() where
  // the loss begins.
  buffer.clear();
  ends.clear();
  return errorNumber == 0;
}

}  // namespace trelm::cli
