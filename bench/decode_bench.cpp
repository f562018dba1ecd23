// SPDX-License-Identifier: Apache-2.0
// Decoding a query result: the library's decoder against nlohmann::json (parse,
// then conversion into the same records) and against the plain simdjson walk
// (the cost floor: the same records, none of the decoding rules), plus the
// bare simdjson parse. The argument is the vector length of every record: 0
// gives about 80 KB of text, 768 about 1 MB.
//
// The BM_DecodePair_* benchmarks time the library and one baseline in the
// same loop, alternating which goes first, and report both times and their
// quotient: on a shared, noisy machine that ratio is much steadier than one
// taken between two separate benchmarks.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "detail/json/reader.hpp"
#include "load/fixtures.hpp"
#include "load/plain_walk.hpp"

namespace {

constexpr int kRecords = 100;

const std::string& body(std::size_t vectorLength) {
  static std::map<std::size_t, std::string> cache;
  auto it = cache.find(vectorLength);
  if (it == cache.end()) {
    it = cache.emplace(vectorLength, trelm_bench::sampleQueryBody(kRecords, vectorLength)).first;
  }
  return it->second;
}

bool checkRecords(benchmark::State& state, const trelm::QueryResult& r) {
  if (r.Assertions.size() == kRecords) return true;
  state.SkipWithError("wrong number of records");
  return false;
}

// nlohmann::json into the library's records, the straightforward way.
using njson = nlohmann::json;

void fromNlohmann(const njson& j, trelm::json::Value& out) {
  using trelm::json::Value;
  switch (j.type()) {
    case njson::value_t::object: {
      Value::Object m;
      for (const auto& [k, v] : j.items()) {
        Value x;
        fromNlohmann(v, x);
        m.insert_or_assign(k, std::move(x));
      }
      out = Value(std::move(m));
      break;
    }
    case njson::value_t::array: {
      Value::Array a;
      a.reserve(j.size());
      for (const auto& v : j) fromNlohmann(v, a.emplace_back());
      out = Value(std::move(a));
      break;
    }
    case njson::value_t::string:
      out = Value(j.get_ref<const std::string&>());
      break;
    case njson::value_t::boolean:
      out = Value(j.get<bool>());
      break;
    case njson::value_t::null:
      out = Value();
      break;
    default:
      out = Value(j.get<double>());
      break;
  }
}

void fromNlohmann(const njson& j, trelm::SignatureEntry& s) {
  for (const auto& [k, v] : j.items()) {
    if (k == "agent_id") {
      s.AgentID = v.get<std::string>();
    } else if (k == "signature") {
      s.Signature = v.get<std::string>();
    } else if (k == "timestamp") {
      s.Timestamp = v.get<std::uint64_t>();
    }
  }
}

void fromNlohmann(const njson& j, trelm::AssertionResponse& a) {
  for (const auto& [k, v] : j.items()) {
    if (k == "hash") {
      a.Hash = v.get<std::string>();
    } else if (k == "subject") {
      a.Subject = v.get<std::string>();
    } else if (k == "predicate") {
      a.Predicate = v.get<std::string>();
    } else if (k == "object") {
      for (const auto& [ok, ov] : v.items()) {
        if (ok == "type") {
          a.Object.Type = ov.get<std::string>();
        } else if (ok == "value") {
          fromNlohmann(ov, a.Object.Value);
        }
      }
    } else if (k == "confidence") {
      a.Confidence = v.get<double>();
    } else if (k == "parent_hash") {
      a.ParentHash = v.get<std::string>();
    } else if (k == "source_hash") {
      a.SourceHash = v.get<std::string>();
    } else if (k == "source_class") {
      a.SourceClass = v.get<std::string>();
    } else if (k == "visual_hash") {
      a.VisualHash = v.get<std::string>();
    } else if (k == "epoch") {
      a.Epoch = v.get<std::string>();
    } else if (k == "lifecycle") {
      a.Lifecycle = v.get<std::string>();
    } else if (k == "signatures") {
      a.Signatures.reserve(v.size());
      for (const auto& s : v) fromNlohmann(s, a.Signatures.emplace_back());
    } else if (k == "timestamp") {
      a.Timestamp = v.get<std::uint64_t>();
    } else if (k == "vector") {
      a.Vector.reserve(v.size());
      for (const auto& f : v) a.Vector.push_back(f.get<float>());
    }
  }
}

void fromNlohmann(const njson& j, trelm::QueryResult& r) {
  for (const auto& [k, v] : j.items()) {
    if (k == "assertions") {
      r.Assertions.reserve(v.size());
      for (const auto& a : v) fromNlohmann(a, r.Assertions.emplace_back());
    } else if (k == "total_count") {
      r.TotalCount = v.get<std::int64_t>();
    } else if (k == "has_more") {
      r.HasMore = v.get<bool>();
    }
  }
}

void setBytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["body_bytes"] = static_cast<double>(text.size());
}

