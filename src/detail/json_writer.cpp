#include "detail/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace trelm::detail {
namespace {

// Byte classes of the string escaper. Everything not `kPlain` leaves the fast
// copy loop: ASCII bytes that need an escape, and bytes from 0x80 up, which
// start (or break) a multi-byte UTF-8 sequence.
enum ByteClass : std::uint8_t { kPlain = 0, kEscape = 1, kHigh = 2 };

constexpr std::array<std::uint8_t, 256> makeClassTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t k = kPlain;
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') k = kEscape;
    if (c >= 0x80) k = kHigh;
    t[static_cast<std::size_t>(c)] = k;
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kClass = makeClassTable();

// The escape written for each ASCII byte of class kEscape.
struct Escape {
  char text[6];
  std::uint8_t len;
};

constexpr std::array<Escape, 128> makeEscapeTable() {
  constexpr char hex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    Escape e{{'\\', 'u', '0', '0', hex[(c >> 4) & 0xf], hex[c & 0xf]}, 6};
    auto shortForm = [&](char x) {
      e.text[1] = x;
      e.len = 2;
    };
    switch (c) {
      case '"':
        shortForm('"');
        break;
      case '\\':
        shortForm('\\');
        break;
      case '\b':
        shortForm('b');
        break;
      case '\t':
        shortForm('t');
        break;
      case '\n':
        shortForm('n');
        break;
      case '\f':
        shortForm('f');
        break;
      case '\r':
        shortForm('r');
        break;
      default:
        break;
    }
    t[static_cast<std::size_t>(c)] = e;
  }
  return t;
}
constexpr std::array<Escape, 128> kEscapes = makeEscapeTable();

// Length of the well-formed UTF-8 sequence (RFC 3629) that starts at `p`, a
// byte >= 0x80, or 0 when that byte does not begin one.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    return (avail >= 2 && cont(p[1])) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;  // stray continuation byte, C0, C1, F5..FF
}

// Index of the first byte in [p, p+16) that is not plain, or 16. Needs 16
// readable bytes.
inline unsigned firstSpecial16(const unsigned char* p) noexcept {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A signed compare catches control bytes and every byte from 0x80 at once.
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  const auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
  return bits == 0 ? 16U : static_cast<unsigned>(__builtin_ctz(bits));
#else
  for (unsigned i = 0; i < 16; ++i) {
    if (kClass[p[i]] != kPlain) return i;
  }
  return 16;
#endif
}

// The 64-bit float nearest 1e-6 and the 32-bit float nearest 1e-6; 1e21 is
// exact at 64 bits and rounds to about 1.00000002e21 at 32 bits.
template <class F>
struct FloatTraits;
template <>
struct FloatTraits<double> {
  static constexpr double kSmall = 1e-6;
  static constexpr double kLarge = 1e21;
  static constexpr double kExactInts = 9007199254740992.0;  // 2^53
};
template <>
struct FloatTraits<float> {
  static constexpr float kSmall = 1e-6F;
  static constexpr float kLarge = 1e21F;
  static constexpr float kExactInts = 16777216.0F;  // 2^24
};

// Appends into the string's own buffer through a raw cursor: the string is
// grown ahead of the cursor (without zero-filling) and cut to the written
// length at the end, or back to its length on entry when the value fails.
class Writer {
 public:
  Writer(std::string& s, std::size_t estimate) : str(s), start(s.size()) {
    growTo(start + estimate + 64);
    cur = str.data() + start;
    lim = str.data() + str.size();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Result<void> finish(bool ok) {
    if (ok) {
      str.resize(static_cast<std::size_t>(cur - str.data()));
      return {};
    }
    str.resize(start);
    return std::unexpected(Error::New(std::string("json: unsupported value: ") + badText()));
  }

  // Room for `n` more bytes at the cursor.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(lim - cur) < n) grow(n);
    return cur;
  }

  template <std::size_t N>
  void lit(const char (&s)[N]) {
    room(N - 1);
    std::memcpy(cur, s, N - 1);
    cur += N - 1;
  }
  void put(char c) {
    room(1);
    *cur++ = c;
  }

  void string(std::string_view s);
  bool float64(double v) { return floating(v); }
  bool float32(float v) { return floating(v); }
  template <class I>
  void integer(I v) {
    room(24);
    cur = std::to_chars(cur, cur + 24, v).ptr;
  }
  bool value(const json::Value& v);
  bool object(const ObjectValue& o);
  void signature(const SignatureEntry& s);
  void signatures(const std::vector<SignatureEntry>& list);
  bool vector(const std::vector<float>& list);
  bool assertion(const Assertion& a);
  bool assertionResponse(const AssertionResponse& r);

