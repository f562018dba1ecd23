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
};

__extension__ typedef unsigned __int128 U128;

// Shortest round-trip digits of a 32-bit float, computed at 32-bit width by
// Giulietti's Schubfach method ("The Schubfach way to render doubles", 2020),
// binary32 variant: three multiplications and no data-dependent branch on
// the common path. kG1[k + 45] is the top 63 bits of
// floor(10^-k * 2^(125 - floor(log2(10^-k)))) + 1, generated exactly with
// big-integer arithmetic. Every finite float has been checked
// against std::to_chars (see the exhaustive float test).
namespace schubfach32 {

constexpr int kQMin = -149;
constexpr std::uint32_t kCMin = 1U << 23;
constexpr int kKMin = -45;
// Below this significand a subnormal has too few bits for the method.
constexpr std::uint32_t kCTiny = 8;

constexpr std::uint64_t kG1[77] = {
    0x59aedfc10d7279c5ULL, 0x47bf19673df52e37ULL, 0x72cb5bd86321e38cULL, 0x5bd5e313828182d6ULL,
    0x4977e8dc68679bdfULL, 0x758ca7c70d7292feULL, 0x5e0a1fd271287598ULL, 0x4b3b4ca85a86c47aULL,
    0x785ee10d5da46d90ULL, 0x604be73de4838ad9ULL, 0x4d0985cb1d3608aeULL, 0x7b426fab61f00de3ULL,
    0x629b8c891b267182ULL, 0x4ee2d6d415b85aceULL, 0x7e37be2022c0914bULL, 0x64f964e68233a76fULL,
    0x50c783eb9b5c85f2ULL, 0x409f9cbc7c4a04c2ULL, 0x6765c793fa10079dULL, 0x52b7d2dcc80cd2e4ULL,
    0x422ca8b0a00a4250ULL, 0x69e10de76676d080ULL, 0x54b40b1f852bda00ULL, 0x43c33c1937564800ULL,
    0x6c6b935b8bbd4000ULL, 0x56bc75e2d6310000ULL, 0x4563918244f40000ULL, 0x6f05b59d3b200000ULL,
    0x58d15e1762800000ULL, 0x470de4df82000000ULL, 0x71afd498d0000000ULL, 0x5af3107a40000000ULL,
    0x48c2739500000000ULL, 0x746a528800000000ULL, 0x5d21dba000000000ULL, 0x4a817c8000000000ULL,
    0x7735940000000000ULL, 0x5f5e100000000000ULL, 0x4c4b400000000000ULL, 0x7a12000000000000ULL,
    0x61a8000000000000ULL, 0x4e20000000000000ULL, 0x7d00000000000000ULL, 0x6400000000000000ULL,
    0x5000000000000000ULL, 0x4000000000000000ULL, 0x6666666666666666ULL, 0x51eb851eb851eb85ULL,
    0x4189374bc6a7ef9dULL, 0x68db8bac710cb295ULL, 0x53e2d6238da3c211ULL, 0x431bde82d7b634daULL,
    0x6b5fca6af2bd215eULL, 0x55e63b88c230e77eULL, 0x44b82fa09b5a52cbULL, 0x6df37f675ef6eadfULL,
    0x57f5ff85e592557fULL, 0x465e6604b7a84465ULL, 0x709709a125da0709ULL, 0x5a126e1a84ae6c07ULL,
    0x480ebe7b9d58566cULL, 0x734aca5f6226f0adULL, 0x5c3bd5191b525a24ULL, 0x49c97747490eae83ULL,
    0x760f253edb4ab0d2ULL, 0x5e72843249088d75ULL, 0x4b8ed0283a6d3df7ULL, 0x78e480405d7b9658ULL,
    0x60b6cd004ac94513ULL, 0x4d5f0a66a23a9da9ULL, 0x7bcb43d769f762a8ULL, 0x63090312bb2c4eedULL,
    0x4f3a68dbc8f03f24ULL, 0x7ec3daf941806506ULL, 0x65697bfa9acd1d9fULL, 0x51212ffbaf0a7e18ULL,
    0x40e7599625a1fe7aULL,
};

// floor(log10(2^q)), floor(log10(3/4 * 2^q)) and floor(log2(10^e)), exact
// over the ranges used here (checked against exact arithmetic).
constexpr int flog10pow2(int q) {
  return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083LL) >> 41);
}
constexpr int flog10threeQuartersPow2(int q) {
  return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083LL - 274743187321LL) >> 41);
}
constexpr int flog2pow10(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 913124641741LL) >> 38);
}

// The top bits of g * cp / 2^95, with a sticky bit for the rest.
inline std::uint64_t rop(std::uint64_t g, std::uint64_t cp) {
  const auto x1 = static_cast<std::uint64_t>((static_cast<U128>(g) * cp) >> 64);
  return (x1 >> 31) | (((x1 & 0xFFFFFFFFULL) + 0xFFFFFFFFULL) >> 32);
}

