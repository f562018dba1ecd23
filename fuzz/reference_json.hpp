// SPDX-License-Identifier: Apache-2.0
#pragma once

// An independent statement of the library's JSON text form, for differential
// fuzzing: a tree of expected values, the exact text the writer must produce
// for it (written from the rules, not from the writer's code), and a check
// that a text parses back, with simdjson, to that tree.

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "trelm/client.hpp"
#include "trelm/json.hpp"
#include "trelm/query.hpp"

namespace trelm::fuzz {

/// Length of the well-formed UTF-8 sequence (RFC 3629) that starts at `i`,
/// or 0 when the byte there does not begin one. Only for bytes >= 0x80.
inline std::size_t wellFormedLength(std::string_view s, std::size_t i) {
  // Past the end this gives 0x100, a value above each upper bound used below. A truncated sequence
  // therefore fails the ordinary range tests, with no separate length check.
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
    unsigned c = at(k);
    return c >= lo && c <= hi;
  };
  unsigned b = at(0);
  // Two-byte leads start at 0xc2 because 0xc0 and 0xc1 could only spell ASCII in overlong form: c0
  // 80 would be U+0000.
  if (b >= 0xc2 && b <= 0xdf) return cont(1, 0x80, 0xbf) ? 2 : 0;
  // After 0xe0 the second byte starts at 0xa0; anything lower encodes a code point that fits in
  // two bytes or fewer.
  if (b == 0xe0) return cont(1, 0xa0, 0xbf) && cont(2, 0x80, 0xbf) ? 3 : 0;
  if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef)
    return cont(1, 0x80, 0xbf) && cont(2, 0x80, 0xbf) ? 3 : 0;
  // The second byte ends at 0x9f to keep out the surrogates: ed 9f bf is U+D7FF, while ed a0 80
  // would be U+D800.
  if (b == 0xed) return cont(1, 0x80, 0x9f) && cont(2, 0x80, 0xbf) ? 3 : 0;
  // A second byte below 0x90 would be an overlong form of a code point under U+10000.
  if (b == 0xf0) return cont(1, 0x90, 0xbf) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  if (b >= 0xf1 && b <= 0xf3)
    return cont(1, 0x80, 0xbf) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  // Ends at 0x8f because f4 8f bf bf is U+10FFFF, the last code point.
  if (b == 0xf4) return cont(1, 0x80, 0x8f) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  // Reached by stray continuation bytes, by 0xc0 and 0xc1, and by 0xf5 and above.
  return 0;
}

