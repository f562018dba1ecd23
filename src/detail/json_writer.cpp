// SPDX-License-Identifier: Apache-2.0
#include "detail/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

// TRELM_NO_SIMD builds the portable paths on x86-64 too, so that they are
// tested where the SIMD ones are the default.
#if defined(__SSE2__) && !defined(TRELM_NO_SIMD)
#define TRELM_WRITER_SSE2 1
#include <emmintrin.h>
#endif

#include "detail/shortest_float32.hpp"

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
#if defined(TRELM_WRITER_SSE2)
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

// The 64-bit float nearest 1e-6; 1e21 is exact at 64 bits.
template <class F>
struct FloatTraits;
template <>
struct FloatTraits<double> {
  static constexpr double kSmall = 1e-6;
  static constexpr double kLarge = 1e21;
  static constexpr double kExactInts = 9007199254740992.0;  // 2^53
};

// The eight decimal digits of v < 10^8 (leading zeros included) as byte
// values 0 to 9, the first in the lowest byte: two lanes of four digits,
// then four of two, then eight of one, each split by one multiplication.
inline std::uint64_t decimalBytes8(std::uint32_t v) {
  const std::uint64_t hi = (static_cast<std::uint64_t>(v) * 109951163ULL) >> 40;  // v / 10^4
  const std::uint64_t fours = hi | ((v - hi * 10000) << 32);
  const std::uint64_t hundreds = ((fours * 10486) >> 20) & 0x0000007F0000007FULL;  // lanes / 100
  const std::uint64_t pairs = hundreds | ((fours - 100 * hundreds) << 16);
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;  // lanes / 10
  return tens | ((pairs - 10 * tens) << 8);
}

#if defined(TRELM_WRITER_SSE2)
// The same digits of v as decimalBytes8, in SSE2 lanes, in bytes 0 to 7 of
// the result, then `last` (below 10) in byte 8 and zeros: v / 10^4 and
// v % 10^4 in two 64-bit lanes, each spread over four 16-bit lanes and
// divided there by 1000, 100, 10 and 1 (multiply-high by a reciprocal, then
// by a power of two to finish the shift), less ten times the lane before;
// then packed to bytes.
inline __m128i decimalLanes9(std::uint32_t v, std::uint32_t last) {
  const __m128i x = _mm_cvtsi32_si128(static_cast<int>(v));
  const __m128i hi =
      _mm_srli_epi64(_mm_mul_epu32(x, _mm_set1_epi32(static_cast<int>(0xD1B71759U))), 45);
  const __m128i lo = _mm_sub_epi32(x, _mm_mul_epu32(hi, _mm_set1_epi32(10000)));
  const __m128i pair = _mm_slli_epi64(_mm_unpacklo_epi16(hi, lo), 2);  // 4 hi, 4 lo in two lanes
  const __m128i spread =
      _mm_unpacklo_epi32(_mm_unpacklo_epi16(pair, pair), _mm_unpacklo_epi16(pair, pair));
  const __m128i q = _mm_mulhi_epu16(
      _mm_mulhi_epu16(spread, _mm_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768)),
      _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768));
  const __m128i digits =
      _mm_sub_epi16(q, _mm_slli_epi64(_mm_mullo_epi16(q, _mm_set1_epi16(10)), 16));
  return _mm_packus_epi16(digits, _mm_cvtsi32_si128(static_cast<int>(last)));
}
#endif

// Appends into the string's own buffer through a raw cursor: the string is
// grown ahead of the cursor (without zero-filling) and cut to the written
// length at the end, or back to its length on entry when the value fails.
class Writer {
 public:
  // Keeps whatever `s` already holds and writes after it. From here until `finish`, the string's
  // size is the working size, so the bytes between `cur` and `lim` count as part of the string but
  // hold no output yet.
  Writer(std::string& s, std::size_t estimate) : str(s), start(s.size()) {
    growTo(start + estimate + 64);
    cur = str.data() + start;
    lim = str.data() + str.size();
  }
  // A copy would hold raw cursors into the same string, and growth through one of the two could
  // leave the other's dangling.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Has to run on each way out of an append, on success too: it alone cuts the string from its
  // working size to the written length.
  Result<void> finish(bool ok) {
    if (ok) {
      str.resize(static_cast<std::size_t>(cur - str.data()));
      return {};
    }
    // Drops the partial output in one step, so the methods that fail can return at once without
    // closing brackets or moving `cur` back. `badText` reads `bad`, so `ok` may be false only
    // after a float method or `vector` has set it.
    str.resize(start);
    return std::unexpected(Error::New(std::string("json: unsupported value: ") + badText()));
  }

