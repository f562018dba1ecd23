// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shortest round-trip decimal digits of a 32-bit float, computed at 32-bit
// width by the method of Dragonbox (J. Jeon, "Dragonbox: A New Floating-
// Point Binary-to-Decimal Conversion Algorithm", 2020): one product of a
// 64-bit power of ten with the interval's bound, and a second, low-half one
// for the rare ties, with no data-dependent branch on the common path.
// Powers of two, where the gap below is half the gap above, take the
// method's shorter-interval case with the same table. The result is the
// shortest digit string that reads back to the same float, and of those the
// one nearest the float's exact value (the even one on a tie): the digits
// std::to_chars gives. scripts/float-sweep compares the two on every bit
// pattern; the unit tests on a sample, and recompute the table.
//
// Header-only so that the writer's per-element loop inlines it.

#include <algorithm>
#include <array>
#include <cstdint>

namespace trelm::detail {

__extension__ typedef unsigned __int128 U128;

struct Decimal32 {
  std::uint32_t digits;  // 1 .. 999999999; may end in zeros
  int exponent;          // the value is digits x 10^exponent
};

/// The digits split in two: all but the last, and the last; the value is
/// (10 head + last) x 10^exponent.
struct SplitDecimal32 {
  std::uint32_t head;  // below 10^8 (it has at most eight digits)
  std::uint32_t last;  // 0 .. 9
  int exponent;
};

namespace shortest32 {

constexpr std::uint32_t kCMin = 1U << 23;  // hidden bit of a normal significand
// Subnormals with a significand below this carry too few bits for the
// method's error bound; their digits come from a table.
constexpr std::uint32_t kCTiny = 8;

// --- the common path: one 64x32-bit product ---------------------------------
//
// For a significand that is not a power of two, one product of the
// interval's upper bound with a 64-bit power of ten gives its integer part
// z; z / 100 is the shorter candidate, and z's last two digits with the
// interval's width decide whether it lies inside. Otherwise the digit after
// it is the correctly rounded one, found from the same product, with the
// parity of a second (low-half) product for the rare exact ties. The result
// is always given at the scale 10^floor(log10(2^e)), so the shorter
// candidate comes out with one trailing zero.

constexpr int kPow10KMin = -31;  // smallest power of ten of kPow10 below
// kPow10[k - kPow10KMin] is 10^k scaled to 64 bits (top bit set), rounded up,
// for k in [-31, 46]; computed exactly with integer arithmetic.
inline constexpr std::uint64_t kPow10[78] = {
    0x81ceb32c4b43fcf5ULL, 0xa2425ff75e14fc32ULL, 0xcad2f7f5359a3b3fULL, 0xfd87b5f28300ca0eULL,
    0x9e74d1b791e07e49ULL, 0xc612062576589ddbULL, 0xf79687aed3eec552ULL, 0x9abe14cd44753b53ULL,
    0xc16d9a0095928a28ULL, 0xf1c90080baf72cb2ULL, 0x971da05074da7befULL, 0xbce5086492111aebULL,
    0xec1e4a7db69561a6ULL, 0x9392ee8e921d5d08ULL, 0xb877aa3236a4b44aULL, 0xe69594bec44de15cULL,
    0x901d7cf73ab0acdaULL, 0xb424dc35095cd810ULL, 0xe12e13424bb40e14ULL, 0x8cbccc096f5088ccULL,
    0xafebff0bcb24aaffULL, 0xdbe6fecebdedd5bfULL, 0x89705f4136b4a598ULL, 0xabcc77118461cefdULL,
    0xd6bf94d5e57a42bdULL, 0x8637bd05af6c69b6ULL, 0xa7c5ac471b478424ULL, 0xd1b71758e219652cULL,
    0x83126e978d4fdf3cULL, 0xa3d70a3d70a3d70bULL, 0xcccccccccccccccdULL, 0x8000000000000000ULL,
    0xa000000000000000ULL, 0xc800000000000000ULL, 0xfa00000000000000ULL, 0x9c40000000000000ULL,
    0xc350000000000000ULL, 0xf424000000000000ULL, 0x9896800000000000ULL, 0xbebc200000000000ULL,
    0xee6b280000000000ULL, 0x9502f90000000000ULL, 0xba43b74000000000ULL, 0xe8d4a51000000000ULL,
    0x9184e72a00000000ULL, 0xb5e620f480000000ULL, 0xe35fa931a0000000ULL, 0x8e1bc9bf04000000ULL,
    0xb1a2bc2ec5000000ULL, 0xde0b6b3a76400000ULL, 0x8ac7230489e80000ULL, 0xad78ebc5ac620000ULL,
    0xd8d726b7177a8000ULL, 0x878678326eac9000ULL, 0xa968163f0a57b400ULL, 0xd3c21bcecceda100ULL,
    0x84595161401484a0ULL, 0xa56fa5b99019a5c8ULL, 0xcecb8f27f4200f3aULL, 0x813f3978f8940985ULL,
    0xa18f07d736b90be6ULL, 0xc9f2c9cd04674edfULL, 0xfc6f7c4045812297ULL, 0x9dc5ada82b70b59eULL,
    0xc5371912364ce306ULL, 0xf684df56c3e01bc7ULL, 0x9a130b963a6c115dULL, 0xc097ce7bc90715b4ULL,
    0xf0bdc21abb48db21ULL, 0x96769950b50d88f5ULL, 0xbc143fa4e250eb32ULL, 0xeb194f8e1ae525feULL,
    0x92efd1b8d0cf37bfULL, 0xb7abc627050305aeULL, 0xe596b7b0c643c71aULL, 0x8f7e32ce7bea5c70ULL,
    0xb35dbf821ae4f38cULL, 0xe0352f62a19e306fULL,
};

// floor(log10(2^e)), floor(log2(10^k)) and floor(log10(3/4 * 2^e)) by
// fixed-point multiplication, exact over the ranges used here (the unit
// tests check them against exact powers).
constexpr int floorLog10Pow2(int e) { return (e * 315653) >> 20; }
constexpr int floorLog2Pow10(int k) { return (k * 1741647) >> 19; }
constexpr int floorLog10ThreeQuartersPow2(int e) { return (e * 631305 - 261663) >> 21; }

// The scale of one binary exponent e: the power of ten, the shift beta of
// the significand, the interval's half width delta in units of the last
// digit of z, and the decimal exponent of the result.
struct NearScale {
  std::uint64_t pow10;
  std::uint32_t delta;
  std::int16_t beta;
  std::int16_t exponent;
};

constexpr NearScale nearScaleFor(int e) {
  constexpr int kappa = 1;
  const int minusK = floorLog10Pow2(e) - kappa;
  const std::uint64_t p = kPow10[-minusK - kPow10KMin];
  const int beta = e + floorLog2Pow10(-minusK);
  return {p, static_cast<std::uint32_t>(p >> (63 - beta)), static_cast<std::int16_t>(beta),
          static_cast<std::int16_t>(minusK + kappa)};
}

// Index: the biased exponent (0, the subnormals, shares the exponent of 1;
// 255 that of 254, so that it is safe to use).
constexpr std::array<NearScale, 256> makeNearScales() {
  std::array<NearScale, 256> t{};
  for (int b = 0; b < 256; ++b)
    t[static_cast<std::size_t>(b)] = nearScaleFor(std::clamp(b, 1, 254) - 150);
  return t;
}
inline constexpr std::array<NearScale, 256> kNearScales = makeNearScales();

// The parity bit and the integer check of x * 2^beta * pow10 / 2^96, from
// the low 64 bits of x * pow10: bit 64 - beta is the parity, and the 32 bits
// below it are the fraction. Both come from one shift: `odd` is 1 when the
// parity is odd, `integer` when the fraction is zero.
struct Parity {
  std::uint32_t odd;
  std::uint32_t integer;
};
inline Parity mulParity(std::uint32_t x, const NearScale& sc) {
  const std::uint64_t u = (static_cast<std::uint64_t>(x) * sc.pow10) >> (32 - sc.beta);
  return {static_cast<std::uint32_t>(u >> 32) & 1,
          static_cast<std::uint32_t>(static_cast<std::uint32_t>(u) == 0)};
}

// What the digit after s adds to 10 s in the longer form: the nearest to
// the value, with r the last two digits of z above 100 s (at most 100).
inline std::uint32_t longerLast(const NearScale& sc, std::uint32_t twoFc, std::uint32_t r) {
  // (Plain integer arithmetic on the flags: a conditional expression here
  // may become a branch that no predictor can guess.)
  std::uint32_t dist = r - (sc.delta / 2) + 5;
  const std::uint32_t approxOdd = (dist ^ 5) & 1;
  dist *= 6554;
  const auto divisible = static_cast<std::uint32_t>((dist & 0xFFFF) < 6554);  // the old dist by 10
  dist >>= 16;
  // On a divisible dist the value's own fraction decides between two
  // neighbours (and a tie goes to the even one).
  const Parity y = mulParity(twoFc, sc);
  return dist - (divisible & ((y.odd ^ approxOdd) | (dist & y.integer)));
}

// The digits of fc * 2^e for the scale `sc` of e, with twoFc = 2 fc and the
// gaps on both sides equal.
inline SplitDecimal32 nearest(const NearScale& sc, std::uint32_t twoFc) {
  const std::uint32_t closed = ((twoFc >> 1) & 1) ^ 1;  // an even significand keeps the bounds
  const int beta = sc.beta;
  const U128 zx = static_cast<U128>((twoFc | 1) << beta) * sc.pow10;
  const auto zi = static_cast<std::uint32_t>(static_cast<std::uint64_t>(zx >> 64));
  const auto zFraction = static_cast<std::uint32_t>(static_cast<std::uint64_t>(zx) >> 32);
  const std::uint32_t delta = sc.delta;
  const std::uint32_t s = zi / 100;
  const std::uint32_t r = zi - 100 * s;
  auto shorter = static_cast<std::uint32_t>(r < delta);
  if ((r == delta) | ((r | zFraction) == 0)) [[unlikely]] {
    if (r == delta) {
      // The lower bound's fraction against the last digits: the shorter
      // candidate is in when the bound is below it, or on it and included.
      const Parity x = mulParity(twoFc - 1, sc);
      shorter = x.odd | (x.integer & closed);
    } else if (closed == 0) {
      // z is the upper bound itself, which is left out: the longer form
      // below s, whose last digit may carry.
      const std::uint32_t m = 10 * (s - 1) + longerLast(sc, twoFc, 100);
      return {m / 10, m % 10, sc.exponent};
    }
  }
  // The digit after s is computed either way and kept without a branch,
  // since which form wins depends on the digits. It is at least 1 (r is
  // above delta in the longer form), so it never borrows from s.
  return {s, longerLast(sc, twoFc, r) & (shorter - 1), sc.exponent};
}

// --- powers of two: the shorter interval ------------------------------------
//
// The significand is 2^23, the gap below is half the gap above, and the
// interval [(1 - 1/4 2^-23) v, (1 + 1/2 2^-23) v] (closed: the significand
// is even) has its bounds computed from the power of ten alone. The shorter
// candidate is the upper bound's integer part over ten; failing that, v
// itself rounded to one more digit, half up, with the one exact tie (at
// 2^-12) settled to even and a result below the interval moved up.

/// The digits of 2^(e + 23), for e the binary exponent of a normal float
/// above the smallest.
inline Decimal32 powerOfTwo(int e) {
  const int minusK = floorLog10ThreeQuartersPow2(e);
  const int beta = e + floorLog2Pow10(-minusK);
  const std::uint64_t cache = kPow10[-minusK - kPow10KMin];
  const int shift = 64 - 23 - 1 - beta;
  auto xi = static_cast<std::uint32_t>((cache - (cache >> 25)) >> shift);
  const auto zi = static_cast<std::uint32_t>((cache + (cache >> 24)) >> shift);
  // The lower bound is an integer only for e = 2 and 3; otherwise the
  // integer part lies below it.
  if (e < 2 || e > 3) ++xi;
  const std::uint32_t q = zi / 10;
  if (q * 10 >= xi) return {q, minusK + 1};
  std::uint32_t y = (static_cast<std::uint32_t>(cache >> (shift - 1)) + 1) / 2;
  if (e == -35 && (y & 1) != 0) {
    --y;  // exactly halfway: to the even one
  } else if (y < xi) {
    ++y;
  }
  return {y, minusK};
}

}  // namespace shortest32

/// The shortest digits, split, of the float with bits `abits` (sign bit
/// clear), which must be normal with a significand that is not a power of
/// two: the common case, without the tests for the others.
inline SplitDecimal32 shortestDecimal32Common(std::uint32_t abits) {
  return shortest32::nearest(shortest32::kNearScales[abits >> 23],
                             2 * ((abits & 0x7FFFFFU) | shortest32::kCMin));
}

/// The shortest digits of the positive finite float with bits `abits` (sign
/// bit clear). Zero gives the digits 0; NaN and the infinities give
/// meaningless digits, but without reading out of bounds.
inline Decimal32 shortestDecimal32(std::uint32_t abits) {
  const std::uint32_t biased = (abits >> 23) & 0xFFU;
  const std::uint32_t fraction = abits & 0x7FFFFFU;
  if (fraction == 0 && biased > 1) [[unlikely]] {
    return shortest32::powerOfTwo(static_cast<int>(biased) - 150);
  }
  if (biased == 0 && fraction < shortest32::kCTiny) [[unlikely]] {
    // 1e-45 3e-45 4e-45 6e-45 7e-45 8e-45 1e-44: c x 2^-149 for c = 1 .. 7.
    static constexpr std::uint8_t kTiny[8] = {0, 1, 3, 4, 6, 7, 8, 10};
    return {kTiny[fraction], -45};
  }
  const std::uint32_t c = biased != 0 ? fraction | shortest32::kCMin : fraction;
  const SplitDecimal32 d = shortest32::nearest(shortest32::kNearScales[biased], 2 * c);
  return {10 * d.head + d.last, d.exponent};
}

}  // namespace trelm::detail
