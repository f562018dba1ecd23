// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the JSON text writer under any value.
//
// The input is turned into any-JSON values, strings, floats of both widths or
// whole records. For each, the writer's text must be exactly the text that
// the independent statement of the format in reference_json.hpp gives, it
// must parse back with simdjson to the same value (malformed UTF-8 read back
// as U+FFFD), a decode with the library's reader followed by a new encoding
// must give the same bytes, and a value holding NaN or an infinity must fail
// as a whole, leaving the output buffer as it was.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "detail/json/reader.hpp"
#include "detail/json/writer.hpp"
#include "fuzz_support.hpp"
#include "reference_json.hpp"
#include "trelm/json.hpp"

namespace trelm::fuzz {
namespace {

// The first input byte, modulo five, picks what is exercised: a generated value, a raw string, a
// run of single floats, a whole record, or a value parsed from JSON text. The generators draw from
// one ByteReader, so the order of their reads decides which bytes end up in which field. Values
// and most records then go with their `Exp` form to `checkEncoding`, which compares the writer
// with the reference, with simdjson and with a decode and second encoding. Strings, single floats,
// object values and signature entries have shorter checks of their own. The code here keeps
// nothing from one input to the next.
constexpr int kMaxDepth = 6;

// Half of the choices come from a table of edge cases, such as negative zero, the smallest
// subnormal 5e-324, the largest double and the non-finite values that must make the writer fail.
// The others take raw bits, which reach patterns the table does not list.
double genDouble(ByteReader& in) {
  static constexpr double table[] = {0.0,
                                     -0.0,
                                     1.0,
                                     0.95,
                                     96.7,
                                     0.1,
                                     1e-6,
                                     1e-7,
                                     1e21,
                                     1e20,
                                     5e-324,
                                     1e100,
                                     0.5,
                                     100.0,
                                     -96.7,
                                     123456789.0,
                                     std::numeric_limits<double>::max(),
                                     std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity()};
  // The draw indexes the table directly, so its bound is computed from the table and follows when
  // entries are added.
  if (in.flag()) return table[in.below(sizeof table / sizeof table[0])];
  return in.bits<double>();
}

// Has its own table because the edges differ by width: 1e-45f rounds to the smallest subnormal
// float, which is far from the smallest double.
float genFloat(ByteReader& in) {
  static constexpr float table[] = {0.0f,
                                    -0.0f,
                                    0.1f,
                                    96.7f,
                                    1e-6f,
                                    1e21f,
                                    1e-45f,
                                    std::numeric_limits<float>::max(),
                                    std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::infinity()};
  if (in.flag()) return table[in.below(sizeof table / sizeof table[0])];
  return in.bits<float>();
}

json::Value genValue(ByteReader& in, int depth) {
  // Cases 0 to 5 are scalars, 6 and 7 containers. At `kMaxDepth` only the scalars can be drawn,
  // which ends the recursion: a value started at depth 0 nests at most six containers. A new
  // scalar kind must go before the containers, and both bounds must change with it.
  switch (in.below(depth < kMaxDepth ? 8 : 6)) {
    case 0:
      return json::Value(nullptr);
    case 1:
      return json::Value(in.flag());
    case 2:
      return json::Value(genDouble(in));
    case 3:
      return json::Value(in.bits<std::int64_t>());
    case 4:
      return json::Value(in.bits<std::uint64_t>());
    case 5:
      return json::Value(in.string(24));
    case 6: {
      json::Value::Array a;
      // The count is drawn once, but the loop also ends when the input runs out, so a short input
      // does not go on to fill nested containers.
      for (std::size_t n = in.below(6); n > 0 && !in.empty(); --n)
        a.push_back(genValue(in, depth + 1));
      return json::Value(std::move(a));
    }
    default: {
      json::Value::Object o;
      for (std::size_t n = in.below(6); n > 0 && !in.empty(); --n) {
        // The key is read in a statement of its own. As arguments of one call, the key and the
        // value could be read in either order, and the same input could build different maps under
        // different compilers.
        std::string key = in.string(12);
        // A key drawn twice keeps the later value, so the map may hold fewer entries than the
        // count.
        o.insert_or_assign(std::move(key), genValue(in, depth + 1));
      }
      return json::Value(std::move(o));
    }
  }
}

std::optional<std::string> genOptString(ByteReader& in) {
  // The flag separates a missing string from a present one that may be empty, two cases the writer
  // has to handle.
  if (!in.flag()) return std::nullopt;
  return in.string(16);
}

// Elements may be NaN or infinite, and a single one is enough to make the whole record an expected
// failure.
std::vector<float> genVector(ByteReader& in) {
  std::vector<float> v;
  for (std::size_t n = in.below(5); n > 0; --n) v.push_back(genFloat(in));
  return v;
}

std::vector<SignatureEntry> genSignatures(ByteReader& in) {
  std::vector<SignatureEntry> list;
  for (std::size_t n = in.below(3); n > 0; --n) {
    SignatureEntry s;
    s.AgentID = in.string(16);
    s.Signature = in.string(16);
    s.Timestamp = in.bits<std::uint64_t>();
    list.push_back(std::move(s));
  }
  return list;
}

ObjectValue genObject(ByteReader& in) {
  ObjectValue o;
  o.Type = in.string(12);
  // Starts at depth 1, since the value already sits inside an object, so it nests one container
  // less than a bare value.
  o.Value = genValue(in, 1);
  return o;
}

// Fields are filled one statement at a time, which fixes the order in which the input is used.
// Moving a line changes what a saved input builds.
Assertion genAssertion(ByteReader& in) {
  Assertion a;
  a.Subject = in.string(16);
  a.Predicate = in.string(16);
  a.Object = genObject(in);
  a.Confidence = genDouble(in);
  a.Signatures = genSignatures(in);
  a.ParentHash = genOptString(in);
  a.SourceHash = in.string(16);
  // Without the flag the field keeps its default, so both the default and arbitrary names reach
  // the writer.
  if (in.flag()) a.SourceClass = SourceClass(in.string(8));
  a.VisualHash = genOptString(in);
  a.Epoch = genOptString(in);
  if (in.flag()) a.Lifecycle = LifecycleStage(in.string(8));
  a.Vector = genVector(in);
  return a;
}

// Unlike in `genAssertion`, the source class and the lifecycle are always drawn here, as arbitrary
// strings instead of known names.
AssertionResponse genResponse(ByteReader& in) {
  AssertionResponse r;
  r.Hash = in.string(16);
  r.Subject = in.string(16);
  r.Predicate = in.string(16);
  r.Object = genObject(in);
  r.Confidence = genDouble(in);
  r.ParentHash = genOptString(in);
  r.SourceHash = in.string(16);
  r.SourceClass = SourceClass(in.string(8));
  r.VisualHash = genOptString(in);
  r.Epoch = genOptString(in);
  r.Lifecycle = LifecycleStage(in.string(8));
  r.Signatures = genSignatures(in);
  r.Timestamp = in.bits<std::uint64_t>();
  r.Vector = genVector(in);
  return r;
}

// Tells whether a decode with numbers as doubles could alter the value. Above 2^53 a double cannot
// hold every integer: 9007199254740993 would come back as 9007199254740992, and the texts would
// differ without any fault in the writer.
bool holdsIntegers(const json::Value& v) {
  if (v.Int() || v.Uint()) return true;
  if (const auto* a = v.List()) {
    for (const auto& el : *a)
      if (holdsIntegers(el)) return true;
  }
  if (const auto* o = v.Map()) {
    for (const auto& [k, el] : *o)
      if (holdsIntegers(el)) return true;
  }
  return false;
}

template <class T>
bool holdsIntegers(const T& rec) {
  // Chooses by the members a record has: one with an `Object`, a list of `Assertions`, or neither.
  // A new record type that keeps any-JSON values under another name would fall through to false
  // and wrongly get the doubles check.
  if constexpr (requires { rec.Object; }) {
    return holdsIntegers(rec.Object.Value);
  } else if constexpr (requires { rec.Assertions; }) {
    for (const auto& a : rec.Assertions)
      if (holdsIntegers(a.Object.Value)) return true;
    return false;
  } else {
    // Integers in typed fields, such as a timestamp or a count, are not considered; only any-JSON
    // values can rule out the doubles check.
    return false;
  }
}

/// The writer on `value` against the reference, simdjson and the reader.
template <class T>
void checkEncoding(const T& value, const Exp& expected, std::string_view what) {
  // The writer appends, so the buffer starts with known text. That shows both an overwrite on
  // success and leftovers after a failure.
  const std::string prefix = "prefix:";
  std::string out = prefix;
  auto r = detail::appendJSON(out, value);
  // The expected form decides beforehand which outcome is right. A non-finite number has no JSON
  // text, so the remaining comparisons do not apply and the function returns early.
  if (hasNonFinite(expected)) {
    TRELM_FUZZ_CHECK(!r, "%.*s with a non-finite number was written: %s",
                     static_cast<int>(what.size()), what.data(), shown(out).c_str());
    TRELM_FUZZ_CHECK(out == prefix, "a failed %.*s left text behind: %s",
                     static_cast<int>(what.size()), what.data(), shown(out).c_str());
    TRELM_FUZZ_CHECK(!json::Marshal(value), "Marshal wrote a non-finite number");
    return;
  }
  TRELM_FUZZ_CHECK(r.has_value(), "%.*s failed: %s", static_cast<int>(what.size()), what.data(),
                   r ? "" : r.error().Message().c_str());
  TRELM_FUZZ_CHECK(out.compare(0, prefix.size(), prefix) == 0, "the writer overwrote its buffer");
  const std::string text = out.substr(prefix.size());
  const std::string want = refText(expected);
  TRELM_FUZZ_CHECK(text == want, "%.*s written as\n  %s\nexpected\n  %s",
                   static_cast<int>(what.size()), what.data(), shown(text).c_str(),
                   shown(want).c_str());
  // `Marshal` has to give the same bytes as appending, without the prefix.
  auto marshalled = json::Marshal(value);
  TRELM_FUZZ_CHECK(marshalled && *marshalled == text, "Marshal differs from appendJSON");
  // An empty result means agreement; otherwise the string describes the difference.
  const std::string diff = parsesBackTo(text, expected);
  TRELM_FUZZ_CHECK(diff.empty(), "%s does not parse back: %s", shown(text).c_str(), diff.c_str());

  // The reader, then the writer again: the service relies on this keeping
  // every byte (integers kept as integers), the client on it for doubles.
  // Malformed UTF-8 was written as \ufffd escapes, which read back as U+FFFD
  // and are then written as that character itself: the text to expect is
  // that of the value with its strings repaired, unless repair made two map
  // keys equal (the later then wins), where only the fixed point is checked.
  bool collided = false;
  // `collided` is passed by reference and set during the repair. The keys FE and FF, for example,
  // both turn into U+FFFD, so two entries become one.
  const Exp repairedExp = repaired(expected, collided);
  const std::string repairedText = refText(repairedExp);
  // One pass of reader and writer into a fresh `T`, so nothing from an earlier pass can hide a
  // field the reader skipped. Both steps must succeed, since the input is text the writer
  // produced.
  auto reencode = [&](const std::string& from, detail::DecodeOptions opts) {
    T back{};
    auto d = detail::decodeJSON(from, back, opts);
    TRELM_FUZZ_CHECK(d.has_value(), "the reader refused %s: %s", shown(from).c_str(),
                     d ? "" : d.error().Message().c_str());
    std::string again;
    TRELM_FUZZ_CHECK(detail::appendJSON(again, back).has_value(), "re-encoding failed");
    return again;
  };
  auto checkRoundTrip = [&](detail::DecodeOptions opts, const char* mode) {
    const std::string again = reencode(text, opts);
    if (!collided) {
      TRELM_FUZZ_CHECK(again == repairedText, "decode and re-encode (%s) changed\n  %s\ninto\n  %s",
                       mode, shown(text).c_str(), shown(again).c_str());
    }
    // The second pass starts from the result of the first. This check holds even after a key
    // collision, because by then the repair has already happened and the text must stop changing.
    const std::string third = reencode(again, opts);
    TRELM_FUZZ_CHECK(third == again, "decode and re-encode (%s) is not stable:\n  %s\nthen\n  %s",
                     mode, shown(again).c_str(), shown(third).c_str());
  };
  checkRoundTrip(detail::DecodeOptions{.preserveIntegers = true}, "integers kept");
  // Keeping integers works for every value, so that mode always runs; this one runs only where
  // doubles lose nothing.
  if (!holdsIntegers(value)) checkRoundTrip(detail::DecodeOptions{}, "numbers as doubles");
}

// The leading "x" plays the part of the prefix in `checkEncoding`, and `substr(1)` drops it again.
// There is no failure path: malformed bytes are replaced, not refused.
void checkString(std::string_view s) {
  std::string out = "x";
  detail::appendString(out, s);
  const std::string want = refString(s);
  TRELM_FUZZ_CHECK(out.substr(1) == want, "string %s written as %s, expected %s", shown(s).c_str(),
                   shown(out.substr(1)).c_str(), shown(want).c_str());
  TRELM_FUZZ_CHECK(json::MarshalString(s) == want, "MarshalString differs from appendString");
  // Parsing `want` also covers the writer's text, as the two have just been found equal.
  const std::string diff = parsesBackTo(want, Exp{std::string(s)});
  TRELM_FUZZ_CHECK(diff.empty(), "%s does not parse back: %s", shown(want).c_str(), diff.c_str());
}

void checkDouble(double d) {
  std::string out = "x";
  auto r = detail::appendJSON(out, d);
  auto want = refFloat(d);
  // The reference gives no text for NaN and the infinities. The writer must then fail as well and
  // leave just the "x".
  if (!want) {
    TRELM_FUZZ_CHECK(!r && out == "x", "non-finite double written: %s", out.c_str());
    return;
  }
  // %a prints the double exactly in hexadecimal, so the failing bits can be rebuilt from the
  // message.
  TRELM_FUZZ_CHECK(r && out.substr(1) == *want, "double %a written as %s, expected %s", d,
                   out.c_str() + 1, want->c_str());
  const std::string diff = parsesBackTo(*want, Exp{d});
  TRELM_FUZZ_CHECK(diff.empty(), "%s: %s", want->c_str(), diff.c_str());
}

void checkFloat(float f) {
  std::string out = "x";
  auto r = detail::appendFloat32(out, f);
  auto want = refFloat(f);
  if (!want) {
    TRELM_FUZZ_CHECK(!r && out == "x", "non-finite float written: %s", out.c_str());
    return;
  }
  TRELM_FUZZ_CHECK(r && out.substr(1) == *want, "float %a written as %s, expected %s",
                   static_cast<double>(f), out.c_str() + 1, want->c_str());
  // The width goes along with the expectation. The text 0.1 read as a double is not the same
  // number as 0.1f widened, which is about 0.10000000149, so a comparison as plain doubles would
  // report a false difference.
  const std::string diff = parsesBackTo(*want, Exp{Exp::F32{f}});
  TRELM_FUZZ_CHECK(diff.empty(), "%s: %s", want->c_str(), diff.c_str());
}

/// A value read from JSON text by simdjson's DOM, independently of the
/// library's reader; nothing when simdjson refuses the text.
std::optional<json::Value> valueFromText(const simdjson::dom::element& el, int depth) {
  // The root is depth 0, so 65 nested arrays still pass and 66 do not. Giving up at any level
  // drops the whole value, as each caller passes the empty result on, and this bounds the
  // recursion.
  if (depth > 64) return std::nullopt;
  switch (el.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return json::Value(nullptr);
    case simdjson::dom::element_type::BOOL:
      return json::Value(bool(el.get_bool()));
    case simdjson::dom::element_type::INT64:
      return json::Value(std::int64_t(el.get_int64()));
    case simdjson::dom::element_type::UINT64:
      // simdjson reports an integer as unsigned only when it does not fit the signed type, so
      // 9223372036854775808 arrives here and 5 in the case above.
      return json::Value(std::uint64_t(el.get_uint64()));
    case simdjson::dom::element_type::DOUBLE:
      return json::Value(double(el.get_double()));
    case simdjson::dom::element_type::STRING:
      return json::Value(std::string_view(el.get_string()));
    case simdjson::dom::element_type::ARRAY: {
      json::Value::Array a;
      for (auto child : el.get_array()) {
        auto v = valueFromText(child, depth + 1);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return json::Value(std::move(a));
    }
    case simdjson::dom::element_type::OBJECT: {
      json::Value::Object o;
      for (auto field : el.get_object()) {
        auto v = valueFromText(field.value, depth + 1);
        if (!v) return std::nullopt;
        // simdjson's DOM keeps repeated keys, but the map cannot: {"a":1,"a":2} ends up with 2.
        o.insert_or_assign(std::string(field.key), std::move(*v));
      }
      return json::Value(std::move(o));
    }
  }
  return std::nullopt;
}

}  // namespace
}  // namespace trelm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trelm;
  using namespace trelm::fuzz;
  // The selector byte must exist before `data[0]` is read and 1 is taken from the size.
  if (size == 0) return 0;
  ByteReader in(data + 1, size - 1);
  // A byte of 7 gives 2, the run of floats. Changing the divisor or the order of the cases gives
  // saved inputs a new meaning.
  switch (data[0] % 5) {
    case 0: {
      json::Value v = genValue(in, 0);
      checkEncoding(v, expOf(v), "value");
      break;
    }
    case 1:
      // The bytes are used as they are, so the string may be empty, hold NUL or be malformed
      // UTF-8.
      checkString(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
      break;
    case 2:
      // Tests many numbers with one input, mixing widths, and ends once fewer than four bytes are
      // left.
      while (in.remaining() >= 4) {
        if (in.flag())
          checkDouble(in.bits<double>());
        else
          checkFloat(in.bits<float>());
      }
      break;
    case 3:
      switch (in.below(7)) {
        case 0: {
          Assertion a = genAssertion(in);
          checkEncoding(a, expOf(a), "assertion");
          break;
        }
        case 1: {
          AssertionResponse r = genResponse(in);
          checkEncoding(r, expOf(r), "assertion response");
          break;
        }
        case 2: {
          QueryResult q;
          for (std::size_t n = in.below(3); n > 0; --n) q.Assertions.push_back(genResponse(in));
          q.TotalCount = in.bits<std::int64_t>();
          q.HasMore = in.flag();
          checkEncoding(q, expOf(q), "query result");
          break;
        }
        case 3: {
          // Braces evaluate their elements from left to right, so these reads have a fixed order
          // that call arguments would not have.
          CreateResponse c{in.string(16), in.string(16)};
          checkEncoding(c, expOf(c), "create response");
          break;
        }
        case 4: {
          HealthResponse h{in.string(16), in.string(16), in.bits<std::uint64_t>()};
          checkEncoding(h, expOf(h), "health response");
          break;
        }
        case 5: {
          ObjectValue o = genObject(in);
          Exp e = expOf(o);
          std::string out;
          auto r = detail::appendJSON(out, o);
          // Writing must succeed exactly when the value is finite; the inequality catches both a
          // wrong failure and a wrong success.
          TRELM_FUZZ_CHECK(r.has_value() != hasNonFinite(e), "object value: wrong outcome");
          if (r) TRELM_FUZZ_CHECK(out == refText(e), "object written as %s", shown(out).c_str());
          break;
        }
        default: {
          auto list = genSignatures(in);
          // An empty list still tests something: the default entry, with its fields unset.
          SignatureEntry s = list.empty() ? SignatureEntry{} : list.front();
          std::string out;
          // An entry holds strings and an integer but no floats, so a failure is never the right
          // outcome here.
          TRELM_FUZZ_CHECK(detail::appendJSON(out, s).has_value(), "signature entry failed");
          TRELM_FUZZ_CHECK(out == refText(expOf(s)), "signature written as %s", shown(out).c_str());
          break;
        }
      }
      break;
    default: {
      // The parser owns the memory that `root` points into, so it must stay alive until the value
      // has been built.
      simdjson::dom::parser parser;
      simdjson::dom::element root;
      // A nonzero error code means the bytes are not JSON. For random input that is normal and not
      // a finding, so the run just ends.
      if (parser.parse(reinterpret_cast<const char*>(data + 1), size - 1).get(root)) break;
      if (auto v = valueFromText(root, 0)) checkEncoding(*v, expOf(*v), "value from text");
      break;
    }
  }
  return 0;
}