  // Room for `n` more bytes at the cursor.
  char* room(std::size_t n) {
    // Growth may move the buffer, so a pointer returned here is good only until the next call that
    // can grow it.
    if (static_cast<std::size_t>(lim - cur) < n) grow(n);
    return cur;
  }

  // `N` counts the literal's closing NUL, which must not reach the output: "null" has N = 5 and 4
  // bytes are copied.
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
  bool float64(double v);
  bool float32(float v);
  template <class I>
  void integer(I v) {
    // The longest 64-bit texts, -9223372036854775808 and 18446744073709551615, have 20 characters
    // each, so `to_chars` cannot run out of room and its error code needs no check.
    room(24);
    cur = std::to_chars(cur, cur + 24, v).ptr;
  }
  bool value(const json::Value& v);
  bool object(const ObjectValue& o);
  void signature(const SignatureEntry& s);
  void signatures(const std::vector<SignatureEntry>& list);
  bool vector(std::span<const float> list);
  bool assertion(const Assertion& a);
  bool assertionResponse(const AssertionResponse& r);

 private:
  void growTo(std::size_t n) {
    str.resize_and_overwrite(n, [](char*, std::size_t k) { return k; });
  }
  void grow(std::size_t n) {
    // The cursor is saved as an offset because `growTo` may reallocate, after which both raw
    // pointers must be rebuilt from the new `data()`.
    const auto off = static_cast<std::size_t>(cur - str.data());
    // Doubling keeps repeated growth cheap, and the second test covers a single large request:
    // with size 100, the cursor at 90 and n = 300, doubling gives 200, which is less than 390, so
    // 390 is used.
    std::size_t want = str.size() * 2;
    if (want < off + n) want = off + n;
    growTo(want);
    cur = str.data() + off;
    lim = str.data() + str.size();
  }
  [[nodiscard]] const char* badText() const {
    // NaN has to be tested first: `bad > 0` is false for it, so it would be reported as "-Inf".
    if (std::isnan(bad)) return "NaN";
    return bad > 0 ? "+Inf" : "-Inf";
  }

  std::string& str;
  std::size_t start;
  char* cur = nullptr;
  char* lim = nullptr;
  // The float that stopped the writing, kept for the error message; a 32-bit value is widened,
  // which preserves NaN and the sign of an infinity.
  double bad = 0;
};

