// The decoding layer: simdjson checks the syntax, everything here binds the
// values to the records by the library's rules. Two paths share the rules
// (the record tables below):
//
// - The fast path parses with simdjson's DOM, which validates the whole text
//   with the SIMD kernels of the running CPU, and walks the tape. It takes a
//   body only when it can decode it exactly as the exact path would, and
//   declines everything else: syntax errors, values of the wrong kind, and
//   the few numbers whose text says more than the DOM's value.
// - The exact path uses simdjson's On-Demand front end for the structure and
//   reads every scalar from its own text: integers exactly, vector elements
//   rounded once, straight to 32 bits, a number out of range as a failure of
//   that field alone. It visits every value, unknown members and mismatched
//   values included, so a text passes only when all of it is well-formed. A
//   body that simdjson refuses for malformed UTF-8 or a lone surrogate escape
//   is repaired (detail/utf8.hpp) and parsed once more.

#include "detail/json_reader.hpp"

#include <simdjson.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "detail/decode_paths.hpp"
#include "detail/utf8.hpp"

namespace trelm::detail {
namespace {

namespace od = simdjson::ondemand;
namespace dom = simdjson::dom;
using simdjson::error_code;

/// Deepest nesting of arrays and objects accepted. The walk here is
/// iterative, but a decoded value is destroyed, compared and encoded again by
/// recursion, so a value nested ten thousand deep could exhaust a thread's
/// stack later on (it does in debug builds with sanitizers).
constexpr int kMaxDepth = 1000;
/// The parser's own depth, with room for the scalars inside the deepest level.
constexpr std::size_t kParserDepth = kMaxDepth + 4;
/// A parser that grew beyond this for one large body is dropped afterwards.
constexpr std::size_t kKeepBufferBytes = std::size_t{64} << 20;
/// Bodies up to this size try the fast path first. Its parser needs about
/// fifteen bytes of memory per byte of text, kept for the next call.
constexpr std::size_t kFastPathMaxBytes = std::size_t{4} << 20;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Numbers

/// What a scan of a JSON number text learned. When `truncated` is false the
/// value is exactly `mantissa` times ten to the power `exp10`.
struct NumText {
  std::uint64_t mantissa = 0;
  std::int64_t exp10 = 0;
  std::int64_t lead = 0;  ///< decimal exponent of the leading nonzero digit
  int digits = 0;         ///< significant digits kept in `mantissa`
  bool negative = false;
  bool integer = true;  ///< no fraction and no exponent
  bool truncated = false;
  bool zero = true;  ///< every digit is 0
};

constexpr std::int64_t kExponentCap = 1000000000;

constexpr std::array<std::uint64_t, 9> kPow10Int = {1,      10,      100,      1000,     10000,
                                                    100000, 1000000, 10000000, 100000000};

/// How many decimal digits start at `p`, counting at most 8 and never past
/// `end`. Reads the 8 bytes at `p`: every number text lies in a buffer with
/// padding after its end.
inline std::size_t digitRun(const char* p, const char* end) {
  const auto avail = static_cast<std::size_t>(end - p);
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t x = 0;
    std::memcpy(&x, p, 8);
    // High bit of each byte set when the byte is not a digit; borrows and
    // carries only run towards later bytes, past the first non-digit.
    const std::uint64_t nonDigit =
        ((x + 0x4646464646464646U) | (x - 0x3030303030303030U)) & 0x8080808080808080U;
    const std::size_t k =
        nonDigit == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(nonDigit)) / 8;
    return k < avail ? k : avail;
  } else {
    std::size_t k = 0;
    while (k < 8 && k < avail && isDigit(p[k])) ++k;
    return k;
  }
}

/// The value of the `k` (1 to 8) decimal digits at `p`.
inline std::uint64_t parseDigits(const char* p, std::size_t k) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t x = 0;
    std::memcpy(&x, p, 8);
    if (k < 8) {
      // Keep the k digits as the low-order end of an 8-digit number whose
      // leading digits are '0'.
      x = (x << (8 * (8 - k))) | (0x3030303030303030U >> (8 * k));
    }
    constexpr std::uint64_t kMask = 0x000000FF000000FFU;
    constexpr std::uint64_t kMul1 = 0x000F424000000064U;  // 100 + (1000000 << 32)
    constexpr std::uint64_t kMul2 = 0x0000271000000001U;  // 1 + (10000 << 32)
    x -= 0x3030303030303030U;
    x = (x * 10) + (x >> 8);
    return (((x & kMask) * kMul1) + (((x >> 16) & kMask) * kMul2)) >> 32;
  } else {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < k; ++i) v = v * 10 + static_cast<std::uint64_t>(p[i] - '0');
    return v;
  }
}

/// Scans the JSON number that starts at `p`; returns one past its last
/// character, or null when the text there is not a JSON number. The buffer
/// must have at least 8 readable bytes after `end`.
const char* scanNumber(const char* p, const char* end, NumText& out) {
  // Locals, not `out`'s members: the character pointer could alias them.
  std::uint64_t mantissa = 0;
  std::int64_t exp10 = 0;
  std::int64_t lead = 0;
  int digits = 0;
  bool negative = false;
  bool integer = true;
  bool truncated = false;
  bool zero = true;
  // Appends a run of digits to the mantissa; digits beyond the 19 it can
  // hold are dropped (and scale the value when they are integer digits).
  const auto take = [&](std::size_t k, bool fraction) {
    const std::size_t room = static_cast<std::size_t>(19 - digits);
    const std::size_t kept = k < room ? k : room;
    if (kept > 0) {
      mantissa = mantissa * kPow10Int[kept] + parseDigits(p, kept);
      digits += static_cast<int>(kept);
      if (fraction) exp10 -= static_cast<std::int64_t>(kept);
    }
    if (kept < k) {
      truncated = true;
      if (!fraction) exp10 += static_cast<std::int64_t>(k - kept);
    }
    p += k;
  };
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    zero = false;
    const char* const first = p;
    for (;;) {
      const std::size_t k = digitRun(p, end);
      if (k == 0) break;
      take(k, false);
      if (k < 8) break;
    }
    lead = (p - first) - 1;
  } else {
    return nullptr;
  }
  if (p < end && *p == '.') {
    ++p;
    integer = false;
    if (p == end || !isDigit(*p)) return nullptr;
    if (zero) {
      const char* const first = p;
      while (p < end && *p == '0') ++p;
      exp10 -= p - first;
      if (p < end && isDigit(*p)) {
        zero = false;
        lead = -((p - first) + 1);
      }
    }
    for (;;) {
      const std::size_t k = digitRun(p, end);
      if (k == 0) break;
      take(k, true);
      if (k < 8) break;
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    integer = false;
    bool negativeExp = false;
    if (p < end && (*p == '+' || *p == '-')) {
      negativeExp = *p == '-';
      ++p;
    }
    if (p == end || !isDigit(*p)) return nullptr;
    std::int64_t e = 0;
    while (p < end && isDigit(*p)) {
      if (e < kExponentCap) e = e * 10 + (*p - '0');
      ++p;
    }
    if (negativeExp) e = -e;
    exp10 += e;
    lead += e;
  }
  out.mantissa = mantissa;
  out.exp10 = exp10;
  out.lead = lead;
  out.digits = digits;
  out.negative = negative;
  out.integer = integer;
  out.truncated = truncated;
  out.zero = zero;
  return p;
}