 private:
  template <class F>
  bool floating(F v);
  void growTo(std::size_t n) {
    str.resize_and_overwrite(n, [](char*, std::size_t k) { return k; });
  }
  void grow(std::size_t n) {
    const auto off = static_cast<std::size_t>(cur - str.data());
    std::size_t want = str.size() * 2;
    if (want < off + n) want = off + n;
    growTo(want);
    cur = str.data() + off;
    lim = str.data() + str.size();
  }
  [[nodiscard]] const char* badText() const {
    if (std::isnan(bad)) return "NaN";
    return bad > 0 ? "+Inf" : "-Inf";
  }

  std::string& str;
  std::size_t start;
  char* cur = nullptr;
  char* lim = nullptr;
  double bad = 0;
};

void Writer::string(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto end = p + s.size();
  // Work in chunks so that the room needed is bounded: each input byte gives
  // at most 6 output bytes, and a run may take up to 3 bytes past the chunk.
  constexpr std::size_t kChunk = 4096;
  room(1);
  *cur++ = '"';
  while (p < end) {
    const std::size_t chunkLen = std::min<std::size_t>(kChunk, static_cast<std::size_t>(end - p));
    const auto chunkEnd = p + chunkLen;
    char* o = room(6 * chunkLen + 24);
    while (p < chunkEnd) {
      const unsigned char* run = p;
      for (;;) {
        if (chunkEnd - p >= 16) {
          const unsigned i = firstSpecial16(p);
          p += i;
          if (i == 16) continue;
        } else if (p >= chunkEnd) {
          break;
        } else if (kClass[*p] == kPlain) {
          ++p;
          continue;
        }
        // `p` is at a byte that is not plain.
        if (*p >= 0x80) {
          const std::size_t n = utf8SequenceLength(p, end);
          // Every well-formed sequence but U+2028 and U+2029 stays in the run.
          if (n != 0 && !(n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8)) {
            p += n;
            continue;
          }
        }
        break;
      }
      std::memcpy(o, run, static_cast<std::size_t>(p - run));
      o += p - run;
      if (p >= chunkEnd) break;
      const unsigned char c = *p;
      if (c < 0x80) {
        const Escape& e = kEscapes[c];
        std::memcpy(o, e.text, 6);  // every entry holds 6 bytes; only `len` count
        o += e.len;
        ++p;
      } else if (utf8SequenceLength(p, end) == 3) {
        std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        o += 6;
        p += 3;
      } else {
        std::memcpy(o, "\\ufffd", 6);
        o += 6;
        ++p;
      }
    }
    cur = o;
  }
  room(1);
  *cur++ = '"';
}

template <class F>
bool Writer::floating(F v) {
  using T = FloatTraits<F>;
  if (!std::isfinite(v)) {
    bad = static_cast<double>(v);
    return false;
  }
  char* o = room(40);
  const F a = std::fabs(v);
  if (a < T::kExactInts && a == std::trunc(a)) {
    // Integers below 2^53 (2^24) are exact and their own shortest digits
    // once the trailing zeros are padded back in: write them directly.
    if (std::signbit(v)) *o++ = '-';
    cur = std::to_chars(o, o + 24, static_cast<std::int64_t>(a)).ptr;
    return true;
  }
  char buf[40];
  // The shortest round-trip digits at the value's own width: d[.ddd]e±XX.
  const char* const bend =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* q = buf;
  if (*q == '-') *o++ = *q++;
  const char* const e =
      static_cast<const char*>(std::memchr(q, 'e', static_cast<std::size_t>(bend - q)));
  if (a < T::kSmall || a >= T::kLarge) {
    // Exponent form: the mantissa as it stands, the exponent without padding.
    const char* x = e + 2;
    if (*x == '0') ++x;
    const auto mlen = static_cast<std::size_t>(e + 2 - q);
    std::memcpy(o, q, mlen);
    o += mlen;
    const auto xlen = static_cast<std::size_t>(bend - x);
    std::memcpy(o, x, xlen);
    cur = o + xlen;
    return true;
  }
  int exp10 = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), bend, exp10);
  // Digits: q[0], then q[2..e) when there is a point.
  const char lead = q[0];
  const char* frac = e - q > 1 ? q + 2 : e;
  auto fracLen = static_cast<std::size_t>(e - frac);
  if (exp10 >= 0) {
    const auto intDigits = static_cast<std::size_t>(exp10);  // after the lead digit
    *o++ = lead;
    if (fracLen <= intDigits) {
      std::memcpy(o, frac, fracLen);
      o += fracLen;
      std::memset(o, '0', intDigits - fracLen);
      o += intDigits - fracLen;
    } else {
      std::memcpy(o, frac, intDigits);
      o += intDigits;
      *o++ = '.';
      std::memcpy(o, frac + intDigits, fracLen - intDigits);
      o += fracLen - intDigits;
    }
  } else {
    const auto zeros = static_cast<std::size_t>(-exp10 - 1);
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', zeros);
    o += zeros;
    *o++ = lead;
    std::memcpy(o, frac, fracLen);
    o += fracLen;
  }
  cur = o;
  return true;
}