void BM_Decode_Trelm(benchmark::State& state) {
  const std::string& text = body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = std::make_shared<trelm::QueryResult>();
    auto ok = trelm::detail::decodeJSON(text, *r);
    if (!ok) {
      state.SkipWithError(ok.error().Message().c_str());
      break;
    }
    if (!checkRecords(state, *r)) break;
    benchmark::DoNotOptimize(r);
  }
  setBytes(state, text);
}

void BM_Decode_Nlohmann(benchmark::State& state) {
  const std::string& text = body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = std::make_shared<trelm::QueryResult>();
    fromNlohmann(njson::parse(text), *r);
    if (!checkRecords(state, *r)) break;
    benchmark::DoNotOptimize(r);
  }
  setBytes(state, text);
}

void BM_Decode_PlainWalk(benchmark::State& state) {
  const std::string& text = body(static_cast<std::size_t>(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto r = std::make_shared<trelm::QueryResult>();
    if (!trelm_bench::walkQueryResult(parser, text, *r)) {
      state.SkipWithError("simdjson refused the body");
      break;
    }
    if (!checkRecords(state, *r)) break;
    benchmark::DoNotOptimize(r);
  }
  setBytes(state, text);
}

void BM_Decode_SimdjsonParse(benchmark::State& state) {
  const std::string& text = body(static_cast<std::size_t>(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the body");
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  setBytes(state, text);
}

// One decode into a fresh record, destroyed again, as each benchmark above
// does per iteration; false when the result is wrong.
bool decodeTrelm(const std::string& text) {
  auto r = std::make_shared<trelm::QueryResult>();
  auto ok = trelm::detail::decodeJSON(text, *r);
  benchmark::DoNotOptimize(r);
  return ok.has_value() && r->Assertions.size() == kRecords;
}

bool decodeNlohmann(const std::string& text) {
  auto r = std::make_shared<trelm::QueryResult>();
  fromNlohmann(njson::parse(text), *r);
  benchmark::DoNotOptimize(r);
  return r->Assertions.size() == kRecords;
}

bool decodeWalk(simdjson::dom::parser& parser, const std::string& text) {
  auto r = std::make_shared<trelm::QueryResult>();
  const bool ok = trelm_bench::walkQueryResult(parser, text, *r);
  benchmark::DoNotOptimize(r);
  return ok && r->Assertions.size() == kRecords;
}

// Each iteration decodes the body `block` times with one side, then `block`
// times with the other (which side goes first alternates), so both run in the
// same few milliseconds of machine time yet each keeps its own buffers warm,
// as when it runs alone.
template <class Baseline>
void pairWith(benchmark::State& state, Baseline&& baseline) {
  using Clock = std::chrono::steady_clock;
  const std::string& text = body(static_cast<std::size_t>(state.range(0)));
  const int block = state.range(0) == 0 ? 16 : 2;
  Clock::duration library{};
  Clock::duration other{};
  bool libraryFirst = true;
  for (auto _ : state) {
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
      const bool runLibrary = (k == 0) == libraryFirst;
      const auto t0 = Clock::now();
      for (int i = 0; i < block; ++i) ok = (runLibrary ? decodeTrelm(text) : baseline(text)) && ok;
      (runLibrary ? library : other) += Clock::now() - t0;
    }
    libraryFirst = !libraryFirst;
    if (!ok) {
      state.SkipWithError("a decoder failed or returned the wrong records");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations()) * block;
  const double libUs = std::chrono::duration<double, std::micro>(library).count() / n;
  const double otherUs = std::chrono::duration<double, std::micro>(other).count() / n;
  state.counters["trelm_us"] = libUs;
  state.counters["baseline_us"] = otherUs;
  state.counters["speedup"] = libUs > 0 ? otherUs / libUs : 0;
}

void BM_DecodePair_Nlohmann(benchmark::State& state) { pairWith(state, decodeNlohmann); }

void BM_DecodePair_PlainWalk(benchmark::State& state) {
  simdjson::dom::parser parser;
  pairWith(state, [&parser](const std::string& text) { return decodeWalk(parser, text); });
}

BENCHMARK(BM_Decode_Trelm)->Arg(0)->Arg(768);
BENCHMARK(BM_Decode_Nlohmann)->Arg(0)->Arg(768);
BENCHMARK(BM_Decode_PlainWalk)->Arg(0)->Arg(768);
BENCHMARK(BM_Decode_SimdjsonParse)->Arg(0)->Arg(768);
BENCHMARK(BM_DecodePair_Nlohmann)->Arg(0)->Arg(768);
BENCHMARK(BM_DecodePair_PlainWalk)->Arg(0)->Arg(768);

}  // namespace