void Writer::string(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto end = p + s.size();
  // Work in chunks so that the room needed is bounded: each input byte gives
  // at most 6 output bytes, plus 16 for the block copy below.
  constexpr std::size_t kChunk = 4096;
  room(1);
  *cur++ = '"';
  while (p < end) {
    const std::size_t chunkLen = std::min<std::size_t>(kChunk, static_cast<std::size_t>(end - p));
    const auto chunkEnd = p + chunkLen;
    char* o = room(6 * chunkLen + 24);
    while (p < chunkEnd) {
      if (chunkEnd - p >= 16) {
        // Copy 16 bytes ahead of the test and keep the plain ones: scanning
        // and copying in one pass, with no call for short runs.
        std::memcpy(o, p, 16);
        const unsigned i = firstSpecial16(p);
        p += i;
        o += i;
        if (i == 16) continue;
      } else if (kClass[*p] == kPlain) {
        *o++ = static_cast<char>(*p++);
        continue;
      }
      // `p` is at a byte that is not plain.
      const unsigned char c = *p;
      if (c < 0x80) {
        const Escape& e = kEscapes[c];
        std::memcpy(o, e.text, 6);  // every entry holds 6 bytes; only `len` count
        o += e.len;
        ++p;
        continue;
      }
      const std::size_t n = utf8SequenceLength(p, end);
      if (n == 3 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8 && c == 0xE2) {
        std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        o += 6;
        p += 3;
      } else if (n != 0) {
        // A well-formed sequence, unchanged. It may end past the chunk, never
        // past the string.
        o[0] = static_cast<char>(p[0]);
        o[1] = static_cast<char>(p[1]);
        if (n > 2) o[2] = static_cast<char>(p[2]);
        if (n > 3) o[3] = static_cast<char>(p[3]);
        o += n;
        p += n;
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

// Lays out the shortest digits d[0..n) with decimal exponent `exp10` (the
// value is d[0].d[1..n) x 10^exp10). `d` must have 24 readable bytes and `o`
// 48 writable ones: the copies are of fixed size and the cursor moves by the
// real length.
inline char* layoutDigits(char* o, const char* d, int n, int exp10, bool exponentForm) {
  static constexpr char kZeros[24] = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
                                      '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0'};
  const auto un = static_cast<std::size_t>(n);
  if (exponentForm) {
    *o = d[0];
    o[1] = '.';
    std::memcpy(o + 2, d + 1, 16);
    o += n > 1 ? un + 1 : 1;
    *o++ = 'e';
    *o++ = exp10 < 0 ? '-' : '+';
    unsigned x = static_cast<unsigned>(exp10 < 0 ? -exp10 : exp10);
    if (x >= 100) {
      *o++ = static_cast<char>('0' + x / 100);
      x %= 100;
      *o++ = static_cast<char>('0' + x / 10);
    } else if (x >= 10) {
      *o++ = static_cast<char>('0' + x / 10);
    }
    *o++ = static_cast<char>('0' + x % 10);
    return o;
  }
  if (exp10 >= 0) {
    const auto intDigits = static_cast<std::size_t>(exp10) + 1;
    std::memcpy(o, d, 24);
    if (un <= intDigits) {
      std::memcpy(o + un, kZeros, 24);  // at most 21 - 1 zeros of padding
      return o + intDigits;
    }
    o[intDigits] = '.';
    std::memcpy(o + intDigits + 1, d + intDigits, 16);
    return o + un + 1;
  }
  const auto zeros = static_cast<std::size_t>(-exp10 - 1);  // at most 5 in plain form
  std::memcpy(o, "0.000000", 8);
  o += 2 + zeros;
  std::memcpy(o, d, 24);
  return o + un;
}

// The general path: std::to_chars's shortest digits at the value's own
// width, as d[.ddd]e±XX with at least two exponent digits, laid out by the
// rules. `a` is finite and positive; `o` needs 48 writable bytes.
template <class F>
char* writeViaToChars(char* o, F a) {
  using T = FloatTraits<F>;
  char buf[48] = {};
  const char* const end =
      std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific).ptr;
  const char* const e = end[-4] == 'e' ? end - 4 : end - 5;
  int exp10 = (e[2] - '0') * 10 + (e[3] - '0');
  if (e + 5 == end) exp10 = exp10 * 10 + (e[4] - '0');
  if (e[1] == '-') exp10 = -exp10;
  // Make the digits contiguous: move the lead digit onto the point.
  const char* digits = buf;
  int n = 1;
  if (buf[1] == '.') {
    buf[1] = buf[0];
    digits = buf + 1;
    n = static_cast<int>(e - digits);
  }
  return layoutDigits(o, digits, n, exp10, a < T::kSmall || a >= T::kLarge);
}

// Room a 32-bit float's text needs: at most 22 bytes ("-999999950000000000000"),
// and 48 writable bytes at the cursor for the fixed-size stores.
constexpr std::size_t kFloat32Text = 22;
constexpr std::size_t kFloatSlack = 48;

__extension__ typedef unsigned __int128 U128;

// The 32-bit floats nearest 1e-6 and 1e21 (about 9.99999997e-7 and
// 1.00000002e21) as the integers that the bits of positive floats are: the
// thresholds of the exponent form are compared on the bits.
constexpr std::uint32_t kSmallBits = std::bit_cast<std::uint32_t>(1e-6F);
constexpr std::uint32_t kLargeBits = std::bit_cast<std::uint32_t>(1e21F);
constexpr std::uint32_t kInfinityBits = 0x7F800000U;

// The digits of a positive 32-bit float's text: the nine digits of its
// shortest digits m (with leading zeros; m may end in zeros), how many of
// them m has and how many are significant, and the exponent of the first.
struct DigitText {
  std::uint64_t low8;  // the second to the ninth digit in ASCII, the second in the lowest byte
  char first;          // the first digit in ASCII
  std::int8_t len;     // digits of m
  std::int8_t n;       // significant digits of m: len less its trailing zeros
  std::int8_t exp10;   // decimal exponent of m's first digit
};

inline DigitText digitText(Decimal32 dec) {
  const std::uint32_t m = dec.digits;
  const std::uint32_t first = m / 100000000;
  const std::uint64_t raw = decimalBytes8(m - first * 100000000);
  // Leading and trailing zeros without a loop: the bytes of `raw` that are
  // not zero are the digits that are not 0.
  const int len = first != 0 ? 9 : 8 - (std::countr_zero(raw | (std::uint64_t{1} << 63)) >> 3);
  const int last = (71 - std::countl_zero(raw)) / 8;  // of the nine; 0 when raw is 0
  return {raw | 0x3030303030303030ULL, static_cast<char>('0' + first),
          static_cast<std::int8_t>(len), static_cast<std::int8_t>(len - (8 - last)),
          static_cast<std::int8_t>(dec.exponent + len - 1)};
}

// Lays out a positive 32-bit float's digits by the plain or the exponent
// form. `o` needs 48 writable bytes: the digits stay in a register until a
// few fixed-size stores, and the cursor moves by the real length.
inline char* layoutFloat32(char* o, const DigitText& t, bool exponentForm) {
  const std::uint64_t low8 = t.low8;
  const int len = t.len;
  const int exp10 = t.exp10;
  const auto un = static_cast<std::size_t>(t.n);
  if (!exponentForm && exp10 < 0) [[likely]] {
    // 0.000ddd, with at most 5 zeros after the point in plain form: the
    // common case of vectors, written with 64-bit shifts only. With nine
    // digits the first goes in its own byte; with fewer it is a leading
    // zero, and the eight after it are shifted to drop the others.
    const auto zeros = static_cast<std::size_t>(-exp10 - 1);
    char* const digits = o + 2 + zeros;
    const bool allNine = len == 9;
    const auto drop = static_cast<unsigned>(8 - len + (allNine ? 1 : 0));  // leading zeros in low8
    const std::uint64_t rest = low8 >> (8 * drop);
    std::memcpy(o, "0.000000", 8);
    *digits = t.first;
    std::memcpy(digits + (allNine ? 1 : 0), &rest, 8);
    return digits + un;
  }
  const U128 nine =
      static_cast<U128>(static_cast<unsigned char>(t.first)) | (static_cast<U128>(low8) << 8);
  U128 d = nine >> (8 * (9 - len));  // digit i in byte i
  if (!exponentForm) {
    const auto intDigits = static_cast<std::size_t>(exp10) + 1;
    if (un <= intDigits) {
      std::memcpy(o, &d, 16);
      std::memcpy(o + un, "000000000000000000000000", 24);  // at most 21 - 1 zeros
      return o + intDigits;
    }
    // 1 <= intDigits < n <= 9: the point goes between the digits.
    const unsigned shift = 8 * static_cast<unsigned>(intDigits);
    const U128 low = d & ((static_cast<U128>(1) << shift) - 1);
    d = low | (static_cast<U128>('.') << shift) | ((d >> shift) << (shift + 8));
    std::memcpy(o, &d, 16);
    return o + un + 1;
  }
  if (un > 1) d = (d & 0xFF) | (static_cast<U128>('.') << 8) | ((d >> 8) << 16);
  std::memcpy(o, &d, 16);
  o += un > 1 ? un + 1 : 1;
  *o++ = 'e';
  *o++ = exp10 < 0 ? '-' : '+';
  const auto x = static_cast<unsigned>(exp10 < 0 ? -exp10 : exp10);  // at most 45
  *o = static_cast<char>('0' + x / 10);
  o += x >= 10 ? 1 : 0;
  *o++ = static_cast<char>('0' + x % 10);
  return o;
}

// The text of a finite 32-bit float with bits `bits` and digits `t` at `o`
// (48 writable bytes); returns its end. The sign is written without a
// branch, since the signs of real data are unpredictable.
inline char* writeFloat32Text(char* o, std::uint32_t bits, const DigitText& t) {
  const std::uint32_t abits = bits & 0x7FFFFFFFU;
  *o = '-';
  o += bits >> 31;
  if (abits == 0) [[unlikely]] {
    *o = '0';
    return o + 1;
  }
  return layoutFloat32(o, t, abits < kSmallBits || abits >= kLargeBits);
}

// The text of any other finite float at `o` (48 writable bytes); returns
// its end.
inline char* writeOther32(char* o, std::uint32_t bits) {
  // (Zero's digits are 0, which its text does not use.)
  return writeFloat32Text(o, bits, digitText(shortestDecimal32(bits & 0x7FFFFFFFU)));
}

#if defined(TRELM_WRITER_SSE2)
constexpr std::uint32_t kOneBits = std::bit_cast<std::uint32_t>(1.0F);

// The plain form 0.000ddd of digits `dec` whose value lies in [1e-6, 1), the
// common case of vectors. The digits (the eight of the head with leading
// zeros, then the last) are laid out at the place that their exponent
// gives; those that fall on the "0." are zeros (there are at most two: the
// digits of a normal float's significand are at least seven at that
// exponent), and the "0." is written over them. Only the trailing zeros
// need counting. `o` needs 32 writable bytes.
inline char* layoutFraction32(char* o, shortest32::SplitDecimal32 dec) {
  // The nine digits in bytes 0 to 8, the last in byte 8.
  const __m128i nine = decimalLanes9(dec.head, dec.last);
  // The first of the nine has the exponent dec.exponent + 8, and goes at
  // o + 1 - (dec.exponent + 8). Sixteen bytes go there; those after the
  // ninth are past the end.
  char* const d = o - 7 - dec.exponent;
  std::memcpy(o, "0.000000", 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_add_epi8(nine, _mm_set1_epi8('0')));
  std::memcpy(o, "0.", 2);
  // The text ends after the last digit that is not 0, found without a
  // branch (the last digits are 0 by chance); bit 0 stands for digit 0,
  // which is not 0 when all the others are (the digits are not all 0).
  const auto zeros =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(nine, _mm_setzero_si128())));
  const unsigned nonZero = (zeros ^ 0xFFFFU) | 1;
  return d + 1 + (31 ^ std::countl_zero(nonZero));  // after the highest bit set
}

