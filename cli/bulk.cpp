// Bulk submission. The main thread reads lines, hands them to the workers and
// writes the results in input order; the workers decode and submit. Ctrl-C
// stops the reading, drops the lines not yet sent, and lets calls in flight
// finish, so the results always cover every input line up to the last one
// taken.

#include "bulk.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelm::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) { interrupted.store(true); }

// SIGINT and SIGTERM stop the run once; a second signal acts as usual.
// No SA_RESTART, so a blocked poll returns at once.
void catchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sa.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

struct Job {
  std::uint64_t line = 0;
  std::string text;
};

struct Outcome {
  bool sent = false;    // reached the service
  bool stored = false;  // and was stored; `text` is then the hash, else the error
  std::string text;
};

// Lines split from a file descriptor, waiting at most a given time for more.
class LineReader {
 public:
  explicit LineReader(int descriptor) : fd(descriptor) {}

  enum class Status { Line, Waiting, End, Failed };

  Status next(std::string& line, int waitMs) {
    for (;;) {
      const auto nl = buffer.find('\n', scanned);
      if (nl != std::string::npos) {
        line.assign(buffer, 0, nl);
        buffer.erase(0, nl + 1);
        scanned = 0;
        return Status::Line;
      }
      scanned = buffer.size();
      if (ended) {
        if (buffer.empty()) return Status::End;
        line = std::move(buffer);
        buffer.clear();
        scanned = 0;
        return Status::Line;  // the last line, without its newline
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

  [[nodiscard]] const std::string& error() const { return failure; }

 private:
  Status fail() {
    failure = std::strerror(errno);
    return Status::Failed;
  }

  int fd;
  std::string buffer;
  std::size_t scanned = 0;
  bool ended = false;
  std::string failure;
};

// The workers: each takes the oldest queued line, decodes and submits it.
class Workers {
 public:
  Workers(std::shared_ptr<const Client> shared, int count) : client(std::move(shared)) {
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
  }

  void push(Job job) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(job));
    }
    wake.notify_one();
  }

  // Drops the lines not yet taken by a worker; the first dropped line, if any.
  std::optional<std::uint64_t> dropQueued() {
    std::lock_guard lock(mu);
    if (queue.empty()) return std::nullopt;
    const auto first = queue.front().line;
    queue.clear();
    return first;
  }

  // Moves the finished outcomes into `out`, waiting up to `waitMs` for one.
  void collect(std::map<std::uint64_t, Outcome>& out, int waitMs) {
    std::unique_lock lock(mu);
    if (finished.empty() && waitMs > 0) {
      done.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !finished.empty(); });
    }
    out.merge(finished);
  }

 private:
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [this] { return closing || !queue.empty(); });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      Outcome o = submit(job.text);
      {
        std::lock_guard lock(mu);
        finished.emplace(job.line, std::move(o));
      }
      done.notify_one();
    }
  }

  Outcome submit(const std::string& text) {
    Outcome o;
    if (text.find_first_not_of(" \t\r") == std::string::npos) {
      o.text = "empty line";
      return o;
    }
    Assertion a;
    if (auto r = json::Unmarshal(text, a); !r) {
      o.text = "malformed line: " + r.error().Message();
      return o;
    }
    // The client signs anew; whatever signatures the line carried go.
    a.Signatures.clear();
    o.sent = true;
    auto hash = client->Assert(Context::Background(), std::move(a));
    if (hash) {
      o.stored = true;
      o.text = std::move(*hash);
    } else {
      o.text = hash.error().Message();
    }
    return o;
  }

  std::shared_ptr<const Client> client;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<Job> queue;                      // guarded by mu
  std::map<std::uint64_t, Outcome> finished;  // guarded by mu
  bool closing = false;                       // guarded by mu
  std::vector<std::thread> threads;
};

// The number of lines of a regular file, for the progress line.
std::optional<std::uint64_t> countLines(const std::string& path) {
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
    if (got == 0) lines = n + (last != '\n' ? 1 : 0);
  }
  ::close(fd);
  return lines;
}

std::string resultLine(std::uint64_t line, const Outcome& o) {
  std::string out = "{\"line\":" + std::to_string(line);
  out += o.stored ? ",\"hash\":" : ",\"error\":";
  out += json::MarshalString(o.text);
  out += "}\n";
  return out;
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
  if (total) text += "/" + std::to_string(*total);
  char buf[96];
  std::snprintf(buf, sizeof buf, " lines, %.0f lines/s, %llu failed", rate,
                static_cast<unsigned long long>(t.failed));
  text += buf;
  if (total && rate > 0 && *total >= t.lines) {
    text += ", " + formatSeconds(static_cast<double>(*total - t.lines) / rate) + " left";
  }
  std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
  std::fflush(stderr);
}

}  // namespace

