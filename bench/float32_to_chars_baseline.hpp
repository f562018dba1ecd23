// SPDX-License-Identifier: Apache-2.0
#pragma once

// The baseline of the vector benchmark: the writer's former path for a list
// of 32-bit floats, which took each element's shortest digits from
// std::to_chars(float) in scientific form and laid them out by the float
// rules (with a direct path for small integers), one room check per block
// of 64 elements. Kept here, unchanged, so that the library's generator is
// measured against it side by side.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace trelm_bench::to_chars_baseline {

// Packs v, at most 99999999, as eight ASCII digits with leading zeros, the first digit in the
// lowest byte, so a little-endian store puts them in reading order. 1234567 splits into 123 and
// 4567 and gives 01 23 45 67.
inline std::uint64_t asciiDigits8(std::uint32_t v) {
  static constexpr auto kPairs = [] {
    std::array<std::uint16_t, 100> t{};
    for (unsigned i = 0; i < 100; ++i) {
      // The tens digit sits in the low byte: entry 42 is 0x3234, '4' before '2' in memory.
      t[i] = static_cast<std::uint16_t>(('0' + i / 10) | (('0' + i % 10) << 8));
    }
    return t;
  }();
  const std::uint32_t hi = v / 10000;
  const std::uint32_t lo = v % 10000;
  return static_cast<std::uint64_t>(kPairs[hi / 100]) |
         (static_cast<std::uint64_t>(kPairs[hi % 100]) << 16) |
         (static_cast<std::uint64_t>(kPairs[lo / 100]) << 32) |
         (static_cast<std::uint64_t>(kPairs[lo % 100]) << 48);
}

inline int digitCount9(std::uint32_t v) {
  static constexpr std::uint32_t kPow10[10] = {1,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};
  // 1233 / 4096 approximates log10(2), so the guess can be one short and the comparison corrects
  // it. 999 and 1000 both have 10 bits and guess 3; only 1000 reaches kPow10[3] and gets 4. Zero
  // would yield 0 digits.
  const auto guess = (static_cast<unsigned>(std::bit_width(v)) * 1233) >> 12;
  return static_cast<int>(guess) + (v >= kPow10[guess] ? 1 : 0);
}

// Lays out n digits whose value is d[0].d[1]... times 10^exp10 and returns the end. The copies
// have fixed sizes, so they read beyond the n digits and write beyond the returned end; both
// buffers need that slack.
inline char* layoutDigits(char* o, const char* d, int n, int exp10, bool exponentForm) {
  static constexpr char kZeros[24] = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
                                      '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0'};
  const auto un = static_cast<std::size_t>(n);
  if (exponentForm) {
    *o = d[0];
    o[1] = '.';
    std::memcpy(o + 2, d + 1, 16);
    // A single digit drops the point: "15" with -7 gives 1.5e-7, while "1" gives 1e-7, the 'e'
    // overwriting the '.'.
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
    // "15" with exponent 3 needs four integer digits and is padded to 1500; "12345" with exponent
    // 1 takes the path below and becomes 12.345.
    if (un <= intDigits) {
      std::memcpy(o + un, kZeros, 24);
      return o + intDigits;
    }
    o[intDigits] = '.';
    std::memcpy(o + intDigits + 1, d + intDigits, 16);
    return o + un + 1;
  }
  // "15" with exponent -3 needs two zeros after the point: 0.0015.
  const auto zeros = static_cast<std::size_t>(-exp10 - 1);
  std::memcpy(o, "0.000000", 8);
  o += 2 + zeros;
  std::memcpy(o, d, 24);
  return o + un;
}

