// SPDX-License-Identifier: Apache-2.0
// The fast path: simdjson's DOM and a walk of its tape (see reader.cpp).

#include <simdjson.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "detail/json/decoders.hpp"
#include "detail/json/member_names.hpp"
#include "detail/json/reader.hpp"
#include "detail/json/records.hpp"
#include "detail/json/state.hpp"

namespace trelm::detail {
namespace {

// ---------------------------------------------------------------------------
// The fast path

/// simdjson's DOM parser (which validates the whole text with the SIMD
/// kernels chosen for the running CPU) and a walk of its tape. It decodes a
/// body only when it can decode it exactly as the exact path would. Anything
/// else makes it decline, and the exact path decides: a syntax error, a
/// value of the wrong kind, a number outside the DOM's range, and the few
/// numbers whose text matters beyond the DOM's value (an integer zero where
/// the sign of a float counts, since the text may be -0; a 32-bit float
/// element that its 64-bit value does not settle).
class FastDecoder {
 public:
  template <class Rec, class R, class V>
  friend bool ::trelm::detail::bindField(R&, V&, std::size_t, Rec&);

  explicit FastDecoder(DecodeOptions opts) : opts_(opts) {}

  [[nodiscard]] bool nullDocument() const { return nullDocument_; }

  template <class T>
  bool run(dom::element root, T& out) {
    if constexpr (std::is_same_v<T, json::Value>) {
      return anyValue(root, out, kRoot);
    } else {
      switch (root.type()) {
        case dom::element_type::OBJECT:
          return body(root, out);
        case dom::element_type::NULL_VALUE:
          nullDocument_ = true;
          return true;
        default:
          return false;
      }
    }
  }

 private:
  static constexpr Where kRoot{nullptr, nullptr, "value"};
  DecodeOptions opts_;
  bool nullDocument_ = false;

  static bool isNull(const dom::element& v) { return v.type() == dom::element_type::NULL_VALUE; }

  static bool stringOf(const dom::element& v, std::string_view& s) {
    return v.type() == dom::element_type::STRING && v.get_string().get(s) == simdjson::SUCCESS;
  }

  /// A string field of any kind (json_records.hpp says how the string and
  /// null land in it).
  template <class M>
  bool stringField(dom::element& v, M& out, const Where&) {
    std::string_view s;
    if (stringOf(v, s)) {
      storeString(out, s);
      return true;
    }
    if (!isNull(v)) return false;
    storeNull(out);
    return true;
  }

  bool boolean(dom::element& v, bool& out, const Where&) {
    if (v.type() == dom::element_type::BOOL) return v.get_bool().get(out) == simdjson::SUCCESS;
    return isNull(v);
  }

  /// A number as a 64-bit float; false for an integer zero, whose text may
  /// be -0.
  static bool doubleOf(const dom::element& v, double& out) {
    switch (v.type()) {
      case dom::element_type::DOUBLE:
        return v.get_double().get(out) == simdjson::SUCCESS;
      case dom::element_type::INT64: {
        std::int64_t i = 0;
        if (v.get_int64().get(i) != simdjson::SUCCESS || i == 0) return false;
        out = static_cast<double>(i);
        return true;
      }
      case dom::element_type::UINT64: {
        std::uint64_t u = 0;
        if (v.get_uint64().get(u) != simdjson::SUCCESS) return false;
        out = static_cast<double>(u);
        return true;
      }
      default:
        return false;
    }
  }

  bool f64(dom::element& v, double& out, const Where&) {
    if (isNull(v)) return true;
    return doubleOf(v, out);
  }

