// SPDX-License-Identifier: Apache-2.0
// Bulk submission. The main thread reads lines, decides which of them go
// (all of them, or with --resume those without a result and those whose
// latest result may pass), hands them to the workers and writes the results
// in input order; the workers decode and submit. A stop (Ctrl-C, SIGTERM, a
// results file that cannot be written, too many lines in a row without an
// answer or a signature, an input that is not the one of the earlier
// results) drops the lines not yet sent at once and lets the calls in flight
// finish, so the results always cover every input line up to a stated one.
// A second Ctrl-C ends the program at once.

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
#include <deque>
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
  std::uint64_t again = 0;  // lines with an earlier result, sent again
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

enum class StopReason { None, Interrupted, WriteFailed, NoAnswer, NotThisInput };

// One run over the input. The lines handed out (to the workers, or decided
// at once) wait in `pending`, in input order, until their results are
// written; the other lines are passed over: before --skip, or holding a
// result from an earlier run that needs no new one. How a line is submitted
// is the workers' business; this class only decides which lines go and
// writes what came of them.
class Run {
 public:
  Run(const BulkOptions& opts, const ResumeState& earlier, ResultsWriter& results, Workers& pool)
      : options(opts), resume(earlier), out(results), workers(pool) {}

  void loop(int input, bool progress) {
    // Results are written in input order, so one slow call holds back the
    // lines after it; a wide window keeps the other workers busy meanwhile,
    // and a bound on the bytes held keeps long lines from filling memory.
    const std::size_t window =
        std::max<std::size_t>(4096, static_cast<std::size_t>(options.jobs) * 256);
    const std::uint64_t budget =
        std::max<std::uint64_t>(8U << 20, 2 * static_cast<std::uint64_t>(options.maxLineBytes));
    std::optional<std::uint64_t> total;
    if (progress && options.input != "-") {
      total = CountLines(options.input);
      if (total) *total = *total > skipped() ? *total - skipped() : 0;
    }
    auto lastDraw = Clock::now() - std::chrono::seconds(1);
    LineReader reader(input, static_cast<std::size_t>(options.maxLineBytes));
    for (;;) {
      // Whatever the reader's state, an interrupt hands out no more lines.
      if (reason == StopReason::None && interrupts.load() > 0) stop(StopReason::Interrupted);
      if (reason == StopReason::None && workers.gaveUp()) stop(StopReason::NoAnswer);
      const bool reading =
          !ended && pending.size() < window && (pending.empty() || pendingBytes < budget);
      if (reading) take(reader);
      workers.collect(finished, reading ? 0 : 100);
      writeResults();
      if (progress && Clock::now() - lastDraw >= std::chrono::milliseconds(100)) {
        lastDraw = Clock::now();
        drawProgress(tally, total, seconds());
      }
      if (ended && pending.empty()) break;
    }
    if (progress) std::fputs("\r\x1b[K", stderr);
  }

