// SPDX-License-Identifier: Apache-2.0
// trelm-idle-gap: how often a submission fails when it goes out on a pooled
// connection after an idle gap close to the server's keep-alive time, the
// moment a server may be closing that connection.
//
//   trelm-idle-gap --url URL [--threads N] [--calls C] [--gap-ms G] [--spread-ms S]
//
// Each of N threads has its own client (its own pool), opens a connection
// with one submission, then makes C submissions, each after an idle gap drawn
// evenly from [G - S, G + S] ms. Prints the submissions, the failures and
// their messages. For trelm-devserver's keep-alive of 5 s:
//   trelm-idle-gap --url http://127.0.0.1:3000 --threads 60 --calls 50 --gap-ms 5005 --spread-ms 15

#include <trelm/trelm.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Args {
  std::string url;
  int threads = 60;
  int calls = 50;
  double gapMs = 5005;
  double spreadMs = 15;
};

constexpr const char* kUsage =
    "usage: trelm-idle-gap --url URL [--threads N] [--calls C] [--gap-ms G] [--spread-ms S]\n";

// 0: parsed; 1: --help; 2: bad usage.
int parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") return 1;
    if (i + 1 >= argc) return 2;
    const char* v = argv[++i];
    char* end = nullptr;
    if (arg == "--url") {
      a.url = v;
      continue;
    }
    const double x = std::strtod(v, &end);
    if (end == v || *end != '\0' || x < 0) return 2;
    if (arg == "--threads") {
      a.threads = static_cast<int>(x);
    } else if (arg == "--calls") {
      a.calls = static_cast<int>(x);
    } else if (arg == "--gap-ms") {
      a.gapMs = x;
    } else if (arg == "--spread-ms") {
      a.spreadMs = x;
    } else {
      return 2;
    }
  }
  return a.url.empty() || a.threads < 1 || a.spreadMs > a.gapMs ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (const int p = parse(argc, argv, args); p != 0) {
    std::fputs(kUsage, p == 1 ? stdout : stderr);
    return p == 1 ? 0 : 2;
  }
  std::atomic<long> made{0};
  std::atomic<long> failed{0};
  std::atomic<bool> setupFailed{false};
  std::mutex mu;
  std::map<std::string, long> messages;  // guarded by mu
  std::vector<std::jthread> threads;
  for (int t = 0; t < args.threads; ++t) {
    threads.emplace_back([&, t] {
      auto signer = trelm::GenerateSigner();
      if (!signer) {
        setupFailed = true;
        return;
      }
      auto client = trelm::NewClient(args.url, *signer);
      std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 1);
      std::uniform_real_distribution<double> gap(args.gapMs - args.spreadMs,
                                                 args.gapMs + args.spreadMs);
      auto submit = [&](int i) {
        auto a = trelm::NewAssertion("idle_gap_" + std::to_string(t) + "_" + std::to_string(i),
                                     "idle_gap")
                     .WithNumber(i)
                     .WithConfidence(0.5)
                     .WithSourceHash(std::string(64, '0'))
                     .Build();
        return client->Assert(trelm::Context::Background(), a);
      };
      // Staggered, so that the threads' gaps do not all end at once.
      std::this_thread::sleep_for(
          std::chrono::duration<double, std::milli>(args.gapMs * t / args.threads));
      if (!submit(-1)) {
        setupFailed = true;
        return;
      }
      for (int i = 0; i < args.calls; ++i) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(gap(rng)));
        auto r = submit(i);
        ++made;
        if (!r) {
          ++failed;
          std::lock_guard lock(mu);
          ++messages[r.error().Message()];
        }
      }
    });
  }
  threads.clear();
  if (setupFailed) {
    std::fprintf(stderr, "trelm-idle-gap: the first submission of a thread failed\n");
    return 1;
  }
  const long n = made.load();
  const long f = failed.load();
  std::printf("submissions %ld failed %ld (%.3f%%), gaps %.0f +- %.0f ms\n", n, f,
              n > 0 ? 100.0 * static_cast<double>(f) / static_cast<double>(n) : 0.0, args.gapMs,
              args.spreadMs);
  for (const auto& [message, count] : messages) std::printf("  %ld x %s\n", count, message.c_str());
  return 0;
}
