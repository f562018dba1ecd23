// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../../examples/basic/value_text.hpp"

namespace {

using trelm::json::Value;

// Pins the text the example program prints for values: shortest digits for plain numbers, two
// fixed decimals for confidences, and a recursive form for arrays and maps. NaN and the infinities
// are spelled as words instead of digits.
TEST(ExampleValueText, NumbersInShortestDigitsWithExponentOutsideMinus4To5) {
  struct Row {
    double v;
    const char* text;
  } rows[] = {
      {96.7, "96.7"},     {1e6, "1e+06"},     {123456.0, "123456"}, {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5e-10, "1.5e-10"}, {-0.0, "-0"},
      {0.0, "0"},         {1e100, "1e+100"},  {-2.5, "-2.5"},       {100.0, "100"},
  };
  for (const auto& r : rows) EXPECT_EQ(example::floatText(r.v), r.text) << r.v;
  EXPECT_EQ(example::floatText(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(example::floatText(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(ExampleValueText, ConfidencesWithTwoDecimalsWrittenWhole) {
  struct Row {
    double v;
    const char* text;
  } rows[] = {
      {0.95, "0.95"},   {96.7, "96.70"}, {0.005, "0.01"},
      {0.0049, "0.00"}, {-0.0, "-0.00"}, {1e20, "100000000000000000000.00"},
  };
  for (const auto& r : rows) EXPECT_EQ(example::twoDecimals(r.v), r.text) << r.v;
  // Far more than a fixed buffer of 64 bytes would hold.
  const std::string big = example::twoDecimals(1e300);
  // 1e300 has 301 digits before the point, and ".00" adds 3. The digits are those of the stored
  // double, so they are not a 1 followed by zeros.
  EXPECT_EQ(big.size(), 301u + 3u);
  EXPECT_TRUE(big.starts_with("1000000000000000052504760255204420248704468581108159")) << big;
  EXPECT_TRUE(big.ends_with(".00")) << big;
  const std::string lowest = example::twoDecimals(std::numeric_limits<double>::lowest());
  EXPECT_EQ(lowest.size(), 1u + 309u + 3u);
  EXPECT_TRUE(lowest.starts_with("-17976931348623157")) << lowest;
  EXPECT_EQ(example::twoDecimals(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(example::twoDecimals(std::numeric_limits<double>::infinity()), "+Inf");
}

TEST(ExampleValueText, EveryKindOfValue) {
  Value::Object m;
  m["b"] = Value(2.0);
  m["B"] = Value("x");
  m["a"] = Value(Value::Array{Value(true), Value(nullptr), Value("s t")});
  // Keys come out in byte order, "B" before "a" before "b", whatever the insertion order. Strings
  // are not quoted, so "s t" looks like two elements.
  EXPECT_EQ(example::valueText(Value(m)), "map[B:x a:[true <nil> s t] b:2]");
  EXPECT_EQ(example::valueText(Value()), "<nil>");
  EXPECT_EQ(example::valueText(Value(false)), "false");
  EXPECT_EQ(example::valueText(Value("quoted \"text\"")), "quoted \"text\"");
  EXPECT_EQ(example::valueText(Value(Value::Array{})), "[]");
  EXPECT_EQ(example::valueText(Value(Value::Object{})), "map[]");
}

}  // namespace
