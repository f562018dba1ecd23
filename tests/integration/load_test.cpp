// SPDX-License-Identifier: Apache-2.0
// Load: 16 threads share one client and submit distinct assertions to the
// local service (in-process, SQLite file store), then query every one back.
// Every call must end in a hash or an error; the service must hold exactly
// the accepted assertions (none lost, none doubled) and every stored
// signature must verify. Prints throughput, errors and peak resident memory
// in the first and the last quarter of the run.
//
// TRELM_LOAD_ASSERTIONS sets the count (default 20,000; 2,000 under a
// sanitizer, which slows every call many times over).

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/server.hpp"
#include "testing/matchers.hpp"
#include "trelm/trelm.hpp"

#if defined(__SANITIZE_THREAD__)
// cpp-httplib comes from a Debian package built without ThreadSanitizer, so
// TSan sees its memcpy/memcmp calls but not the synchronisation around them
// (the guards of the function-local statics, sets and regular expressions,
// that its server workers and clients read on every request), and reports
// races inside it that are not there. This binary's own code, the service's
// included, is instrumented and still checked.
//
// libstdc++'s std::ctype<char>::narrow fills a per-locale cache on first use
// without synchronisation, each thread writing the same byte (a race
// libstdc++ accepts, not a fault); two threads compiling a std::regex at
// once meet in it. It is suppressed by name, for the whole of this binary.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n"
         "race:libcpp-httplib.so\n"
         "race:std::ctype<char>::narrow\n";
}
#endif

namespace trelm {
namespace {

using testing::IsOk;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::size_t assertionCount() {
  if (const char* env = std::getenv("TRELM_LOAD_ASSERTIONS"); env != nullptr && *env != '\0') {
    return static_cast<std::size_t>(std::strtoull(env, nullptr, 10));
  }
  return kSanitized ? 2000 : 20000;
}

// Resident set size of this process, in KiB.
std::size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Samples the resident size against the fraction of the run done.
class RssSampler {
 public:
  RssSampler(const std::atomic<std::size_t>& done, std::size_t total)
      : thread([this, &done, total](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const std::size_t d = done.load();
            const std::size_t rss = residentKiB();
            std::lock_guard lock(mu);
            if (d < total / 4) firstQuarter = std::max(firstQuarter, rss);
            if (d >= total - total / 4) lastQuarter = std::max(lastQuarter, rss);
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  void Stop() {
    thread.request_stop();
    thread.join();
  }
  std::size_t FirstQuarterPeak() {
    std::lock_guard lock(mu);
    return firstQuarter;
  }
  std::size_t LastQuarterPeak() {
    std::lock_guard lock(mu);
    return lastQuarter;
  }

 private:
  std::mutex mu;
  std::size_t firstQuarter = 0;
  std::size_t lastQuarter = 0;
  std::jthread thread;
};

struct Outcome {
  std::string hash;
  std::string error;
};

TEST(Load, SixteenThreadsLoseNothingAndDoubleNothing) {
  constexpr std::size_t kThreads = 16;
  const std::size_t total = assertionCount();
  ASSERT_GT(total, 0u);

  const auto dir =
      std::filesystem::temp_directory_path() / ("trelm-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  service::ServerOptions options;
  options.Port = 0;
  options.Quiet = true;
  options.DatabasePath = (dir / "load.db").string();
  auto started = service::Server::Start(options);
  ASSERT_THAT(started, IsOk());
  auto server = std::move(*started);

  auto signer = GenerateSigner();
  ASSERT_THAT(signer, IsOk());
  auto client = NewClient(server->BaseURL(), *signer);
  const std::string predicate = "load_" + std::to_string(::getpid());
  auto assertionFor = [&](std::size_t i) {
    return NewAssertion("subject_" + std::to_string(i), predicate)
        .WithNumber(static_cast<double>(i) + 0.5)
        .WithConfidence(static_cast<double>(i % 100) / 100.0)
        .WithSourceHash(std::string(64, "0123456789abcdef"[i % 16]))
        .WithLifecycle("Approved")
        .Build();
  };

  // Every call's outcome, by assertion index. Phase one submits, phase two
  // queries each one back; `done` counts calls of both for the sampler.
  std::vector<Outcome> submitted(total);
  std::vector<std::string> queryErrors(total);
  std::atomic<std::size_t> done{0};
  RssSampler sampler(done, 2 * total);

  auto runPhase = [&](auto&& call) {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < total; i += kThreads) {
          call(i);
          ++done;
        }
      });
    }
  };

  const auto submitStart = std::chrono::steady_clock::now();
  runPhase([&](std::size_t i) {
    auto r = client->Assert(Context::Background(), assertionFor(i));
    if (r) {
      submitted[i].hash = *r;
    } else {
      submitted[i].error = r.error().Message();
    }
  });
  const auto submitTime = std::chrono::steady_clock::now() - submitStart;

