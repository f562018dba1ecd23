// SPDX-License-Identifier: Apache-2.0
#pragma once

// Float text for the JSON writer. The contract, stated once: a finite float
// x of 64 or 32 bits is written with the shortest digits that read back to
// x at its own width (the nearest of them on a tie, as std::to_chars
// chooses), in exponent form (d[.ddd]e±X, the sign always written, no
// padding of the exponent) when x is not zero and |x| is below 1e-6 or at
// least 1e21 (the floats of x's width nearest those), and otherwise in plain
// form (no exponent, no trailing zeros after a point, no point without a
// digit after it); a negative x, -0 included, has a leading minus sign. NaN
// and the infinities are not written.
//
// Both writers store through a raw cursor with fixed-size copies: the
// output must have kFloatSlack writable bytes, and the cursor moves by the
// text's real length. The 32-bit digits come from shortest_float32.hpp, the
// 64-bit ones from std::to_chars. Header-only so that the writer's loop over
// a vector inlines the 32-bit path.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "detail/json/shortest_float32.hpp"
#include "detail/json/simd.hpp"

namespace trelm::detail {

/// Room a 32-bit float's text needs: at most 22 bytes ("-999999950000000000000").
constexpr std::size_t kFloat32Text = 22;
/// Writable bytes the writers need at the cursor, for their fixed-size stores.
constexpr std::size_t kFloatSlack = 48;

namespace float_text {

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

#if defined(TRELM_SSE2)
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

// The 64-bit float nearest 1e-6, and 1e21 (exact at 64 bits): the
// thresholds of the exponent form.
constexpr double kSmall64 = 1e-6;
constexpr double kLarge64 = 1e21;

// The general 64-bit path: std::to_chars's shortest digits, as
// d[.ddd]e±XX with at least two exponent digits, laid out by the rules.
// `a` is finite and positive; `o` needs 48 writable bytes.
inline char* writeViaToChars(char* o, double a) {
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
  return layoutDigits(o, digits, n, exp10, a < kSmall64 || a >= kLarge64);
}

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

#if defined(TRELM_SSE2)
constexpr std::uint32_t kOneBits = std::bit_cast<std::uint32_t>(1.0F);

// The plain form 0.000ddd of digits `dec` whose value lies in [1e-6, 1), the
// common case of vectors. The digits (the eight of the head with leading
// zeros, then the last) are laid out at the place that their exponent
// gives; those that fall on the "0." are zeros (there are at most two: the
// digits of a normal float's significand are at least seven at that
// exponent), and the "0." is written over them. Only the trailing zeros
// need counting. `o` needs 32 writable bytes.
inline char* layoutFraction32(char* o, SplitDecimal32 dec) {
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
  return layoutFraction32(o + (bits >> 31), shortestDecimal32Common(bits & 0x7FFFFFFFU));
}

#else
// Without SSE2 every float takes the general path.
inline bool isFraction32(std::uint32_t) { return false; }
inline char* writeFraction32(char* o, std::uint32_t bits) { return writeOther32(o, bits); }
#endif

}  // namespace float_text

/// The text of the 32-bit float `v` at `o`, which has kFloatSlack writable
/// bytes; returns its end, or nullptr for NaN and the infinities.
inline char* writeFloat32(char* o, float v) {
  using namespace float_text;
  const auto bits = std::bit_cast<std::uint32_t>(v);
  if (isFraction32(bits)) [[likely]] {
    return writeFraction32(o, bits);
  }
  if ((bits & 0x7FFFFFFFU) >= kInfinityBits) return nullptr;
  return writeOther32(o, bits);
}

/// The text of the 64-bit float `v` at `o`, which has kFloatSlack writable
/// bytes; returns its end, or nullptr for NaN and the infinities.
inline char* writeFloat64(char* o, double v) {
  if (!std::isfinite(v)) return nullptr;
  *o = '-';
  o += std::signbit(v) ? 1 : 0;
  const double a = std::fabs(v);
  constexpr double kExactInts = 9007199254740992.0;  // 2^53
  if (a < kExactInts) {
    // Integers below 2^53 are exact and their own shortest digits once the
    // trailing zeros are padded back in: write them directly.
    const auto i = static_cast<std::int64_t>(a);
    if (static_cast<double>(i) == a) return std::to_chars(o, o + 24, i).ptr;
  }
  return float_text::writeViaToChars(o, a);
}

}  // namespace trelm::detail
