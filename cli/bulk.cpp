// SPDX-License-Identifier: Apache-2.0
// Bulk submission, all on the main thread: the client's SubmitEach keeps up
// to --jobs requests in flight and asks for the next line whenever a place
// is free; the lines are read, decided (all of them, or with --resume those
// without a result and those whose latest result may pass) and decoded as
// it asks, and each result line is written as its turn comes, in input
// order. A stop (Ctrl-C, SIGTERM, a results file that cannot be written,
// too many lines in a row without an answer or a signature, an input that
// is not the one of the earlier results) takes no more lines and lets the
// calls in flight finish, so the results always cover every input line up
// to a stated one. A second Ctrl-C ends the program at once.
//
// SubmitEach cannot be told "no line yet": while the input keeps none
// ready (a pipe whose writer is slow) or the next line would take the
// bytes in flight past their bound, the current call is let run dry and a
// new one goes on with the next line.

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
#include <optional>
#include <string>

#include "claim_input.hpp"
#include "detail/unique_fd.hpp"
#include "line_reader.hpp"
#include "outcome.hpp"

namespace trelm::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> interrupts{0};
// Read by the signal handler: whether lines are still taken, and how many
// calls are in flight (taken and without their result yet).
std::atomic<bool> takingLines{false};
std::atomic<std::uint64_t> callsInFlight{0};
static_assert(std::atomic<bool>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free);

// Appends the decimal digits of `n` at `out`; where they end.
char* putNumber(char* out, std::uint64_t n) {
  char digits[24];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (k > 0) *out++ = digits[--k];
  return out;
}

void putText(char*& out, const char* text) {
  while (*text != 0) *out++ = *text++;
}

