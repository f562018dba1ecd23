// SPDX-License-Identifier: Apache-2.0
// trelm-load: end-to-end load against a running service (nginx with fixed
// answers, or trelm-devserver), the library side by side with hand-written
// baselines.
//
//   trelm-load fixtures DIR
//       writes query.json (100 records), health.json and assert.json, the
//       fixed answers of the baseline server, and request.json, a signed
//       submission body
//   trelm-load run --url URL --modes MODE[,MODE...] [--threads N] [--seconds S]
//                  [--slice S] [--warmup S] [--rounds R] [--unique]
//                  [--external CMD] [--external-name NAME]
//       runs the modes side by side: R rounds, each of S seconds per mode,
//       taken in slices of --slice seconds in the order A B B A A B ...
//       (default: one slice per round), after a warm-up of each mode. Prints
//       per round and mode
//         RUN <mode>_<threads> <calls/s> <errors> <calls> <seconds> <peak_rss_kib> <peak_rss_kib>
//       and per mode
//         MEDIAN <mode>_<threads> <calls/s>
//   trelm-load run --url URL --modes MODE --threads N --calls C
//       C calls in all, shared by the threads, from a standing start; the
//       first peak RSS figure is taken when the tenth part has returned.
//   trelm-load run ... --unique --tag TEXT
//       the unique subjects are "Tesla_Inc_<TEXT><thread>_<n>", apart from
//       those of a run without the tag
//   trelm-load run ... --beside MODE [--beside-threads N]
//       each mode is also measured while MODE runs on N more threads (default
//       8) through the whole slice, as "<mode>_<threads>+<MODE>_<N>"; per
//       round, "RUN beside_<MODE>_<N>@<mode>_<threads> ..." gives what MODE did.
//
// Modes: assert, query, health (the library, one Client shared by every
// thread); assert-v768 (assert with a 768-float vector); query-subject (the
// library, subject-only queries for the subjects that assert --unique stores,
// one match each); query-newest (the library, unfiltered queries: the newest
// 100 claims); raw-assert (libcurl + libsodium: sign 32 bytes, POST a
// precomputed body on one reused easy handle per thread); raw-assert-v768
// (the same with the assert-v768 record's body); raw-post (the same as
// raw-assert, unsigned); raw-query (GET the query path, then the plain
// simdjson walk); external (the --external command, one process, e.g.
// bench/python_client.py --serve).

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "load/engine.hpp"
#include "load/fixtures.hpp"
#include "load/rss.hpp"
#include "load/workers.hpp"