constexpr std::array<double, 23> kPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/// The exactly rounded double when both the mantissa and the power of ten
/// are exact doubles (one rounding in the multiplication or division).
bool fastDouble(const NumText& n, double& out) {
  if (n.truncated || n.mantissa > (std::uint64_t{1} << 53) || n.exp10 < -22 || n.exp10 > 22) {
    return false;
  }
  double d = static_cast<double>(n.mantissa);
  if (n.exp10 < 0) {
    d /= kPow10[static_cast<std::size_t>(-n.exp10)];
  } else {
    d *= kPow10[static_cast<std::size_t>(n.exp10)];
  }
  out = n.negative ? -d : d;
  return true;
}

/// The number as a 64-bit float; false when it lies outside the range.
/// A value too small to hold becomes zero of its sign.
bool toDouble(const NumText& n, std::string_view text, double& out) {
  if (n.zero) {
    out = n.negative ? -0.0 : 0.0;
    return true;
  }
  if (fastDouble(n, out)) return true;
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (n.lead >= 0) return false;
    out = n.negative ? -0.0 : 0.0;
    return true;
  }
  if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(d)) return false;
  out = d;
  return true;
}

constexpr std::array<double, 23> kInvPow10 = {
    1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,  1e-8,  1e-9,  1e-10, 1e-11,
    1e-12, 1e-13, 1e-14, 1e-15, 1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};

/// The number rounded straight from its text to a 32-bit float; false when
/// it lies outside the 32-bit range.
bool toFloat(const NumText& n, std::string_view text, float& out) {
  if (n.zero) {
    out = n.negative ? -0.0F : 0.0F;
    return true;
  }
  if (!n.truncated && n.exp10 >= -22 && n.exp10 <= 22) {
    // A double within a few units in the last place of the exact value,
    // from one multiplication. Its rounding to 32 bits is the rounding of
    // the exact value unless a halfway point between two floats lies that
    // close, which the low 29 bits (the part below float precision) show;
    // then the text decides. Values here are far inside the normal float
    // range, so the 29 bits are the right ones.
    const double m = static_cast<double>(n.mantissa);
    const double d = n.exp10 < 0 ? m * kInvPow10[static_cast<std::size_t>(-n.exp10)]
                                 : m * kPow10[static_cast<std::size_t>(n.exp10)];
    if (d < 1e38) {
      const std::uint64_t below = std::bit_cast<std::uint64_t>(d) & 0x1FFFFFFFU;
      const std::uint64_t half = 0x10000000U;
      const std::uint64_t gap = below > half ? below - half : half - below;
      if (gap > 64) {
        const auto f = static_cast<float>(d);
        out = n.negative ? -f : f;
        return true;
      }
    }
  }
  float f = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  if (ec == std::errc::result_out_of_range) {
    if (n.lead >= 0) return false;
    out = n.negative ? -0.0F : 0.0F;
    return true;
  }
  if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(f)) return false;
  out = f;
  return true;
}

bool toInt64(const NumText& n, std::int64_t& out) {
  if (!n.integer || n.truncated) return false;
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (n.negative) {
    if (n.mantissa > kMinMagnitude) return false;
    out = n.mantissa == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(n.mantissa);
    return true;
  }
  if (n.mantissa > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return false;
  }
  out = static_cast<std::int64_t>(n.mantissa);
  return true;
}

/// Negative zero is zero here, not a negative number.
bool toUint64(const NumText& n, std::string_view text, std::uint64_t& out) {
  if (!n.integer) return false;
  if (n.negative) {
    if (!n.zero) return false;
    out = 0;
    return true;
  }
  if (!n.truncated) {
    out = n.mantissa;
    return true;
  }
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

// ---------------------------------------------------------------------------
// Member names

/// The first `len` (at most 8) bytes of a word in memory order; the rest 0.
constexpr std::uint64_t byteMask(std::size_t len) {
  if (len >= 8) return ~std::uint64_t{0};
  if (len == 0) return 0;
  if constexpr (std::endian::native == std::endian::little) {
    return (std::uint64_t{1} << (8 * len)) - 1;
  } else {
    return ~std::uint64_t{0} << (8 * (8 - len));
  }
}

/// A member name as two words, for comparing with a few loads. Names of
/// more than 16 bytes never match a key.
struct NameWords {
  std::uint64_t w0 = 0;
  std::uint64_t w1 = 0;
  std::size_t len = 0;
};

/// Reads the 16 bytes at the start of `name`. Every name handed here lies in
/// a buffer with at least 16 readable bytes from its start: the padded input,
/// simdjson's padded string buffer, or a 32-byte fold buffer.
inline NameWords wordsOf(std::string_view name) {
  NameWords n;
  n.len = name.size();
  std::memcpy(&n.w0, name.data(), 8);
  std::memcpy(&n.w1, name.data() + 8, 8);
  n.w0 &= byteMask(n.len);
  n.w1 &= byteMask(n.len > 8 ? n.len - 8 : 0);
  return n;
}

/// The keys of one record, with their words precomputed.
template <std::size_t N>
struct KeyTable {
  static constexpr std::size_t kSize = N;
  std::array<NameWords, N> words{};

  constexpr explicit KeyTable(const std::array<std::string_view, N>& keys) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view k = keys[i];
      if (k.size() > 16) throw "key longer than 16 bytes";  // rejected at compile time
      words[i].len = k.size();
      for (std::size_t j = 0; j < k.size(); ++j) {
        const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(k[j]));
        const std::size_t pos = j % 8;
        const std::size_t shift =
            std::endian::native == std::endian::little ? 8 * pos : 8 * (7 - pos);
        (j < 8 ? words[i].w0 : words[i].w1) |= byte << shift;
      }
    }
  }

  [[nodiscard]] std::size_t find(const NameWords& n, std::size_t start) const {
    for (std::size_t k = 0; k < N; ++k) {
      std::size_t i = start + k;
      if (i >= N) i -= N;
      if (words[i].len == n.len && words[i].w0 == n.w0 && words[i].w1 == n.w1) return i;
    }
    return N;
  }
};

