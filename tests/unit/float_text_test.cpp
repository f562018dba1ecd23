// SPDX-License-Identifier: Apache-2.0
// Number texts of the JSON writer: the fixed table, published shortest-digit
// tables, round-trip properties over random values at both widths, the
// 32-bit digit generator against std::to_chars over a sample of all bit
// patterns (scripts/float-sweep checks every one of them), and its tables
// recomputed with exact integer arithmetic.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <compare>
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

#include "detail/json/shortest_float32.hpp"
#include "detail/json/writer.hpp"
#include "testing/float_sweep.hpp"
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
    auto rows = testing::readTsv(dir / t.file);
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

// --- the 32-bit digit generator ---------------------------------------------

using testing::SweepResult;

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
  const SweepResult r = testing::sweepFloat32(
      spread, threads, [](std::uint64_t i) { return static_cast<std::uint32_t>(i) * kStep; });
  reportSweep("spread sample", r, threads, std::chrono::steady_clock::now() - t0);
  const auto t1 = std::chrono::steady_clock::now();
  const SweepResult edges = testing::sweepFloat32(2 * 256 * 512, threads, [](std::uint64_t i) {
    const auto signExp = static_cast<std::uint32_t>(i / 512);  // sign bit and 8 exponent bits
    const auto j = static_cast<std::uint32_t>(i % 512);
    const std::uint32_t fraction = j < 256 ? j : 0x7FFFFFU - (j - 256);
    return (signExp << 23) | fraction;
  });
  reportSweep("edge patterns", edges, threads, std::chrono::steady_clock::now() - t1);
}

// --- the generator's tables, recomputed with exact integer arithmetic --------

// A non-negative integer of any size, in 32-bit limbs, lowest first: just
// what the recomputation needs.
class Big {
 public:
  explicit Big(std::uint64_t v = 0) {
    for (; v != 0; v >>= 32) limbs_.push_back(static_cast<std::uint32_t>(v));
  }
  static Big power(std::uint32_t base, int n) {
    Big b(1);
    for (int i = 0; i < n; ++i) b.mulSmall(base);
    return b;
  }
  void mulSmall(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& l : limbs_) {
      const std::uint64_t x = std::uint64_t{l} * m + carry;
      l = static_cast<std::uint32_t>(x);
      carry = x >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }
  Big times(const Big& o) const {
    Big r;
    r.limbs_.assign(limbs_.size() + o.limbs_.size(), 0);
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < o.limbs_.size(); ++j) {
        const std::uint64_t x = std::uint64_t{limbs_[i]} * o.limbs_[j] + r.limbs_[i + j] + carry;
        r.limbs_[i + j] = static_cast<std::uint32_t>(x);
        carry = x >> 32;
      }
      r.limbs_[i + o.limbs_.size()] = static_cast<std::uint32_t>(carry);
    }
    r.trim();
    return r;
  }
  [[nodiscard]] int bitLength() const {
    if (limbs_.empty()) return 0;
    return static_cast<int>(32 * limbs_.size()) - std::countl_zero(limbs_.back());
  }
  [[nodiscard]] bool bit(int i) const {
    const auto limb = static_cast<std::size_t>(i / 32);
    return limb < limbs_.size() && ((limbs_[limb] >> (i % 32)) & 1) != 0;
  }
  friend std::strong_ordering operator<=>(const Big& a, const Big& b) {
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() <=> b.limbs_.size();
    for (std::size_t i = a.limbs_.size(); i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const Big& a, const Big& b) { return a.limbs_ == b.limbs_; }
  // 2 * this + b
  void shiftInBit(bool b) {
    std::uint32_t carry = b ? 1 : 0;
    for (auto& l : limbs_) {
      const std::uint32_t top = l >> 31;
      l = (l << 1) | carry;
      carry = top;
    }
    if (carry != 0) limbs_.push_back(carry);
  }
  // this - o, for o <= this
  void subtract(const Big& o) {
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::int64_t x = std::int64_t{limbs_[i]} - borrow - (i < o.limbs_.size() ? o.limbs_[i] : 0);
      borrow = x < 0 ? 1 : 0;
      limbs_[i] = static_cast<std::uint32_t>(x + (borrow << 32));
    }
    trim();
  }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<std::uint32_t> limbs_;
};