  /// A 32-bit float. The DOM holds the exactly rounded double; rounding it
  /// once more gives the float nearest the text unless the double is exactly
  /// halfway between two floats (then the text decides), and only in the
  /// normal range, where the halfway test below holds.
  static bool floatOf(const dom::element& v, float& out) {
    switch (v.type()) {
      case dom::element_type::DOUBLE: {
        double d = 0;
        if (v.get_double().get(d) != simdjson::SUCCESS) return false;
        const double a = std::fabs(d);
        if (a == 0) {
          out = static_cast<float>(d);
          return true;
        }
        if (a < static_cast<double>(std::numeric_limits<float>::min()) ||
            a > static_cast<double>(std::numeric_limits<float>::max())) {
          return false;
        }
        if ((std::bit_cast<std::uint64_t>(d) & 0x1FFFFFFFU) == 0x10000000U) return false;
        out = static_cast<float>(d);
        return true;
      }
      case dom::element_type::INT64: {
        std::int64_t i = 0;
        if (v.get_int64().get(i) != simdjson::SUCCESS || i == 0) return false;
        out = static_cast<float>(i);  // one rounding, from the exact integer
        return true;
      }
      case dom::element_type::UINT64: {
        std::uint64_t u = 0;
        if (v.get_uint64().get(u) != simdjson::SUCCESS) return false;
        out = static_cast<float>(u);
        return true;
      }
      default:
        return false;
    }
  }

  bool i64(dom::element& v, std::int64_t& out, const Where&) {
    if (v.type() == dom::element_type::INT64) return v.get_int64().get(out) == simdjson::SUCCESS;
    return isNull(v);
  }

  bool u64(dom::element& v, std::uint64_t& out, const Where&) {
    switch (v.type()) {
      case dom::element_type::UINT64:
        return v.get_uint64().get(out) == simdjson::SUCCESS;
      case dom::element_type::INT64: {
        std::int64_t i = 0;
        if (v.get_int64().get(i) != simdjson::SUCCESS || i < 0) return false;
        out = static_cast<std::uint64_t>(i);
        return true;
      }
      case dom::element_type::NULL_VALUE:
        return true;
      default:
        return false;
    }
  }

  template <class Elem, class Fn>
  bool list(dom::element& v, std::vector<Elem>& out, Fn&& elem) {
    if (isNull(v)) {
      out.clear();
      return true;
    }
    dom::array a;
    if (v.type() != dom::element_type::ARRAY || v.get_array().get(a) != simdjson::SUCCESS) {
      return false;
    }
    out.clear();
    out.reserve(a.size());
    for (dom::element x : a) {
      if (!elem(x, out.emplace_back())) return false;
    }
    return true;
  }

  /// The common case of a vector, an array of non-zero doubles in the
  /// normal 32-bit range, with one tape read per element; anything else
  /// goes element by element through `floatOf`.
  [[gnu::flatten]] bool floats(dom::element& v, std::vector<float>& out, const Where&) {
    if (isNull(v)) {
      out.clear();
      return true;
    }
    dom::array a;
    if (v.type() != dom::element_type::ARRAY || v.get_array().get(a) != simdjson::SUCCESS) {
      return false;
    }
    // Sized once and filled through a pointer: no capacity check per element.
    out.resize(a.size());
    float* p = out.data();
    constexpr double kLow = static_cast<double>(std::numeric_limits<float>::min());
    constexpr double kHigh = 9007199254740992.0;  // 2^53: integers below convert exactly
    for (dom::element x : a) {
      double d = 0;
      if (x.get_double().get(d) == simdjson::SUCCESS) {
        const double m = std::fabs(d);
        if (m >= kLow && m < kHigh &&
            (std::bit_cast<std::uint64_t>(d) & 0x1FFFFFFFU) != 0x10000000U) {
          *p++ = static_cast<float>(d);
          continue;
        }
      }
      float f = 0;
      if (!isNull(x) && !floatOf(x, f)) return false;
      *p++ = f;
    }
    return true;
  }

  template <class Rec>
  bool record(dom::element& v, Rec& out, const Where&) {
    if (isNull(v)) return true;
    if (v.type() != dom::element_type::OBJECT) return false;
    return body(v, out);
  }

  template <class Rec>
  bool records(dom::element& v, std::vector<Rec>& out, const Where& w) {
    return list(v, out, [&](dom::element& x, Rec& r) { return record(x, r, w); });
  }

