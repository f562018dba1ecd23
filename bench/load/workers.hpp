// SPDX-License-Identifier: Apache-2.0
#pragma once

// One worker per load thread: it makes one call per `Call()` and says whether
// the call succeeded. Workers are created on their own thread and never
// shared between threads.

#include <functional>
#include <memory>
#include <string>

#include <trelm/trelm.hpp>

namespace trelm_bench {

class Worker {
 public:
  virtual ~Worker() = default;
  virtual bool Call() = 0;
};

using WorkerFactory = std::function<std::unique_ptr<Worker>(int thread)>;

struct LoadOptions {
  std::string url;      // base URL, e.g. http://127.0.0.1:8080
  bool unique = false;  // a fresh subject per call (for a storing service)
  std::string tag;      // in the fresh subjects, to keep them apart from another run's
};

// The library's side: every thread shares `client`. `vectorLength`: the
// example assertion carries a vector of that many floats in [-1, 1).
WorkerFactory libAssert(std::shared_ptr<const trelm::Client> client, const LoadOptions& opts,
                        std::size_t vectorLength = 0);
WorkerFactory libQuery(std::shared_ptr<const trelm::Client> client, std::size_t expectRecords);
WorkerFactory libHealth(std::shared_ptr<const trelm::Client> client);
// Subject-only queries, each for one of the subjects libAssert stores with
// `unique` (thread t's n-th is "Tesla_Inc_t_n"), going round the first 25,000
// of each of 8 threads.
WorkerFactory libQuerySubject(std::shared_ptr<const trelm::Client> client);
// Unfiltered queries: the newest 100 claims.
WorkerFactory libQueryNewest(std::shared_ptr<const trelm::Client> client);

// The raw libcurl side: one easy handle per thread, reused for every call.
// `sign`: Ed25519-sign 32 bytes per call before posting the precomputed body.
WorkerFactory rawAssert(const LoadOptions& opts, std::string body, std::string agentId, bool sign);
// GET of the query path, then the plain simdjson walk into a fresh QueryResult.
WorkerFactory rawQuery(const LoadOptions& opts, std::string agentId, std::size_t expectRecords);

}  // namespace trelm_bench