bool Writer::value(const json::Value& v) {
  const auto& var = v.Variant();
  switch (var.index()) {
    case 0:
      lit("null");
      return true;
    case 1:
      if (*std::get_if<bool>(&var)) {
        lit("true");
      } else {
        lit("false");
      }
      return true;
    case 2:
      return float64(*std::get_if<double>(&var));
    case 3:
      integer(*std::get_if<std::int64_t>(&var));
      return true;
    case 4:
      integer(*std::get_if<std::uint64_t>(&var));
      return true;
    case 5:
      string(*std::get_if<std::string>(&var));
      return true;
    case 6: {
      const auto& list = *std::get_if<json::Value::Array>(&var);
      put('[');
      bool first = true;
      for (const auto& item : list) {
        if (!first) put(',');
        first = false;
        if (!value(item)) return false;
      }
      put(']');
      return true;
    }
    case 7: {
      // std::map with std::less<> orders keys by their unsigned bytes.
      const auto& map = *std::get_if<json::Value::Object>(&var);
      put('{');
      bool first = true;
      for (const auto& [key, item] : map) {
        if (!first) put(',');
        first = false;
        string(key);
        put(':');
        if (!value(item)) return false;
      }
      put('}');
      return true;
    }
    default:
      lit("null");
      return true;
  }
}

bool Writer::object(const ObjectValue& o) {
  lit("{\"type\":");
  string(o.Type);
  lit(",\"value\":");
  if (!value(o.Value)) return false;
  put('}');
  return true;
}

void Writer::signature(const SignatureEntry& s) {
  lit("{\"agent_id\":");
  string(s.AgentID);
  lit(",\"signature\":");
  string(s.Signature);
  lit(",\"timestamp\":");
  integer(s.Timestamp);
  put('}');
}

void Writer::signatures(const std::vector<SignatureEntry>& list) {
  // An empty list is written as `null`, as for a list never set.
  if (list.empty()) {
    lit("null");
    return;
  }
  put('[');
  bool first = true;
  for (const auto& s : list) {
    if (!first) put(',');
    first = false;
    signature(s);
  }
  put(']');
}

bool Writer::vector(const std::vector<float>& list) {
  put('[');
  bool first = true;
  for (float f : list) {
    if (!first) put(',');
    first = false;
    if (!float32(f)) return false;
  }
  put(']');
  return true;
}

bool Writer::assertion(const Assertion& a) {
  lit("{\"subject\":");
  string(a.Subject);
  lit(",\"predicate\":");
  string(a.Predicate);
  lit(",\"object\":");
  if (!object(a.Object)) return false;
  lit(",\"confidence\":");
  if (!float64(a.Confidence)) return false;
  lit(",\"signatures\":");
  signatures(a.Signatures);
  if (a.ParentHash) {
    lit(",\"parent_hash\":");
    string(*a.ParentHash);
  }
  lit(",\"source_hash\":");
  string(a.SourceHash);
  if (a.SourceClass) {
    lit(",\"source_class\":");
    string(a.SourceClass->String());
  }
  if (a.VisualHash) {
    lit(",\"visual_hash\":");
    string(*a.VisualHash);
  }
  if (a.Epoch) {
    lit(",\"epoch\":");
    string(*a.Epoch);
  }
  if (a.Lifecycle) {
    lit(",\"lifecycle\":");
    string(a.Lifecycle->String());
  }
  if (!a.Vector.empty()) {
    lit(",\"vector\":");
    if (!vector(a.Vector)) return false;
  }
  put('}');
  return true;
}

