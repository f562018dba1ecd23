// SPDX-License-Identifier: Apache-2.0
// Durations as the program's options take them.

#include "duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace trelm::cli {
namespace {

using std::chrono::milliseconds;

// Runs ParseDuration over a table in which nullopt means refusal. A number needs a unit right
// behind it and may have a fraction, so 1.5s gives 1500 ms. The edges are covered too: 24h is
// taken but 25h is not, and zero and 0.1ms, less than one millisecond, are refused.
TEST(ParseDuration, TakesEachUnitAndRefusesTheRest) {
  const struct {
    const char* text;
    std::optional<milliseconds> want;
  } cases[] = {
      {"500ms", milliseconds(500)}, {"5s", milliseconds(5000)},    {"1.5s", milliseconds(1500)},
      {"2m", milliseconds(120000)}, {"1h", milliseconds(3600000)}, {"24h", milliseconds(86400000)},
      {"", std::nullopt},           {"5", std::nullopt},           {"s", std::nullopt},
      {"-5s", std::nullopt},        {"0s", std::nullopt},          {"0.1ms", std::nullopt},
      {"25h", std::nullopt},        {"5 s", std::nullopt},         {"5d", std::nullopt},
      {"1..5s", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace trelm::cli
