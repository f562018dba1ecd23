// SPDX-License-Identifier: Apache-2.0
// Encoding one assertion: the library's writer against nlohmann::json dump()
// (on a document built beforehand, so only the dump is timed) and against a
// RapidJSON Writer driven straight from the record (the usual fast path).
// Each writes a fresh string per iteration, as a request body would be.
//
// Two records: the example program's assertion, and a heavy one with a
// 768-float vector and an object value holding a 20-key map with nested
// lists and strings that need escapes. The outputs differ slightly (the
// others write the vector's floats widened to 64 bits and skip the HTML
// escapes), so compare the time per record; bytes_per_second is each
// encoder's own output.

#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "detail/json/writer.hpp"
#include "example_assertion.hpp"
#include "float32_to_chars_baseline.hpp"
#include "trelm/assertion.hpp"
#include "trelm/json.hpp"

namespace {

using trelm::Assertion;
using trelm::json::Value;

// The entry is a constant, so building a record needs no key or signing, and the signature part of
// the text has the same length in every run. The encoders treat both hex values as plain strings.
trelm::SignatureEntry sampleSignature() {
  return {"3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29",
          "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
          "701cf9b46bd25bf5f0595bbe24655141438e7a100b",
          1766265600};
}

// exampleAssertion() comes back unsigned, so one entry is put in here; otherwise the signatures
// loop of the nlohmann and RapidJSON encoders would have nothing to write for this record.
Assertion signedExample() {
  Assertion a = trelm_bench::exampleAssertion();
  a.Signatures = {sampleSignature()};
  return a;
}

// Everything below follows from the loop index or a fixed seed, so the heavy record is identical
// in each run and timings can be compared across runs.
Assertion heavyAssertion() {
  Value::Object map;
  for (int i = 0; i < 20; ++i) {
    const std::string key = "field_" + std::to_string(i);
    // The remainder picks one of four value shapes, so the 20 keys split into five of each:
    // field_0, field_4, field_8, field_12 and field_16 take the first.
    switch (i % 4) {
      case 0:
        // The quotes, newline and tab must be escaped in any JSON text. The ampersand and angle
        // brackets matter just to an encoder that also escapes for HTML.
        map.emplace(key, Value("R&D <report> \"Q" + std::to_string(i) + "\"\n\tnet: 5% > 4%"));
        break;
      case 1:
        // Mixes number forms, multi-byte UTF-8 and a boolean in one list. For i = 5 the first
        // three elements are 7.5, -0.005 and 5.
        map.emplace(key, Value(Value::Array{Value(1.5 * i), Value(-0.001 * i), Value(i),
                                            Value("caf\xc3\xa9 & cr\xc3\xa8me"), Value(true)}));
        break;
      case 2: {
        Value::Object inner;
        inner.emplace("label", Value("<b>segment " + std::to_string(i) + "</b>"));
        inner.emplace("share", Value(0.25 * i));
        // The backslash has to be escaped, while the slash may stand as it is; the
        // default-constructed Value at the end is a null.
        inner.emplace("tags", Value(Value::Array{Value("a/b"), Value("c\\d"), Value()}));
        map.emplace(key, Value(std::move(inner)));
        break;
      }
      default:
        map.emplace(key, Value(Value::Array{Value(Value::Array{Value(1.0), Value(2.0)}),
                                            Value(Value::Array{Value("x"), Value("y\x01")})}));
        break;
    }
  }
  // Every optional field that the encoders test for is set, so none of their branches is skipped
  // for this record. Signatures and vector are filled in directly on the built value afterwards.
  Assertion a = trelm::NewAssertion("Acme Holdings \"International\"", "has_segment_breakdown")
                    .WithObject({"Breakdown", Value(std::move(map))})
                    .WithConfidence(0.8725)
                    .WithSourceHash(std::string(64, 'a'))
                    .WithParentHash(std::string(64, 'b'))
                    .WithVisualHash(std::string(16, 'c'))
                    .WithEpoch(std::string(64, 'd'))
                    .WithSourceClass("Regulatory")
                    .WithLifecycle("Approved")
                    .Build();
  a.Signatures = {sampleSignature()};
  std::uint32_t state = 12345;
  for (int i = 0; i < 768; ++i) {
    // The unsigned arithmetic wraps modulo 2^32 by definition, which makes the sequence
    // repeatable.
    state = state * 1664525U + 1013904223U;
    // The top 24 bits, 0 to 16777215, divided by 2^23 and shifted down by 1 land in [-1, 1). The
    // first state is 87628868; shifted it is 342300, which gives about -0.9592. Every such value
    // is a multiple of 2^-23 that a float holds exactly, so the cast does not round.
    a.Vector.push_back(static_cast<float>(static_cast<double>(state >> 8) / 8388608.0 - 1.0));
  }
  return a;
}

// Both records are built together on the first call, whichever one is asked for, and live until
// the program ends, so callers may keep the reference. The benchmarks call this before their timed
// loop to keep construction out of the measurement. Any argument other than 0 selects the heavy
// record.
const Assertion& record(int which) {
  static const Assertion example = signedExample();
  static const Assertion heavy = heavyAssertion();
  return which == 0 ? example : heavy;
}

// Has to use the same test as record(), or the label would name the wrong record.
void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "example" : "heavy"); }