  [[nodiscard]] double seconds() const {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  [[nodiscard]] const Tally& counts() const { return tally; }
  // Every line up to this one has its result, from this run or an earlier one.
  [[nodiscard]] std::uint64_t completeUpTo() const {
    return pending.empty() ? decided : pending.front().line - 1;
  }
  // The number of input lines read.
  [[nodiscard]] std::uint64_t linesRead() const { return lineNumber; }
  [[nodiscard]] const std::string& readError() const { return readFailure; }
  [[nodiscard]] StopReason stopReason() const { return reason; }
  [[nodiscard]] const std::string& lastError() const { return lastFailure; }
  [[nodiscard]] Verdict lastFailedVerdict() const { return lastFailureVerdict; }
  [[nodiscard]] std::uint64_t mismatchedLine() const { return mismatch; }
  // The first line of this run whose result is worth sending again; 0: none.
  [[nodiscard]] std::uint64_t firstWorthSendingAgain() const { return firstToSendAgain; }

 private:
  struct Pending {
    std::uint64_t line;
    std::uint64_t sum;
    std::uint64_t bytes;
    bool again;  // sent before, and sent again now
  };

  [[nodiscard]] std::uint64_t skipped() const { return static_cast<std::uint64_t>(options.skip); }

  void take(LineReader& reader) {
    switch (const auto status = reader.next(line, 100)) {
      case LineReader::Status::Line:
      case LineReader::Status::TooLarge:
        ++lineNumber;
        decide(status == LineReader::Status::TooLarge, reader.sum(), reader.length());
        break;
      case LineReader::Status::Waiting:
        break;
      case LineReader::Status::Failed:
        readFailure = reader.error();
        ended = true;
        break;
      case LineReader::Status::End:
        ended = true;
        break;
    }
  }

  // Whether input line `lineNumber` is sent, and if so, hands it out.
  void decide(bool tooLarge, std::uint64_t sum, std::uint64_t length) {
    const std::uint64_t n = lineNumber;
    bool again = false;
    if (n <= skipped()) {
      decided = n;
      return;
    }
    if (resume.lastLine != 0 && n <= resume.lastLine) {
      if (const auto it = resume.sums.find(n); it != resume.sums.end() && it->second != sum) {
        mismatch = n;
        stop(StopReason::NotThisInput);
        return;
      }
      if (n < resume.firstLine || !resume.resend.contains(n)) {
        decided = n;
        return;
      }
      again = true;
    }
    pending.push_back(Pending{n, sum, tooLarge ? 0 : line.size(), again});
    pendingBytes += pending.back().bytes;
    decided = n;
    if (tooLarge) {
      Outcome o;
      o.verdict = Verdict::TooLarge;
      o.text = "the line is " + std::to_string(length) + " bytes, longer than --max-line-bytes (" +
               std::to_string(options.maxLineBytes) + ")";
      finished.emplace(n, std::move(o));
    } else {
      workers.push(Job{n, std::move(line)});
    }
    line.clear();
  }

  // No more lines are handed out; the queued ones are dropped, and the
  // calls in flight end.
  void stop(StopReason why) {
    reason = why;
    ended = true;
    std::uint64_t firstDropped = workers.dropQueued().value_or(0);
    if (why == StopReason::NotThisInput)
      firstDropped = firstDropped == 0 ? lineNumber : firstDropped;
    if (firstDropped != 0) dropFrom(firstDropped);
    if (why == StopReason::Interrupted) {
      std::fprintf(stderr,
                   "trelm: interrupted: no more lines are sent; waiting for %llu calls in flight "
                   "(Ctrl-C again stops at once)\n",
                   static_cast<unsigned long long>(pending.size()));
    }
  }

  // Forgets the lines from `first` on: they get no result in this run.
  void dropFrom(std::uint64_t first) {
    while (!pending.empty() && pending.back().line >= first) {
      pendingBytes -= pending.back().bytes;
      finished.erase(pending.back().line);
      pending.pop_back();
    }
    decided = std::min(decided, first - 1);
  }

  void writeResults() {
    bool wrote = false;
    while (!pending.empty()) {
      const auto it = finished.find(pending.front().line);
      if (it == finished.end()) break;
      const Outcome& o = it->second;
      ++tally.lines;
      tally.created += o.verdict == Verdict::Created ? 1U : 0U;
      tally.exists += o.verdict == Verdict::Exists ? 1U : 0U;
      tally.skipped += o.verdict == Verdict::Skipped ? 1U : 0U;
      tally.failed += o.failed() ? 1U : 0U;
      tally.again += pending.front().again ? 1U : 0U;
      if (o.failed()) {
        lastFailure = o.text;
        lastFailureVerdict = o.verdict;
      }
      if (firstToSendAgain == 0 &&
          RetryableResult(VerdictWord(o.verdict), static_cast<std::int64_t>(o.httpStatus))) {
        firstToSendAgain = it->first;
      }
      out.add(it->first, ResultLine(it->first, o, pending.front().sum));
      pendingBytes -= pending.front().bytes;
      finished.erase(it);
      pending.pop_front();
      wrote = true;
    }
    // A reader of the results sees each batch as soon as it is complete; a
    // write that fails stops the run at once.
    if (wrote && !out.flush()) {
      const std::uint64_t notWritten = out.firstUnwritten();
      if (reason == StopReason::None) {
        stop(StopReason::WriteFailed);
      } else {
        reason = StopReason::WriteFailed;
      }
      // Nothing more is written: the results end where the write failed.
      pending.clear();
      finished.clear();
      pendingBytes = 0;
      if (notWritten != 0) decided = std::min(decided, notWritten - 1);
    }
  }

  const BulkOptions& options;
  const ResumeState& resume;
  ResultsWriter& out;
  Workers& workers;
  const Clock::time_point start = Clock::now();
  std::deque<Pending> pending;
  std::uint64_t pendingBytes = 0;
  std::map<std::uint64_t, Outcome> finished;
  std::string line;
  Tally tally;
  std::uint64_t lineNumber = 0;  // input lines read
  std::uint64_t decided = 0;     // input lines passed over or handed out
  bool ended = false;            // no more lines are read
  StopReason reason = StopReason::None;
  std::string readFailure;
  std::string lastFailure;
  Verdict lastFailureVerdict = Verdict::Transport;
  std::uint64_t mismatch = 0;
  std::uint64_t firstToSendAgain = 0;
};

void printSummary(const Tally& t, double seconds, bool resumed) {
  std::string again;
  if (resumed) again = ", " + std::to_string(t.again) + " sent again";
  std::fprintf(stderr,
               "trelm: %llu lines: %llu created, %llu already stored, %llu failed, %llu empty%s "
               "in %.2f s (%.0f lines/s)\n",
               static_cast<unsigned long long>(t.lines), static_cast<unsigned long long>(t.created),
               static_cast<unsigned long long>(t.exists), static_cast<unsigned long long>(t.failed),
               static_cast<unsigned long long>(t.skipped), again.c_str(), seconds,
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
  struct Closer {
    const ResultsFile& r;
    ~Closer() {
      if (!r.standardOutput) ::close(r.fd);
    }
  } closer{*results};
  const bool resumed = options.existing == ExistingResults::Resume && results->resume.lastLine > 0;
  ResultsWriter writer(results->fd, results->regular);

  catchInterrupts();
  std::optional<Run> run;
  std::string startError;
  {
    Workers workers(MakeClient(g, *signer), static_cast<int>(options.jobs),
                    static_cast<std::uint64_t>(options.maxFailures));
    startError = workers.startError();
    if (startError.empty()) {
      run.emplace(options, results->resume, writer, workers);
      run->loop(in.fd, wantProgress(g, options, results->standardOutput));
    }
  }
  restoreInterrupts();
  if (!startError.empty()) return Fail(startError);
  bool written = !writer.failed();
  int writeError = writer.error();
  if (!results->standardOutput && written && results->regular && ::fsync(results->fd) != 0 &&
      errno != EINVAL && errno != EROFS) {
    written = false;
    writeError = errno;
  }
  if (!g.quiet) printSummary(run->counts(), run->seconds(), resumed);

  const std::string resultsName = options.results.empty() ? "standard output" : options.results;
  const std::string complete =
      "results are complete up to line " + std::to_string(run->completeUpTo());
  // Without a results file to resume from, --skip goes on; it starts at the
  // first line that got no answer, since sending a stored claim again only
  // answers "exists".
  std::uint64_t skipTo = run->completeUpTo();
  if (run->firstWorthSendingAgain() != 0) {
    skipTo = std::min(skipTo, run->firstWorthSendingAgain() - 1);
  }
  const std::string goOn = options.results.empty() ? "; go on with --skip " + std::to_string(skipTo)
                                                   : "; go on with --resume";
  if (!written) {
    return Fail("cannot write the results to " + resultsName + ": " + std::strerror(writeError) +
                "; " + complete + goOn);
  }
  if (!run->readError().empty()) {
    // Nothing done yet (e.g. input that is no text at all): nothing to go on with.
    if (run->counts().lines == 0 && run->completeUpTo() == 0) {
      return Fail(options.input + ": " + run->readError());
    }
    return Fail(options.input + ": " + run->readError() + "; " + complete + goOn);
  }
  switch (run->stopReason()) {
    case StopReason::Interrupted:
      Fail("interrupted: " + complete + goOn);
      return kExitInterrupted;
    case StopReason::NoAnswer:
      if (run->lastFailedVerdict() == Verdict::Signer) {
        return Fail("stopped after " + std::to_string(options.maxFailures) +
                    " lines in a row that could not be signed (" + run->lastError() + "); " +
                    complete + goOn + " once the signer works again");
      }
      return Fail("stopped after " + std::to_string(options.maxFailures) +
                  " lines in a row without an answer from the service (" + run->lastError() +
                  "); " + complete + goOn);
    case StopReason::NotThisInput:
      return Fail(resultsName + " does not belong to this input: input line " +
                  std::to_string(run->mismatchedLine()) +
                  " is not the line its earlier result was recorded for; give the input those "
                  "results were made from, or --overwrite to start again");
    case StopReason::WriteFailed:
    case StopReason::None:
      break;
  }
  if (run->counts().lines == 0 && run->linesRead() > 0) {
    const std::string lines = std::to_string(run->linesRead());
    if (resumed && options.skip == 0) {
      std::fprintf(stderr,
                   "trelm: nothing left to submit: %s holds a result for all %s input lines, and "
                   "none of them is worth sending again\n",
                   resultsName.c_str(), lines.c_str());
      return kExitOk;
    }
    if (run->linesRead() <= static_cast<std::uint64_t>(options.skip)) {
      return Fail("--skip " + std::to_string(options.skip) + " passes over the whole input (" +
                  lines + " lines): nothing was submitted");
    }
  }
  return run->counts().failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace trelm::cli
