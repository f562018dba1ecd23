// SPDX-License-Identifier: Apache-2.0
// Bulk submission. The main thread reads lines, hands them to the workers and
// writes the results in input order; the workers decode and submit. Ctrl-C
// stops the reading, drops the lines not yet sent, and lets calls in flight
// finish, so the results always cover every input line up to the last one
// taken.

#include "bulk.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "bulk_workers.hpp"
#include "line_reader.hpp"

namespace trelm::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) { interrupted.store(true); }

// SIGINT and SIGTERM stop the run once; a second signal acts as usual.
// No SA_RESTART, so a blocked poll returns at once.
void catchInterrupts() {
  interrupted.store(false);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sa.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void restoreInterrupts() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

struct Tally {
  std::uint64_t lines = 0;
  std::uint64_t sent = 0;
  std::uint64_t stored = 0;
  std::uint64_t failed = 0;
};

std::string formatSeconds(double s) {
  char buf[32];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%.0f s", s);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f min %.0f s", std::floor(s / 60), std::fmod(s, 60));
  }
  return buf;
}

void drawProgress(const Tally& t, std::optional<std::uint64_t> total, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(t.lines) / seconds : 0;
  std::string text = std::to_string(t.lines);
  if (total) {
    text += '/';
    text += std::to_string(*total);
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, " lines, %.0f lines/s, %llu failed", rate,
                static_cast<unsigned long long>(t.failed));
  text += buf;
  if (total && rate > 0 && *total >= t.lines) {
    text += ", ";
    text += formatSeconds(static_cast<double>(*total - t.lines) / rate);
    text += " left";
  }
  std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
  std::fflush(stderr);
}

// The input and the results, opened; closed when the run is over.
struct Streams {
  int in = STDIN_FILENO;
  std::FILE* out = stdout;

  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  ~Streams() {
    if (in != STDIN_FILENO) ::close(in);
    if (out != stdout) std::fclose(out);
  }

  // Flushes and closes the results; false when any write failed.
  bool finish() {
    bool ok = std::fflush(out) == 0 && std::ferror(out) == 0;
    if (out != stdout) {
      ok = std::fclose(out) == 0 && ok;
      out = stdout;
    }
    return ok;
  }
};

int openStreams(const BulkOptions& options, Streams& s) {
  if (options.input != "-") {
    s.in = ::open(options.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.in < 0) {
      s.in = STDIN_FILENO;
      return Fail(options.input + ": " + std::strerror(errno));
    }
  }
  if (!options.results.empty()) {
    std::FILE* f = std::fopen(options.results.c_str(), "w");
    if (f == nullptr) return Fail(options.results + ": " + std::strerror(errno));
    s.out = f;
  }
  return kExitOk;
}

std::string resultLine(std::uint64_t line, const Outcome& o) {
  std::string out = "{\"line\":" + std::to_string(line);
  out += o.stored ? ",\"hash\":" : ",\"error\":";
  out += json::MarshalString(o.text);
  out += "}\n";
  return out;
}

// One run over the input. Lines below `nextOut` have their results written;
// lines from `nextOut` up to `nextLine` are queued or in flight. Once reading
// has stopped, `end` is one past the last line taken.
class Run {
 public:
  Run(const BulkOptions& opts, Streams& io, Workers& pool)
      : options(opts), streams(io), workers(pool), nextOut(opts.skip + 1) {}