// Whether the float with bits `bits` is in [1e-6, 1) (either sign), and
// normal and not a power of two: the common case, for writeFraction32.
inline bool isFraction32(std::uint32_t bits) {
  const std::uint32_t abits = bits & 0x7FFFFFFFU;
  return (abits - kSmallBits < kOneBits - kSmallBits) & ((abits & 0x7FFFFFU) != 0);
}

// The text of a float for which isFraction32 holds at `o` (48 writable
// bytes); returns its end. The sign is written without a branch, since the
// signs of real data are unpredictable.
inline char* writeFraction32(char* o, std::uint32_t bits) {
  *o = '-';
  return layoutFraction32(o + (bits >> 31),
                          shortest32::nearest(shortest32::kNearScales[(bits >> 23) & 0xFFU],
                                              2 * ((bits & 0x7FFFFFU) | shortest32::kCMin)));
}

#else
// Without SSE2 every float takes the general path.
inline bool isFraction32(std::uint32_t) { return false; }
inline char* writeFraction32(char* o, std::uint32_t bits) { return writeOther32(o, bits); }
#endif

// A finite 32-bit float's text at `o`; returns its end, or nullptr for NaN
// and the infinities.
inline char* writeFloat32(char* o, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  if (isFraction32(bits)) return writeFraction32(o, bits);
  if ((bits & 0x7FFFFFFFU) >= kInfinityBits) return nullptr;
  return writeOther32(o, bits);
}