/// The string with each byte that does not begin a well-formed sequence
/// replaced by U+FFFD: what a reader of the written text gets back.
inline std::string replaced(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    std::size_t n = wellFormedLength(s, i);
    // Only one byte is skipped, so each bad byte gets its own replacement. For e2 82 41, first e2
    // and then 82 fail, and the 41 is kept as the letter A: two U+FFFD and one letter.
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

/// The exact JSON string literal the writer must produce.
inline std::string refString(std::string_view s) {
  // Lower-case digits are part of the exact text, since the comparison is byte for byte.
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case 0x08:
          out += "\\b";
          break;
        case 0x09:
          out += "\\t";
          break;
        case 0x0a:
          out += "\\n";
          break;
        case 0x0c:
          out += "\\f";
          break;
        case 0x0d:
          out += "\\r";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = wellFormedLength(s, i);
    // Advances one byte for each escape, in step with replaced(); otherwise the text and the value
    // expected on reading it back would hold different numbers of U+FFFD.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && s.substr(i, 3) == "\xe2\x80\xa8") {
      out += "\\u2028";
      i += 3;
    } else if (n == 3 && s.substr(i, 3) == "\xe2\x80\xa9") {
      out += "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

/// The exact text of a finite float of either width: the shortest digits
/// (from std::to_chars, an independent shortest-digits implementation), laid
/// out plain from 1e-6 up to below 1e21 and in exponent form outside.
template <class F>
std::optional<std::string> refFloat(F x) {
  // Callers read the empty result as "the writer must fail here". It also protects the parsing
  // below, which relies on finding an exponent in the text.
  if (!std::isfinite(x)) return std::nullopt;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.25e-07"
  bool neg = std::signbit(x);
  // The sign is set aside and taken from the sign bit, not from a comparison with zero, so that
  // -0.0 keeps it and becomes -0.
  if (neg) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  // Leaves only the significant digits: 1.25e-07 gives "125" with exponent -7, and the position of
  // the point is worked out again from that exponent.
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus, so the plus of e+20 must go first.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  F mag = std::fabs(x);
  bool expForm = false;
  // Zero is below the lower limit but is written plainly; without this test it would come out as
  // 0e+0.
  if (x != 0) {
    // The limits are compared in the width of F. 1e-6f is slightly less than the double 1e-6, so
    // comparing it with the double would give 1e-6 where 0.000001 is expected.
    if constexpr (sizeof(F) == 4) {
      expForm = mag < 1e-6f || mag >= 1e21f;
    } else {
      expForm = mag < 1e-6 || mag >= 1e21;
    }
  }
  std::string out = neg ? "-" : "";
  if (expForm) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // The exponent always has a sign and never leading zeros: 1e-7 and 1e+21, where to_chars
    // itself writes e-07.
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
  } else if (exp >= 0) {
    // Number of digits before the point. For 96.7 the digits are "967" and the exponent is 1, so
    // two go before the point. For 1e20 one digit is padded with 20 zeros to make 21.
    auto whole = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole);
      out += '.';
      out += digits.substr(whole);
    }
  } else {
    out += "0.";
    // For 0.00125 the digits are "125" and the exponent is -3, so two zeros follow the point
    // before the digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

/// An expected JSON value. Strings hold the raw bytes given to the writer.
struct Exp {
  // A type of its own, so that a 32-bit float is written with the shortest digits for its width
  // and read back at that width. Stored as a double, 0.1f would be expected as
  // 0.10000000149011612.
  struct F32 {
    float v;
  };
  using Array = std::vector<Exp>;
  using Object = std::vector<std::pair<std::string, Exp>>;  // in the order written
  std::variant<std::nullptr_t, bool, double, F32, std::int64_t, std::uint64_t, std::string, Array,
               Object>
      v;
  // repaired() sorts the members again only when this is set; records keep the fixed order of
  // their fields.
  bool isMap = false;  // an any-JSON map (members in key order), not a record
};

// Copies the tree alternative by alternative, so integers stay integers and are not turned into
// doubles. Nothing is repaired or rejected here: raw bytes and non-finite numbers are kept for the
// other functions to judge.
inline Exp expOf(const json::Value& value) {
  Exp e;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, json::Value::Array>) {
          Exp::Array a;
          for (const auto& el : x) a.push_back(expOf(el));
          e.v = std::move(a);
        } else if constexpr (std::is_same_v<T, json::Value::Object>) {
          Exp::Object o;  // std::map order is unsigned byte order of the keys
          for (const auto& [k, el] : x) o.emplace_back(k, expOf(el));
          e.v = std::move(o);
          e.isMap = true;
        } else {
          e.v = x;
        }
      },
      value.Variant());
  return e;
}

// One NaN or infinity at any depth makes the whole tree unwritable, so the search stops at the
// first. Call it before refText, which needs a finite tree.
inline bool hasNonFinite(const Exp& e) {
  if (const double* d = std::get_if<double>(&e.v)) return !std::isfinite(*d);
  if (const Exp::F32* f = std::get_if<Exp::F32>(&e.v)) return !std::isfinite(f->v);
  if (const auto* a = std::get_if<Exp::Array>(&e.v)) {
    for (const auto& el : *a)
      if (hasNonFinite(el)) return true;
  }
  if (const auto* o = std::get_if<Exp::Object>(&e.v)) {
    for (const auto& [k, el] : *o)
      if (hasNonFinite(el)) return true;
  }
  return false;
}

/// The tree with every string and key repaired as a reader sees it; map
/// members are sorted again by their repaired keys. `collided` is set when
/// repair made two keys of one map equal.
inline Exp repaired(const Exp& e, bool& collided) {
  if (const auto* s = std::get_if<std::string>(&e.v)) return Exp{replaced(*s)};
  if (const auto* a = std::get_if<Exp::Array>(&e.v)) {
    Exp::Array out;
    for (const auto& el : *a) out.push_back(repaired(el, collided));
    return Exp{std::move(out)};
  }
  if (const auto* o = std::get_if<Exp::Object>(&e.v)) {
    Exp::Object out;
    for (const auto& [k, el] : *o) out.emplace_back(replaced(k), repaired(el, collided));
    Exp r{std::move(out)};
    // The new node starts with the flag false, so it is carried over; the result can then be told
    // from a record just as the source could.
    r.isMap = e.isMap;
    if (e.isMap) {
      auto& members = std::get<Exp::Object>(r.v);
      // Repair can change the order of keys. The key "\xff" sorts after "\xf0\x9f\x98\x80", but
      // once it has become ef bf bd it sorts before it. A reader that stores members in a map
      // would write them back in the new order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      // After sorting, equal keys are neighbours, so comparing adjacent pairs finds every
      // collision. The flag is never cleared, and a collision in a nested map is reported through
      // the same variable.
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (members[i - 1].first == members[i].first) collided = true;
      }
    }
    return r;
  }
  return e;
}

