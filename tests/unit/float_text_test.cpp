// SPDX-License-Identifier: Apache-2.0
// Number texts of the JSON writer: the fixed table, published shortest-digit
// tables, round-trip properties over random values at both widths, and the
// 32-bit digit generator against std::to_chars over a sample of all bit
// patterns (or every one of them).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "detail/json_writer.hpp"
#include "detail/shortest_float32.hpp"
#include "testing/matchers.hpp"
#include "testing/testdata.hpp"
#include "trelm/json.hpp"

namespace trelm {
namespace {

using testing::HasErrorMessage;

std::string text64(double v) {
  auto r = json::Marshal(v);
  return r ? *r : "<error: " + r.error().Message() + ">";
}

std::string text32(float v) {
  auto r = json::MarshalFloat32(v);
  return r ? *r : "<error: " + r.error().Message() + ">";
}

struct Row {
  const char* name;
  double value;
  const char* text64;  // nullptr: not tested at 64 bits
  const char* text32;  // the value narrowed to 32 bits; nullptr: not tested
};

// The 32-bit column for values given at 64 bits was computed independently
// (Python: struct-packed to binary32, shortest '%.*e' that packs back, laid
// out by the plain/exponent rules).
const Row kRows[] = {
    {"one", 1.0, "1", "1"},
    {"0.95", 0.95, "0.95", "0.95"},
    {"96.7", 96.7, "96.7", "96.7"},
    {"100", 100.0, "100", "100"},
    {"123456789", 123456789.0, "123456789", "123456790"},
    {"0.1+0.2", 0.1 + 0.2, "0.30000000000000004", "0.3"},
    {"zero", 0.0, "0", "0"},
    {"negative zero", -0.0, "-0", "-0"},
    {"-96.7", -96.7, "-96.7", "-96.7"},
    {"1e-6", 1e-6, "0.000001", "0.000001"},
    {"1.234e-6", 1.234e-6, "0.000001234", "0.000001234"},
    {"1e-7", 1e-7, "1e-7", "1e-7"},
    {"2.5e-8", 2.5e-8, "2.5e-8", "2.5e-8"},
    {"1.5e-10", 1.5e-10, "1.5e-10", "1.5e-10"},
    {"smallest double", 5e-324, "5e-324", "0"},
    {"1e20", 1e20, "100000000000000000000", "100000000000000000000"},
    {"12345678901234567890", 12345678901234567890.0, "12345678901234567000",
     "12345679000000000000"},
    {"largest double below 1e21", std::nextafter(1e21, 0.0), "999999999999999900000", "1e+21"},
    {"1e21", 1e21, "1e+21", "1e+21"},
    {"1e100", 1e100, "1e+100", nullptr},
    {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308", nullptr},
    // Values given at 32 bits.
    {"0.1f", static_cast<double>(0.1F), nullptr, "0.1"},
    {"96.7f", static_cast<double>(96.7F), nullptr, "96.7"},
    {"one third f", static_cast<double>(1.0F / 3.0F), nullptr, "0.33333334"},
    {"123456789f", static_cast<double>(123456789.0F), nullptr, "123456790"},
    {"float nearest 1e-6", static_cast<double>(1e-6F), nullptr, "0.000001"},
    {"float below 1e-6", static_cast<double>(std::nextafter(1e-6F, 0.0F)), nullptr, "9.999999e-7"},
    {"float nearest 1e21", static_cast<double>(1e21F), nullptr, "1e+21"},
    {"float below 1e21", static_cast<double>(std::nextafter(1e21F, 0.0F)), nullptr,
     "999999950000000000000"},
    {"largest float", static_cast<double>(std::numeric_limits<float>::max()), nullptr,
     "3.4028235e+38"},
    {"smallest float", static_cast<double>(std::numeric_limits<float>::denorm_min()), nullptr,
     "1e-45"},
};

TEST(FloatText, FixedTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    if (row.text64 != nullptr) {
      EXPECT_EQ(text64(row.value), row.text64);
    }
    if (row.text32 != nullptr) {
      EXPECT_EQ(text32(static_cast<float>(row.value)), row.text32);
    }
  }
  // The 32-bit text is not the text of the value widened to 64 bits.
  EXPECT_EQ(text64(static_cast<double>(0.1F)), "0.10000000149011612");
}

TEST(FloatText, NonFiniteFailsNamingTheValue) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_THAT(json::Marshal(std::nan("")), HasErrorMessage("json: unsupported value: NaN"));
  EXPECT_THAT(json::Marshal(inf), HasErrorMessage("json: unsupported value: +Inf"));
  EXPECT_THAT(json::Marshal(-inf), HasErrorMessage("json: unsupported value: -Inf"));
  EXPECT_THAT(json::MarshalFloat32(std::nanf("")), HasErrorMessage("json: unsupported value: NaN"));
  EXPECT_THAT(json::MarshalFloat32(-std::numeric_limits<float>::infinity()),
              HasErrorMessage("json: unsupported value: -Inf"));
}

// Rows of a test-data table: tab-separated, '#' comments, then a header line.
std::vector<std::vector<std::string>> readTable(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(testing::readFile(path));
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> cols;
    std::size_t at = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', at);
      cols.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    rows.push_back(std::move(cols));
  }
  return rows;
}