/// The index of the key that `name` matches, or N. `exact` tells whether
/// the match was exact. `hint` is where the search starts: members usually
/// come in the order of the keys.
template <std::size_t N>
std::size_t matchKey(std::string_view name, const KeyTable<N>& keys, std::size_t& hint,
                     bool& exact) {
  exact = true;
  if (name.size() > 16) {
    // No key is that long, but a folded name may be shorter (long s and the
    // Kelvin sign take more bytes than the letters they fold to).
    if (name.size() > 48) return N;
  } else {
    const std::size_t i = keys.find(wordsOf(name), hint);
    if (i != N) {
      hint = i + 1 == N ? 0 : i + 1;
      return i;
    }
  }
  exact = false;
  char buf[32] = {};
  const std::size_t len = foldMemberName(name, buf, 16);
  if (len == 0) return N;
  return keys.find(wordsOf(std::string_view(buf, len)), 0);
}

// ---------------------------------------------------------------------------
// The decoder

/// Where a value goes, for error messages: a field of a record or a whole
/// value (no record).
struct Where {
  const char* record;
  const char* key;
  const char* type;
};

enum class Kind : std::uint8_t { Invalid, Null, Bool, Number, String, Array, Object };

constexpr std::array<Kind, 256> kKindOf = [] {
  std::array<Kind, 256> t{};
  t['{'] = Kind::Object;
  t['['] = Kind::Array;
  t['"'] = Kind::String;
  t['t'] = Kind::Bool;
  t['f'] = Kind::Bool;
  t['n'] = Kind::Null;
  t['-'] = Kind::Number;
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = Kind::Number;
  return t;
}();

/// The kind of value a token starting with `c` can be.
inline Kind classify(char c) { return kKindOf[static_cast<unsigned char>(c)]; }

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    case Kind::Invalid:
      break;
  }
  return "value";
}

// ---------------------------------------------------------------------------
// The records: their keys, and which decoder call fills which field. Shared
// by both decoders below; `R` is the decoder and `V` its value type.

template <class Rec>
struct RecordInfo;

template <>
struct RecordInfo<SignatureEntry> {
  static constexpr const char* kName = "SignatureEntry";
  static constexpr KeyTable<3> kKeys{
      std::array<std::string_view, 3>{"agent_id", "signature", "timestamp"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, SignatureEntry& s) {
    switch (i) {
      case 0:
        return r.str(v, s.AgentID, {kName, "agent_id", "string"});
      case 1:
        return r.str(v, s.Signature, {kName, "signature", "string"});
      default:
        return r.u64(v, s.Timestamp, {kName, "timestamp", "uint64"});
    }
  }

  static void reset(SignatureEntry& s, std::size_t i) {
    switch (i) {
      case 0:
        s.AgentID.clear();
        break;
      case 1:
        s.Signature.clear();
        break;
      default:
        s.Timestamp = 0;
        break;
    }
  }
};

template <>
struct RecordInfo<ObjectValue> {
  static constexpr const char* kName = "ObjectValue";
  static constexpr KeyTable<2> kKeys{std::array<std::string_view, 2>{"type", "value"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, ObjectValue& o) {
    if (i == 0) return r.str(v, o.Type, {kName, "type", "string"});
    return r.anyValue(v, o.Value, {kName, "value", "float64"});
  }

  static void reset(ObjectValue& o, std::size_t i) {
    if (i == 0) {
      o.Type.clear();
    } else {
      o.Value = json::Value();
    }
  }
};

template <>
struct RecordInfo<AssertionResponse> {
  static constexpr const char* kName = "AssertionResponse";
  static constexpr KeyTable<14> kKeys{std::array<std::string_view, 14>{
      "hash", "subject", "predicate", "object", "confidence", "parent_hash", "source_hash",
      "source_class", "visual_hash", "epoch", "lifecycle", "signatures", "timestamp", "vector"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, AssertionResponse& a) {
    switch (i) {
      case 0:
        return r.str(v, a.Hash, {kName, "hash", "string"});
      case 1:
        return r.str(v, a.Subject, {kName, "subject", "string"});
      case 2:
        return r.str(v, a.Predicate, {kName, "predicate", "string"});
      case 3:
        return r.record(v, a.Object, {kName, "object", "ObjectValue"});
      case 4:
        return r.f64(v, a.Confidence, {kName, "confidence", "float64"});
      case 5:
        return r.optStr(v, a.ParentHash, {kName, "parent_hash", "string"});
      case 6:
        return r.str(v, a.SourceHash, {kName, "source_hash", "string"});
      case 7:
        return r.text(v, a.SourceClass, {kName, "source_class", "string"});
      case 8:
        return r.optStr(v, a.VisualHash, {kName, "visual_hash", "string"});
      case 9:
        return r.optStr(v, a.Epoch, {kName, "epoch", "string"});
      case 10:
        return r.text(v, a.Lifecycle, {kName, "lifecycle", "string"});
      case 11:
        return r.records(v, a.Signatures, {kName, "signatures", "SignatureEntry"});
      case 12:
        return r.u64(v, a.Timestamp, {kName, "timestamp", "uint64"});
      default:
        return r.floats(v, a.Vector, {kName, "vector", "float32"});
    }
  }

  static void reset(AssertionResponse& a, std::size_t i) {
    switch (i) {
      case 0:
        a.Hash.clear();
        break;
      case 1:
        a.Subject.clear();
        break;
      case 2:
        a.Predicate.clear();
        break;
      case 3:
        a.Object = ObjectValue{};
        break;
      case 4:
        a.Confidence = 0;
        break;
      case 5:
        a.ParentHash.reset();
        break;
      case 6:
        a.SourceHash.clear();
        break;
      case 7:
        a.SourceClass = SourceClass{};
        break;
      case 8:
        a.VisualHash.reset();
        break;
      case 9:
        a.Epoch.reset();
        break;
      case 10:
        a.Lifecycle = LifecycleStage{};
        break;
      case 11:
        a.Signatures.clear();
        break;
      case 12:
        a.Timestamp = 0;
        break;
      default:
        a.Vector.clear();
        break;
    }
  }
};

template <>
struct RecordInfo<Assertion> {
  static constexpr const char* kName = "Assertion";
  static constexpr KeyTable<12> kKeys{std::array<std::string_view, 12>{
      "subject", "predicate", "object", "confidence", "signatures", "parent_hash", "source_hash",
      "source_class", "visual_hash", "epoch", "lifecycle", "vector"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, Assertion& a) {
    switch (i) {
      case 0:
        return r.str(v, a.Subject, {kName, "subject", "string"});
      case 1:
        return r.str(v, a.Predicate, {kName, "predicate", "string"});
      case 2:
        return r.record(v, a.Object, {kName, "object", "ObjectValue"});
      case 3:
        return r.f64(v, a.Confidence, {kName, "confidence", "float64"});
      case 4:
        return r.records(v, a.Signatures, {kName, "signatures", "SignatureEntry"});
      case 5:
        return r.optStr(v, a.ParentHash, {kName, "parent_hash", "string"});
      case 6:
        return r.str(v, a.SourceHash, {kName, "source_hash", "string"});
      case 7:
        return r.optText(v, a.SourceClass, {kName, "source_class", "string"});
      case 8:
        return r.optStr(v, a.VisualHash, {kName, "visual_hash", "string"});
      case 9:
        return r.optStr(v, a.Epoch, {kName, "epoch", "string"});
      case 10:
        return r.optText(v, a.Lifecycle, {kName, "lifecycle", "string"});
      default:
        return r.floats(v, a.Vector, {kName, "vector", "float32"});
    }
  }

  static void reset(Assertion& a, std::size_t i) {
    switch (i) {
      case 0:
        a.Subject.clear();
        break;
      case 1:
        a.Predicate.clear();
        break;
      case 2:
        a.Object = ObjectValue{};
        break;
      case 3:
        a.Confidence = 0;
        break;
      case 4:
        a.Signatures.clear();
        break;
      case 5:
        a.ParentHash.reset();
        break;
      case 6:
        a.SourceHash.clear();
        break;
      case 7:
        a.SourceClass.reset();
        break;
      case 8:
        a.VisualHash.reset();
        break;
      case 9:
        a.Epoch.reset();
        break;
      case 10:
        a.Lifecycle.reset();
        break;
      default:
        a.Vector.clear();
        break;
    }
  }
};

template <>
struct RecordInfo<QueryResult> {
  static constexpr const char* kName = "QueryResult";
  static constexpr KeyTable<3> kKeys{
      std::array<std::string_view, 3>{"assertions", "total_count", "has_more"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, QueryResult& q) {
    switch (i) {
      case 0:
        return r.records(v, q.Assertions, {kName, "assertions", "AssertionResponse"});
      case 1:
        return r.i64(v, q.TotalCount, {kName, "total_count", "int64"});
      default:
        return r.boolean(v, q.HasMore, {kName, "has_more", "bool"});
    }
  }

  static void reset(QueryResult& q, std::size_t i) {
    switch (i) {
      case 0:
        q.Assertions.clear();
        break;
      case 1:
        q.TotalCount = 0;
        break;
      default:
        q.HasMore = false;
        break;
    }
  }
};

template <>
struct RecordInfo<CreateResponse> {
  static constexpr const char* kName = "CreateResponse";
  static constexpr KeyTable<2> kKeys{std::array<std::string_view, 2>{"hash", "status"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, CreateResponse& c) {
    if (i == 0) return r.str(v, c.Hash, {kName, "hash", "string"});
    return r.str(v, c.Status, {kName, "status", "string"});
  }

  static void reset(CreateResponse& c, std::size_t i) {
    if (i == 0) {
      c.Hash.clear();
    } else {
      c.Status.clear();
    }
  }
};

template <>
struct RecordInfo<HealthResponse> {
  static constexpr const char* kName = "HealthResponse";
  static constexpr KeyTable<3> kKeys{
      std::array<std::string_view, 3>{"status", "version", "assertions_count"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, HealthResponse& h) {
    switch (i) {
      case 0:
        return r.str(v, h.Status, {kName, "status", "string"});
      case 1:
        return r.str(v, h.Version, {kName, "version", "string"});
      default:
        return r.u64(v, h.AssertionsCount, {kName, "assertions_count", "uint64"});
    }
  }

  static void reset(HealthResponse& h, std::size_t i) {
    switch (i) {
      case 0:
        h.Status.clear();
        break;
      case 1:
        h.Version.clear();
        break;
      default:
        h.AssertionsCount = 0;
        break;
    }
  }
};

template <>
struct RecordInfo<ErrorBody> {
  static constexpr const char* kName = "ErrorBody";
  static constexpr KeyTable<2> kKeys{std::array<std::string_view, 2>{"error", "code"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, ErrorBody& e) {
    if (i == 0) return r.str(v, e.Error, {kName, "error", "string"});
    return r.str(v, e.Code, {kName, "code", "string"});
  }

  static void reset(ErrorBody& e, std::size_t i) {
    if (i == 0) {
      e.Error.clear();
    } else {
      e.Code.clear();
    }
  }
};

template <class T>
constexpr const char* typeName() {
  if constexpr (std::is_same_v<T, json::Value>) {
    return "value";
  } else {
    return RecordInfo<T>::kName;
  }
}

/// One open array or object of the any-value walk.
struct Frame {
  od::array_iterator array;
  od::object_iterator object;
  json::Value::Array* list = nullptr;
  json::Value::Object* map = nullptr;
  bool isObject = false;
  bool started = false;
};

/// Per-thread parser and buffers, reused from call to call.
struct ThreadState {
  ThreadState() {
    // A failure leaves the limit unset, and the fast path unused.
    if (dom.allocate(4096, kMaxDepth) != simdjson::SUCCESS) return;
  }

