// SPDX-License-Identifier: Apache-2.0
// trelm-multi-load: submissions with many in flight from one thread
// (SubmitEach, SubmitAll) beside a loop of Submit calls on one or more
// threads, against one URL. One run per process, so that its peak RSS and
// its CPU time are its own.
//
// Usage: trelm-multi-load --url URL --mode each|all|loop [--in-flight N]
//          [--threads T] [--seconds S | --claims C] [--warmup W] [--ca-file F]
//          [--name NAME]
//   each   SubmitEach from a generator, one thread, N in flight
//   all    SubmitAll of lists of 16,384 claims, one thread, N in flight
//   loop   Submit in a loop on T threads sharing one client
//   pair   "all" (lists of 4,096) and "loop" on one thread in alternating
//          slices, each loop slice as long as the list before it took:
//          two lines, all_pair and loop_pair, with their own claims, time
//          and CPU
// Prints one line per mode:
//   RUN <name> <claims/s> <errors> <claims> <seconds> <cpu us per claim> <peak RSS KiB>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load/fixtures.hpp"
#include "load/rss.hpp"
#include "trelm/trelm.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Tally {
  std::uint64_t claims = 0;
  std::uint64_t errors = 0;
};

// SubmitEach until `seconds` pass or `claims` were taken (whichever is set).
Tally runEach(const trelm::Client& client, const trelm::SubmitOptions& options, double seconds,
              std::uint64_t claims) {
  Tally t;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  std::uint64_t taken = 0;
  (void)client.SubmitEach(
      trelm::Context::Background(),
      [&]() -> std::optional<trelm::Assertion> {
        if (claims != 0 ? taken == claims : Clock::now() >= end) return std::nullopt;
        ++taken;
        return trelm_bench::exampleAssertion();
      },
      [&](std::size_t, trelm::Result<trelm::CreateResponse> r) {
        ++t.claims;
        if (!r) {
          if (t.errors++ == 0)
            std::fprintf(stderr, "first error: %s\n", r.error().Message().c_str());
        }
      },
      options);
  return t;
}

Tally runAll(const trelm::Client& client, const trelm::SubmitOptions& options, double seconds) {
  Tally t;
  const std::vector<trelm::Assertion> list(16384, trelm_bench::exampleAssertion());
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    for (const auto& r : client.SubmitAll(trelm::Context::Background(), list, options)) {
      ++t.claims;
      t.errors += r ? 0U : 1U;
    }
  }
  return t;
}

Tally runLoop(const trelm::Client& client, int threads, double seconds) {
  std::atomic<std::uint64_t> claims{0};
  std::atomic<std::uint64_t> errors{0};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        std::uint64_t n = 0;
        std::uint64_t e = 0;
        while (Clock::now() < end) {
          e += client.Submit(trelm::Context::Background(), trelm_bench::exampleAssertion()) ? 0U
                                                                                            : 1U;
          ++n;
        }
        claims += n;
        errors += e;
      });
    }
  }
  return Tally{claims.load(), errors.load()};
}

struct Side {
  Tally t;
  double seconds = 0;
  double cpu = 0;
};

void printRun(const std::string& name, const Tally& t, double elapsed, double cpu) {
  std::printf("RUN %s %.1f %llu %llu %.3f %.2f %ld\n", name.c_str(),
              static_cast<double>(t.claims) / elapsed, static_cast<unsigned long long>(t.errors),
              static_cast<unsigned long long>(t.claims), elapsed,
              t.claims != 0 ? cpu * 1e6 / static_cast<double>(t.claims) : 0.0,
              trelm_bench::peakRssKiB());
}

