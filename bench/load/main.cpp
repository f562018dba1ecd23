// trelm-load: end-to-end load against a running service (nginx with fixed
// answers, or trelm-devserver), the library side by side with hand-written
// libcurl baselines.
//
//   trelm-load fixtures DIR
//       writes query.json (100 records), health.json and assert.json, the
//       fixed answers of the baseline server, and request.json, a signed
//       submission body
//   trelm-load run --url URL --modes MODE[,MODE...] [--threads N]
//                  [--seconds S] [--warmup S] [--rounds R] [--calls N] [--unique]
//       runs the modes in turn, R rounds (ABAB...), and prints per run
//         RUN <mode>_<threads> <calls/s> <errors> <calls> <seconds> <peak_rss_kib@10%>
//         <peak_rss_kib@100%>
//       and per mode
//         MEDIAN <mode>_<threads> <calls/s>
//       With --calls the run ends after N calls in all (shared by the threads)
//       instead of after S seconds, and the 10% mark is the N/10th call.
//
// Modes: assert, query, health (the library, one Client shared by every
// thread); raw-assert (libcurl + libsodium: sign 32 bytes, POST a precomputed
// body on one reused easy handle per thread); raw-post (the same, unsigned);
// raw-query (GET the query path, then the plain simdjson walk).

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load/fixtures.hpp"
#include "load/rss.hpp"
#include "load/workers.hpp"

namespace trelm_bench {
namespace {

using Clock = std::chrono::steady_clock;

struct alignas(64) Counter {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> errors{0};
};

struct RunSpec {
  int threads = 1;
  double seconds = 3;
  double warmup = 0.5;
  std::uint64_t calls = 0;  // > 0: a fixed number of calls instead of a duration
};

struct RunResult {
  double rate = 0;
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  double seconds = 0;
  long rss10 = 0;
  long rss100 = 0;
  bool setupFailed = false;
};

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

RunResult runLoad(const WorkerFactory& factory, const RunSpec& spec) {
  const auto n = static_cast<std::size_t>(spec.threads);
  std::vector<Counter> counters(n);
  std::atomic<bool> stop{false};
  std::atomic<bool> setupFailed{false};
  std::atomic<std::uint64_t> tickets{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<long> rss10{0};
  std::latch ready(spec.threads + 1);
  std::latch go(1);

  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<Worker> w = factory(static_cast<int>(t));
      if (!w) setupFailed = true;
      ready.count_down();
      go.wait();
      if (!w) return;
      Counter& c = counters[t];
      std::uint64_t calls = 0;
      std::uint64_t errors = 0;
      if (spec.calls > 0) {
        const std::uint64_t mark = spec.calls / 10;
        while (tickets.fetch_add(1, std::memory_order_relaxed) < spec.calls) {
          if (!w->Call()) ++errors;
          ++calls;
          if (completed.fetch_add(1, std::memory_order_relaxed) + 1 == mark) {
            rss10 = peakRssKiB();
          }
        }
      } else {
        while (!stop.load(std::memory_order_relaxed)) {
          if (!w->Call()) ++errors;
          ++calls;
          c.calls.store(calls, std::memory_order_relaxed);
          c.errors.store(errors, std::memory_order_relaxed);
        }
      }
      c.calls.store(calls, std::memory_order_relaxed);
      c.errors.store(errors, std::memory_order_relaxed);
    });
  }

  auto sum = [&](auto member) {
    std::uint64_t s = 0;
    for (auto& c : counters) s += (c.*member).load(std::memory_order_relaxed);
    return s;
  };

  RunResult r;
  ready.arrive_and_wait();
  go.count_down();
  const auto start = Clock::now();
  if (spec.calls > 0) {
    for (auto& th : threads) th.join();
    const auto end = Clock::now();
    r.seconds = std::chrono::duration<double>(end - start).count();
    r.calls = sum(&Counter::calls);
    r.errors = sum(&Counter::errors);
    r.rss10 = rss10.load();
  } else {
    sleepFor(spec.warmup);
    const auto t0 = Clock::now();
    const std::uint64_t c0 = sum(&Counter::calls);
    const std::uint64_t e0 = sum(&Counter::errors);
    sleepFor(spec.seconds * 0.1);
    r.rss10 = peakRssKiB();
    sleepFor(spec.seconds * 0.9);
    const auto t1 = Clock::now();
    r.calls = sum(&Counter::calls) - c0;
    r.errors = sum(&Counter::errors) - e0;
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    stop = true;
    for (auto& th : threads) th.join();
  }
  r.rss100 = peakRssKiB();
  r.rate = r.seconds > 0 ? static_cast<double>(r.calls) / r.seconds : 0;
  r.setupFailed = setupFailed.load();
  return r;
}

struct Args {
  std::string url;
  std::vector<std::string> modes;
  RunSpec spec;
  int rounds = 1;
  bool unique = false;
};

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

int usage() {
  std::fputs(
      "usage: trelm-load fixtures DIR\n"
      "       trelm-load run --url URL --modes MODE[,MODE...] [--threads N] [--seconds S]\n"
      "                  [--warmup S] [--rounds R] [--calls N] [--unique]\n"
      "modes: assert query health raw-assert raw-post raw-query\n",
      stderr);
  return 2;
}