int RunBulk(const Globals& g, const BulkOptions& options) {
  int status = kExitOk;
  auto signer = RequireSigner(g, status);
  if (!signer) return status;

  int inFd = STDIN_FILENO;
  if (options.input != "-") {
    inFd = ::open(options.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (inFd < 0) return Fail(options.input + ": " + std::strerror(errno));
  }
  std::FILE* out = stdout;
  if (!options.results.empty()) {
    out = std::fopen(options.results.c_str(), "w");
    if (out == nullptr) return Fail(options.results + ": " + std::strerror(errno));
  }
  const bool progress = IsTerminal(stderr);
  std::optional<std::uint64_t> total;
  if (progress && options.input != "-") {
    total = countLines(options.input);
    if (total) *total = *total > options.skip ? *total - options.skip : 0;
  }

  interrupted.store(false);
  catchInterrupts();
  const auto start = Clock::now();
  Tally tally;
  std::uint64_t nextLine = 1;  // the number the next line read gets
  std::uint64_t nextOut = options.skip + 1;
  std::uint64_t end = 0;  // once reading stopped: one past the last line taken
  bool readFailed = false;
  std::string readError;
  {
    Workers workers(MakeClient(g, *signer), options.jobs);
    LineReader reader(inFd);
    std::map<std::uint64_t, Outcome> finished;
    const std::uint64_t window = static_cast<std::uint64_t>(options.jobs) * 16;
    auto lastDraw = Clock::now() - std::chrono::seconds(1);
    std::string line;
    for (;;) {
      if (end == 0 && interrupted.load()) {
        end = workers.dropQueued().value_or(std::max(nextLine, nextOut));
      }
      const std::uint64_t inFlight = nextLine > nextOut ? nextLine - nextOut : 0;
      bool waitForResults = true;
      if (end == 0 && inFlight < window) {
        waitForResults = false;
        switch (reader.next(line, 100)) {
          case LineReader::Status::Line:
            if (nextLine > options.skip) workers.push(Job{nextLine, std::move(line)});
            ++nextLine;
            break;
          case LineReader::Status::Waiting:
            break;
          case LineReader::Status::End:
            end = std::max(nextLine, nextOut);
            break;
          case LineReader::Status::Failed:
            readFailed = true;
            readError = reader.error();
            end = std::max(nextLine, nextOut);
            break;
        }
      }
      workers.collect(finished, waitForResults ? 100 : 0);
      const std::uint64_t before = nextOut;
      for (auto it = finished.begin(); it != finished.end() && it->first == nextOut;
           it = finished.erase(it), ++nextOut) {
        const Outcome& o = it->second;
        ++tally.lines;
        tally.sent += o.sent ? 1 : 0;
        tally.stored += o.stored ? 1 : 0;
        tally.failed += o.stored ? 0 : 1;
        const std::string text = resultLine(it->first, o);
        std::fwrite(text.data(), 1, text.size(), out);
      }
      // A reader of the results sees each batch as soon as it is complete.
      if (nextOut != before) std::fflush(out);
      if (progress && Clock::now() - lastDraw >= std::chrono::milliseconds(100)) {
        lastDraw = Clock::now();
        drawProgress(tally, total, std::chrono::duration<double>(Clock::now() - start).count());
      }
      if (end != 0 && nextOut >= end) break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  if (progress) std::fputs("\r\x1b[K", stderr);

  bool writeFailed = std::fflush(out) != 0 || std::ferror(out) != 0;
  if (out != stdout) writeFailed = std::fclose(out) != 0 || writeFailed;
  if (inFd != STDIN_FILENO) ::close(inFd);

  std::fprintf(
      stderr,
      "trelm: %llu lines, %llu submitted, %llu stored, %llu failed in %.2f s "
      "(%.0f lines/s)\n",
      static_cast<unsigned long long>(tally.lines), static_cast<unsigned long long>(tally.sent),
      static_cast<unsigned long long>(tally.stored), static_cast<unsigned long long>(tally.failed),
      seconds, seconds > 0 ? static_cast<double>(tally.lines) / seconds : 0.0);
  if (writeFailed) return Fail("cannot write the results: " + std::string(std::strerror(errno)));
  if (readFailed) {
    return Fail(options.input + ": " + readError + "; results are complete up to line " +
                std::to_string(nextOut - 1));
  }
  if (interrupted.load()) {
    const auto last = nextOut - 1;
    return Fail("interrupted: results are complete up to line " + std::to_string(last) +
                "; go on with --skip " + std::to_string(last));
  }
  return tally.failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace trelm::cli