// A finite 64-bit float's text at `o` (48 writable bytes), or nullptr.
inline char* writeFloat64(char* o, double v) {
  if (!std::isfinite(v)) return nullptr;
  *o = '-';
  o += std::signbit(v) ? 1 : 0;
  const double a = std::fabs(v);
  if (a < FloatTraits<double>::kExactInts) {
    // Integers below 2^53 are exact and their own shortest digits once the
    // trailing zeros are padded back in: write them directly.
    const auto i = static_cast<std::int64_t>(a);
    if (static_cast<double>(i) == a) return std::to_chars(o, o + 24, i).ptr;
  }
  return writeViaToChars(o, a);
}

bool Writer::float64(double v) {
  // A null result means the value has no JSON text. `cur` is assigned only after that check, so it
  // never becomes null.
  char* end = writeFloat64(room(kFloatSlack), v);
  if (end == nullptr) {
    bad = v;
    return false;
  }
  cur = end;
  return true;
}

bool Writer::float32(float v) {
  char* end = writeFloat32(room(kFloatSlack), v);
  if (end == nullptr) {
    bad = static_cast<double>(v);
    return false;
  }
  cur = end;
  return true;
}

// The case numbers follow the order of the variant's alternatives. Reordering those without
// changing the cases would make `get_if` return null, which is dereferenced here unchecked. Nested
// lists and maps recurse, so stack use grows with the depth of the value.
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
      // Integers do not pass through a double, so 9007199254740993 (2^53 + 1), which no double can
      // hold, keeps its last digit.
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
        // Only a float can fail, at whatever depth; the failure passes straight up and leaves the
        // open brackets for `finish` to cut away.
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
      // A variant left valueless by an exception has an index outside the cases above and ends up
      // here.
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

