// SPDX-License-Identifier: Apache-2.0
#pragma once

// Number texts: a scan of a JSON number's text and its exact conversions to
// the library's number types.

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

namespace trelm::detail {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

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

inline constexpr std::int64_t kExponentCap = 1000000000;

inline constexpr std::array<std::uint64_t, 9> kPow10Int = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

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
inline const char* scanNumber(const char* p, const char* end, NumText& out) {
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

inline constexpr std::array<double, 23> kPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/// The exactly rounded double when both the mantissa and the power of ten
/// are exact doubles (one rounding in the multiplication or division).
inline bool fastDouble(const NumText& n, double& out) {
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
inline bool toDouble(const NumText& n, std::string_view text, double& out) {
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

inline constexpr std::array<double, 23> kInvPow10 = {
    1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,  1e-8,  1e-9,  1e-10, 1e-11,
    1e-12, 1e-13, 1e-14, 1e-15, 1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};

/// The number rounded straight from its text to a 32-bit float; false when
/// it lies outside the 32-bit range.
inline bool toFloat(const NumText& n, std::string_view text, float& out) {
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

inline bool toInt64(const NumText& n, std::int64_t& out) {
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
inline bool toUint64(const NumText& n, std::string_view text, std::uint64_t& out) {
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

}  // namespace trelm::detail