  /// Any value, by recursion: the parser was set to refuse deeper nesting
  /// than the exact path accepts.
  bool anyValue(dom::element v, json::Value& out, const Where& w) {
    switch (v.type()) {
      case dom::element_type::ARRAY: {
        dom::array a;
        if (v.get_array().get(a) != simdjson::SUCCESS) return false;
        json::Value::Array list;
        list.reserve(a.size());
        for (dom::element x : a) {
          if (!anyValue(x, list.emplace_back(), w)) return false;
        }
        out = json::Value(std::move(list));
        return true;
      }
      case dom::element_type::OBJECT: {
        dom::object o;
        if (v.get_object().get(o) != simdjson::SUCCESS) return false;
        json::Value::Object map;
        for (dom::key_value_pair kv : o) {
          auto [it, fresh] = map.insert_or_assign(std::string(kv.key), json::Value());
          if (!fresh && opts_.refuses(json::Refuse::DuplicateKeys)) return false;
          if (!anyValue(kv.value, it->second, w)) return false;
        }
        out = json::Value(std::move(map));
        return true;
      }
      case dom::element_type::STRING: {
        std::string_view s;
        if (v.get_string().get(s) != simdjson::SUCCESS) return false;
        out = json::Value(std::string(s));
        return true;
      }
      case dom::element_type::BOOL: {
        bool b = false;
        if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
        out = json::Value(b);
        return true;
      }
      case dom::element_type::NULL_VALUE:
        out = json::Value();
        return true;
      case dom::element_type::INT64: {
        std::int64_t i = 0;
        if (v.get_int64().get(i) != simdjson::SUCCESS || i == 0) return false;
        out = opts_.preserveIntegers ? json::Value(i) : json::Value(static_cast<double>(i));
        return true;
      }
      case dom::element_type::UINT64: {
        std::uint64_t u = 0;
        if (v.get_uint64().get(u) != simdjson::SUCCESS) return false;
        out = opts_.preserveIntegers ? json::Value(u) : json::Value(static_cast<double>(u));
        return true;
      }
      case dom::element_type::DOUBLE: {
        double d = 0;
        if (v.get_double().get(d) != simdjson::SUCCESS) return false;
        out = json::Value(d);
        return true;
      }
    }
    return false;
  }

  /// The members of one object, by the rule both paths share. A refusal of
  /// the strict options declines, and the exact path names it; so does a
  /// container that would be passed over unread while repeated names are
  /// refused, since a repeat may hide in it.
  template <class Rec>
  bool body(const dom::element& v, Rec& rec) {
    dom::object obj;
    if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
    MemberRule<Rec> rule(opts_);
    for (dom::key_value_pair kv : obj) {
      const Member m = rule.take(kv.key);
      switch (m.use) {
        case MemberUse::Skip:
          if (opts_.refuses(json::Refuse::DuplicateKeys) && isContainer(kv.value)) return false;
          continue;
        case MemberUse::Unknown:
        case MemberUse::Duplicate:
          return false;
        case MemberUse::Restart:
          resetField(rec, m.field);
          break;
        case MemberUse::Bind:
          break;
      }
      if (!bindField(*this, kv.value, m.field, rec)) return false;
    }
    return true;
  }

  static bool isContainer(const dom::element& v) {
    return v.type() == dom::element_type::OBJECT || v.type() == dom::element_type::ARRAY;
  }
};

}  // namespace

template <class T>
bool decodeFast(ThreadState& st, std::string_view text, T& out, DecodeOptions opts) {
  T tmp{};
  FastDecoder fast(opts);
  dom::element root;
  if (st.dom.parse(text.data(), text.size(), false).get(root) == simdjson::SUCCESS &&
      fast.run(root, tmp)) {
    if (!fast.nullDocument()) out = std::move(tmp);
    return true;
  }
  return false;
}

#define TRELM_JSON_INSTANTIATE_FAST(T) \
  template bool decodeFast(ThreadState&, std::string_view, T&, DecodeOptions);
TRELM_JSON_DECODED(TRELM_JSON_INSTANTIATE_FAST)
#undef TRELM_JSON_INSTANTIATE_FAST

}  // namespace trelm::detail