struct Decimal {
  std::uint32_t mantissa;  // no trailing zeros
  int exponent;            // value = mantissa x 10^exponent
};

// The value c * 2^q, c > 0.
inline Decimal toDecimal(int q, std::uint32_t c) {
  const std::uint64_t out = c & 1;  // an odd significand excludes the bounds
  const std::uint64_t cb = static_cast<std::uint64_t>(c) << 2;
  const std::uint64_t cbr = cb + 2;
  std::uint64_t cbl = 0;
  int k = 0;
  if (c != kCMin || q == kQMin) {
    cbl = cb - 2;
    k = flog10pow2(q);
  } else {
    cbl = cb - 1;  // the gap below a power of two is half as wide
    k = flog10threeQuartersPow2(q);
  }
  const int h = q + flog2pow10(-k) + 33;
  const std::uint64_t g = kG1[k - kKMin] + 1;
  const std::uint64_t vb = rop(g, cb << h);
  const std::uint64_t vbl = rop(g, cbl << h);
  const std::uint64_t vbr = rop(g, cbr << h);

  // Both outcomes are computed and one is selected without a branch: which
  // one wins depends on the digits and would defeat the branch predictor.
  const std::uint64_t s = vb >> 2;
  const std::uint64_t t = s + 1;
  // One digit fewer, when exactly one of its two neighbours of v reads back.
  // (The published method starts at s >= 100, as it always writes two
  // digits; a few subnormals such as 3e-44 need the shorter form here.)
  const std::uint64_t s10 = (s * 1717986919ULL) >> 34;  // s / 10
  const bool upin = vbl + out <= (10 * s10) << 2;
  const bool wpin = (10 * s10 + 10) * 4 + out <= vbr;
  const bool shorter = (s >= 10) & (upin != wpin);
  const std::uint64_t fShort = s10 + static_cast<std::uint64_t>(!upin);  // and k + 1
  // Otherwise the one of s and t that reads back, or the nearer (the even
  // one on a tie) when both do.
  const bool uin = vbl + out <= s << 2;
  const bool win = (t << 2) + out <= vbr;
  const auto cmp = static_cast<std::int64_t>(vb) - static_cast<std::int64_t>((s + t) << 1);
  const bool nearerS = (cmp < 0) | ((cmp == 0) & ((s & 1) == 0));
  const bool takeS = (uin != win) ? uin : nearerS;
  const std::uint64_t fLong = t - static_cast<std::uint64_t>(takeS);
  const std::uint64_t keepShort = 0 - static_cast<std::uint64_t>(shorter);  // all ones or zero
  auto m = static_cast<std::uint32_t>((fShort & keepShort) | (fLong & ~keepShort));
  k += static_cast<int>(shorter);
  while (m % 10 == 0) {
    m /= 10;
    ++k;
  }
  return {m, k};
}

}  // namespace schubfach32

// Two ASCII digits for each value below 100, as little-endian 16-bit words.
constexpr std::array<std::uint16_t, 100> makeDigitPairs() {
  std::array<std::uint16_t, 100> t{};
  for (unsigned i = 0; i < 100; ++i) {
    t[i] = static_cast<std::uint16_t>(('0' + i / 10) | (('0' + i % 10) << 8));
  }
  return t;
}
constexpr std::array<std::uint16_t, 100> kDigitPairs = makeDigitPairs();

// The eight ASCII digits of v < 10^8 (leading zeros included), the first in
// the lowest byte, built in a register: no store that a later load of the
// same bytes would have to wait for.
inline std::uint64_t asciiDigits8(std::uint32_t v) {
  const std::uint32_t hi = v / 10000;
  const std::uint32_t lo = v % 10000;
  return static_cast<std::uint64_t>(kDigitPairs[hi / 100]) |
         (static_cast<std::uint64_t>(kDigitPairs[hi % 100]) << 16) |
         (static_cast<std::uint64_t>(kDigitPairs[lo / 100]) << 32) |
         (static_cast<std::uint64_t>(kDigitPairs[lo % 100]) << 48);
}

// The number of decimal digits of 0 < v < 10^9.
inline int digitCount9(std::uint32_t v) {
  static constexpr std::uint32_t kPow10[10] = {1,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};
  const auto guess = (static_cast<unsigned>(std::bit_width(v)) * 1233) >> 12;  // ~ log10(2^bits)
  return static_cast<int>(guess) + (v >= kPow10[guess] ? 1 : 0);
}

