#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../../examples/basic/value_text.hpp"

namespace {

using trelm::json::Value;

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

TEST(ExampleValueText, EveryKindOfValue) {
  Value::Object m;
  m["b"] = Value(2.0);
  m["B"] = Value("x");
  m["a"] = Value(Value::Array{Value(true), Value(nullptr), Value("s t")});
  EXPECT_EQ(example::valueText(Value(m)), "map[B:x a:[true <nil> s t] b:2]");
  EXPECT_EQ(example::valueText(Value()), "<nil>");
  EXPECT_EQ(example::valueText(Value(false)), "false");
  EXPECT_EQ(example::valueText(Value("quoted \"text\"")), "quoted \"text\"");
  EXPECT_EQ(example::valueText(Value(Value::Array{})), "[]");
  EXPECT_EQ(example::valueText(Value(Value::Object{})), "map[]");
}

}  // namespace