  od::parser parser;
  dom::parser dom;
  DecodePath path = DecodePath::Both;
  std::unique_ptr<char[]> text;
  std::size_t textCapacity = 0;
  std::size_t textSize = 0;
  std::string repaired;
  std::vector<Frame> frames;

  /// Copies `body` into the padded buffer the parser reads.
  std::string_view load(std::string_view body) {
    const std::size_t need = body.size() + simdjson::SIMDJSON_PADDING;
    if (need > textCapacity) {
      text.reset(new char[need]);
      textCapacity = need;
    }
    if (!body.empty()) std::memcpy(text.get(), body.data(), body.size());
    std::memset(text.get() + body.size(), 0, simdjson::SIMDJSON_PADDING);
    textSize = body.size();
    return {text.get(), body.size()};
  }

  /// Whether the DOM parser holds the nesting limit (its allocation worked).
  [[nodiscard]] bool domReady() const { return dom.max_depth() == kMaxDepth; }

  /// Gives back the memory of an unusually large body.
  void trim() {
    if (textCapacity > kKeepBufferBytes) {
      text.reset();
      textCapacity = 0;
      parser = od::parser{};
      repaired = std::string{};
    }
    if (frames.capacity() > 4096) frames = std::vector<Frame>{};
  }
};

ThreadState& threadState() {
  thread_local ThreadState state;
  return state;
}

/// A per-thread buffer for gathering list elements, lent to one list at a
/// time (a list nested in an element of the same type decodes in place).
template <class Elem>
struct Scratch {
  std::vector<Elem> items;
  bool busy = false;
};

template <class Elem>
Scratch<Elem>& scratch() {
  thread_local Scratch<Elem> s;
  return s;
}

template <class Elem>
class ScratchLease {
 public:
  ScratchLease() : s_(scratch<Elem>()) {
    if (!s_.busy) {
      s_.busy = true;
      items_ = &s_.items;
    }
  }
  ~ScratchLease() {
    if (items_ == nullptr) return;
    items_->clear();
    if (items_->capacity() * sizeof(Elem) > (std::size_t{1} << 20)) *items_ = std::vector<Elem>{};
    s_.busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  [[nodiscard]] std::vector<Elem>* get() const { return items_; }

 private:
  Scratch<Elem>& s_;
  std::vector<Elem>* items_ = nullptr;
};

/// The exact path (see the top of the file).
class ExactDecoder {
 public:
  template <class>
  friend struct RecordInfo;

