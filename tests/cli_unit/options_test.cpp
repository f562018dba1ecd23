// SPDX-License-Identifier: Apache-2.0
// The program's parser: numeric ranges, durations in Go's form, an option
// given twice, --object taken whole, and a mistyped command.

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "duration.hpp"
#include "option_parsing.hpp"
#include "program.hpp"

namespace trelm::cli {
namespace {

using std::chrono::milliseconds;

TEST(ParseDuration, GoFormsFromAMillisecondToADay) {
  const struct {
    const char* text;
    std::optional<milliseconds> want;
  } cases[] = {
      {"500ms", milliseconds(500)},
      {"5s", milliseconds(5000)},
      {"1.5s", milliseconds(1500)},
      {"2m", milliseconds(120000)},
      {"1m30s", milliseconds(90000)},
      {"1h2m3s", milliseconds(3723000)},
      {"1500us", milliseconds(2)},
      {"2000000ns", milliseconds(2)},
      {"24h", milliseconds(86400000)},
      {"0", std::nullopt},
      {"0s", std::nullopt},
      {"5", std::nullopt},
      {"-5s", std::nullopt},
      {"25h", std::nullopt},
      {"0.1ms", std::nullopt},
      {"5 s", std::nullopt},
      {"5d", std::nullopt},
      {"1..5s", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"1m30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  EXPECT_NE(DurationProblem("0").find("waiting for ever"), std::string::npos);
  EXPECT_TRUE(DurationProblem("1m30s").empty());
}

TEST(ParseInteger, RefusesWhatIsOutOfRangeInsteadOfWrapping) {
  std::string why;
  EXPECT_EQ(ParseInteger("0", 0, 10, why), 0);
  EXPECT_EQ(ParseInteger("10", 0, 10, why), 10);
  for (const char* bad : {"-1", "11", "18446744073709551615", "99999999999999999999", "1.5", "",
                          " 1", "0x10", "1e3"}) {
    EXPECT_FALSE(ParseInteger(bad, 0, 10, why)) << bad;
    EXPECT_FALSE(why.empty());
  }
}

TEST(InexactInteger, NamesTheFirstNumberAFloatCannotHold) {
  EXPECT_EQ(InexactInteger(R"([1, -20, 9007199254740992, 1e300, 0.1, 1000000000000000000000])"),
            "");
  EXPECT_EQ(InexactInteger("[9007199254740993]"), "9007199254740993");
  EXPECT_EQ(InexactInteger(R"({"a":"9007199254740993","b":-9223372036854775807})"),
            "-9223372036854775807");
}

// Parses `args` with the real parser; the exit status of a parse failure,
// or 0.
int parse(Program& p, std::vector<std::string> args) {
  args.insert(args.begin(), "trelm");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    p.app->parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return e.get_exit_code() == 0 ? 0 : kExitUsage;
  }
  return 0;
}

TEST(Program, NumericOptionsOutOfRangeAreUsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {"assert", "--input", "-", "--skip", "-1"},
      {"assert", "--input", "-", "--jobs", "0"},
      {"assert", "--input", "-", "--max-failures", "-3"},
      {"query", "--limit", "0"},
      {"query", "--limit", "-5"},
      {"assert", "--subject", "s", "--confidence", "1.01"},
      {"assert", "--subject", "s", "--number", "inf"},
      {"--timeout", "0", "health"},
      {"--url", "localhost:3000", "health"},
  };
  for (const auto& args : bad) {
    Program p;
    EXPECT_EQ(parse(p, args), kExitUsage) << args[0] << " " << args[args.size() - 1];
  }
}

TEST(Program, LastOfTwoValuesWinsAndTheURLLosesItsSlashes) {
  Program p;
  ASSERT_EQ(parse(p, {"--url", "http://a/", "--url", "http://b:1//", "--timeout", "1s", "--timeout",
                      "1m30s", "health"}),
            0);
  EXPECT_EQ(p.globals.url, "http://b:1");
  EXPECT_EQ(p.globals.timeout, milliseconds(90000));
  EXPECT_EQ(MakeClientOptions(p.globals).Timeout(), milliseconds(90000));
}

TEST(Program, SuggestsTheNearestCommand) {
  Program p;
  EXPECT_EQ(NearestCommand(*p.app, "heatlh"), "health");
  EXPECT_EQ(NearestCommand(*p.app, "qeury"), "query");
  EXPECT_EQ(NearestCommand(*p.app, "asert"), "assert");
  EXPECT_EQ(NearestCommand(*p.app, "frobnicate"), "");
}

}  // namespace
}  // namespace trelm::cli