/// The exact text for a tree without non-finite numbers.
inline void refWrite(std::string& out, const Exp& e) {
  // Recursive, with no whitespace between tokens. Members are written in the order the tree holds
  // them, so sorting maps and ordering record fields is the job of whoever built the tree.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // Dereferences without a test, which is valid only because callers have ruled out NaN
          // and infinities with hasNonFinite.
          out += *refFloat(x);
        } else if constexpr (std::is_same_v<T, Exp::F32>) {
          out += *refFloat(x.v);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          // Integers are written digit by digit and never pass through refFloat, so they have no
          // exponent form and lose no precision.
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += refString(x);
        } else if constexpr (std::is_same_v<T, Exp::Array>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            refWrite(out, x[i]);
          }
          out += ']';
        } else {
          out += '{';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            out += refString(x[i].first);
            out += ':';
            refWrite(out, x[i].second);
          }
          out += '}';
        }
      },
      e.v);
}

inline std::string refText(const Exp& e) {
  std::string s;
  refWrite(s, e);
  return s;
}

// ---- records, by the key order and omission rules of the wire format ----

inline Exp expOf(const ObjectValue& o) {
  // The type comes before the value, whose tree is taken over as it is, including any non-finite
  // number in it.
  return Exp{Exp::Object{{"type", Exp{o.Type}}, {"value", expOf(o.Value)}}};
}

inline Exp expOf(const SignatureEntry& s) {
  return Exp{Exp::Object{{"agent_id", Exp{s.AgentID}},
                         {"signature", Exp{s.Signature}},
                         {"timestamp", Exp{s.Timestamp}}}};
}

inline Exp expOfSignatures(const std::vector<SignatureEntry>& list) {
  // An empty list is expected as null. This differs from an empty vector, whose member is omitted,
  // and from an empty page of assertions, which is [].
  if (list.empty()) return Exp{nullptr};
  Exp::Array a;
  for (const auto& s : list) a.push_back(expOf(s));
  return Exp{std::move(a)};
}

inline Exp expOfVector(const std::vector<float>& v) {
  Exp::Array a;
  a.resize(v.size());
  // F32 is named explicitly, so each element keeps its 32-bit width in both the writing and the
  // reading check.
  for (std::size_t i = 0; i < v.size(); ++i) a[i].v.emplace<Exp::F32>(Exp::F32{v[i]});
  return Exp{std::move(a)};
}

inline Exp expOf(const Assertion& a) {
  // The order of these calls is the order expected in the text, so moving a line changes the
  // format being checked. Optional fields are tested for presence, not content: a parent hash that
  // is set but empty still appears as "".
  Exp::Object o;
  o.emplace_back("subject", Exp{a.Subject});
  o.emplace_back("predicate", Exp{a.Predicate});
  o.emplace_back("object", expOf(a.Object));
  o.emplace_back("confidence", Exp{a.Confidence});
  o.emplace_back("signatures", expOfSignatures(a.Signatures));
  if (a.ParentHash) o.emplace_back("parent_hash", Exp{*a.ParentHash});
  o.emplace_back("source_hash", Exp{a.SourceHash});
  if (a.SourceClass) o.emplace_back("source_class", Exp{a.SourceClass->String()});
  if (a.VisualHash) o.emplace_back("visual_hash", Exp{*a.VisualHash});
  if (a.Epoch) o.emplace_back("epoch", Exp{*a.Epoch});
  if (a.Lifecycle) o.emplace_back("lifecycle", Exp{a.Lifecycle->String()});
  if (!a.Vector.empty()) o.emplace_back("vector", expOfVector(a.Vector));
  return Exp{std::move(o)};
}

