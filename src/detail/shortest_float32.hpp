// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shortest round-trip decimal digits of a 32-bit float, computed at 32-bit
// width. The common path (a significand that is not a power of two) is
// Dragonbox's (J. Jeon, 2020): one 64x32-bit product and a second, low-half
// one for the ties, with no data-dependent branch on the common path. Powers
// of two, where the gap below is half the gap above, take the Schubfach
// method (R. Giulietti, "The Schubfach way to render doubles", 2020) in its
// binary32 form. The result is the shortest digit string that reads back to
// the same float, and of those the one nearest the float's exact value (the
// even one on a tie): the digits std::to_chars gives. The float test
// compares the two on every bit pattern.
//
// Header-only so that the writer's per-element loop inlines it.

#include <algorithm>
#include <array>
#include <cstdint>

namespace trelm::detail {

struct Decimal32 {
  std::uint32_t digits;  // 1 .. 999999999; may end in zeros
  int exponent;          // the value is digits x 10^exponent
};

namespace shortest32 {

__extension__ typedef unsigned __int128 U128;

constexpr int kQMin = -149;                // exponent of a subnormal's unit
constexpr std::uint32_t kCMin = 1U << 23;  // hidden bit of a normal significand
constexpr int kKMin = -45;                 // smallest decimal exponent of the scale below
// Subnormals with a significand below this carry too few bits for the
// method's error bound; their digits come from a table.
constexpr std::uint32_t kCTiny = 8;

// kG[k - kKMin] is the top 63 bits of floor(10^-k * 2^(125 - floor(log2(10^-k)))) + 1,
// for k in [-45, 31]; computed exactly with integer arithmetic.
inline constexpr std::uint64_t kG[77] = {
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

// floor(log10(2^q)), floor(log10(3/4 * 2^q)) and floor(log2(10^e)) by fixed-
// point multiplication, exact over the ranges used here.
constexpr int flog10pow2(int q) {
  return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083LL) >> 41);
}
constexpr int flog10threeQuartersPow2(int q) {
  return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083LL - 274743187321LL) >> 41);
}
constexpr int flog2pow10(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 913124641741LL) >> 38);
}

// The scale of one binary exponent: g (kG[k - kKMin] + 1), the decimal
// exponent k, the shift h for the significands, and g * 2^(h+1), the half
// gap between neighbouring floats in the same scale, as two 64-bit words.
struct Scale {
  std::uint64_t g;
  std::uint64_t halfGapLow;
  std::uint64_t halfGapHigh;
  std::int32_t k;
  std::int32_t h;
};

constexpr Scale scaleFor(int q, int k) {
  const std::uint64_t g = kG[k - kKMin] + 1;
  const int h = q + flog2pow10(-k) + 33;  // 33 to 36
  return {g, g << (h + 1), g >> (63 - h), k, h};
}

// The integer part of the top 64 bits of x, over 2^31, with a sticky lowest
// bit that says whether anything was cut off: the scaled value rounded to
// odd, as the method needs.
inline std::uint64_t roundToOdd(U128 x) {
  const auto x1 = static_cast<std::uint64_t>(x >> 64);
  return (x1 >> 31) | (((x1 & 0xFFFFFFFFULL) + 0xFFFFFFFFULL) >> 32);
}