// ceil(n / d) for a quotient below 2^64, by long division bit by bit.
std::uint64_t ceilDiv(const Big& n, const Big& d) {
  Big rest;
  std::uint64_t q = 0;
  for (int i = n.bitLength() - 1; i >= 0; --i) {
    rest.shiftInBit(n.bit(i));
    const bool fits = rest >= d;
    if (fits) rest.subtract(d);
    EXPECT_TRUE(i < 64 || !fits) << "quotient above 64 bits";
    if (fits && i < 64) q |= std::uint64_t{1} << i;
  }
  return q + (rest == Big() ? 0 : 1);
}

// 10^k scaled into [2^63, 2^64) by a power of two, rounded up.
std::uint64_t scaledPow10(int k) {
  if (k >= 0) {
    const Big p = Big::power(10, k);
    const int shift = p.bitLength() - 64;
    if (shift <= 0) return ceilDiv(p.times(Big::power(2, -shift)), Big(1));
    return ceilDiv(p, Big::power(2, shift));
  }
  const Big d = Big::power(10, -k);
  return ceilDiv(Big::power(2, 63 + d.bitLength()), d);
}

// Whether 10^p10 * 2^p2 * 3^p3 <= 1, exactly.
bool atMostOne(int p10, int p2, int p3) {
  Big num(1);
  Big den(1);
  (p10 >= 0 ? num : den) = (p10 >= 0 ? num : den).times(Big::power(10, std::abs(p10)));
  (p2 >= 0 ? num : den) = (p2 >= 0 ? num : den).times(Big::power(2, std::abs(p2)));
  (p3 >= 0 ? num : den) = (p3 >= 0 ? num : den).times(Big::power(3, std::abs(p3)));
  return num <= den;
}

// The largest j for which holds(j), where holds is true up to some point;
// `guess` is near it.
template <class Holds>
int largest(int guess, Holds holds) {
  int j = guess - 3;
  EXPECT_TRUE(holds(j));
  while (holds(j + 1)) ++j;
  return j;
}

TEST(FloatText, Float32PowerOfTenTableIsExact) {
  namespace s32 = detail::shortest32;
  constexpr int kCount = static_cast<int>(std::size(s32::kPow10));
  for (int i = 0; i < kCount; ++i) {
    const int k = i + s32::kPow10KMin;
    EXPECT_EQ(s32::kPow10[i], scaledPow10(k)) << "10^" << k;
  }
}

TEST(FloatText, Float32LogApproximationsAreExactOverTheirRanges) {
  namespace s32 = detail::shortest32;
  // The binary exponents of the floats' units, and the powers of ten of the
  // table.
  for (int e = -150; e <= 105; ++e) {
    const int guess = static_cast<int>(std::floor(e * 0.30103));
    EXPECT_EQ(s32::floorLog10Pow2(e), largest(guess, [&](int j) { return atMostOne(j, -e, 0); }))
        << "floor(log10(2^" << e << "))";
    EXPECT_EQ(s32::floorLog10ThreeQuartersPow2(e),
              largest(guess, [&](int j) { return atMostOne(j, 2 - e, -1); }))
        << "floor(log10(3/4 * 2^" << e << "))";
  }
  for (int k = s32::kPow10KMin; k < s32::kPow10KMin + static_cast<int>(std::size(s32::kPow10));
       ++k) {
    const int guess = static_cast<int>(std::floor(k * 3.321928));
    EXPECT_EQ(s32::floorLog2Pow10(k), largest(guess, [&](int j) { return atMostOne(-k, j, 0); }))
        << "floor(log2(10^" << k << "))";
  }
}

}  // namespace
}  // namespace trelm