  ExactDecoder(ThreadState& st, DecodeOptions opts) : st_(st), opts_(opts) {}

  /// The first value-level failure (wrong kind, out of range), or empty.
  std::string err;

  [[nodiscard]] bool nullDocument() const { return nullDocument_; }

  /// Whether the failure may come from malformed UTF-8 or a lone surrogate,
  /// which a repaired text may not have.
  [[nodiscard]] bool repairable() const {
    return why_ == nullptr && (code_ == simdjson::UTF8_ERROR || code_ == simdjson::STRING_ERROR);
  }

  [[nodiscard]] std::string fatalMessage() const {
    if (why_ != nullptr) return std::string("json: ") + why_;
    if (code_ == simdjson::EMPTY) return "json: unexpected end of JSON input";
    return std::string("json: invalid JSON text: ") + simdjson::error_message(code_);
  }

  template <class T>
  bool run(std::string_view text, T& out) {
    end_ = text.data() + text.size();
    od::document doc;
    const simdjson::padded_string_view input(text.data(), text.size(),
                                             text.size() + simdjson::SIMDJSON_PADDING);
    if (st_.parser.max_depth() < kParserDepth) {
      // Sized for nesting up to the limit; simdjson's checks in debug builds
      // track every level.
      const std::size_t capacity = text.size() < 4096 ? 4096 : text.size();
      if (auto e = st_.parser.allocate(capacity, kParserDepth)) return fail(e);
    }
    if (auto e = st_.parser.iterate(input).get(doc)) return fail(e);
    std::string_view raw;
    if (auto e = doc.raw_json_token().get(raw)) return fail(e);
    if (raw.empty()) return failText("unexpected end of JSON input");
    const Kind k = classify(raw[0]);
    if (k == Kind::Object || k == Kind::Array) {
      if (!rootContainer(doc, k, out)) return false;
      if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
        return failText("invalid JSON text: data after the top-level value");
      }
      return true;
    }
    if (raw.data() + raw.size() != end_) {
      return failText("invalid JSON text: data after the top-level value");
    }
    return rootScalar(doc, k, trimRight(raw), out);
  }

 private:
  ThreadState& st_;
  DecodeOptions opts_;
  const char* end_ = nullptr;
  error_code code_ = simdjson::SUCCESS;
  const char* why_ = nullptr;
  int depth_ = 0;
  bool fatal_ = false;
  bool nullDocument_ = false;

  // --- failures ------------------------------------------------------------

  bool fail(error_code e) {
    if (!fatal_) {
      fatal_ = true;
      code_ = e;
    }
    return false;
  }

  bool failText(const char* why) {
    if (!fatal_) {
      fatal_ = true;
      why_ = why;
    }
    return false;
  }

  void kindError(std::string_view what, const Where& w) {
    if (!err.empty()) return;
    err = "json: cannot unmarshal ";
    err += what;
    if (w.key != nullptr) {
      err += " into field ";
      err += w.record;
      err += '.';
      err += w.key;
    } else {
      err += " into value";
    }
    err += " of type ";
    err += w.type;
  }

  void numberError(std::string_view text, const Where& w) {
    if (!err.empty()) return;
    std::string what = "number ";
    if (text.size() > 40) {
      what.append(text.substr(0, 40));
      what += "...";
    } else {
      what.append(text);
    }
    kindError(what, w);
  }

  bool enter() {
    if (++depth_ > kMaxDepth) return failText("exceeded max depth");
    return true;
  }
  void leave() { --depth_; }

  // --- tokens ----------------------------------------------------------------

  static std::string_view token(od::value& v) { return trimRight(v.raw_json_token()); }

  bool literalNull(std::string_view tok) {
    if (tok == "null") return true;
    return failText("invalid JSON text: invalid literal");
  }

  bool literalBool(std::string_view tok, bool& out) {
    if (tok == "true") {
      out = true;
      return true;
    }
    if (tok == "false") {
      out = false;
      return true;
    }
    return failText("invalid JSON text: invalid literal");
  }

  bool number(std::string_view tok, NumText& n) {
    if (scanNumber(tok.data(), tok.data() + tok.size(), n) != tok.data() + tok.size()) {
      return failText("invalid JSON text: invalid number literal");
    }
    return true;
  }

  /// A string value: straight from the input when it holds no escape,
  /// else unescaped by simdjson (which also checks the escapes).
  template <class Src>
  bool string(Src& src, std::string_view tok, std::string_view& out) {
    if (tok.size() < 2 || tok.back() != '"') return failText("invalid JSON text: bad string");
    const std::string_view inner = tok.substr(1, tok.size() - 2);
    if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) {
      out = inner;
      return true;
    }
    if (auto e = src.get_string().get(out)) return fail(e);
    return true;
  }

  bool key(od::field& f, std::string_view& out) {
    const char* const start = f.key().raw();
    const char* p = start;
    while (p < end_ && *p != '"' && *p != '\\') ++p;
    if (p < end_ && *p == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p - start));
      return true;
    }
    if (auto e = f.unescaped_key().get(out)) return fail(e);
    return true;
  }

  // --- any value, and the check of values nobody reads ------------------------

  bool anyNumber(const NumText& n, std::string_view tok, json::Value& out, const Where& w) {
    if (opts_.preserveIntegers && n.integer && !(n.negative && n.zero)) {
      std::int64_t i = 0;
      if (toInt64(n, i)) {
        out = json::Value(i);
        return true;
      }
      std::uint64_t u = 0;
      if (toUint64(n, tok, u)) {
        out = json::Value(u);
        return true;
      }
    }
    double d = 0;
    if (!toDouble(n, tok, d)) {
      numberError(tok, Where{w.record, w.key, "float64"});
      out = json::Value();
      return true;
    }
    out = json::Value(d);
    return true;
  }

  /// A scalar into `out` (or only checked when `out` is null).
  template <class Src>
  bool scalar(Src& src, Kind k, std::string_view tok, json::Value* out, const Where& w) {
    switch (k) {
      case Kind::String: {
        std::string_view s;
        if (!string(src, tok, s)) return false;
        if (out != nullptr) *out = json::Value(std::string(s));
        return true;
      }
      case Kind::Bool: {
        bool b = false;
        if (!literalBool(tok, b)) return false;
        if (out != nullptr) *out = json::Value(b);
        return true;
      }
      case Kind::Null:
        if (!literalNull(tok)) return false;
        if (out != nullptr) *out = json::Value();
        return true;
      case Kind::Number: {
        NumText n;
        if (!number(tok, n)) return false;
        if (out != nullptr) return anyNumber(n, tok, *out, w);
        return true;
      }
      case Kind::Array:
      case Kind::Object:
      case Kind::Invalid:
        break;
    }
    return failText("invalid JSON text: unexpected character");
  }

