// SPDX-License-Identifier: Apache-2.0
// Bulk submission. The main thread reads lines, hands them to the workers and
// writes the results in input order; the workers decode and submit. A stop
// (Ctrl-C, SIGTERM, a results file that cannot be written, too many lines in
// a row without an answer) drops the lines not yet sent at once and lets the
// calls in flight finish, so the results always cover every input line up
// to a stated one. A second Ctrl-C ends the program at once.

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
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "bulk_workers.hpp"
#include "detail/unique_fd.hpp"
#include "line_reader.hpp"

namespace trelm::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> interrupts{0};

extern "C" void onInterrupt(int) {
  if (interrupts.fetch_add(1) >= 1) {
    static constexpr char kMessage[] =
        "\ntrelm: interrupted again: stopped at once; the results may end in a line cut short, "
        "which --resume writes again\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(kExitInterrupted);
  }
}

// SIGINT and SIGTERM stop the run; a second one ends the program. No
// SA_RESTART, so a blocked poll returns at once.
void catchInterrupts() {
  interrupts.store(0);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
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
  std::uint64_t created = 0;
  std::uint64_t exists = 0;
  std::uint64_t skipped = 0;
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

// Progress only for a person watching standard error, and never on the
// terminal that shows the result lines.
bool wantProgress(const Globals& g, const BulkOptions& options, bool resultsToStdout) {
  if (g.quiet || options.noProgress || !IsTerminal(stderr)) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return !(resultsToStdout && IsTerminal(stdout));
}

enum class StopReason { None, Interrupted, WriteFailed, NoAnswer };

// One run over the input. Lines below `nextOut` have their results written;
// lines from `nextOut` up to `nextLine` are queued or in flight. Once reading
// has stopped, `end` is one past the last line taken.
class Run {
 public:
  Run(const BulkOptions& opts, std::uint64_t first, std::FILE* results, Workers& pool)
      : options(opts), skip(first - 1), out(results), workers(pool), nextOut(first) {}

  void loop(int input, bool progress) {
    // Results are written in input order, so one slow call holds back the
    // lines after it; a wide window keeps the other workers busy meanwhile.
    const std::uint64_t window =
        std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(options.jobs) * 256);
    std::optional<std::uint64_t> total;
    if (progress && options.input != "-") {
      total = CountLines(options.input);
      if (total) *total = *total > skip ? *total - skip : 0;
    }
    auto lastDraw = Clock::now() - std::chrono::seconds(1);
    LineReader reader(input);
    for (;;) {
      // Whatever the reader's state, an interrupt hands out no more lines.
      if (reason == StopReason::None && interrupts.load() > 0) stop(StopReason::Interrupted);
      if (reason == StopReason::None && workers.gaveUp()) stop(StopReason::NoAnswer);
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
  // The number of input lines read.
  [[nodiscard]] std::uint64_t linesRead() const { return nextLine - 1; }
  [[nodiscard]] const std::string& readError() const { return readFailure; }
  [[nodiscard]] StopReason stopReason() const { return reason; }
  [[nodiscard]] int writeErrno() const { return writeFailure; }
  [[nodiscard]] const std::string& lastError() const { return lastFailure; }

 private:
  void take(LineReader& reader) {
    switch (reader.next(line, 100)) {
      case LineReader::Status::Line:
        if (nextLine > skip) workers.push(Job{nextLine, std::move(line)});
        ++nextLine;
        break;
      case LineReader::Status::Waiting:
        break;
      case LineReader::Status::Failed:
        readFailure = reader.error();
        endReading(std::nullopt);
        break;
      case LineReader::Status::End:
        endReading(std::nullopt);
        break;
    }
  }

  // Reading ends; with `firstDropped`, the lines from it on are not sent.
  void endReading(std::optional<std::uint64_t> firstDropped) {
    const std::uint64_t taken = std::max(nextLine, nextOut);
    const std::uint64_t last = firstDropped.value_or(taken);
    end = end == 0 ? last : std::min(end, last);
  }

  void stop(StopReason why) {
    reason = why;
    endReading(workers.dropQueued());
    if (why == StopReason::Interrupted) {
      const std::uint64_t inFlight = end > nextOut ? end - nextOut : 0;
      std::fprintf(stderr,
                   "trelm: interrupted: no more lines are sent; waiting for %llu calls in flight "
                   "(Ctrl-C again stops at once)\n",
                   static_cast<unsigned long long>(inFlight));
    }
  }

  void writeResults() {
    const std::uint64_t before = nextOut;
    for (auto it = finished.begin(); it != finished.end() && it->first == nextOut;
         it = finished.erase(it), ++nextOut) {
      const Outcome& o = it->second;
      ++tally.lines;
      tally.created += o.verdict == Verdict::Created ? 1U : 0U;
      tally.exists += o.verdict == Verdict::Exists ? 1U : 0U;
      tally.skipped += o.verdict == Verdict::Skipped ? 1U : 0U;
      tally.failed += o.failed() ? 1U : 0U;
      if (o.failed()) lastFailure = o.text;
      if (writeFailure == 0) {
        const std::string text = ResultLine(it->first, o);
        std::fwrite(text.data(), 1, text.size(), out);
      }
    }
    // A reader of the results sees each batch as soon as it is complete; a
    // write that fails stops the run at once.
    if (nextOut != before && writeFailure == 0 &&
        (std::fflush(out) != 0 || std::ferror(out) != 0)) {
      writeFailure = errno != 0 ? errno : EIO;
      if (reason == StopReason::None) stop(StopReason::WriteFailed);
    }
  }

  const BulkOptions& options;
  const std::uint64_t skip;
  std::FILE* out;
  Workers& workers;
  const Clock::time_point start = Clock::now();
  std::map<std::uint64_t, Outcome> finished;
  std::string line;
  Tally tally;
  std::uint64_t nextLine = 1;
  std::uint64_t nextOut;
  std::uint64_t end = 0;
  StopReason reason = StopReason::None;
  int writeFailure = 0;
  std::string readFailure;
  std::string lastFailure;
};

void printSummary(const Tally& t, double seconds) {
  std::fprintf(stderr,
               "trelm: %llu lines: %llu created, %llu already stored, %llu failed, %llu empty "
               "in %.2f s (%.0f lines/s)\n",
               static_cast<unsigned long long>(t.lines), static_cast<unsigned long long>(t.created),
               static_cast<unsigned long long>(t.exists), static_cast<unsigned long long>(t.failed),
               static_cast<unsigned long long>(t.skipped), seconds,
               seconds > 0 ? static_cast<double>(t.lines) / seconds : 0.0);
}

// Standard input, or a file of its own.
struct Input {
  int fd = STDIN_FILENO;
  detail::UniqueFd file;
};

}  // namespace

int RunBulk(const Globals& g, const BulkOptions& options) {
  int status = kExitOk;
  auto signer = RequireSigner(g, status);
  if (!signer) return status;
  Input in;
  if (options.input != "-") {
    in.file.reset(::open(options.input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.file.valid()) return Fail(options.input + ": " + std::strerror(errno));
    in.fd = in.file.get();
  }
  auto results = OpenResults(options.results, in.fd, options.existing);
  if (!results) return Fail(results.error().Message());
  const std::uint64_t first =
      std::max(static_cast<std::uint64_t>(options.skip), results->lastLine) + 1;

  catchInterrupts();
  std::optional<Run> run;
  {
    Workers workers(MakeClient(g, *signer, NoteRequest), static_cast<int>(options.jobs),
                    static_cast<std::uint64_t>(options.maxFailures));
    run.emplace(options, first, results->out, workers);
    run->loop(in.fd, wantProgress(g, options, results->standardOutput));
  }
  restoreInterrupts();
  bool written =
      run->writeErrno() == 0 && std::fflush(results->out) == 0 && std::ferror(results->out) == 0;
  int writeError = run->writeErrno() != 0 ? run->writeErrno() : errno;
  if (!results->standardOutput) {
    if (std::fclose(results->out) != 0 && written) {
      written = false;
      writeError = errno;
    }
  }
  if (!g.quiet) printSummary(run->counts(), run->seconds());

  const std::string resultsName = options.results.empty() ? "standard output" : options.results;
  const std::string complete =
      "results are complete up to line " + std::to_string(run->completeUpTo());
  const std::string goOn = options.results.empty()
                               ? "; go on with --skip " + std::to_string(run->completeUpTo())
                               : "; go on with --resume";
  if (!written) {
    return Fail("cannot write the results to " + resultsName + ": " + std::strerror(writeError));
  }
  if (!run->readError().empty()) {
    return Fail(options.input + ": " + run->readError() + "; " + complete + goOn);
  }
  switch (run->stopReason()) {
    case StopReason::Interrupted:
      Fail("interrupted: " + complete + goOn);
      return kExitInterrupted;
    case StopReason::NoAnswer:
      return Fail("stopped after " + std::to_string(options.maxFailures) +
                  " lines in a row without an answer from the service (" + run->lastError() +
                  "); " + complete + goOn);
    case StopReason::WriteFailed:
    case StopReason::None:
      break;
  }
  if (run->counts().lines == 0 && run->linesRead() > 0 && run->linesRead() < first) {
    const std::string lines = std::to_string(run->linesRead());
    if (results->lastLine > 0 && options.skip == 0) {
      std::fprintf(stderr, "trelm: nothing left to submit: %s covers all %s input lines\n",
                   resultsName.c_str(), lines.c_str());
      return kExitOk;
    }
    return Fail("--skip " + std::to_string(options.skip) + " passes over the whole input (" +
                lines + " lines): nothing was submitted");
  }
  return run->counts().failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace trelm::cli
