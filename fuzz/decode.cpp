// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the response decoder under any bytes.
//
// The same input is decoded as every record the client reads (the three
// success bodies, a stored assertion, an assertion, the error body) and as an
// any-JSON value, with integers kept and without. Nothing may crash, leak or
// hang. Whatever decodes must hold no NaN or infinity (a number out of range
// is a decoding failure), must encode again, and must come back unchanged
// from a second decode; its text must be stable under decode and re-encode.
// A text that simdjson accepts as JSON must be accepted as an any-JSON value.
// What the strict options accept decodes as it does without them.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "detail/json/reader.hpp"
#include "detail/json/writer.hpp"
#include "fuzz_support.hpp"
#include "reference_json.hpp"

namespace trelm::fuzz {
namespace {

constexpr detail::DecodeOptions kKeepIntegers{.preserveIntegers = true};
constexpr detail::DecodeOptions kStrict{.refuse = json::Refuse::All};

/// What a strict decoding accepts, the rules alone decode the same way.
template <class T>
void strictAgrees(std::string_view body, const char* what) {
  T strict{};
  if (!detail::decodeJSON(body, strict, kStrict)) return;
  T plain{};
  auto p = detail::decodeJSON(body, plain);
  TRELM_FUZZ_CHECK(p.has_value(), "%s: strictly decoded, refused by the rules: %s", what,
                   shown(body).c_str());
  TRELM_FUZZ_CHECK(plain == strict, "%s: strict and plain decoding differ on %s", what,
                   shown(body).c_str());
}

template <class T>
void roundTrip(std::string_view body, const char* what) {
  T first{};
  if (!detail::decodeJSON(body, first)) return;
  const Exp e = expOf(first);
  TRELM_FUZZ_CHECK(!hasNonFinite(e), "%s decoded a non-finite number from %s", what,
                   shown(body).c_str());
  std::string text;
  auto w = detail::appendJSON(text, first);
  TRELM_FUZZ_CHECK(w.has_value(), "%s decoded from %s does not encode: %s", what,
                   shown(body).c_str(), w ? "" : w.error().Message().c_str());
  TRELM_FUZZ_CHECK(text == refText(e), "%s written as %s, expected %s", what, shown(text).c_str(),
                   shown(refText(e)).c_str());
  T second{};
  auto d = detail::decodeJSON(text, second);
  TRELM_FUZZ_CHECK(d.has_value(), "%s: the reader refused the writer's text %s: %s", what,
                   shown(text).c_str(), d ? "" : d.error().Message().c_str());
  TRELM_FUZZ_CHECK(second == first, "%s changed in a decode/encode/decode round trip via %s", what,
                   shown(text).c_str());
}

/// With integers kept, a decoded value and its re-encoding are one fixed point.
template <class T>
void stableText(std::string_view body, const char* what) {
  T first{};
  if (!detail::decodeJSON(body, first, kKeepIntegers)) return;
  std::string text;
  auto w = detail::appendJSON(text, first);
  TRELM_FUZZ_CHECK(w.has_value(), "%s (integers kept) does not encode: %s", what,
                   w ? "" : w.error().Message().c_str());
  T second{};
  auto d = detail::decodeJSON(text, second, kKeepIntegers);
  TRELM_FUZZ_CHECK(d.has_value(), "%s: the reader refused %s", what, shown(text).c_str());
  std::string again;
  TRELM_FUZZ_CHECK(detail::appendJSON(again, second).has_value(), "%s: second encoding failed",
                   what);
  TRELM_FUZZ_CHECK(again == text, "%s: %s became %s", what, shown(text).c_str(),
                   shown(again).c_str());
}

std::size_t depthOf(const simdjson::dom::element& el) {
  std::size_t deepest = 0;
  if (el.is_array()) {
    for (auto child : el.get_array()) deepest = std::max(deepest, depthOf(child));
    return deepest + 1;
  }
  if (el.is_object()) {
    for (auto field : el.get_object()) deepest = std::max(deepest, depthOf(field.value));
    return deepest + 1;
  }
  return 0;
}

}  // namespace
}  // namespace trelm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trelm;
  using namespace trelm::fuzz;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  roundTrip<Assertion>(body, "assertion");
  roundTrip<AssertionResponse>(body, "assertion response");
  roundTrip<QueryResult>(body, "query result");
  roundTrip<CreateResponse>(body, "create response");
  roundTrip<HealthResponse>(body, "health response");
  roundTrip<json::Value>(body, "value");
  stableText<Assertion>(body, "assertion");
  stableText<json::Value>(body, "value");
  strictAgrees<Assertion>(body, "assertion");
  strictAgrees<QueryResult>(body, "query result");
  strictAgrees<json::Value>(body, "value");

  detail::ErrorBody err{};
  (void)detail::decodeJSON(body, err);

  // Every text simdjson accepts is JSON, so the reader must take it too (at a
  // depth well inside any sane nesting limit).
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (!parser.parse(body.data(), body.size()).get(root) && depthOf(root) <= 100) {
    json::Value v;
    auto r = detail::decodeJSON(body, v);
    TRELM_FUZZ_CHECK(r.has_value(), "valid JSON %s refused: %s", shown(body).c_str(),
                     r ? "" : r.error().Message().c_str());
  }
  return 0;
}