template <class Bits>
Bits parseBits(const std::string& hex) {
  Bits b = 0;
  auto r = std::from_chars(hex.data(), hex.data() + hex.size(), b, 16);
  EXPECT_EQ(r.ec, std::errc()) << hex;
  return b;
}

TEST(FloatText, PublishedShortestDigitTables) {
  TRELM_TESTDATA(dir);
  struct Table {
    const char* file;
    int width;
    std::size_t jsonColumn;
    std::size_t minRows;
  };
  const Table tables[] = {
      {"floats/ryu-msstl/double_shortest.tsv", 64, 3, 866},
      {"floats/ryu-msstl/float_shortest.tsv", 32, 3, 165},
      {"floats/double-conversion/gay_shortest_single.tsv", 32, 4, 10000},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.file);
    auto rows = readTable(dir / t.file);
    EXPECT_GE(rows.size(), t.minRows);
    int failures = 0;
    for (const auto& row : rows) {
      ASSERT_GT(row.size(), t.jsonColumn);
      std::string got = t.width == 64
                            ? text64(std::bit_cast<double>(parseBits<std::uint64_t>(row[0])))
                            : text32(std::bit_cast<float>(parseBits<std::uint32_t>(row[0])));
      if (got != row[t.jsonColumn] && ++failures <= 10) {
        ADD_FAILURE() << "bits " << row[0] << ": got " << got << ", want " << row[t.jsonColumn];
      }
    }
    EXPECT_EQ(failures, 0);
  }
}

// Significant digits of a number text: leading and trailing zeros, sign,
// point and exponent removed.
std::string significantDigits(const std::string& text) {
  std::string d;
  for (char c : text) {
    if (c == 'e') break;
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  const auto first = d.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  d.erase(0, first);
  d.erase(d.find_last_not_of('0') + 1);
  return d;
}

// Property: the text reads back at the same width to exactly the value, uses
// the exponent form exactly outside [1e-6, 1e21), and no text with one digit
// fewer (the correctly rounded one from printf) reads back to the value.
template <class F>
void checkRoundTrip(F v, const std::string& text, int& failures) {
  auto fail = [&](const char* what) {
    if (++failures <= 10) {
      ADD_FAILURE() << what << ": " << text << " for " << std::hexfloat << static_cast<double>(v);
    }
  };
  F back{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), back);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() ||
      std::bit_cast<std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>>(back) !=
          std::bit_cast<std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>>(v)) {
    fail("does not read back");
    return;
  }
  const F a = std::fabs(v);
  F small{};
  F large{};
  if constexpr (sizeof(F) == 8) {
    small = 1e-6;
    large = 1e21;
  } else {
    small = 1e-6F;
    large = 1e21F;
  }
  const bool expForm = a != 0 && (a < small || a >= large);
  if (expForm != (text.find('e') != std::string::npos)) fail("wrong form");
  const std::size_t n = significantDigits(text).size();
  if (n > 1) {
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(n - 2), static_cast<double>(v));
    F s{};
    std::from_chars(shorter, shorter + std::strlen(shorter), s);
    if (s == v) fail("not the shortest digits");
  }
}

// The shortest digits that std::to_chars finds at the value's own width,
// laid out by the plain/exponent rules with plain string operations.
template <class F>
std::string referenceText(F v) {
  const std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  const F a = std::fabs(v);
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific).ptr;
  const std::string s(static_cast<const char*>(buf), end);
  const auto epos = s.find('e');
  std::string digits = s.substr(0, epos);
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  const int exp10 = std::stoi(s.substr(epos + 1));
  const auto n = static_cast<int>(digits.size());
  F small{};
  F large{};
  if constexpr (sizeof(F) == 8) {
    small = 1e-6;
    large = 1e21;
  } else {
    small = 1e-6F;
    large = 1e21F;
  }
  if (a < small || a >= large) {
    std::string out = sign;
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    return out + std::to_string(std::abs(exp10));
  }
  if (exp10 >= 0) {
    std::string out = sign + digits;
    if (n <= exp10 + 1) return out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
    return out.insert(sign.size() + static_cast<std::size_t>(exp10 + 1), 1, '.');
  }
  std::string out = sign;
  out.append("0.").append(static_cast<std::size_t>(-exp10 - 1), '0');
  return out.append(digits);
}

