// SPDX-License-Identifier: Apache-2.0
#pragma once

// Sample data shared by the decode benchmark and the load tool: the example
// assertion (example_assertion.hpp), and a 100-record query result with a realistic mix of object
// values and optional fields (about 80 KB of JSON text, or about 1 MB when
// every record carries a 768-float vector).

#include <cstdint>
#include <string>
#include <utility>

#include <trelm/trelm.hpp>

#include "example_assertion.hpp"

namespace trelm_bench {

inline std::string hexOf(std::uint64_t seed, std::size_t chars) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(chars, '0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  for (std::size_t i = 0; i < chars; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 32;
    out[i] = kDigits[x & 0xF];
  }
  return out;
}

inline trelm::ObjectValue sampleObject(int i) {
  using trelm::json::Value;
  switch (i % 4) {
    case 0:
      return {"Number", Value(96.7 + i)};
    case 1:
      return {"String", Value("approved by the board, fiscal year " + std::to_string(2000 + i))};
    case 2: {
      Value::Object m;
      m.emplace("amount", Value(1234.5 + i));
      m.emplace("currency", Value("USD"));
      m.emplace("period", Value("FY2023"));
      m.emplace("audited", Value(true));
      m.emplace("segments", Value(Value::Array{Value(0.25), Value(0.5), Value(0.25)}));
      return {"Money", Value(std::move(m))};
    }
    default:
      return {"Boolean", Value(i % 8 == 3)};
  }
}

/// A float in [-1, 1) from a fixed sequence.
inline float sampleFloat(std::uint32_t& state) {
  state = state * 1664525U + 1013904223U;
  return static_cast<float>(static_cast<double>(state >> 8) / 8388608.0 - 1.0);
}

inline trelm::QueryResult sampleQueryResult(int records, std::size_t vectorLength) {
  trelm::QueryResult r;
  r.TotalCount = 1000;
  r.HasMore = true;
  std::uint32_t floats = 12345;
  const auto base = static_cast<std::uint64_t>(1766265600);
  for (int i = 0; i < records; ++i) {
    const auto u = static_cast<std::uint64_t>(i);
    trelm::AssertionResponse a;
    a.Hash = hexOf(u, 64);
    a.Subject = "Company_" + std::to_string(i % 17);
    a.Predicate = i % 2 == 0 ? "has_revenue" : "has_approval_status";
    a.Object = sampleObject(i);
    a.Confidence = 0.5 + static_cast<double>(i % 50) / 100.0;
    if (i % 2 == 0) a.ParentHash = hexOf(u + 1000, 64);
    a.SourceHash = hexOf(u + 2000, 64);
    a.SourceClass = i % 3 == 0 ? "Clinical" : "Regulatory";
    if (i % 3 == 0) a.VisualHash = hexOf(u + 3000, 16);
    if (i % 2 == 1) a.Epoch = hexOf(u + 4000, 64);
    a.Lifecycle = "Approved";
    const int signers = i % 5 == 0 ? 2 : 1;
    for (int s = 0; s < signers; ++s) {
      const auto us = static_cast<std::uint64_t>(s);
      a.Signatures.push_back({hexOf(us + 5000, 64), hexOf(u * 7 + us + 6000, 128), base + u + us});
    }
    a.Timestamp = base + u;
    a.Vector.reserve(vectorLength);
    for (std::size_t k = 0; k < vectorLength; ++k) a.Vector.push_back(sampleFloat(floats));
    r.Assertions.push_back(std::move(a));
  }
  return r;
}

/// The JSON text of `sampleQueryResult`, from the library's own encoder.
inline std::string sampleQueryBody(int records, std::size_t vectorLength) {
  auto text = trelm::json::Marshal(sampleQueryResult(records, vectorLength));
  return text ? std::move(*text) : std::string();
}

}  // namespace trelm_bench
