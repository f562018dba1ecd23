// Number texts of the JSON writer: the fixed table, published shortest-digit
// tables, and round-trip properties over random values at both widths.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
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
#include <thread>
#include <vector>

#include "detail/json_writer.hpp"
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
  TRELM_TESTDATA_OR_SKIP(dir);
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

// Every finite 32-bit float against std::to_chars's digits. Takes a minute
// or so on all cores; run with TRELM_EXHAUSTIVE_FLOATS=1.
TEST(FloatText, EveryFloatMatchesStdToChars) {
  const char* on = std::getenv("TRELM_EXHAUSTIVE_FLOATS");
  if (on == nullptr || *on != '1') GTEST_SKIP() << "set TRELM_EXHAUSTIVE_FLOATS=1 to run";
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  std::vector<std::uint64_t> mismatches(threads, 0);
  std::vector<std::uint32_t> firstBad(threads, 0);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([t, threads, &mismatches, &firstBad] {
      std::string out;
      for (std::uint64_t b = t; b <= 0xFFFFFFFFULL; b += threads) {
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(b));
        if (!std::isfinite(v)) continue;
        out.clear();
        if (!detail::appendFloat32(out, v) || out != referenceText(v)) {
          if (mismatches[t]++ == 0) firstBad[t] = static_cast<std::uint32_t>(b);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  for (unsigned t = 0; t < threads; ++t) {
    EXPECT_EQ(mismatches[t], 0U) << "first mismatch at bits " << std::hex << firstBad[t];
  }
}

}  // namespace
}  // namespace trelm