TEST(FloatText, RandomDoublesRoundTripWithShortestDigits) {
  std::mt19937_64 rng(20240601);
  std::uniform_real_distribution<double> exponent(-8.0, 23.0);
  int failures = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    double v = 0;
    if (i % 2 == 0) {
      v = std::bit_cast<double>(rng());  // any bit pattern: mostly exponent form
      if (!std::isfinite(v)) continue;
    } else {
      v = std::pow(10.0, exponent(rng));  // around and between the thresholds
      if (rng() & 1) v = -v;
    }
    auto text = json::Marshal(v);
    ASSERT_TRUE(text.has_value());
    checkRoundTrip(v, *text, failures);
    if (*text != referenceText(v) && ++failures <= 10) {
      ADD_FAILURE() << *text << " != " << referenceText(v);
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(FloatText, RandomFloatsRoundTripWithShortestDigits) {
  std::mt19937 rng(20240602);
  std::uniform_real_distribution<float> exponent(-8.0F, 23.0F);
  int failures = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    float v = 0;
    if (i % 2 == 0) {
      v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
      if (!std::isfinite(v)) continue;
    } else {
      v = std::pow(10.0F, exponent(rng));
      if (rng() & 1) v = -v;
    }
    auto text = json::MarshalFloat32(v);
    ASSERT_TRUE(text.has_value());
    checkRoundTrip(v, *text, failures);
    if (*text != referenceText(v) && ++failures <= 10) {
      ADD_FAILURE() << *text << " != " << referenceText(v);
    }
  }
  EXPECT_EQ(failures, 0);
}

// --- the 32-bit digit generator against std::to_chars --------------------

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

struct SweepResult {
  std::uint64_t checked = 0;
  std::uint64_t mismatches = 0;
  std::uint32_t firstBad = 0;
};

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

// Runs `patternOk` over patterns(i) for i in [0, count) on `threads` threads.
template <class Patterns>
SweepResult sweep(std::uint64_t count, unsigned threads, Patterns patterns) {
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

void reportSweep(const char* what, const SweepResult& r, unsigned threads,
                 std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::printf("%s: %llu patterns checked on %u threads in %.1f s, %llu mismatches\n", what,
              static_cast<unsigned long long>(r.checked), threads, seconds,
              static_cast<unsigned long long>(r.mismatches));
  EXPECT_EQ(r.mismatches, 0U) << "first mismatch at bits 0x" << std::hex << r.firstBad;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A fixed sample spread over all 2^32 patterns: an odd multiplier is a
// bijection modulo 2^32, so i * kStep visits distinct patterns in every
// exponent and both signs. Then, for each exponent and sign, the 256
// smallest and the 256 largest fractions, where the gaps and the decimal
// scale change (powers of two, subnormals, the largest float).
TEST(FloatText, Float32DigitsMatchStdToCharsOnASample) {
  // 2^26 spread patterns (about 10 s on two cores); a sanitizer build, more
  // than ten times slower, checks 2^22 of them.
  const std::uint64_t spread = kSanitized ? (1ULL << 22) : (1ULL << 26);
  constexpr std::uint32_t kStep = 0x9E3779B1U;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
  const auto t0 = std::chrono::steady_clock::now();
  const SweepResult r =
      sweep(spread, threads, [](std::uint64_t i) { return static_cast<std::uint32_t>(i) * kStep; });
  reportSweep("spread sample", r, threads, std::chrono::steady_clock::now() - t0);
  const auto t1 = std::chrono::steady_clock::now();
  const SweepResult edges = sweep(2 * 256 * 512, threads, [](std::uint64_t i) {
    const auto signExp = static_cast<std::uint32_t>(i / 512);  // sign bit and 8 exponent bits
    const auto j = static_cast<std::uint32_t>(i % 512);
    const std::uint32_t fraction = j < 256 ? j : 0x7FFFFFU - (j - 256);
    return (signExp << 23) | fraction;
  });
  reportSweep("edge patterns", edges, threads, std::chrono::steady_clock::now() - t1);
}

// Every one of the 2^32 bit patterns. A couple of minutes on 15 cores; run
// with TRELM_EXHAUSTIVE_FLOATS=1.
TEST(FloatText, Float32DigitsMatchStdToCharsOnEveryPattern) {
  const char* on = std::getenv("TRELM_EXHAUSTIVE_FLOATS");
  if (on == nullptr || std::string_view(on) != "1") {
    GTEST_SKIP() << "set TRELM_EXHAUSTIVE_FLOATS=1 to run";
  }
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  const auto t0 = std::chrono::steady_clock::now();
  const SweepResult r =
      sweep(1ULL << 32, threads, [](std::uint64_t i) { return static_cast<std::uint32_t>(i); });
  reportSweep("every pattern", r, threads, std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(r.checked, 1ULL << 32);
}

}  // namespace
}  // namespace trelm