inline Exp expOf(const AssertionResponse& a) {
  // Not the assertion's layout with additions: the signatures come after the lifecycle instead of
  // after the confidence, and source_class and lifecycle are always present.
  Exp::Object o;
  o.emplace_back("hash", Exp{a.Hash});
  o.emplace_back("subject", Exp{a.Subject});
  o.emplace_back("predicate", Exp{a.Predicate});
  o.emplace_back("object", expOf(a.Object));
  o.emplace_back("confidence", Exp{a.Confidence});
  if (a.ParentHash) o.emplace_back("parent_hash", Exp{*a.ParentHash});
  o.emplace_back("source_hash", Exp{a.SourceHash});
  o.emplace_back("source_class", Exp{a.SourceClass.String()});
  if (a.VisualHash) o.emplace_back("visual_hash", Exp{*a.VisualHash});
  if (a.Epoch) o.emplace_back("epoch", Exp{*a.Epoch});
  o.emplace_back("lifecycle", Exp{a.Lifecycle.String()});
  o.emplace_back("signatures", expOfSignatures(a.Signatures));
  o.emplace_back("timestamp", Exp{a.Timestamp});
  if (!a.Vector.empty()) o.emplace_back("vector", expOfVector(a.Vector));
  return Exp{std::move(o)};
}

inline Exp expOf(const QueryResult& r) {
  // The service's page: no assertions is an empty list, never null.
  Exp::Array a;
  for (const auto& el : r.Assertions) a.push_back(expOf(el));
  // The total is taken from the record and not from the length of the list, as a page may hold
  // fewer entries than the total.
  return Exp{Exp::Object{{"assertions", Exp{std::move(a)}},
                         {"total_count", Exp{r.TotalCount}},
                         {"has_more", Exp{r.HasMore}}}};
}

inline Exp expOf(const CreateResponse& r) {
  return Exp{Exp::Object{{"hash", Exp{r.Hash}}, {"status", Exp{r.Status}}}};
}

inline Exp expOf(const HealthResponse& r) {
  return Exp{Exp::Object{{"status", Exp{r.Status}},
                         {"version", Exp{r.Version}},
                         {"assertions_count", Exp{r.AssertionsCount}}}};
}

// ---- parsing back with simdjson ----

/// Empty when `value` (an ondemand value) is `e`; else what differs.
inline std::string compareParsed(simdjson::ondemand::value value, const Exp& e,
                                 const std::string& where);

inline std::string compareNumberToken(std::string_view raw, const Exp& e,
                                      const std::string& where) {
  // The raw token from simdjson can include the whitespace that follows the number, which would
  // make the end-of-token tests below fail.
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\t' || raw.back() == '\r'))
    raw.remove_suffix(1);
  const char* b = raw.data();
  const char* end = raw.data() + raw.size();
  // Comparing bits instead of values tells -0 from 0. Requiring the parse to stop exactly at the
  // end rejects a token of which only the front is a number.
  if (const double* d = std::get_if<double>(&e.v)) {
    double got = 0;
    auto r = std::from_chars(b, end, got);
    if (r.ec != std::errc() || r.ptr != end ||
        std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(*d))
      return where + ": number " + std::string(raw) + " does not read back as the 64-bit float " +
             *refFloat(*d);
    return {};
  }
  if (const Exp::F32* f = std::get_if<Exp::F32>(&e.v)) {
    float got = 0;
    auto r = std::from_chars(b, end, got);
    if (r.ec != std::errc() || r.ptr != end ||
        std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(f->v))
      return where + ": number " + std::string(raw) + " does not read back as the 32-bit float " +
             *refFloat(f->v);
    return {};
  }
  // The token is parsed as an integer, not taken from the double simdjson produced, since
  // 9007199254740993 and 9007199254740992 are the same double. A token such as 1.0 fails because
  // the parse stops at the point.
  if (const std::int64_t* i = std::get_if<std::int64_t>(&e.v)) {
    std::int64_t got = 0;
    auto r = std::from_chars(b, end, got);
    if (r.ec != std::errc() || r.ptr != end || got != *i)
      return where + ": integer " + std::string(raw);
    return {};
  }
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&e.v)) {
    std::uint64_t got = 0;
    auto r = std::from_chars(b, end, got);
    if (r.ec != std::errc() || r.ptr != end || got != *u)
      return where + ": integer " + std::string(raw);
    return {};
  }
  return where + ": a number where none is expected: " + std::string(raw);
}