// Returns nothing because no member is a float, so there is no value that could be refused.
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

bool Writer::vector(std::span<const float> list) {
  // One room check per block of elements; each element then goes straight
  // in, followed by a comma, and the last comma becomes the bracket.
  constexpr std::size_t kBlock = 64;
  put('[');
  const float* p = list.data();
  const float* const end = p + list.size();
  while (p != end) {
    const float* const blockEnd =
        p + std::min<std::size_t>(static_cast<std::size_t>(end - p), kBlock);
    char* o = room(static_cast<std::size_t>(blockEnd - p) * (kFloat32Text + 1) + kFloatSlack);
    for (; p != blockEnd; ++p) {
      // As writeFloat32 does.
      const auto bits = std::bit_cast<std::uint32_t>(*p);
      if (isFraction32(bits)) [[likely]] {
        o = writeFraction32(o, bits);
      } else if ((bits & 0x7FFFFFFFU) < kInfinityBits) {
        o = writeOther32(o, bits);
      } else {
        bad = static_cast<double>(*p);
        return false;
      }
      *o++ = ',';
    }
    cur = o;
  }
  if (!list.empty()) --cur;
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
  // Written even when the list is empty, then as `null`, whereas an empty `Vector` below loses its
  // key altogether.
  signatures(a.Signatures);
  // Only an absent optional drops its key; one that holds an empty string is still written, as "".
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
  // Here the source class and the lifecycle are plain members, not optionals as in `Assertion`, so
  // their keys are always present.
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
  // Looks only one level deep: a list of 10 items counts as 168 bytes whatever the items hold. Too
  // low a guess costs a regrowth, not correctness, because each write still checks its room.
  if (const auto* s = v.String()) return s->size() + 8;
  if (const auto* l = v.List()) return 16 * l->size() + 8;
  if (const auto* m = v.Map()) return 48 * m->size() + 8;
  return 24;
}

std::size_t estimate(const std::optional<std::string>& s) { return s ? s->size() + 16 : 0; }

// Serves both `Assertion` and `AssertionResponse`, so it uses only members they share; callers add
// the size of `Hash` themselves.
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
  // The argument is evaluated first, so the record is fully written, or has failed, before
  // `finish` trims the string.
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
  // Summed over the whole page so that the buffer is sized once up front instead of being regrown
  // and copied as records are added.
  for (const auto& r : v.Assertions) size += estimateRecord(r) + r.Hash.size();
  Writer w(out, size);
  // A page with no assertions is an empty list, not `null`.
  w.lit("{\"assertions\":[");
  bool first = true;
  for (const auto& r : v.Assertions) {
    if (!first) w.put(',');
    first = false;
    // One refused record discards the whole page, including the records already written before it.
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

// An empty list gives "[]" here, not `null`.
Result<void> appendFloat32List(std::string& out, std::span<const float> v) {
  Writer w(out, 16 * v.size() + 2);
  return w.finish(w.vector(v));
}

void appendString(std::string& out, std::string_view s) {
  // The 2 is for the quotes; escapes that lengthen the text are covered by the room check made for
  // each chunk.
  Writer w(out, s.size() + 2);
  w.string(s);
  (void)w.finish(true);
}

}  // namespace trelm::detail