// --- trelm ---------------------------------------------------------------

void BM_Encode_Trelm(benchmark::State& state) {
  const Assertion& a = record(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = trelm::json::Marshal(a);
    benchmark::DoNotOptimize(text);
    // Summed over all iterations because SetBytesProcessed expects the total for the run, not the
    // size of one text. Reading the size through the result relies on Marshal having succeeded.
    bytes += text->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  label(state);
}
BENCHMARK(BM_Encode_Trelm)->Arg(0)->Arg(1);

// --- nlohmann::json ------------------------------------------------------

nlohmann::ordered_json toNlohmann(const Value& v) {
  // The variant holds one alternative at a time, so the order of these tests does not affect the
  // result. Integers keep their own types instead of passing through double, so large ones stay
  // exact. Whatever matches no test becomes null at the end.
  const auto& var = v.Variant();
  if (const auto* b = std::get_if<bool>(&var)) return *b;
  if (const auto* d = std::get_if<double>(&var)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&var)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&var)) return *u;
  if (const auto* s = std::get_if<std::string>(&var)) return *s;
  if (const auto* l = std::get_if<Value::Array>(&var)) {
    // Created explicitly as an array, since a default-constructed json is null and an empty list
    // would then be dumped as null instead of []. The object branch does the same for {}.
    auto out = nlohmann::ordered_json::array();
    for (const auto& x : *l) out.push_back(toNlohmann(x));
    return out;
  }
  if (const auto* m = std::get_if<Value::Object>(&var)) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [k, x] : *m) out[k] = toNlohmann(x);
    return out;
  }
  return nullptr;
}

// ordered_json keeps insertion order, so the assignments below fix the order of the fields in the
// text; it is the order writeRapid uses. Unset optional fields and an empty vector are left out,
// while source_hash is written even when empty.
nlohmann::ordered_json toNlohmann(const Assertion& a) {
  nlohmann::ordered_json j;
  j["subject"] = a.Subject;
  j["predicate"] = a.Predicate;
  // nlohmann turns a braced list into an object when each element is a pair starting with a
  // string; the signature entries below depend on the same rule.
  j["object"] = {{"type", a.Object.Type}, {"value", toNlohmann(a.Object.Value)}};
  j["confidence"] = a.Confidence;
  auto sigs = nlohmann::ordered_json::array();
  for (const auto& s : a.Signatures) {
    sigs.push_back(
        {{"agent_id", s.AgentID}, {"signature", s.Signature}, {"timestamp", s.Timestamp}});
  }
  j["signatures"] = sigs;
  if (a.ParentHash) j["parent_hash"] = *a.ParentHash;
  j["source_hash"] = a.SourceHash;
  if (a.SourceClass) j["source_class"] = a.SourceClass->String();
  if (a.VisualHash) j["visual_hash"] = *a.VisualHash;
  if (a.Epoch) j["epoch"] = *a.Epoch;
  if (a.Lifecycle) j["lifecycle"] = a.Lifecycle->String();
  if (!a.Vector.empty()) j["vector"] = a.Vector;
  return j;
}

