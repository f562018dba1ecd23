// SPDX-License-Identifier: Apache-2.0
// One claim given as flags and as an input line: the same assertion, or
// the same refusal, case by case.

#include "claim_input.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>

namespace trelm::cli {
namespace {

// Builds the same claim twice, once as a JSON input line and once as command-line flags, and
// checks that both parsers agree. Two helpers supply matching defaults and each case varies one
// detail; accepted pairs are compared as whole assertions, refused ones by a shared piece of the
// message. A second test covers the edge of the float32 range, first on the conversion alone and
// then through both parsers.
const std::string kSource(64, '0');

// The text in more is spliced in before source_hash, so it must end with its own comma. The value
// goes in as raw JSON, so a string needs its quotes.
std::string lineOf(const std::string& subject, const std::string& value,
                   const std::string& more = "") {
  return R"({"subject":")" + subject + R"(","predicate":"p","object":{"type":"Number","value":)" +
         value + "}," + more + R"("source_hash":")" + kSource + "\"}";
}

// Leaves confidence unset, matching a line without that key.
ClaimFlags flagsOf(const std::string& subject, const std::string& value) {
  ClaimFlags f;
  f.subject = subject;
  f.predicate = "p";
  f.objectType = "Number";
  f.objectJSON = value;
  f.sourceHash = kSource;
  return f;
}

TEST(ClaimInput, FlagsAndLinesGiveTheSameAssertionOrTheSameRefusal) {
  // 2^53 + 1 is the first whole number a double cannot hold; it would silently become
  // 9007199254740992, so both forms must refuse it.
  const struct {
    const char* what;
    std::string line;
    ClaimFlags flags;
    const char* refusal;  // empty: both accepted, alike
  } cases[] = {
      {"no confidence: 1 in both", lineOf("s", "1"), flagsOf("s", "1"), ""},
      {"confidence null: 1 in both", lineOf("s", "1", R"("confidence":null,)"), flagsOf("s", "1"),
       ""},
      {"confidence 0 stays 0", lineOf("s", "1", R"("confidence":0,)"),
       [] {
         auto f = flagsOf("s", "1");
         f.confidence = 0;
         return f;
       }(),
       ""},
      {"2^53 is exact", lineOf("s", "9007199254740992"), flagsOf("s", "9007199254740992"), ""},
      {"2^53 + 1 is not", lineOf("s", "9007199254740993"), flagsOf("s", "9007199254740993"),
       "the number 9007199254740993 cannot be held exactly"},
      {"invalid UTF-8 in a text", lineOf("caf\xe9", "1"), flagsOf("caf\xe9", "1"),
       "not well-formed UTF-8"},
      {"invalid UTF-8 in a Text value", lineOf("s", "\"\xff\""), flagsOf("s", "\"\xff\""),
       "not well-formed UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fromLine = ClaimFromLine(c.line);
    const auto fromFlags = ClaimFromFlags(c.flags);
    if (std::string(c.refusal).empty()) {
      ASSERT_TRUE(fromLine) << fromLine.error();
      ASSERT_TRUE(fromFlags) << fromFlags.error();
      EXPECT_EQ(*fromLine, *fromFlags);
      continue;
    }
    ASSERT_FALSE(fromLine);
    ASSERT_FALSE(fromFlags);
    EXPECT_NE(fromLine.error().find(c.refusal), std::string::npos) << fromLine.error();
    EXPECT_NE(fromFlags.error().find(c.refusal), std::string::npos) << fromFlags.error();
  }
  EXPECT_EQ(ClaimFromLine(lineOf("s", "1"))->Confidence, 1);
  // Beyond the shared reason, an error from flags opens with the name of the flag at fault.
  EXPECT_EQ(ClaimFromFlags(flagsOf("\xff", "1")).error().substr(0, 10), "--subject:");
}

// The largest float32 as trelm prints it (3.4028235e+38) is a little above
// FLT_MAX as a double, and rounds to it; what rounds to infinity does not.
TEST(ClaimInput, TheLargestFloat32IsTakenAsPrinted) {
  EXPECT_EQ(Float32Of(3.4028235e+38), FLT_MAX);
  EXPECT_EQ(Float32Of(-3.4028235e+38), -FLT_MAX);
  EXPECT_EQ(Float32Of(0.5), 0.5F);
  // Values round to the nearest float32, and the tipping point to infinity lies near
  // 3.40282357e+38: 3.4028235e+38 falls below it, 3.4028236e+38 above.
  EXPECT_FALSE(Float32Of(3.4028236e+38));
  EXPECT_FALSE(Float32Of(1e39));
  EXPECT_FALSE(Float32Of(std::numeric_limits<double>::quiet_NaN()));
  auto line = ClaimFromLine(lineOf("s", "1", R"("vector":[3.4028235e+38,-1],)"));
  ASSERT_TRUE(line) << line.error();
  auto flags = flagsOf("s", "1");
  flags.vector = std::vector<float>{*Float32Of(3.4028235e+38), -1};
  EXPECT_EQ(*line, *ClaimFromFlags(flags));
  EXPECT_FALSE(ClaimFromLine(lineOf("s", "1", R"("vector":[3.5e+38],)")));
}

}  // namespace
}  // namespace trelm::cli