// The value c * 2^q for the scale `sc` of q; `narrowBelow` when c is a power
// of two above the subnormals, where the gap to the next float down is half
// as wide as the one up.
inline Decimal32 toDecimal(const Scale& sc, std::uint32_t c, bool narrowBelow) {
  const std::uint64_t out = c & 1;  // an odd significand leaves the bounds out
  // One product, g * 4c * 2^h; the bounds g * (4c -+ 2) * 2^h (4c - 1 below
  // a narrow gap) are exact offsets from it.
  const U128 vbExact = static_cast<U128>(sc.g) * (static_cast<std::uint64_t>(c) << (sc.h + 2));
  const U128 halfGap = (static_cast<U128>(sc.halfGapHigh) << 64) | sc.halfGapLow;
  const std::uint64_t vb = roundToOdd(vbExact);
  const std::uint64_t vbl = roundToOdd(vbExact - (narrowBelow ? halfGap >> 1 : halfGap));
  const std::uint64_t vbr = roundToOdd(vbExact + halfGap);

  // Both candidates are computed and one is picked without a branch: which
  // one wins depends on the digits, which no predictor can guess. (Plain
  // integer arithmetic on the flags: a conditional expression here may
  // become such a branch.)
  const std::uint64_t s = vb >> 2;
  const std::uint64_t lower = vbl + out;  // the interval is [lower, upper] in quarters
  const std::uint64_t upper = vbr - out;
  // One digit fewer when exactly one of the two multiples of ten around v
  // lies in the interval. (The published method starts at s >= 100 because
  // its output always has two digits; tiny subnormals such as 3e-44 need
  // the one-digit form here.)
  const std::uint64_t s10 = (s * 1717986919ULL) >> 34;  // s / 10
  const std::uint64_t s10x4 = 40 * s10;
  const auto upin = static_cast<std::uint64_t>(lower <= s10x4);
  const auto wpin = static_cast<std::uint64_t>(s10x4 + 40 <= upper);
  const std::uint64_t shorter = static_cast<std::uint64_t>(s >= 10) & (upin ^ wpin);
  const std::uint64_t fShort = s10 + (upin ^ 1);
  // Otherwise the one of s and s + 1 that lies in the interval, or the
  // nearer (the even one on a tie) when both do: v is s + (vb & 3) / 4.
  const auto uin = static_cast<std::uint64_t>(lower <= (vb & ~3ULL));
  const auto win = static_cast<std::uint64_t>((vb | 3) + 1 <= upper);
  const auto nearerS = static_cast<std::uint64_t>((vb & 3) + (s & 1) <= 2);
  const std::uint64_t oneIn = uin ^ win;
  const std::uint64_t takeS = (oneIn & uin) | ((oneIn ^ 1) & nearerS);
  const std::uint64_t fLong = s + 1 - takeS;
  const std::uint64_t keepShort = 0 - shorter;  // all ones or zero
  return {static_cast<std::uint32_t>((fShort & keepShort) | (fLong & ~keepShort)),
          sc.k + static_cast<int>(shorter)};
}

// --- the common path: one 64x32-bit product ---------------------------------
//
// For a significand that is not a power of two the digits come from the
// method of Dragonbox (J. Jeon, "Dragonbox: A New Floating-Point Binary-to-
// Decimal Conversion Algorithm", 2020) at 32-bit width: one product of the
// interval's upper bound with a 64-bit power of ten gives its integer part
// z; z / 100 is the shorter candidate, and z's last two digits with the
// interval's width decide whether it lies inside. Otherwise the digit after
// it is the correctly rounded one, found from the same product, with the
// parity of a second (low-half) product for the rare exact ties. The result
// is always given at the scale 10^floor(log10(2^e)), so the shorter
// candidate comes out with one trailing zero.

constexpr int kDbKMin = -31;  // smallest power of ten of kPow10 below
// kPow10[k - kDbKMin] is 10^k scaled to 64 bits (top bit set), rounded up,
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

constexpr int floorLog10Pow2(int e) { return (e * 315653) >> 20; }
constexpr int floorLog2Pow10(int k) { return (k * 1741647) >> 19; }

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
  const std::uint64_t p = kPow10[-minusK - kDbKMin];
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

// The digits split in two: all but the last, and the last; the value is
// (10 head + last) x 10^exponent.
struct SplitDecimal32 {
  std::uint32_t head;  // below 10^8 (it has at most eight digits)
  std::uint32_t last;  // 0 .. 9
  int exponent;
};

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

}  // namespace shortest32

/// The shortest digits of the positive finite float with bits `abits` (sign
/// bit clear). Zero gives the digits 0; NaN and the infinities give
/// meaningless digits, but without reading out of bounds.
inline Decimal32 shortestDecimal32(std::uint32_t abits) {
  const std::uint32_t biased = (abits >> 23) & 0xFFU;
  const std::uint32_t fraction = abits & 0x7FFFFFU;
  if (fraction == 0 && biased > 1) [[unlikely]] {
    // A power of two above the smallest normal: the narrow gap below moves
    // the decimal scale.
    const int q = static_cast<int>(biased) - 150;
    return shortest32::toDecimal(shortest32::scaleFor(q, shortest32::flog10threeQuartersPow2(q)),
                                 shortest32::kCMin, true);
  }
  if (biased == 0 && fraction < shortest32::kCTiny) [[unlikely]] {
    // 1e-45 3e-45 4e-45 6e-45 7e-45 8e-45 1e-44: c x 2^-149 for c = 1 .. 7.
    static constexpr std::uint8_t kTiny[8] = {0, 1, 3, 4, 6, 7, 8, 10};
    return {kTiny[fraction], -45};
  }
  const std::uint32_t c = biased != 0 ? fraction | shortest32::kCMin : fraction;
  const shortest32::SplitDecimal32 d = shortest32::nearest(shortest32::kNearScales[biased], 2 * c);
  return {10 * d.head + d.last, d.exponent};
}

}  // namespace trelm::detail