// Writes a 32-bit float's shortest digits `mantissa` with decimal exponent
// `exp10` (of the last digit) by the plain or exponent form; `o` needs 48
// writable bytes. The digits stay in registers until their final stores.
inline char* layoutFloat32(char* o, std::uint32_t mantissa, int exp10Last, bool exponentForm) {
  const int n = digitCount9(mantissa);
  const int exp10 = exp10Last + n - 1;  // exponent of the first digit
  // Nine digits with leading zeros, then the zeros shifted out: digit i
  // ends up in byte i.
  const U128 nine = static_cast<U128>('0' + mantissa / 100000000) |
                    (static_cast<U128>(asciiDigits8(mantissa % 100000000)) << 8);
  U128 d = nine >> (8 * (9 - n));
  const auto un = static_cast<std::size_t>(n);
  if (exponentForm) {
    if (n > 1) d = (d & 0xFF) | (static_cast<U128>('.') << 8) | ((d >> 8) << 16);
    std::memcpy(o, &d, 16);
    o += n > 1 ? un + 1 : 1;
    *o++ = 'e';
    *o++ = exp10 < 0 ? '-' : '+';
    const unsigned x = static_cast<unsigned>(exp10 < 0 ? -exp10 : exp10);  // at most 45
    if (x >= 10) *o++ = static_cast<char>('0' + x / 10);
    *o++ = static_cast<char>('0' + x % 10);
    return o;
  }
  if (exp10 >= 0) {
    const auto intDigits = static_cast<std::size_t>(exp10) + 1;
    if (un <= intDigits) {
      std::memcpy(o, &d, 16);
      std::memcpy(o + un, "000000000000000000000000", 24);  // at most 21 - 1 zeros
      return o + intDigits;
    }
    // 1 <= intDigits < n <= 9: split the digits around the point.
    const unsigned shift = 8 * static_cast<unsigned>(intDigits);
    const U128 low = d & ((static_cast<U128>(1) << shift) - 1);
    d = low | (static_cast<U128>('.') << shift) | ((d >> shift) << (shift + 8));
    std::memcpy(o, &d, 16);
    return o + un + 1;
  }
  const auto zeros = static_cast<std::size_t>(-exp10 - 1);  // at most 5 in plain form
  std::memcpy(o, "0.000000", 8);
  o += 2 + zeros;
  std::memcpy(o, &d, 16);
  return o + un;
}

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
  bool float64(double v);
  bool float32(float v);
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

// A finite 32-bit float's text at `o`; returns its end, or nullptr for NaN
// and the infinities. Works on the bits: the comparisons with the thresholds
// are integer comparisons of positive floats, and the sign is written
// without a branch, since the signs of real data are unpredictable.
inline char* writeFloat32(char* o, float v) {
  constexpr std::uint32_t kSmallBits = std::bit_cast<std::uint32_t>(1e-6F);
  constexpr std::uint32_t kLargeBits = std::bit_cast<std::uint32_t>(1e21F);
  const auto bits = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t abits = bits & 0x7FFFFFFFU;
  if (abits >= 0x7F800000U) return nullptr;
  *o = '-';
  o += bits >> 31;
  const std::uint32_t biased = abits >> 23;
  const std::uint32_t fraction = abits & 0x7FFFFFU;
  if (biased - 127 < 24) {
    // 1 <= |v| < 2^24: an integer when the bits below the point are zero.
    // Integers this small are exact and their own shortest digits.
    const std::uint32_t shift = 150 - biased;
    const std::uint32_t m = fraction | 0x800000U;
    if ((m & ((1U << shift) - 1)) == 0) {
      const std::uint32_t i = m >> shift;
      const int n = digitCount9(i);
      const std::uint64_t d = asciiDigits8(i) >> (8 * (8 - n));
      std::memcpy(o, &d, 8);
      return o + n;
    }
  }
  if (abits == 0) {
    *o = '0';
    return o + 1;
  }
  if (biased == 0 && fraction < schubfach32::kCTiny) {
    return writeViaToChars(o, std::bit_cast<float>(abits));
  }
  const auto dec = biased != 0 ? schubfach32::toDecimal(static_cast<int>(biased) - 150,
                                                        fraction | schubfach32::kCMin)
                               : schubfach32::toDecimal(schubfach32::kQMin, fraction);
  return layoutFloat32(o, dec.mantissa, dec.exponent, abits < kSmallBits || abits >= kLargeBits);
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
  // One room check per block of elements; each element then goes straight in.
  constexpr std::size_t kBlock = 64;
  put('[');
  for (std::size_t i = 0; i < list.size();) {
    const std::size_t blockEnd = std::min(list.size(), i + kBlock);
    char* o = room((blockEnd - i) * (kFloat32Text + 1) + kFloatSlack);
    for (; i < blockEnd; ++i) {
      *o = ',';
      o += i != 0 ? 1 : 0;
      char* end = writeFloat32(o, list[i]);
      if (end == nullptr) {
        bad = static_cast<double>(list[i]);
        return false;
      }
      o = end;
    }
    cur = o;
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