// SubmitAll and a Submit loop on this thread, in turn, for `seconds` each.
void runPair(const trelm::Client& client, const trelm::SubmitOptions& options, double seconds,
             double warmup) {
  const std::vector<trelm::Assertion> list(4096, trelm_bench::exampleAssertion());
  Side all;
  Side loop;
  const auto start = Clock::now();
  while (all.seconds < seconds) {
    const bool counted = std::chrono::duration<double>(Clock::now() - start).count() >= warmup;
    double c0 = cpuSeconds();
    auto t0 = Clock::now();
    Tally a;
    for (const auto& r : client.SubmitAll(trelm::Context::Background(), list, options)) {
      ++a.claims;
      a.errors += r ? 0U : 1U;
    }
    const auto sliceEnd = Clock::now();
    const double slice = std::chrono::duration<double>(sliceEnd - t0).count();
    if (counted) {
      all.t.claims += a.claims;
      all.t.errors += a.errors;
      all.seconds += slice;
      all.cpu += cpuSeconds() - c0;
    }
    c0 = cpuSeconds();
    t0 = Clock::now();
    const auto loopEnd =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(slice));
    Tally b;
    while (Clock::now() < loopEnd) {
      b.errors +=
          client.Submit(trelm::Context::Background(), trelm_bench::exampleAssertion()) ? 0U : 1U;
      ++b.claims;
    }
    if (counted) {
      loop.t.claims += b.claims;
      loop.t.errors += b.errors;
      loop.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      loop.cpu += cpuSeconds() - c0;
    }
  }
  printRun("all_pair", all.t, all.seconds, all.cpu);
  printRun("loop_pair", loop.t, loop.seconds, loop.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  std::string mode = "each";
  std::string caFile;
  std::string name;
  std::size_t inFlight = 256;
  int threads = 1;
  double seconds = 2;
  double warmup = 0.5;
  std::uint64_t claims = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--url") {
      url = v;
    } else if (flag == "--mode") {
      mode = v;
    } else if (flag == "--in-flight") {
      inFlight = std::strtoul(v, nullptr, 10);
    } else if (flag == "--threads") {
      threads = std::atoi(v);
    } else if (flag == "--seconds") {
      seconds = std::atof(v);
    } else if (flag == "--claims") {
      claims = std::strtoull(v, nullptr, 10);
    } else if (flag == "--warmup") {
      warmup = std::atof(v);
    } else if (flag == "--ca-file") {
      caFile = v;
    } else if (flag == "--name") {
      name = v;
    } else {
      std::fprintf(stderr, "trelm-multi-load: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (url.empty() || (mode != "each" && mode != "all" && mode != "loop" && mode != "pair")) {
    std::fprintf(stderr, "usage: trelm-multi-load --url URL --mode each|all|loop ...\n");
    return 2;
  }
  if (name.empty())
    name = mode + "_" + (mode == "loop" ? std::to_string(threads) : std::to_string(inFlight));
  auto signer = trelm::GenerateSigner();
  if (!signer) return 1;
  auto options = trelm::ClientOptions();
  if (!caFile.empty()) options.WithCAFile(caFile);
  auto client = trelm::NewClient(url, *signer, options);
  trelm::SubmitOptions submit;
  submit.MaxInFlight = inFlight;

  if (mode == "pair") {
    submit.MaxInFlight = inFlight;
    runPair(*client, submit, seconds, warmup);
    return 0;
  }
  auto once = [&](double s, std::uint64_t c) {
    if (mode == "each") return runEach(*client, submit, s, c);
    if (mode == "all") return runAll(*client, submit, s);
    return runLoop(*client, threads, s);
  };
  // A fixed number of claims from a standing start measures memory; a
  // timed run follows a warm-up.
  if (claims == 0 && warmup > 0) (void)once(warmup, 0);
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  const Tally t = once(seconds, claims);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  std::printf("RUN %s %.1f %llu %llu %.3f %.2f %ld\n", name.c_str(),
              static_cast<double>(t.claims) / elapsed, static_cast<unsigned long long>(t.errors),
              static_cast<unsigned long long>(t.claims), elapsed,
              t.claims != 0 ? cpu * 1e6 / static_cast<double>(t.claims) : 0.0,
              trelm_bench::peakRssKiB());
  return t.errors == 0 ? 0 : 1;
}