extern "C" void onInterrupt(int) {
  const int seen = interrupts.fetch_add(1);
  if (seen >= 1) {
    static constexpr char kMessage[] =
        "\ntrelm: interrupted again: stopped at once; the results may end in a line cut short, "
        "which --resume writes again\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(kExitInterrupted);
  }
  // Said at once, though the main thread may be waiting on the calls in
  // flight until one of them ends.
  if (takingLines.load()) {
    char message[160];
    char* out = message;
    putText(out, "trelm: interrupted: no more lines are sent; waiting for ");
    out = putNumber(out, callsInFlight.load());
    putText(out, " calls in flight (Ctrl-C again stops at once)\n");
    [[maybe_unused]] auto n =
        ::write(STDERR_FILENO, message, static_cast<std::size_t>(out - message));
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

// The most bytes of input lines whose calls are in flight at once (one line
// is always taken, however long): a long line takes several times its size
// while it is decoded, signed and sent.
constexpr std::uint64_t kMaxBytesInFlight = std::uint64_t{4} << 20;
// How long the next line is waited for while calls are in flight, before
// they are let finish and their results written.
constexpr int kInputWaitMs = 50;

// One run over the input, on the calling thread. The lines handed to the
// client wait in `pending`, in input order, until their results are
// written; the other lines are passed over: before --skip, or holding a
// result from an earlier run that needs no new one.
class Run {
 public:
  Run(const BulkOptions& opts, const ResumeState& earlier, ResultsWriter& results,
      const Client& submitter)
      : options(opts), resume(earlier), out(results), client(submitter) {}

  void loop(int input, bool progress) {
    drawing = progress;
    if (progress && options.input != "-") {
      total = CountLines(options.input);
      if (total) *total = *total > skipped() ? *total - skipped() : 0;
    }
    LineReader reader(input, static_cast<std::size_t>(options.maxLineBytes));
    SubmitOptions submit;
    submit.MaxInFlight = static_cast<std::size_t>(options.jobs);
    submit.InOrder = true;
    takingLines.store(true);
    while (!ended) {
      client.SubmitEach(
          Context::Background(), [&] { return next(reader); },
          [&](std::size_t, Result<CreateResponse> result) { done(result); }, submit);
    }
    // An interrupt while the last calls ended still counts as one.
    if (reason == StopReason::None && interrupts.load() > 0) reason = StopReason::Interrupted;
    takingLines.store(false);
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
  // A line handed to the client, or about to be.
  struct Pending {
    std::uint64_t line = 0;
    std::uint64_t sum = 0;
    std::uint64_t bytes = 0;
    bool again = false;            // sent before, and sent again now
    std::optional<Outcome> early;  // decided without a call: its result, whatever the client says
  };

  [[nodiscard]] std::uint64_t skipped() const { return static_cast<std::uint64_t>(options.skip); }

  // The next item for the client; nothing at the end of the input, after
  // a stop, or to let the calls in flight finish (see the top of the file).
  std::optional<Result<Assertion>> next(LineReader& reader) {
    for (;;) {
      // Whatever the reader's state, an interrupt takes no more lines.
      if (reason == StopReason::None && interrupts.load() > 0) stop(StopReason::Interrupted);
      if (ended) return std::nullopt;
      showProgress();
      if (!held && !take(reader)) return std::nullopt;
      if (!held) continue;
      // Past the bound of bytes in flight: the line waits for the next call.
      if (!pending.empty() && bytesInFlight + held->bytes > kMaxBytesInFlight) return std::nullopt;
      return handOut();
    }
  }

  // Reads one line into `held` when it is to be sent; false when the client
  // is to be let finish what it holds (a stop, the end of the input, or
  // none ready while calls are in flight).
  bool take(LineReader& reader) {
    switch (const auto status = reader.next(line, pending.empty() ? 100 : kInputWaitMs)) {
      case LineReader::Status::Line:
      case LineReader::Status::TooLarge:
        ++lineNumber;
        decide(status == LineReader::Status::TooLarge, reader.sum(), reader.length());
        return !ended;
      case LineReader::Status::Waiting:
        return pending.empty();
      case LineReader::Status::Failed:
        readFailure = reader.error();
        ended = true;
        return false;
      case LineReader::Status::End:
        ended = true;
        return false;
    }
    return false;
  }

  // Whether input line `lineNumber` is sent; if so, it is held to be handed out.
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
    held.emplace();
    held->line = n;
    held->sum = sum;
    held->bytes = tooLarge ? 0 : line.size();
    held->again = again;
    if (tooLarge) {
      Outcome o;
      o.verdict = Verdict::TooLarge;
      o.text = "the line is " + std::to_string(length) + " bytes, longer than --max-line-bytes (" +
               std::to_string(options.maxLineBytes) + ")";
      held->early = std::move(o);
    } else {
      held->early = CheckLine(line);
    }
  }

  // The held line to the client: its claim, or in its place an error that
  // stands for the outcome decided already.
  Result<Assertion> handOut() {
    Pending p = std::move(*held);
    held.reset();
    std::optional<Assertion> claim;
    if (!p.early) {
      auto a = ClaimFromLine(line);
      if (a) {
        claim = std::move(*a);
      } else {
        Outcome o;
        o.verdict = Verdict::Malformed;
        o.text = "malformed line: " + a.error();
        p.early = std::move(o);
      }
    }
    line.clear();
    decided = p.line;
    bytesInFlight += p.bytes;
    pending.push_back(std::move(p));
    callsInFlight.store(pending.size());
    if (claim) return std::move(*claim);
    return std::unexpected(Error::New(ErrorKind::Other, "decided without a call"));
  }

  // No more lines are taken; the calls in flight end.
  void stop(StopReason why) {
    reason = why;
    ended = true;
    held.reset();
    takingLines.store(false);
  }

  // The result of the oldest line handed out (SubmitEach tells them in order).
  void done(const Result<CreateResponse>& result) {
    Pending p = std::move(pending.front());
    pending.pop_front();
    bytesInFlight -= p.bytes;
    callsInFlight.store(pending.size());
    const Outcome o = p.early ? std::move(*p.early) : Classify(result);
    if (o.verdict != Verdict::TooLarge) noAnswerInRow = o.unanswered() ? noAnswerInRow + 1 : 0;
    // At once: the results of lines taken after these may reset the count
    // before the next line is asked for.
    if (reason == StopReason::None &&
        noAnswerInRow >= static_cast<std::uint64_t>(options.maxFailures)) {
      stop(StopReason::NoAnswer);
    }
    if (!writing) return;
    ++tally.lines;
    tally.created += o.verdict == Verdict::Created ? 1U : 0U;
    tally.exists += o.verdict == Verdict::Exists ? 1U : 0U;
    tally.skipped += o.verdict == Verdict::Skipped ? 1U : 0U;
    tally.failed += o.failed() ? 1U : 0U;
    tally.again += p.again ? 1U : 0U;
    if (o.failed()) {
      lastFailure = o.text;
      lastFailureVerdict = o.verdict;
    }
    if (firstToSendAgain == 0 &&
        RetryableResult(VerdictWord(o.verdict), static_cast<std::int64_t>(o.httpStatus))) {
      firstToSendAgain = p.line;
    }
    out.add(p.line, ResultLine(p.line, o, p.sum));
    // A reader of the results sees each one as soon as it is written; a
    // write that fails stops the run at once, and nothing more is written:
    // the results end where the write failed.
    if (!out.flush()) {
      if (reason == StopReason::None) stop(StopReason::WriteFailed);
      reason = StopReason::WriteFailed;
      writing = false;
      const std::uint64_t notWritten = out.firstUnwritten();
      decided = std::min(decided, notWritten != 0 ? notWritten - 1 : p.line - 1);
    }
    showProgress();
  }

  void showProgress() {
    if (!drawing || Clock::now() - lastDraw < std::chrono::milliseconds(100)) return;
    lastDraw = Clock::now();
    drawProgress(tally, total, seconds());
  }

  const BulkOptions& options;
  const ResumeState& resume;
  ResultsWriter& out;
  const Client& client;
  const Clock::time_point start = Clock::now();
  bool drawing = false;
  std::optional<std::uint64_t> total;
  Clock::time_point lastDraw = Clock::now() - std::chrono::seconds(1);
  std::deque<Pending> pending;  // handed to the client, without their results yet
  std::optional<Pending> held;  // read and to be sent, not yet handed out
  std::uint64_t bytesInFlight = 0;
  std::uint64_t noAnswerInRow = 0;
  std::string line;
  Tally tally;
  std::uint64_t lineNumber = 0;  // input lines read
  std::uint64_t decided = 0;     // input lines passed over or handed out
  bool ended = false;            // no more lines are taken
  bool writing = true;           // false once a write failed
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

  const auto client = MakeClient(g, *signer, static_cast<std::size_t>(options.jobs));
  catchInterrupts();
  std::optional<Run> run;
  run.emplace(options, results->resume, writer, *client);
  run->loop(in.fd, wantProgress(g, options, results->standardOutput));
  restoreInterrupts();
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