inline std::string compareParsed(simdjson::ondemand::value value, const Exp& e,
                                 const std::string& where) {
  using simdjson::ondemand::json_type;
  // The type found in the text selects the case, and each case then asks whether the expected tree
  // holds the same kind. The string returned names the first difference along with its path.
  json_type t{};
  if (auto err = value.type().get(t)) return where + ": " + simdjson::error_message(err);
  switch (t) {
    case json_type::null: {
      bool isNull = false;
      // simdjson's on-demand type is judged from the first character, so the whole word still has
      // to be confirmed.
      if (value.is_null().get(isNull) || !isNull) return where + ": bad null";
      return std::holds_alternative<std::nullptr_t>(e.v) ? std::string()
                                                         : where + ": unexpected null";
    }
    case json_type::boolean: {
      bool b = false;
      if (auto err = value.get_bool().get(b)) return where + ": " + simdjson::error_message(err);
      const bool* want = std::get_if<bool>(&e.v);
      return want && *want == b ? std::string() : where + ": unexpected boolean";
    }
    case json_type::number: {
      double d = 0;  // simdjson's own number check
      std::string_view raw;
      // Taken before get_double, which consumes the value. The double itself is not compared; the
      // call is there so that simdjson validates the number as JSON.
      raw = value.raw_json_token();
      if (auto err = value.get_double().get(d)) return where + ": " + simdjson::error_message(err);
      return compareNumberToken(raw, e, where);
    }
    case json_type::string: {
      std::string_view s;
      if (auto err = value.get_string().get(s)) return where + ": " + simdjson::error_message(err);
      const std::string* want = std::get_if<std::string>(&e.v);
      if (!want) return where + ": unexpected string";
      // The expected string holds raw bytes, while the text holds escapes for the malformed ones,
      // so the comparison is with the repaired form.
      if (s != replaced(*want)) return where + ": string " + std::string(s) + " differs";
      return {};
    }
    case json_type::array: {
      const auto* want = std::get_if<Exp::Array>(&e.v);
      if (!want) return where + ": unexpected array";
      simdjson::ondemand::array arr;
      if (auto err = value.get_array().get(arr)) return where + ": " + simdjson::error_message(err);
      std::size_t i = 0;
      for (auto el : arr) {
        simdjson::ondemand::value v;
        if (auto err = el.get(v)) return where + ": " + simdjson::error_message(err);
        // Must precede the indexing below, or a text with extra elements would read past the end
        // of the expected list.
        if (i >= want->size()) return where + ": too many elements";
        if (auto d = compareParsed(v, (*want)[i], where + "[" + std::to_string(i) + "]");
            !d.empty())
          return d;
        ++i;
      }
      return i == want->size() ? std::string() : where + ": too few elements";
    }
    case json_type::object: {
      const auto* want = std::get_if<Exp::Object>(&e.v);
      if (!want) return where + ": unexpected object";
      simdjson::ondemand::object obj;
      if (auto err = value.get_object().get(obj))
        return where + ": " + simdjson::error_message(err);
      std::size_t i = 0;
      // Members are matched by position, not looked up by key, so the right members in the wrong
      // order are reported as a difference. It also lets two keys that repair made equal be
      // checked one by one.
      for (auto field : obj) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key))
          return where + ": " + simdjson::error_message(err);
        if (i >= want->size()) return where + ": too many members";
        const auto& [wantKey, wantValue] = (*want)[i];
        if (key != replaced(wantKey))
          return where + ": member " + std::to_string(i) + " has key " + std::string(key);
        simdjson::ondemand::value v;
        if (auto err = field.value().get(v)) return where + ": " + simdjson::error_message(err);
        if (auto d = compareParsed(v, wantValue, where + "." + std::string(key)); !d.empty())
          return d;
        ++i;
      }
      // The loop catches surplus members; this catches missing ones.
      return i == want->size() ? std::string() : where + ": too few members";
    }
  }
  return where + ": unknown type";
}

/// Empty when `text` is one JSON value that simdjson reads as `e`.
inline std::string parsesBackTo(std::string_view text, const Exp& e) {
  // Wrapped in a list so that scalars and containers take the same path; the
  // element count proves the text was one value.
  std::string wrapped = "[";
  wrapped += text;
  wrapped += "]";
  // Copies the text and adds the padding that simdjson may read beyond the end. The copy and the
  // parser must both outlive the document and the values taken from it.
  simdjson::padded_string padded(wrapped);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (auto err = parser.iterate(padded).get(doc))
    return std::string("iterate: ") + simdjson::error_message(err);
  simdjson::ondemand::array arr;
  if (auto err = doc.get_array().get(arr))
    return std::string("top: ") + simdjson::error_message(err);
  std::size_t n = 0;
  for (auto el : arr) {
    simdjson::ondemand::value v;
    if (auto err = el.get(v)) return std::string("element: ") + simdjson::error_message(err);
    // The text 1,2 becomes [1,2] and is caught here at its second element; an empty text becomes
    // [] and ends as "no value" below.
    if (n++ > 0) return "more than one value";
    if (auto d = compareParsed(v, e, "$"); !d.empty()) return d;
  }
  return n == 1 ? std::string() : "no value";
}

}  // namespace trelm::fuzz