namespace trelm_bench {
namespace {

struct Args {
  std::string url;
  std::vector<std::string> modes;
  int threads = 1;
  double seconds = 3;
  double slice = 0;  // 0: one slice per round
  double warmup = 0.5;
  int rounds = 1;
  std::uint64_t calls = 0;  // > 0: a fixed number of calls, one mode
  bool unique = false;
  std::string external;
  std::string externalName = "external";
  std::string beside;
  int besideThreads = 8;
  std::string tag;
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
      "                  [--slice S] [--warmup S] [--rounds R] [--calls N] [--unique]\n"
      "                  [--external CMD] [--external-name NAME]\n"
      "                  [--tag TEXT] [--beside MODE [--beside-threads N]]\n"
      "modes: assert assert-v768 query query-subject query-newest health raw-assert\n"
      "       raw-assert-v768\n"
      "       raw-post raw-query external\n",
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
      a.threads = std::max(1, std::atoi(v));
    } else if (k == "--seconds") {
      a.seconds = std::atof(v);
    } else if (k == "--slice") {
      a.slice = std::atof(v);
    } else if (k == "--warmup") {
      a.warmup = std::atof(v);
    } else if (k == "--rounds") {
      a.rounds = std::max(1, std::atoi(v));
    } else if (k == "--calls") {
      a.calls = std::strtoull(v, nullptr, 10);
    } else if (k == "--external") {
      a.external = v;
    } else if (k == "--external-name") {
      a.externalName = v;
    } else if (k == "--tag") {
      a.tag = v;
    } else if (k == "--beside") {
      a.beside = v;
    } else if (k == "--beside-threads") {
      a.besideThreads = std::max(1, std::atoi(v));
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
bool precomputedBody(const trelm::Signer& signer, std::string& body, std::size_t vectorLength = 0) {
  trelm::Assertion a = exampleAssertion();
  std::uint32_t state = 12345;  // the same floats as the assert-v768 mode's
  for (std::size_t i = 0; i < vectorLength; ++i) a.Vector.push_back(sampleFloat(state));
  auto digest = trelm::Digest(a);
  if (!digest) return false;
  a.Signatures = {signer.CreateSignature(trelm::Context::Background(), *digest).value()};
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

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size();
  return k % 2 == 1 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}

void printRun(const std::string& name, const SliceResult& r, long rss10, long rss100) {
  const double rate = r.seconds > 0 ? static_cast<double>(r.calls) / r.seconds : 0;
  std::printf("RUN %s %.1f %llu %llu %.3f %ld %ld\n", name.c_str(), rate,
              static_cast<unsigned long long>(r.errors), static_cast<unsigned long long>(r.calls),
              r.seconds, rss10, rss100);
  std::fflush(stdout);
}

int runModes(const Args& a) {
  auto signer = trelm::GenerateSigner();
  if (!signer) {
    std::fprintf(stderr, "trelm-load: %s\n", signer.error().Message().c_str());
    return 1;
  }
  std::string body;
  std::string bodyV768;
  if (!precomputedBody(**signer, body) || !precomputedBody(**signer, bodyV768, 768)) {
    std::fputs("trelm-load: cannot build the request body\n", stderr);
    return 1;
  }
  const std::string agentId = (*signer)->PublicKey();
  const LoadOptions opts{a.url, a.unique, a.tag};
  constexpr std::size_t kRecords = 100;
  // One client for the whole run, as an application holds one for its life.
  const auto client = trelm::NewClient(a.url, *signer);

  auto factoryFor = [&](const std::string& mode) -> WorkerFactory {
    if (mode == "assert") return libAssert(client, opts);
    if (mode == "assert-v768") return libAssert(client, opts, 768);
    if (mode == "query") return libQuery(client, kRecords);
    if (mode == "query-subject") return libQuerySubject(client);
    if (mode == "query-newest") return libQueryNewest(client);
    if (mode == "health") return libHealth(client);
    if (mode == "raw-assert") return rawAssert(opts, body, agentId, true);
    if (mode == "raw-assert-v768") return rawAssert(opts, bodyV768, agentId, true);
    if (mode == "raw-post") return rawAssert(opts, body, agentId, false);
    if (mode == "raw-query") return rawQuery(opts, agentId, kRecords);
    return nullptr;
  };

  if (a.calls > 0) {
    if (a.modes.size() != 1 || !factoryFor(a.modes[0])) return usage();
    const FixedCallsResult r = runFixedCalls(factoryFor(a.modes[0]), a.threads, a.calls);
    printRun(a.modes[0] + "_" + std::to_string(a.threads), r.run, r.rss10, r.rss100);
    return r.setupFailed || r.run.calls != a.calls ? 1 : 0;
  }

  std::vector<std::unique_ptr<Group>> groups;
  std::vector<std::string> names;
  for (const auto& mode : a.modes) {
    if (mode == "external") {
      if (a.external.empty()) return usage();
      groups.push_back(externalGroup(a.external));
      names.push_back(a.externalName + "_1");
      continue;
    }
    WorkerFactory f = factoryFor(mode);
    if (!f) {
      std::fprintf(stderr, "trelm-load: unknown mode %s\n", mode.c_str());
      return 2;
    }
    groups.push_back(threadGroup(std::move(f), a.threads));
    names.push_back(mode + "_" + std::to_string(a.threads));
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!groups[g]->Start()) {
      std::fprintf(stderr, "trelm-load: cannot start %s\n", names[g].c_str());
      return 1;
    }
  }
  // Each mode again, with the beside load running through its slices.
  std::unique_ptr<Group> besideLoad;
  std::vector<BesideGroup*> besides(groups.size(), nullptr);
  if (!a.beside.empty()) {
    WorkerFactory f = factoryFor(a.beside);
    if (!f) {
      std::fprintf(stderr, "trelm-load: unknown mode %s\n", a.beside.c_str());
      return 2;
    }
    besideLoad = threadGroup(std::move(f), a.besideThreads);
    const std::string besideName = a.beside + "_" + std::to_string(a.besideThreads);
    if (!besideLoad->Start()) {
      std::fprintf(stderr, "trelm-load: cannot start %s\n", besideName.c_str());
      return 1;
    }
    const std::size_t alone = groups.size();
    for (std::size_t g = 0; g < alone; ++g) {
      auto with = std::make_unique<BesideGroup>(*groups[g], *besideLoad);
      besides.push_back(with.get());
      groups.push_back(std::move(with));
      names.push_back(names[g] + "+" + besideName);
    }
  }

  int failures = 0;
  SliceResult scratch;
  for (auto& g : groups) {
    if (a.warmup > 0 && !g->RunSlice(a.warmup, scratch)) ++failures;
  }
  const int slices = a.slice > 0 ? std::max(1, static_cast<int>(a.seconds / a.slice + 0.5)) : 1;
  const double sliceSeconds = a.seconds / slices;
  std::vector<std::vector<double>> rates(groups.size());
  int turn = 0;
  for (int round = 0; round < a.rounds; ++round) {
    std::vector<SliceResult> acc(groups.size());
    const long rssStart = peakRssKiB();
    for (int s = 0; s < slices; ++s, ++turn) {
      // A B, then B A: a steady drift of the machine's speed favours neither.
      for (std::size_t k = 0; k < groups.size(); ++k) {
        const std::size_t g = turn % 2 == 0 ? k : groups.size() - 1 - k;
        SliceResult r;
        if (!groups[g]->RunSlice(sliceSeconds, r)) {
          ++failures;
          continue;
        }
        acc[g].calls += r.calls;
        acc[g].errors += r.errors;
        acc[g].seconds += r.seconds;
      }
    }
    const long rssEnd = peakRssKiB();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (besides[g] != nullptr) {
        printRun("beside_" + a.beside + "_" + std::to_string(a.besideThreads) + "@" + names[g],
                 besides[g]->BesideTotal, rssStart, rssEnd);
        besides[g]->BesideTotal = SliceResult{};
      }
      printRun(names[g], acc[g], rssStart, rssEnd);
      if (acc[g].calls == 0) ++failures;
      rates[g].push_back(acc[g].seconds > 0 ? static_cast<double>(acc[g].calls) / acc[g].seconds
                                            : 0);
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::printf("MEDIAN %s %.1f\n", names[g].c_str(), median(rates[g]));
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