bool parseArgs(int argc, char** argv, Args& a) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view k = argv[i];
    if (k == "--unique") {
      a.unique = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (k == "--url") {
      a.url = v;
    } else if (k == "--modes") {
      a.modes = splitList(v);
    } else if (k == "--threads") {
      a.spec.threads = std::max(1, std::atoi(v));
    } else if (k == "--seconds") {
      a.spec.seconds = std::atof(v);
    } else if (k == "--warmup") {
      a.spec.warmup = std::atof(v);
    } else if (k == "--rounds") {
      a.rounds = std::max(1, std::atoi(v));
    } else if (k == "--calls") {
      a.spec.calls = std::strtoull(v, nullptr, 10);
    } else {
      return false;
    }
  }
  return !a.url.empty() && !a.modes.empty();
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// The body the raw loops post: the example assertion signed once, written by
// the library's encoder, so both sides send the same bytes' worth.
bool precomputedBody(const trelm::Signer& signer, std::string& body) {
  trelm::Assertion a = exampleAssertion();
  auto digest = trelm::Digest(a);
  if (!digest) return false;
  a.Signatures = {signer.CreateSignature(*digest)};
  auto text = trelm::json::Marshal(a);
  if (!text) return false;
  body = std::move(*text);
  return true;
}

int writeFixtures(const std::string& dir) {
  const std::string query = sampleQueryBody(100, 0);
  auto health = trelm::json::Marshal(trelm::HealthResponse{"ok", "0.1.0", 100000});
  auto created = trelm::json::Marshal(trelm::CreateResponse{hexOf(42, 64), "created"});
  auto signer = trelm::GenerateSigner();
  std::string request;
  if (query.empty() || !health || !created || !signer || !precomputedBody(**signer, request)) {
    std::fputs("trelm-load: the encoder failed to write the fixtures\n", stderr);
    return 1;
  }
  if (!writeFile(dir + "/query.json", query) || !writeFile(dir + "/health.json", *health) ||
      !writeFile(dir + "/assert.json", *created) || !writeFile(dir + "/request.json", request)) {
    std::fprintf(stderr, "trelm-load: cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::printf("FIXTURE query.json %zu bytes\n", query.size());
  return 0;
}

int runModes(const Args& a) {
  auto signer = trelm::GenerateSigner();
  if (!signer) {
    std::fprintf(stderr, "trelm-load: %s\n", signer.error().Message().c_str());
    return 1;
  }
  std::string body;
  if (!precomputedBody(**signer, body)) {
    std::fputs("trelm-load: cannot build the request body\n", stderr);
    return 1;
  }
  const std::string agentId = (*signer)->PublicKey();
  LoadOptions opts{a.url, a.unique};
  constexpr std::size_t kRecords = 100;

  std::vector<std::vector<double>> rates(a.modes.size());
  int failures = 0;
  for (int round = 0; round < a.rounds; ++round) {
    for (std::size_t m = 0; m < a.modes.size(); ++m) {
      const std::string& mode = a.modes[m];
      // A fresh client per run, as an application would hold one for its life.
      auto client = trelm::NewClient(a.url, *signer);
      WorkerFactory f;
      if (mode == "assert") {
        f = libAssert(client, opts);
      } else if (mode == "query") {
        f = libQuery(client, kRecords);
      } else if (mode == "health") {
        f = libHealth(client);
      } else if (mode == "raw-assert") {
        f = rawAssert(opts, body, agentId, true);
      } else if (mode == "raw-post") {
        f = rawAssert(opts, body, agentId, false);
      } else if (mode == "raw-query") {
        f = rawQuery(opts, agentId, kRecords);
      } else {
        std::fprintf(stderr, "trelm-load: unknown mode %s\n", mode.c_str());
        return 2;
      }
      const RunResult r = runLoad(f, a.spec);
      if (r.setupFailed || r.calls == 0) ++failures;
      std::printf("RUN %s_%d %.1f %llu %llu %.3f %ld %ld\n", mode.c_str(), a.spec.threads, r.rate,
                  static_cast<unsigned long long>(r.errors),
                  static_cast<unsigned long long>(r.calls), r.seconds, r.rss10, r.rss100);
      std::fflush(stdout);
      rates[m].push_back(r.rate);
    }
  }
  for (std::size_t m = 0; m < a.modes.size(); ++m) {
    auto v = rates[m];
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size();
    const double median = k % 2 == 1 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
    std::printf("MEDIAN %s_%d %.1f\n", a.modes[m].c_str(), a.spec.threads, median);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace trelm_bench

int main(int argc, char** argv) {
  if (argc < 2) return trelm_bench::usage();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK || sodium_init() < 0) {
    std::fputs("trelm-load: cannot initialise libcurl or libsodium\n", stderr);
    return 1;
  }
  const std::string_view cmd = argv[1];
  if (cmd == "fixtures" && argc == 3) return trelm_bench::writeFixtures(argv[2]);
  if (cmd == "run") {
    trelm_bench::Args a;
    if (!trelm_bench::parseArgs(argc, argv, a)) return trelm_bench::usage();
    return trelm_bench::runModes(a);
  }
  return trelm_bench::usage();
}