  bool pushArray(od::array& a, json::Value::Array* list) {
    if (!enter()) return false;
    Frame f;
    if (auto e = a.begin().get(f.array)) return fail(e);
    f.list = list;
    st_.frames.push_back(f);
    return true;
  }

  bool pushObject(od::object& o, json::Value::Object* map) {
    if (!enter()) return false;
    Frame f;
    if (auto e = o.begin().get(f.object)) return fail(e);
    f.map = map;
    f.isObject = true;
    st_.frames.push_back(f);
    return true;
  }

  /// Walks the open containers on the frame stack down to `base`, building
  /// values where the frames have a target. Iterative, so nesting costs no
  /// stack.
  bool walkFrames(std::size_t base, const Where& w) {
    auto& frames = st_.frames;
    while (frames.size() > base) {
      Frame& f = frames.back();
      od::value child;
      json::Value* slot = nullptr;
      if (f.isObject) {
        if (f.started) ++f.object;
        f.started = true;
        if (!(f.object != f.object)) {
          frames.pop_back();
          leave();
          continue;
        }
        od::field field;
        if (auto e = (*f.object).get(field)) return fail(e);
        std::string_view name;
        if (!key(field, name)) return false;
        if (f.map != nullptr) {
          slot = &f.map->insert_or_assign(std::string(name), json::Value()).first->second;
        }
        child = field.value();
      } else {
        if (f.started) ++f.array;
        f.started = true;
        if (!(f.array != f.array)) {
          frames.pop_back();
          leave();
          continue;
        }
        if (auto e = (*f.array).get(child)) return fail(e);
        if (f.list != nullptr) slot = &f.list->emplace_back();
      }
      // `f` may dangle from here on: pushing a frame can move the stack.
      const std::string_view tok = token(child);
      if (tok.empty()) return failText("invalid JSON text: unexpected end");
      const Kind k = classify(tok[0]);
      if (k == Kind::Array) {
        od::array a;
        if (auto e = child.get_array().get(a)) return fail(e);
        json::Value::Array* list = nullptr;
        if (slot != nullptr) {
          *slot = json::Value(json::Value::Array{});
          list = std::get_if<json::Value::Array>(&slot->Variant());
        }
        if (!pushArray(a, list)) return false;
      } else if (k == Kind::Object) {
        od::object o;
        if (auto e = child.get_object().get(o)) return fail(e);
        json::Value::Object* map = nullptr;
        if (slot != nullptr) {
          *slot = json::Value(json::Value::Object{});
          map = std::get_if<json::Value::Object>(&slot->Variant());
        }
        if (!pushObject(o, map)) return false;
      } else if (!scalar(child, k, tok, slot, w)) {
        return false;
      }
    }
    return true;
  }

  /// Any JSON value into `out`, or only checked when `out` is null.
  bool walk(od::value& v, std::string_view tok, json::Value* out, const Where& w) {
    if (tok.empty()) return failText("invalid JSON text: unexpected end");
    const Kind k = classify(tok[0]);
    const std::size_t base = st_.frames.size();
    if (k == Kind::Array) {
      od::array a;
      if (auto e = v.get_array().get(a)) return fail(e);
      json::Value::Array* list = nullptr;
      if (out != nullptr) {
        *out = json::Value(json::Value::Array{});
        list = std::get_if<json::Value::Array>(&out->Variant());
      }
      if (!pushArray(a, list)) return false;
      return walkFrames(base, w);
    }
    if (k == Kind::Object) {
      od::object o;
      if (auto e = v.get_object().get(o)) return fail(e);
      json::Value::Object* map = nullptr;
      if (out != nullptr) {
        *out = json::Value(json::Value::Object{});
        map = std::get_if<json::Value::Object>(&out->Variant());
      }
      if (!pushObject(o, map)) return false;
      return walkFrames(base, w);
    }
    return scalar(v, k, tok, out, w);
  }

  /// Checks a value nobody reads: it must still be well-formed.
  bool skip(od::value& v, std::string_view tok) {
    static constexpr Where kNowhere{nullptr, nullptr, "value"};
    return walk(v, tok, nullptr, kNowhere);
  }

  /// A value of the wrong kind: reported, then checked and dropped.
  bool mismatch(od::value& v, std::string_view tok, Kind k, const Where& w) {
    if (k == Kind::Invalid) return failText("invalid JSON text: unexpected character");
    kindError(kindName(k), w);
    return skip(v, tok);
  }

  // --- fields ----------------------------------------------------------------

  bool anyValue(od::value& v, json::Value& out, const Where& w) {
    const std::string_view tok = token(v);
    if (tok.empty()) return failText("invalid JSON text: unexpected end");
    // Build into a fresh value so that a repeated member replaces the old one.
    return walk(v, tok, &out, w);
  }

  bool str(od::value& v, std::string& out, const Where& w) {
    const std::string_view tok = token(v);
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::String) {
      std::string_view s;
      if (!string(v, tok, s)) return false;
      out.assign(s);
      return true;
    }
    if (k == Kind::Null) return literalNull(tok);
    return mismatch(v, tok, k, w);
  }

  bool optStr(od::value& v, std::optional<std::string>& out, const Where& w) {
    const std::string_view tok = token(v);
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::String) {
      std::string_view s;
      if (!string(v, tok, s)) return false;
      if (out) {
        out->assign(s);
      } else {
        out.emplace(s);
      }
      return true;
    }
    if (k == Kind::Null) {
      if (!literalNull(tok)) return false;
      out.reset();
      return true;
    }
    return mismatch(v, tok, k, w);
  }

  template <class Tag>
  bool text(od::value& v, TextType<Tag>& out, const Where& w) {
    const std::string_view tok = token(v);
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::String) {
      std::string_view s;
      if (!string(v, tok, s)) return false;
      out = TextType<Tag>(s);
      return true;
    }
    if (k == Kind::Null) return literalNull(tok);
    return mismatch(v, tok, k, w);
  }

  template <class Tag>
  bool optText(od::value& v, std::optional<TextType<Tag>>& out, const Where& w) {
    const std::string_view tok = token(v);
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::String) {
      std::string_view s;
      if (!string(v, tok, s)) return false;
      out.emplace(s);
      return true;
    }
    if (k == Kind::Null) {
      if (!literalNull(tok)) return false;
      out.reset();
      return true;
    }
    return mismatch(v, tok, k, w);
  }

  bool boolean(od::value& v, bool& out, const Where& w) {
    const std::string_view tok = token(v);
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::Bool) return literalBool(tok, out);
    if (k == Kind::Null) return literalNull(tok);
    return mismatch(v, tok, k, w);
  }