inline char* writeViaToChars(char* o, float a) {
  char buf[48] = {};
  const char* const end =
      std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific).ptr;
  // The exponent has at least two digits, so the 'e' is four characters from the end, or five with
  // a third digit.
  const char* const e = end[-4] == 'e' ? end - 4 : end - 5;
  int exp10 = (e[2] - '0') * 10 + (e[3] - '0');
  if (e + 5 == end) exp10 = exp10 * 10 + (e[4] - '0');
  if (e[1] == '-') exp10 = -exp10;
  const char* digits = buf;
  int n = 1;
  if (buf[1] == '.') {
    // Moving the first digit over the point makes the digits contiguous: "1.5e-07" leaves "15"
    // starting at buf + 1, with n = 2.
    buf[1] = buf[0];
    digits = buf + 1;
    n = static_cast<int>(e - digits);
  }
  // These limits compare the magnitude, so the caller must have removed the sign.
  return layoutDigits(o, digits, n, exp10, a < 1e-6F || a >= 1e21F);
}

inline char* writeFloat32(char* o, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t abits = bits & 0x7FFFFFFFU;
  if (abits >= 0x7F800000U) return nullptr;
  *o = '-';
  // The '-' is always stored but skipped over only when the sign bit is set; otherwise the next
  // write replaces it.
  o += bits >> 31;
  const std::uint32_t biased = abits >> 23;
  const std::uint32_t fraction = abits & 0x7FFFFFU;
  // The unsigned subtraction wraps for exponents below 127, so only magnitudes from 1 up to 2^24
  // enter.
  if (biased - 127 < 24) {
    const std::uint32_t shift = 150 - biased;
    const std::uint32_t m = fraction | 0x800000U;
    // No bits below the binary point means an integer. 6.0 has shift 21 and m = 0xC00000, giving
    // 6; the shift by 56 bits then drops seven leading zeros.
    if ((m & ((1U << shift) - 1)) == 0) {
      const std::uint32_t i = m >> shift;
      const int n = digitCount9(i);
      const std::uint64_t d = asciiDigits8(i) >> (8 * (8 - n));
      std::memcpy(o, &d, 8);
      return o + n;
    }
  }
  // Zero would otherwise fall under the 1e-6 limit and print as 0e+0. Negative zero gives -0.
  if (abits == 0) {
    *o = '0';
    return o + 1;
  }
  return writeViaToChars(o, std::bit_cast<float>(abits));
}

// Appends `[f,f,...]` to `out` the way the writer did; false on NaN or an
// infinity, with `out` restored.
inline bool appendList(std::string& out, std::span<const float> list) {
  const std::size_t start = out.size();
  auto growTo = [&](std::size_t n) {
    // Growing this way keeps the existing text without zero-filling the new bytes.
    out.resize_and_overwrite(n, [](char*, std::size_t k) { return k; });
  };
  growTo(start + 16 * list.size() + 2 + 64);
  char* o = out.data() + start;
  *o++ = '[';
  constexpr std::size_t kBlock = 64;
  for (std::size_t i = 0; i < list.size();) {
    const std::size_t blockEnd = std::min(list.size(), i + kBlock);
    // 23 bytes hold a comma, a sign and 21 integer digits; 48 absorb the oversized copies and 1 is
    // for the ']'.
    const std::size_t need = (blockEnd - i) * 23 + 48 + 1;
    if (static_cast<std::size_t>(out.data() + out.size() - o) < need) {
      // Growing may move the storage, so the position is saved as an offset and `o` is rebuilt
      // from it.
      const auto off = static_cast<std::size_t>(o - out.data());
      growTo(std::max(out.size() * 2, off + need));
      o = out.data() + off;
    }
    for (; i < blockEnd; ++i) {
      *o = ',';
      // The comma before the first element is overwritten by that element.
      o += i != 0 ? 1 : 0;
      char* end = writeFloat32(o, list[i]);
      if (end == nullptr) {
        out.resize(start);
        return false;
      }
      o = end;
    }
  }
  *o++ = ']';
  // Cuts off the unused reserve; an empty list ends as "[]".
  out.resize(static_cast<std::size_t>(o - out.data()));
  return true;
}

}  // namespace trelm_bench::to_chars_baseline