void BM_Encode_NlohmannDump(benchmark::State& state) {
  const auto doc = toNlohmann(record(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = doc.dump();
    benchmark::DoNotOptimize(text);
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  label(state);
}
BENCHMARK(BM_Encode_NlohmannDump)->Arg(0)->Arg(1);

// --- RapidJSON -----------------------------------------------------------

template <class W>
void writeRapid(W& w, const Value& v) {
  // The variant is read through get_if, so a mismatch yields a null pointer and falls to the next
  // branch instead of throwing.
  const auto& var = v.Variant();
  if (v.IsNull()) {
    w.Null();
  } else if (const auto* b = std::get_if<bool>(&var)) {
    w.Bool(*b);
  } else if (const auto* d = std::get_if<double>(&var)) {
    w.Double(*d);
  } else if (const auto* i = std::get_if<std::int64_t>(&var)) {
    w.Int64(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&var)) {
    w.Uint64(*u);
  } else if (const auto* s = std::get_if<std::string>(&var)) {
    // Passing the length spares RapidJSON a search for the terminator and keeps any zero bytes
    // inside the string.
    w.String(s->data(), static_cast<rapidjson::SizeType>(s->size()));
  } else if (const auto* l = std::get_if<Value::Array>(&var)) {
    w.StartArray();
    // Recurses once per nesting level on the same writer, which tracks the open arrays and objects
    // and places the commas itself.
    for (const auto& x : *l) writeRapid(w, x);
    w.EndArray();
  } else if (const auto* m = std::get_if<Value::Object>(&var)) {
    w.StartObject();
    for (const auto& [k, x] : *m) {
      w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
      writeRapid(w, x);
    }
    w.EndObject();
  }
}

template <class W>
void str(W& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

template <class W>
void writeRapid(W& w, const Assertion& a) {
  // The writer derives colons and commas from the sequence of calls, so each Key must be followed
  // by exactly one value and each Start by its End. A field added here belongs in toNlohmann too,
  // or the two baselines would encode different records.
  w.StartObject();
  w.Key("subject");
  str(w, a.Subject);
  w.Key("predicate");
  str(w, a.Predicate);
  w.Key("object");
  w.StartObject();
  w.Key("type");
  str(w, a.Object.Type);
  w.Key("value");
  writeRapid(w, a.Object.Value);
  w.EndObject();
  w.Key("confidence");
  w.Double(a.Confidence);
  w.Key("signatures");
  w.StartArray();
  for (const auto& s : a.Signatures) {
    w.StartObject();
    w.Key("agent_id");
    str(w, s.AgentID);
    w.Key("signature");
    str(w, s.Signature);
    w.Key("timestamp");
    w.Uint64(s.Timestamp);
    w.EndObject();
  }
  w.EndArray();
  if (a.ParentHash) {
    w.Key("parent_hash");
    str(w, *a.ParentHash);
  }
  w.Key("source_hash");
  str(w, a.SourceHash);
  if (a.SourceClass) {
    w.Key("source_class");
    str(w, a.SourceClass->String());
  }
  if (a.VisualHash) {
    w.Key("visual_hash");
    str(w, *a.VisualHash);
  }
  if (a.Epoch) {
    w.Key("epoch");
    str(w, *a.Epoch);
  }
  if (a.Lifecycle) {
    w.Key("lifecycle");
    str(w, a.Lifecycle->String());
  }
  if (!a.Vector.empty()) {
    w.Key("vector");
    w.StartArray();
    // RapidJSON has no call for a float, so the digits are those of the widened double: 0.1f comes
    // out as 0.10000000149011612, a longer text than the float needs.
    for (float f : a.Vector) w.Double(static_cast<double>(f));
    w.EndArray();
  }
  w.EndObject();
}

void BM_Encode_RapidJSONWriter(benchmark::State& state) {
  const Assertion& a = record(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Buffer and writer are created inside the loop, so their allocations count towards the time,
    // as does the copy into a std::string below.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writeRapid(writer, a);
    std::string text(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(text);
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  label(state);
}
BENCHMARK(BM_Encode_RapidJSONWriter)->Arg(0)->Arg(1);

// The RapidJSON buffer kept between iterations and the text left in it: the
// cheapest way to use it, for reference.
void BM_Encode_RapidJSONWriterReusedBuffer(benchmark::State& state) {
  const Assertion& a = record(static_cast<int>(state.range(0)));
  rapidjson::StringBuffer buffer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Clear drops the text but keeps the memory, so later iterations need not grow the buffer
    // again. The writer is still made anew, because one that has finished a document cannot start
    // another without a reset.
    buffer.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writeRapid(writer, a);
    benchmark::DoNotOptimize(buffer.GetString());
    bytes += buffer.GetSize();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  label(state);
}
BENCHMARK(BM_Encode_RapidJSONWriterReusedBuffer)->Arg(0)->Arg(1);

// The library's writer appending into a kept buffer, the same way.
void BM_Encode_TrelmReusedBuffer(benchmark::State& state) {
  const Assertion& a = record(static_cast<int>(state.range(0)));
  std::string buffer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // appendJSON adds to the end of the string, so without this the texts would pile up and the
    // byte count would grow with every iteration.
    buffer.clear();
    auto r = trelm::detail::appendJSON(buffer, a);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buffer.data());
    bytes += buffer.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  label(state);
}
BENCHMARK(BM_Encode_TrelmReusedBuffer)->Arg(0)->Arg(1);

// --- paired rounds ---------------------------------------------------------
// The machine this runs on is shared, so absolute times drift. Each
// iteration times a slice of the library's encodes and a slice of the other
// encoder's in the order A B B A, and the counter `ratio` is the other's
// total time over the library's: drift hits both sides alike.

constexpr int kSlice = 16;  // calls per timed slice

// Total times of the two sides over all iterations; each side ran
// 2 * kSlice calls per iteration.
struct PairedTimes {
  std::chrono::duration<double, std::nano> mine{};
  std::chrono::duration<double, std::nano> theirs{};
};

// With a steady drift d per slice, the four slices cost t, t+d, t+2d and t+3d. The outer two and
// the inner two both sum to 2t+3d, so the drift cancels in the comparison. The benchmark's own
// time column covers both sides together; the separate times are in the returned totals.
template <class Mine, class Theirs>
PairedTimes timePaired(benchmark::State& state, Mine mineOnce, Theirs theirsOnce) {
  using Clock = std::chrono::steady_clock;
  Clock::duration mine{};
  Clock::duration theirs{};
  // One pair of clock reads is spread over 16 calls, which keeps its cost small beside the work,
  // even for the short record.
  auto timeSlice = [](auto&& work) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kSlice; ++i) work();
    return Clock::now() - t0;
  };
  for (auto _ : state) {
    mine += timeSlice(mineOnce);
    theirs += timeSlice(theirsOnce);
    theirs += timeSlice(theirsOnce);
    mine += timeSlice(mineOnce);
  }
  return {mine, theirs};
}

// Fixes the library's side to Marshal into a fresh string; the other callable should likewise do
// one complete encode of the record chosen by range(0), or the ratio compares unlike work.
template <class Other>
void pairedRounds(benchmark::State& state, Other other) {
  const Assertion& a = record(static_cast<int>(state.range(0)));
  const PairedTimes t = timePaired(
      state,
      [&] {
        auto text = trelm::json::Marshal(a);
        benchmark::DoNotOptimize(text);
      },
      other);
  // Dividing two durations gives a plain number; above 1 means the library took less time.
  state.counters["ratio"] = t.theirs / t.mine;
  // kAvgIterations divides by the iteration count, and the division here by the 32 calls per
  // iteration. A total of 3,200,000 ns over 1000 iterations thus reports 100 ns per call.
  state.counters["trelm_ns"] =
      benchmark::Counter(t.mine.count() / (2.0 * kSlice), benchmark::Counter::kAvgIterations);
  label(state);
}

void BM_EncodePaired_Nlohmann(benchmark::State& state) {
  // Converted before the rounds start, so the other side is charged for the dump alone.
  const auto doc = toNlohmann(record(static_cast<int>(state.range(0))));
  pairedRounds(state, [&] {
    std::string text = doc.dump();
    benchmark::DoNotOptimize(text);
  });
}
BENCHMARK(BM_EncodePaired_Nlohmann)->Arg(0)->Arg(1);

void BM_EncodePaired_RapidJSON(benchmark::State& state) {
  const Assertion& a = record(static_cast<int>(state.range(0)));
  pairedRounds(state, [&] {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writeRapid(writer, a);
    std::string text(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(text);
  });
}
BENCHMARK(BM_EncodePaired_RapidJSON)->Arg(0)->Arg(1);

// The heavy record's 768-float vector alone, `[f,...]` into a fresh string:
// the library's writer against its former std::to_chars(float) path
// (bench/float32_to_chars_baseline.hpp), in paired slices as above. `ratio`
// is the former path's time over the library's; `*_ns_per_float` are the
// times per element.
void BM_EncodeVectorPaired(benchmark::State& state) {
  // Refers into the static heavy record, so it stays valid for the whole benchmark.
  const std::vector<float>& v = record(1).Vector;
  {
    // Checked once before timing: the ratio means something only if both paths produce the same
    // bytes. The strings are scoped to this block and are gone before the rounds begin.
    std::string mine;
    std::string theirs;
    if (!trelm::detail::appendFloat32List(mine, v) ||
        !trelm_bench::to_chars_baseline::appendList(theirs, v) || mine != theirs) {
      state.SkipWithError("the two paths write different texts");
      return;
    }
  }
  const PairedTimes t = timePaired(
      state,
      [&] {
        std::string text;
        auto r = trelm::detail::appendFloat32List(text, v);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(text);
      },
      [&] {
        std::string text;
        bool ok = trelm_bench::to_chars_baseline::appendList(text, v);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(text);
      });
  // Elements written per side in one iteration: 2 * 16 * 768 = 24576. Dividing by this and by the
  // iteration count gives the time per float.
  const double perRun = 2.0 * kSlice * static_cast<double>(v.size());
  state.counters["ratio"] = t.theirs / t.mine;
  state.counters["trelm_ns_per_float"] =
      benchmark::Counter(t.mine.count() / perRun, benchmark::Counter::kAvgIterations);
  state.counters["to_chars_ns_per_float"] =
      benchmark::Counter(t.theirs.count() / perRun, benchmark::Counter::kAvgIterations);
  state.SetLabel(std::to_string(v.size()) + " floats");
}
BENCHMARK(BM_EncodeVectorPaired);

}  // namespace