  void loop() {
    // Results are written in input order, so one slow call holds back the
    // lines after it; a wide window keeps the other workers busy meanwhile.
    const std::uint64_t window =
        std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(options.jobs) * 256);
    const bool progress = IsTerminal(stderr);
    std::optional<std::uint64_t> total;
    if (progress && options.input != "-") {
      total = CountLines(options.input);
      if (total) *total = *total > options.skip ? *total - options.skip : 0;
    }
    auto lastDraw = Clock::now() - std::chrono::seconds(1);
    LineReader reader(streams.in);
    for (;;) {
      if (end == 0 && interrupted.load()) stop(workers.dropQueued());
      const std::uint64_t inFlight = nextLine > nextOut ? nextLine - nextOut : 0;
      const bool reading = end == 0 && inFlight < window;
      if (reading) take(reader);
      workers.collect(finished, reading ? 0 : 100);
      writeResults();
      if (progress && Clock::now() - lastDraw >= std::chrono::milliseconds(100)) {
        lastDraw = Clock::now();
        drawProgress(tally, total, seconds());
      }
      if (end != 0 && nextOut >= end) break;
    }
    if (progress) std::fputs("\r\x1b[K", stderr);
  }

  [[nodiscard]] double seconds() const {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  [[nodiscard]] const Tally& counts() const { return tally; }
  // Every line up to this one has its result.
  [[nodiscard]] std::uint64_t completeUpTo() const { return nextOut - 1; }
  [[nodiscard]] const std::string& readError() const { return readFailure; }

 private:
  void take(LineReader& reader) {
    switch (reader.next(line, 100)) {
      case LineReader::Status::Line:
        if (nextLine > options.skip) workers.push(Job{nextLine, std::move(line)});
        ++nextLine;
        break;
      case LineReader::Status::Waiting:
        break;
      case LineReader::Status::Failed:
        readFailure = reader.error();
        stop(std::nullopt);
        break;
      case LineReader::Status::End:
        stop(std::nullopt);
        break;
    }
  }

  void stop(std::optional<std::uint64_t> firstDropped) {
    end = firstDropped.value_or(std::max(nextLine, nextOut));
  }

  void writeResults() {
    const std::uint64_t before = nextOut;
    for (auto it = finished.begin(); it != finished.end() && it->first == nextOut;
         it = finished.erase(it), ++nextOut) {
      const Outcome& o = it->second;
      ++tally.lines;
      tally.sent += o.sent ? 1 : 0;
      tally.stored += o.stored ? 1 : 0;
      tally.failed += o.stored ? 0 : 1;
      const std::string text = resultLine(it->first, o);
      std::fwrite(text.data(), 1, text.size(), streams.out);
    }
    // A reader of the results sees each batch as soon as it is complete.
    if (nextOut != before) std::fflush(streams.out);
  }

  const BulkOptions& options;
  Streams& streams;
  Workers& workers;
  const Clock::time_point start = Clock::now();
  std::map<std::uint64_t, Outcome> finished;
  std::string line;
  Tally tally;
  std::uint64_t nextLine = 1;
  std::uint64_t nextOut;
  std::uint64_t end = 0;
  std::string readFailure;
};

void printSummary(const Tally& t, double seconds) {
  std::fprintf(stderr,
               "trelm: %llu lines, %llu submitted, %llu stored, %llu failed in %.2f s "
               "(%.0f lines/s)\n",
               static_cast<unsigned long long>(t.lines), static_cast<unsigned long long>(t.sent),
               static_cast<unsigned long long>(t.stored), static_cast<unsigned long long>(t.failed),
               seconds, seconds > 0 ? static_cast<double>(t.lines) / seconds : 0.0);
}

}  // namespace

int RunBulk(const Globals& g, const BulkOptions& options) {
  int status = kExitOk;
  auto signer = RequireSigner(g, status);
  if (!signer) return status;
  Streams streams;
  if (int rc = openStreams(options, streams); rc != kExitOk) return rc;

  catchInterrupts();
  std::optional<Run> run;
  {
    Workers workers(MakeClient(g, *signer), options.jobs);
    run.emplace(options, streams, workers);
    run->loop();
  }
  restoreInterrupts();
  const bool written = streams.finish();
  const int writeError = errno;
  printSummary(run->counts(), run->seconds());

  const std::string complete =
      "results are complete up to line " + std::to_string(run->completeUpTo());
  if (!written) return Fail(std::string("cannot write the results: ") + std::strerror(writeError));
  if (!run->readError().empty())
    return Fail(options.input + ": " + run->readError() + "; " + complete);
  if (interrupted.load()) {
    return Fail("interrupted: " + complete + "; go on with --skip " +
                std::to_string(run->completeUpTo()));
  }
  return run->counts().failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace trelm::cli