  std::mutex verifyMu;
  std::vector<std::string> verifyFailures;
  const auto queryStart = std::chrono::steady_clock::now();
  runPhase([&](std::size_t i) {
    auto params =
        NewQuery()->WithSubject("subject_" + std::to_string(i)).WithPredicate(predicate).Build();
    auto r = client->Query(Context::Background(), params);
    if (!r) {
      queryErrors[i] = r.error().Message();
      return;
    }
    std::string problem;
    if (submitted[i].hash.empty()) {
      if (!(*r)->Assertions.empty()) problem = "a refused submission was stored";
    } else if ((*r)->Assertions.size() != 1) {
      problem = std::to_string((*r)->Assertions.size()) + " records for one accepted submission";
    } else {
      const AssertionResponse& a = (*r)->Assertions.front();
      if (a.Hash != submitted[i].hash) problem = "stored under another hash";
      if (a.Signatures.size() != 1 || a.Signatures.front().AgentID != (*signer)->PublicKey()) {
        problem = "not one signature by the submitting agent";
      }
      for (const auto& s : a.Signatures) {
        if (auto ok = VerifySignature(a, s); !ok) problem = ok.error().Message();
      }
    }
    if (!problem.empty()) {
      std::lock_guard lock(verifyMu);
      verifyFailures.push_back("assertion " + std::to_string(i) + ": " + problem);
    }
  });
  const auto queryTime = std::chrono::steady_clock::now() - queryStart;
  sampler.Stop();

  std::set<std::string> accepted;
  std::size_t errors = 0;
  std::size_t calls = 0;
  for (const auto& o : submitted) {
    ++calls;
    if (!o.hash.empty()) {
      accepted.insert(o.hash);
    } else {
      ++errors;
      if (errors <= 5) ADD_FAILURE() << "submission failed: " << o.error;
    }
  }
  const std::size_t queryFailures = static_cast<std::size_t>(std::count_if(
      queryErrors.begin(), queryErrors.end(), [](const std::string& e) { return !e.empty(); }));
  for (const auto& e : queryErrors) {
    if (!e.empty()) {
      ADD_FAILURE() << "query failed: " << e;
      break;
    }
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(verifyFailures.size(), 5); ++i) {
    ADD_FAILURE() << verifyFailures[i];
  }

  auto health = client->Health(Context::Background());
  ASSERT_THAT(health, IsOk());
  auto all = client->Query(Context::Background(), NewQuery()->WithPredicate(predicate).Build());
  ASSERT_THAT(all, IsOk());

  const std::size_t accepts = total - errors;
  const std::size_t stored = (*health)->AssertionsCount;
  EXPECT_EQ(calls, total) << "every call ended in a hash or an error";
  EXPECT_EQ(accepted.size(), accepts) << "two accepted submissions share a hash";
  EXPECT_EQ(stored, accepted.size()) << "the service holds other than the accepted assertions";
  EXPECT_EQ(static_cast<std::size_t>((*all)->TotalCount), accepted.size());
  EXPECT_EQ(queryFailures, 0u);
  EXPECT_TRUE(verifyFailures.empty());

  const double submitSeconds = std::chrono::duration<double>(submitTime).count();
  const double querySeconds = std::chrono::duration<double>(queryTime).count();
  const std::size_t first = sampler.FirstQuarterPeak();
  const std::size_t last = sampler.LastQuarterPeak();
  std::printf(
      "[ figure ] load: %zu threads, %zu submissions in %.2f s (%.0f/s), %zu queries in %.2f s "
      "(%.0f/s); accepted %zu, errors %zu, stored %zu, lost %zu, doubled %zu\n",
      kThreads, total, submitSeconds, static_cast<double>(total) / submitSeconds, total,
      querySeconds, static_cast<double>(total) / querySeconds, accepts, errors, stored,
      accepted.size() > stored ? accepted.size() - stored : 0,
      stored > accepted.size() ? stored - accepted.size() : 0);
  std::printf("[ figure ] load: peak RSS %.1f MiB in the first quarter, %.1f MiB in the last%s\n",
              static_cast<double>(first) / 1024.0, static_cast<double>(last) / 1024.0,
              kSanitized ? " (sanitizer build: shadow memory and quarantine included)" : "");
  if (!kSanitized) {
    // A generous bound: a leak of even a few hundred bytes a call would pass
    // it only on small runs; the figures above are the measurement.
    EXPECT_LT(last, first + first / 2 + 64 * 1024) << "resident memory grew during the run";
  }

  client.reset();
  server->Stop();
  server.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace trelm
