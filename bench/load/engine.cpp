// SPDX-License-Identifier: Apache-2.0
#include "load/engine.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "load/rss.hpp"

// Drives workers under load in two ways: timed slices on a group that stays alive between them,
// and a fixed number of calls from a standing start. A thread group parks its threads on an atomic
// gate, opens the gate for one slice, then waits for the calls in flight before it reads the
// counters. An external group leaves the counting and timing to a child process and trades text
// lines with it over two pipes. Start must have succeeded before RunSlice is called, and slices of
// one group must not overlap.
extern char** environ;

namespace trelm_bench {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The alignment gives each thread's counters their own 64 bytes, so that threads storing after
// every call do not contend for one cache line.
struct alignas(64) Counter {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> errors{0};
};

class ThreadGroup final : public Group {
 public:
  ThreadGroup(WorkerFactory f, int n)
      : factory(std::move(f)), threadCount(n), counters(static_cast<std::size_t>(n)) {}

  // Joining must come before the members go, since the threads use the gate and counters. A call
  // in flight is finished first.
  ~ThreadGroup() override {
    gate.store(kQuit);
    gate.notify_all();
    for (auto& t : threads) t.join();
  }

  bool Start() override {
    std::latch ready(threadCount);
    for (std::size_t t = 0; t < counters.size(); ++t) {
      threads.emplace_back([this, t, &ready] { loop(t, ready); });
    }
    // A thread counts down even when its factory returned null, so this wait ends and the failure
    // is reported through setupFailed.
    ready.wait();
    return !setupFailed.load();
  }

  bool RunSlice(double seconds, SliceResult& out) override {
    std::uint64_t c0 = 0;
    std::uint64_t e0 = 0;
    // The counters run on from slice to slice, so a slice is the difference of two sums: 1000
    // calls before and 1600 after make 600.
    sum(c0, e0);
    const auto t0 = Clock::now();
    gate.store(kOpen);
    gate.notify_all();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    gate.store(kClosed);
    // Wait for the calls in flight: they belong to this slice.
    for (int b = busy.load(); b != 0; b = busy.load()) busy.wait(b);
    out.seconds = secondsSince(t0);
    std::uint64_t c1 = 0;
    std::uint64_t e1 = 0;
    // Relaxed loads are enough here: each thread stores its counts before it lowers `busy`, and
    // the wait above has seen `busy` at zero.
    sum(c1, e1);
    out.calls = c1 - c0;
    out.errors = e1 - e0;
    return true;
  }

 private:
  static constexpr int kClosed = 0;
  static constexpr int kOpen = 1;
  static constexpr int kQuit = 2;

  void sum(std::uint64_t& calls, std::uint64_t& errors) const {
    for (const auto& c : counters) {
      calls += c.calls.load(std::memory_order_relaxed);
      errors += c.errors.load(std::memory_order_relaxed);
    }
  }

  void loop(std::size_t t, std::latch& ready) {
    std::unique_ptr<Worker> w = factory(static_cast<int>(t));
    if (!w) setupFailed = true;
    ready.count_down();
    if (!w) return;
    Counter& c = counters[t];
    std::uint64_t calls = 0;
    std::uint64_t errors = 0;
    for (;;) {
      const int g = gate.load();
      if (g == kQuit) return;
      if (g == kClosed) {
        // Returns at once if the gate has already changed, so an opening between the load and this
        // wait is not slept through.
        gate.wait(kClosed);
        continue;
      }
      busy.fetch_add(1);
      // Checked again after announcing itself: a slice that closed meanwhile
      // has seen `busy` at zero and must not get another call.
      while (gate.load() == kOpen) {
        if (!w->Call()) ++errors;
        ++calls;
        // Only this thread writes its counter, so storing the local running total does the work of
        // an atomic add.
        c.calls.store(calls, std::memory_order_relaxed);
        c.errors.store(errors, std::memory_order_relaxed);
      }
      // fetch_sub gives the value before the subtraction, so 1 means this was the last thread out,
      // and only that one wakes RunSlice.
      if (busy.fetch_sub(1) == 1) busy.notify_all();
    }
  }

  WorkerFactory factory;
  int threadCount;
  std::vector<Counter> counters;
  std::vector<std::thread> threads;
  std::atomic<int> gate{kClosed};
  std::atomic<int> busy{0};
  std::atomic<bool> setupFailed{false};
};

class ExternalGroup final : public Group {
 public:
  explicit ExternalGroup(std::string cmd) : command(std::move(cmd)) {}

  // The child must be told to quit and lose its input before waitpid, which blocks until it has
  // exited and reaps it.
  ~ExternalGroup() override {
    if (to != nullptr) {
      std::fputs("quit\n", to);
      std::fclose(to);
    }
    if (from != nullptr) std::fclose(from);
    if (pid > 0) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }

  bool Start() override {
    int in[2];   // our writes, its standard input
    int out[2];  // its standard output, our reads
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // The child must not keep our end of its own input pipe, or it would never see end of input.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string sh = "/bin/sh";
    std::string dashC = "-c";
    char* argv[] = {sh.data(), dashC.data(), command.data(), nullptr};
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // With our copy of the child's output end closed, reads from `from` reach end of file when the
    // child is gone instead of blocking.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      pid = -1;
      close(in[1]);
      close(out[0]);
      return false;
    }
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
    return to != nullptr && from != nullptr;
  }

  bool RunSlice(double seconds, SliceResult& out) override {
    // A stream on a pipe is fully buffered, so without the flush the command would stay here while
    // both sides wait.
    if (std::fprintf(to, "run %.3f\n", seconds) < 0 || std::fflush(to) != 0) return false;
    char line[256];
    while (std::fgets(line, sizeof line, from) != nullptr) {
      unsigned long long calls = 0;
      unsigned long long errors = 0;
      double secs = 0;
      // Other lines are skipped. "done 1200 3 0.5" gives 1200 calls, 3 errors and the child's own
      // 0.5 seconds; end of file before such a line fails the slice.
      if (std::sscanf(line, "done %llu %llu %lf", &calls, &errors, &secs) == 3) {
        out.calls = calls;
        out.errors = errors;
        out.seconds = secs;
        return true;
      }
    }
    return false;
  }

 private:
  std::string command;
  pid_t pid = -1;
  std::FILE* to = nullptr;
  std::FILE* from = nullptr;
};

}  // namespace

std::unique_ptr<Group> threadGroup(WorkerFactory factory, int threads) {
  return std::make_unique<ThreadGroup>(std::move(factory), threads);
}

bool BesideGroup::RunSlice(double seconds, SliceResult& out) {
  constexpr double kLead = 0.1;
  SliceResult b;
  bool besideOk = true;
  // For a 2 s slice this runs 2.2 s, starting 0.1 s before the measured group. `b` and `besideOk`
  // may be read only after the join.
  std::thread t([&] { besideOk = beside.RunSlice(seconds + 2 * kLead, b); });
  std::this_thread::sleep_for(std::chrono::duration<double>(kLead));
  const bool ok = inner.RunSlice(seconds, out);
  t.join();
  BesideTotal.calls += b.calls;
  BesideTotal.errors += b.errors;
  BesideTotal.seconds += b.seconds;
  return ok && besideOk;
}

std::unique_ptr<Group> externalGroup(std::string command) {
  return std::make_unique<ExternalGroup>(std::move(command));
}

FixedCallsResult runFixedCalls(const WorkerFactory& factory, int threads, std::uint64_t calls) {
  const auto n = static_cast<std::size_t>(threads);
  std::vector<Counter> counters(n);
  std::atomic<std::uint64_t> tickets{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<long> rss10{0};
  std::atomic<bool> setupFailed{false};
  // The extra place is for the calling thread, so the clock starts only once every worker has been
  // built.
  std::latch ready(threads + 1);
  // With 1000 calls the mark is 100. Below 10 calls it is 0, which the count never equals, so
  // rss10 stays 0.
  const std::uint64_t mark = calls / 10;

  std::vector<std::thread> pool;
  pool.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    pool.emplace_back([&, t] {
      std::unique_ptr<Worker> w = factory(static_cast<int>(t));
      if (!w) setupFailed = true;
      ready.arrive_and_wait();
      if (!w) return;
      std::uint64_t done = 0;
      std::uint64_t errors = 0;
      // Each ticket below `calls` is drawn once: for 5 calls on 2 threads, tickets 0 to 4 run and
      // 5 and 6 end the loops. The remaining threads take over the share of one without a worker.
      while (tickets.fetch_add(1, std::memory_order_relaxed) < calls) {
        if (!w->Call()) ++errors;
        ++done;
        if (completed.fetch_add(1, std::memory_order_relaxed) + 1 == mark) rss10 = peakRssKiB();
      }
      counters[t].calls = done;
      counters[t].errors = errors;
    });
  }
  ready.arrive_and_wait();
  const auto t0 = Clock::now();
  for (auto& t : pool) t.join();

  FixedCallsResult r;
  r.run.seconds = secondsSince(t0);
  for (const auto& c : counters) {
    r.run.calls += c.calls.load();
    r.run.errors += c.errors.load();
  }
  r.rss10 = rss10.load();
  r.rss100 = peakRssKiB();
  r.setupFailed = setupFailed.load();
  return r;
}

}  // namespace trelm_bench
