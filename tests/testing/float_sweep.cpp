// SPDX-License-Identifier: Apache-2.0
#include "testing/float_sweep.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "detail/json/shortest_float32.hpp"
#include "detail/json/writer.hpp"

namespace trelm::testing {
namespace {

// std::to_chars's shortest digits of a positive finite float, with the
// exponent of the last digit; `text` receives the digits.
detail::Decimal32 toCharsDecimal(float a, char (&text)[16], int& n) {
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific).ptr;
  std::uint32_t digits = 0;
  n = 0;
  const char* p = buf;
  for (; *p != 'e'; ++p) {
    if (*p == '.') continue;
    digits = digits * 10 + static_cast<std::uint32_t>(*p - '0');
    text[n++] = *p;
  }
  int exp10 = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp10);
  return {digits, exp10 - (n - 1)};
}

// The text of the float rules for the digits text[0..n) with the exponent
// `exp10` of the first one, written with plain loops.
std::size_t referenceLayout(char* out, bool negative, const char* text, int n, int exp10,
                            bool exponentForm) {
  std::size_t k = 0;
  if (negative) out[k++] = '-';
  if (exponentForm) {
    out[k++] = text[0];
    if (n > 1) out[k++] = '.';
    for (int i = 1; i < n; ++i) out[k++] = text[i];
    out[k++] = 'e';
    out[k++] = exp10 < 0 ? '-' : '+';
    const int x = std::abs(exp10);
    if (x >= 10) out[k++] = static_cast<char>('0' + x / 10);
    out[k++] = static_cast<char>('0' + x % 10);
    return k;
  }
  if (exp10 < 0) {
    out[k++] = '0';
    out[k++] = '.';
    for (int i = 0; i < -exp10 - 1; ++i) out[k++] = '0';
    for (int i = 0; i < n; ++i) out[k++] = text[i];
    return k;
  }
  for (int i = 0; i <= exp10 || i < n; ++i) {
    if (i == exp10 + 1) out[k++] = '.';
    out[k++] = i < n ? text[i] : '0';
  }
  return k;
}

// Checks one bit pattern: the generator's digits and exponent against
// std::to_chars's, and the writer's whole text against the float rules laid
// out over std::to_chars's digits. NaN and the infinities must fail.
bool patternOk(std::uint32_t bits, std::string& out) {
  const float v = std::bit_cast<float>(bits);
  out.clear();
  const bool written = detail::appendFloat32(out, v).has_value();
  if (!std::isfinite(v)) return !written;
  if (!written) return false;
  const std::uint32_t abits = bits & 0x7FFFFFFFU;
  const bool negative = (bits >> 31) != 0;
  if (abits == 0) return out == (negative ? "-0" : "0");
  char text[16];
  int n = 0;
  const detail::Decimal32 want = toCharsDecimal(std::bit_cast<float>(abits), text, n);
  detail::Decimal32 got = detail::shortestDecimal32(abits);
  while (got.digits % 10 == 0) {
    got.digits /= 10;
    ++got.exponent;
  }
  if (got.digits != want.digits || got.exponent != want.exponent) return false;
  const bool exponentForm =
      std::bit_cast<float>(abits) < 1e-6F || std::bit_cast<float>(abits) >= 1e21F;
  char ref[64];
  const std::size_t len =
      referenceLayout(ref, negative, text, n, want.exponent + n - 1, exponentForm);
  return std::string_view(ref, len) == out;
}

}  // namespace

bool float32PatternOk(std::uint32_t bits) {
  thread_local std::string out;
  return patternOk(bits, out);
}

SweepResult sweepFloat32(std::uint64_t count, unsigned threads,
                         const std::function<std::uint32_t(std::uint64_t)>& patterns) {
  std::vector<SweepResult> parts(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::string out;
      SweepResult& r = parts[t];
      const std::uint64_t begin = count * t / threads;
      const std::uint64_t end = count * (t + 1) / threads;
      for (std::uint64_t i = begin; i < end; ++i) {
        const std::uint32_t bits = patterns(i);
        ++r.checked;
        if (!patternOk(bits, out) && r.mismatches++ == 0) r.firstBad = bits;
      }
    });
  }
  for (auto& th : pool) th.join();
  SweepResult all;
  for (const auto& r : parts) {
    all.checked += r.checked;
    if (r.mismatches != 0 && all.mismatches == 0) all.firstBad = r.firstBad;
    all.mismatches += r.mismatches;
  }
  return all;
}

}  // namespace trelm::testing
