// SPDX-License-Identifier: Apache-2.0
// The library's side of the load: plain calls on one shared `Client`, the way
// an application would make them.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "load/fixtures.hpp"
#include "load/workers.hpp"

namespace trelm_bench {
namespace {

// Turns calls on the library's client into workers for the load engine, one class per kind of
// request, with factories that build one worker per thread. All workers of a factory share its
// client, while the request data and sequence numbers belong to each worker, so Call needs no lock
// of its own. Call returns false for a failed request, and in some classes also for an answer that
// lacks what was expected; the engine counts both as errors. Assertions and the fixed query are
// built once in the constructor, outside the timed calls.
class LibAssert final : public Worker {
 public:
  LibAssert(std::shared_ptr<const trelm::Client> shared, bool uniqueSubjects,
            const std::string& tag, int thread, std::size_t vectorLength)
      : client(std::move(shared)),
        ctx(trelm::Context::Background()),
        assertion(exampleAssertion()),
        unique(uniqueSubjects),
        prefix("Tesla_Inc_" + tag + std::to_string(thread) + "_") {
    // The fixed seed gives every thread the same floats, so all of them send an equal vector.
    std::uint32_t state = 12345;
    assertion.Vector.reserve(vectorLength);
    for (std::size_t i = 0; i < vectorLength; ++i) assertion.Vector.push_back(sampleFloat(state));
  }

  bool Call() override {
    // The thread number in the prefix keeps the threads apart: with an empty tag, thread 3 sends
    // "Tesla_Inc_3_1", then "Tesla_Inc_3_2". Otherwise the subject stays the same on every call.
    if (unique) assertion.Subject = prefix + std::to_string(++n);
    auto hash = client->Assert(ctx, assertion);
    return hash.has_value() && !hash->empty();
  }

 private:
  std::shared_ptr<const trelm::Client> client;
  trelm::Context ctx;
  trelm::Assertion assertion;
  bool unique;
  std::string prefix;
  unsigned long n = 0;
};

class LibQuery final : public Worker {
 public:
  LibQuery(std::shared_ptr<const trelm::Client> shared, std::size_t records)
      : client(std::move(shared)),
        ctx(trelm::Context::Background()),
        params(trelm::NewQuery()
                   ->WithSubject("Tesla_Inc")
                   .WithPredicate("has_revenue")
                   .WithLens("Consensus")
                   .Build()),
        expect(records) {}

  bool Call() override {
    auto r = client->Query(ctx, params);
    // A successful answer with any other number of records counts as an error, so the server must
    // hold data that matches `expect`.
    return r.has_value() && (*r)->Assertions.size() == expect;
  }

 private:
  std::shared_ptr<const trelm::Client> client;
  trelm::Context ctx;
  trelm::QueryParams params;
  std::size_t expect;
};

// Walks through the subjects that LibAssert stores in unique mode with an empty tag, each thread
// from its own starting point.
class LibQuerySubject final : public Worker {
 public:
  LibQuerySubject(std::shared_ptr<const trelm::Client> shared, int thread)
      : client(std::move(shared)),
        ctx(trelm::Context::Background()),
        n(static_cast<unsigned long>(thread) * 7919) {}

  bool Call() override {
    ++n;
    // Gives 8 thread numbers times 25000 sequence numbers, 200000 subjects before a repeat. Thread
    // 1 starts with n = 7920, which makes "Tesla_Inc_0_991". The added 1 matches LibAssert, whose
    // numbering starts at 1.
    const std::string subject =
        "Tesla_Inc_" + std::to_string(n % 8) + "_" + std::to_string(n / 8 % 25000 + 1);
    auto r = client->Query(ctx, trelm::NewQuery()->WithSubject(subject).Build());
    // The number of matches is not checked, so a subject that was never stored still counts as a
    // success.
    return r.has_value();
  }

 private:
  std::shared_ptr<const trelm::Client> client;
  trelm::Context ctx;
  unsigned long n;
};

// The newest claims of all, a page of 100 once so many are stored: a read
// that overlaps the writes for as long as a page takes.
class LibQueryNewest final : public Worker {
 public:
  explicit LibQueryNewest(std::shared_ptr<const trelm::Client> shared)
      : client(std::move(shared)), ctx(trelm::Context::Background()) {}

  // The query is built anew on each call, so its construction is part of the measured time, unlike
  // in LibQuery.
  bool Call() override { return client->Query(ctx, trelm::NewQuery()->Build()).has_value(); }

 private:
  std::shared_ptr<const trelm::Client> client;
  trelm::Context ctx;
};

class LibHealth final : public Worker {
 public:
  explicit LibHealth(std::shared_ptr<const trelm::Client> shared)
      : client(std::move(shared)), ctx(trelm::Context::Background()) {}

  bool Call() override {
    auto r = client->Health(ctx);
    return r.has_value() && !(*r)->Status.empty();
  }

 private:
  std::shared_ptr<const trelm::Client> client;
  trelm::Context ctx;
};

}  // namespace

WorkerFactory libAssert(std::shared_ptr<const trelm::Client> client, const LoadOptions& opts,
                        std::size_t vectorLength) {
  // Copied out of `opts` because the returned factory may be called after the caller's options are
  // gone.
  const bool unique = opts.unique;
  const std::string tag = opts.tag;
  return [client, unique, tag, vectorLength](int thread) -> std::unique_ptr<Worker> {
    return std::make_unique<LibAssert>(client, unique, tag, thread, vectorLength);
  };
}

WorkerFactory libQuery(std::shared_ptr<const trelm::Client> client, std::size_t expectRecords) {
  return [client, expectRecords](int) -> std::unique_ptr<Worker> {
    return std::make_unique<LibQuery>(client, expectRecords);
  };
}

WorkerFactory libQuerySubject(std::shared_ptr<const trelm::Client> client) {
  return [client](int thread) -> std::unique_ptr<Worker> {
    return std::make_unique<LibQuerySubject>(client, thread);
  };
}

WorkerFactory libQueryNewest(std::shared_ptr<const trelm::Client> client) {
  return
      [client](int) -> std::unique_ptr<Worker> { return std::make_unique<LibQueryNewest>(client); };
}

WorkerFactory libHealth(std::shared_ptr<const trelm::Client> client) {
  return [client](int) -> std::unique_ptr<Worker> { return std::make_unique<LibHealth>(client); };
}

}  // namespace trelm_bench