bool Writer::assertionResponse(const AssertionResponse& r) {
  lit("{\"hash\":");
  string(r.Hash);
  lit(",\"subject\":");
  string(r.Subject);
  lit(",\"predicate\":");
  string(r.Predicate);
  lit(",\"object\":");
  if (!object(r.Object)) return false;
  lit(",\"confidence\":");
  if (!float64(r.Confidence)) return false;
  if (r.ParentHash) {
    lit(",\"parent_hash\":");
    string(*r.ParentHash);
  }
  lit(",\"source_hash\":");
  string(r.SourceHash);
  lit(",\"source_class\":");
  string(r.SourceClass.String());
  if (r.VisualHash) {
    lit(",\"visual_hash\":");
    string(*r.VisualHash);
  }
  if (r.Epoch) {
    lit(",\"epoch\":");
    string(*r.Epoch);
  }
  lit(",\"lifecycle\":");
  string(r.Lifecycle.String());
  lit(",\"signatures\":");
  signatures(r.Signatures);
  lit(",\"timestamp\":");
  integer(r.Timestamp);
  if (!r.Vector.empty()) {
    lit(",\"vector\":");
    if (!vector(r.Vector)) return false;
  }
  put('}');
  return true;
}

// Rough output sizes, so that a typical record is written without growing.
std::size_t estimate(const json::Value& v) {
  if (const auto* s = v.String()) return s->size() + 8;
  if (const auto* l = v.List()) return 16 * l->size() + 8;
  if (const auto* m = v.Map()) return 48 * m->size() + 8;
  return 24;
}

std::size_t estimate(const std::optional<std::string>& s) { return s ? s->size() + 16 : 0; }

template <class R>
std::size_t estimateRecord(const R& r) {
  return 200 + r.Subject.size() + r.Predicate.size() + r.Object.Type.size() +
         estimate(r.Object.Value) + r.SourceHash.size() + estimate(r.ParentHash) +
         estimate(r.VisualHash) + estimate(r.Epoch) + 240 * r.Signatures.size() +
         16 * r.Vector.size();
}

}  // namespace

Result<void> appendJSON(std::string& out, const Assertion& v) {
  Writer w(out, estimateRecord(v));
  return w.finish(w.assertion(v));
}

Result<void> appendJSON(std::string& out, const ObjectValue& v) {
  Writer w(out, 24 + v.Type.size() + estimate(v.Value));
  return w.finish(w.object(v));
}

Result<void> appendJSON(std::string& out, const SignatureEntry& v) {
  Writer w(out, 64 + v.AgentID.size() + v.Signature.size());
  w.signature(v);
  return w.finish(true);
}

Result<void> appendJSON(std::string& out, const json::Value& v) {
  Writer w(out, estimate(v));
  return w.finish(w.value(v));
}

Result<void> appendJSON(std::string& out, const AssertionResponse& v) {
  Writer w(out, estimateRecord(v) + v.Hash.size());
  return w.finish(w.assertionResponse(v));
}

Result<void> appendJSON(std::string& out, const QueryResult& v) {
  std::size_t size = 64;
  for (const auto& r : v.Assertions) size += estimateRecord(r) + r.Hash.size();
  Writer w(out, size);
  // A page with no assertions is an empty list, not `null`.
  w.lit("{\"assertions\":[");
  bool first = true;
  for (const auto& r : v.Assertions) {
    if (!first) w.put(',');
    first = false;
    if (!w.assertionResponse(r)) return w.finish(false);
  }
  w.lit("],\"total_count\":");
  w.integer(v.TotalCount);
  w.lit(",\"has_more\":");
  if (v.HasMore) {
    w.lit("true}");
  } else {
    w.lit("false}");
  }
  return w.finish(true);
}

Result<void> appendJSON(std::string& out, const CreateResponse& v) {
  Writer w(out, 32 + v.Hash.size() + v.Status.size());
  w.lit("{\"hash\":");
  w.string(v.Hash);
  w.lit(",\"status\":");
  w.string(v.Status);
  w.put('}');
  return w.finish(true);
}

Result<void> appendJSON(std::string& out, const HealthResponse& v) {
  Writer w(out, 64 + v.Status.size() + v.Version.size());
  w.lit("{\"status\":");
  w.string(v.Status);
  w.lit(",\"version\":");
  w.string(v.Version);
  w.lit(",\"assertions_count\":");
  w.integer(v.AssertionsCount);
  w.put('}');
  return w.finish(true);
}

Result<void> appendJSON(std::string& out, double v) {
  Writer w(out, 32);
  return w.finish(w.float64(v));
}

Result<void> appendFloat32(std::string& out, float v) {
  Writer w(out, 32);
  return w.finish(w.float32(v));
}

void appendString(std::string& out, std::string_view s) {
  Writer w(out, s.size() + 2);
  w.string(s);
  (void)w.finish(true);
}

}  // namespace trelm::detail