  /// A number field: `convert(NumText, text)` stores the value or returns
  /// false when the number does not fit the field.
  template <class Convert>
  bool numeric(od::value& v, const Where& w, Convert&& convert) {
    const std::string_view tok = token(v);
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::Number) {
      NumText n;
      if (!number(tok, n)) return false;
      if (!convert(n, tok)) numberError(tok, w);
      return true;
    }
    if (k == Kind::Null) return literalNull(tok);
    return mismatch(v, tok, k, w);
  }

  bool f64(od::value& v, double& out, const Where& w) {
    return numeric(v, w, [&](const NumText& n, std::string_view t) { return toDouble(n, t, out); });
  }

  bool f32(od::value& v, float& out, const Where& w) {
    return numeric(v, w, [&](const NumText& n, std::string_view t) { return toFloat(n, t, out); });
  }

  bool i64(od::value& v, std::int64_t& out, const Where& w) {
    return numeric(v, w, [&](const NumText& n, std::string_view) { return toInt64(n, out); });
  }

  bool u64(od::value& v, std::uint64_t& out, const Where& w) {
    return numeric(v, w, [&](const NumText& n, std::string_view t) { return toUint64(n, t, out); });
  }

  /// A list field: null empties it, an array replaces it element by
  /// element (a null element leaves that element zero). The elements are
  /// gathered in a per-thread buffer first, so the field is allocated once,
  /// at its final size.
  template <class Elem, class Fn>
  bool list(od::value& v, std::vector<Elem>& out, const Where& w, Fn&& elem) {
    const std::string_view tok = token(v);
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::Null) {
      if (!literalNull(tok)) return false;
      out.clear();
      return true;
    }
    if (k != Kind::Array) return mismatch(v, tok, k, w);
    od::array a;
    if (auto e = v.get_array().get(a)) return fail(e);
    if (!enter()) return false;
    ScratchLease<Elem> lease;
    std::vector<Elem>& items = lease.get() != nullptr ? *lease.get() : out;
    items.clear();
    for (auto item : a) {
      od::value ev;
      if (auto e = std::move(item).get(ev)) return fail(e);
      if (!elem(ev, items.emplace_back())) return false;
    }
    if (&items != &out) {
      out.clear();
      out.reserve(items.size());
      for (auto& x : items) out.push_back(std::move(x));
    }
    leave();
    return true;
  }

  /// A vector of 32-bit floats. The common case, an array of numbers, is
  /// read straight from the text (and checked as strictly as the parser
  /// would); the array itself is then skipped by the parser. Anything else
  /// in the array takes the general path.
  bool floats(od::value& v, std::vector<float>& out, const Where& w) {
    const std::string_view tok = token(v);
    if (!tok.empty() && tok[0] == '[' && fastFloats(tok.data(), out, w)) return true;
    return list(v, out, w, [&](od::value& ev, float& f) { return f32(ev, f, w); });
  }

  const char* skipSpace(const char* p) const {
    while (p < end_ && isSpace(*p)) ++p;
    return p;
  }

  bool fastFloats(const char* p, std::vector<float>& out, const Where& w) {
    ScratchLease<float> lease;
    if (lease.get() == nullptr) return false;
    std::vector<float>& items = *lease.get();
    items.clear();
    p = skipSpace(p + 1);
    if (p < end_ && *p == ']') {
      out.clear();
      return true;
    }
    const std::string savedErr = err.empty() ? std::string() : err;
    while (true) {
      if (p >= end_ || classify(*p) != Kind::Number) break;
      NumText n;
      const char* q = scanNumber(p, end_, n);
      if (q == nullptr) break;
      float f = 0;
      if (!toFloat(n, std::string_view(p, static_cast<std::size_t>(q - p)), f)) {
        numberError(std::string_view(p, static_cast<std::size_t>(q - p)), w);
      }
      items.push_back(f);
      p = skipSpace(q);
      if (p < end_ && *p == ',') {
        p = skipSpace(p + 1);
        continue;
      }
      if (p < end_ && *p == ']') {
        out.assign(items.begin(), items.end());
        return true;
      }
      break;
    }
    // Not a plain array of numbers: the general path decides, and reports.
    err = savedErr;
    return false;
  }

  /// A nested record: null leaves it alone, an object fills it.
  template <class Rec>
  bool record(od::value& v, Rec& out, const Where& w) {
    const std::string_view tok = token(v);
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::Null) return literalNull(tok);
    if (k != Kind::Object) return mismatch(v, tok, k, w);
    od::object o;
    if (auto e = v.get_object().get(o)) return fail(e);
    return body(o, out);
  }

  template <class Rec>
  bool records(od::value& v, std::vector<Rec>& out, const Where& w) {
    return list(v, out, w, [&](od::value& ev, Rec& r) { return record(ev, r, w); });
  }

  /// The members of one object into `rec`. An exact name beats a name that
  /// differs only in letter case, whichever comes first: a case-folded member
  /// after an exact one is ignored, and an exact member after a case-folded
  /// one starts the field afresh (and drops any failure the case-folded one
  /// reported).
  template <class Rec>
  bool body(od::object& obj, Rec& rec) {
    using Info = RecordInfo<Rec>;
    constexpr std::size_t N = decltype(Info::kKeys)::kSize;
    static_assert(N <= 32);
    if (!enter()) return false;
    std::uint32_t exactSeen = 0;
    std::uint32_t foldedSeen = 0;
    std::vector<std::pair<std::size_t, std::string>> pending;
    std::size_t hint = 0;
    for (auto item : obj) {
      od::field f;
      if (auto e = std::move(item).get(f)) return fail(e);
      std::string_view name;
      if (!key(f, name)) return false;
      bool exact = false;
      const std::size_t i = matchKey(name, Info::kKeys, hint, exact);
      od::value& v = f.value();
      if (i == N) {
        if (!skip(v, token(v))) return false;
        continue;
      }
      const std::uint32_t bit = std::uint32_t{1} << i;
      if (exact) {
        if ((foldedSeen & bit) != 0) {
          Info::reset(rec, i);
          foldedSeen &= ~bit;
          std::erase_if(pending, [&](const auto& p) { return p.first == i; });
        }
        exactSeen |= bit;
        if (!Info::bind(*this, v, i, rec)) return false;
      } else if ((exactSeen & bit) != 0) {
        if (!skip(v, token(v))) return false;
      } else {
        foldedSeen |= bit;
        const bool clean = err.empty();
        if (!Info::bind(*this, v, i, rec)) return false;
        if (clean && !err.empty()) {
          pending.emplace_back(i, std::move(err));
          err.clear();
        }
      }
    }
    for (auto& p : pending) {
      if (err.empty()) err = std::move(p.second);
    }
    leave();
    return true;
  }

  // --- the whole body --------------------------------------------------------------

  /// Checks (and, for an any-value, builds) a root array or object.
  bool rootWalk(od::document& doc, Kind k, json::Value* out) {
    static constexpr Where kRoot{nullptr, nullptr, "float64"};
    const std::size_t base = st_.frames.size();
    if (k == Kind::Array) {
      od::array a;
      if (auto e = doc.get_array().get(a)) return fail(e);
      json::Value::Array* list = nullptr;
      if (out != nullptr) {
        *out = json::Value(json::Value::Array{});
        list = std::get_if<json::Value::Array>(&out->Variant());
      }
      if (!pushArray(a, list)) return false;
    } else {
      od::object o;
      if (auto e = doc.get_object().get(o)) return fail(e);
      json::Value::Object* map = nullptr;
      if (out != nullptr) {
        *out = json::Value(json::Value::Object{});
        map = std::get_if<json::Value::Object>(&out->Variant());
      }
      if (!pushObject(o, map)) return false;
    }
    return walkFrames(base, kRoot);
  }

  template <class T>
  bool rootContainer(od::document& doc, Kind k, T& out) {
    if constexpr (std::is_same_v<T, json::Value>) {
      return rootWalk(doc, k, &out);
    } else {
      if (k == Kind::Object) {
        od::object o;
        if (auto e = doc.get_object().get(o)) return fail(e);
        return body(o, out);
      }
      kindError(kindName(k), Where{nullptr, nullptr, typeName<T>()});
      return rootWalk(doc, k, nullptr);
    }
  }

  template <class T>
  bool rootScalar(od::document& doc, Kind k, std::string_view tok, T& out) {
    if constexpr (std::is_same_v<T, json::Value>) {
      static constexpr Where kRoot{nullptr, nullptr, "float64"};
      return scalar(doc, k, tok, &out, kRoot);
    } else {
      static constexpr Where kRoot{nullptr, nullptr, "value"};
      if (!scalar(doc, k, tok, nullptr, kRoot)) return false;
      if (k == Kind::Null) {
        nullDocument_ = true;
      } else {
        kindError(kindName(k), Where{nullptr, nullptr, typeName<T>()});
      }
      return true;
    }
  }
};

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
  template <class>
  friend struct RecordInfo;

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

  bool str(dom::element& v, std::string& out, const Where&) {
    std::string_view s;
    if (stringOf(v, s)) {
      out.assign(s);
      return true;
    }
    return isNull(v);
  }

  bool optStr(dom::element& v, std::optional<std::string>& out, const Where&) {
    std::string_view s;
    if (stringOf(v, s)) {
      if (out) {
        out->assign(s);
      } else {
        out.emplace(s);
      }
      return true;
    }
    if (!isNull(v)) return false;
    out.reset();
    return true;
  }

  template <class Tag>
  bool text(dom::element& v, TextType<Tag>& out, const Where&) {
    std::string_view s;
    if (stringOf(v, s)) {
      out = TextType<Tag>(s);
      return true;
    }
    return isNull(v);
  }

  template <class Tag>
  bool optText(dom::element& v, std::optional<TextType<Tag>>& out, const Where&) {
    std::string_view s;
    if (stringOf(v, s)) {
      out.emplace(s);
      return true;
    }
    if (!isNull(v)) return false;
    out.reset();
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
    out.clear();
    out.reserve(a.size());
    constexpr double kLow = static_cast<double>(std::numeric_limits<float>::min());
    constexpr double kHigh = 9007199254740992.0;  // 2^53: integers below convert exactly
    for (dom::element x : a) {
      double d = 0;
      if (x.get_double().get(d) == simdjson::SUCCESS) {
        const double m = std::fabs(d);
        if (m >= kLow && m < kHigh &&
            (std::bit_cast<std::uint64_t>(d) & 0x1FFFFFFFU) != 0x10000000U) {
          out.push_back(static_cast<float>(d));
          continue;
        }
      }
      float f = 0;
      if (!isNull(x) && !floatOf(x, f)) return false;
      out.push_back(f);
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
          auto it = map.insert_or_assign(std::string(kv.key), json::Value()).first;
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

  /// The members of one object, by the same rules as the exact path.
  template <class Rec>
  bool body(const dom::element& v, Rec& rec) {
    using Info = RecordInfo<Rec>;
    constexpr std::size_t N = decltype(Info::kKeys)::kSize;
    dom::object obj;
    if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
    std::uint32_t exactSeen = 0;
    std::uint32_t foldedSeen = 0;
    std::size_t hint = 0;
    for (dom::key_value_pair kv : obj) {
      bool exact = false;
      const std::size_t i = matchKey(kv.key, Info::kKeys, hint, exact);
      if (i == N) continue;
      const std::uint32_t bit = std::uint32_t{1} << i;
      if (exact) {
        if ((foldedSeen & bit) != 0) {
          Info::reset(rec, i);
          foldedSeen &= ~bit;
        }
        exactSeen |= bit;
      } else if ((exactSeen & bit) != 0) {
        continue;
      } else {
        foldedSeen |= bit;
      }
      if (!Info::bind(*this, kv.value, i, rec)) return false;
    }
    return true;
  }
};

template <class T>
Result<void> decodeBody(std::string_view body, T& out, DecodeOptions opts) {
  ThreadState& st = threadState();
  const std::string_view text = st.load(body);
  if (st.path != DecodePath::ExactOnly && body.size() <= kFastPathMaxBytes && st.domReady()) {
    T tmp{};
    FastDecoder fast(opts);
    dom::element root;
    if (st.dom.parse(text.data(), text.size(), false).get(root) == simdjson::SUCCESS &&
        fast.run(root, tmp)) {
      if (!fast.nullDocument()) out = std::move(tmp);
      return {};
    }
    if (st.path == DecodePath::FastOnly) {
      return std::unexpected(Error::New("json: the fast path declined this body"));
    }
  }
  T tmp{};
  std::optional<ExactDecoder> d;
  d.emplace(st, opts);
  bool ok = d->run(text, tmp);
  if (!ok && d->repairable() && repairJSONStrings(body, st.repaired)) {
    tmp = T{};
    d.emplace(st, opts);
    ok = d->run(st.load(st.repaired), tmp);
  }
  st.frames.clear();
  st.trim();
  if (!ok) return std::unexpected(Error::New(d->fatalMessage()));
  if (!d->nullDocument()) out = std::move(tmp);
  if (!d->err.empty()) return std::unexpected(Error::New(std::move(d->err)));
  return {};
}

}  // namespace

DecodePath setDecodePath(DecodePath path) {
  ThreadState& st = threadState();
  const DecodePath old = st.path;
  st.path = path;
  return old;
}

Result<void> decodeJSON(std::string_view body, Assertion& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}
Result<void> decodeJSON(std::string_view body, AssertionResponse& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}
Result<void> decodeJSON(std::string_view body, QueryResult& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}
Result<void> decodeJSON(std::string_view body, CreateResponse& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}
Result<void> decodeJSON(std::string_view body, HealthResponse& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}
Result<void> decodeJSON(std::string_view body, ErrorBody& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}
Result<void> decodeJSON(std::string_view body, json::Value& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}

}  // namespace trelm::detail
