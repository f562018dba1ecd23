// SPDX-License-Identifier: Apache-2.0
// Strict decoding: unknown keys, repeated keys and malformed UTF-8 refused,
// each naming the key, on both of the decoder's paths; the same texts
// accepted by the default rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detail/json/path_choice.hpp"
#include "testing/matchers.hpp"
#include "trelm/assertion.hpp"
#include "trelm/json.hpp"

namespace trelm {
namespace {

using json::Refuse;
using testing::HasErrorMessage;
using testing::IsOk;

// A valid assertion line with `middle` spliced in after the subject.
std::string line(const std::string& middle) {
  // `middle` lands between two members, so it must be empty or hold whole members that end with a
  // comma. With an empty string the text runs straight from "subject":"s", to "predicate":"p" and
  // stays valid JSON.
  return R"({"subject":"s",)" + middle +
         R"("predicate":"p","object":{"type":"Number","value":1},"confidence":1,)"
         R"("source_hash":")" +
         std::string(64, '0') + R"("})";
}

// Every string field of a submitted assertion, and a string in an
// any-value, with `text` (a JSON string literal's contents) as its value.
std::vector<std::pair<std::string, std::string>> everyStringField(const std::string& text) {
  // The text goes in unescaped, so a backslash sequence reaches the decoder as a JSON escape and a
  // raw byte reaches it as that byte.
  const std::string q = "\"" + text + "\"";
  // Each pair holds the key that the error must name, then a document with little more than that
  // field. For the string inside a list the name is "a", the nearest enclosing key, because a list
  // element has no key of its own.
  return {
      {"subject", R"({"subject":)" + q + R"(,"predicate":"p"})"},
      {"predicate", R"({"subject":"s","predicate":)" + q + "}"},
      {"type", R"({"object":{"type":)" + q + "}}"},
      {"value", R"({"object":{"type":"Text","value":)" + q + "}}"},
      {"a", R"({"object":{"type":"Map","value":{"a":[)" + q + "]}}}"},
      {"source_hash", R"({"source_hash":)" + q + "}"},
      {"parent_hash", R"({"parent_hash":)" + q + "}"},
      {"source_class", R"({"source_class":)" + q + "}"},
      {"visual_hash", R"({"visual_hash":)" + q + "}"},
      {"epoch", R"({"epoch":)" + q + "}"},
      {"lifecycle", R"({"lifecycle":)" + q + "}"},
      {"agent_id", R"({"signatures":[{"agent_id":)" + q + "}]}"},
      {"signature", R"({"signatures":[{"signature":)" + q + "}]}"},
  };
}

struct Case {
  std::string name;
  std::string text;
  Refuse refuse;                  // the refusal that catches it
  std::string message;            // exact
  // Takes part in two choices in the test: a case with a value here is not tried under
  // Refuse::All, and the value is masked out along with `refuse` when the text has to decode.
  Refuse also = Refuse::Nothing;  // others that catch it too (an unknown key's value)
};

std::vector<Case> refusedCases() {
  std::vector<Case> cases = {
      {"an unknown key", line(R"("lifecyle":"Approved",)"), Refuse::UnknownKeys,
       R"(json: unknown key "lifecyle" in Assertion)"},
      {"a key in another letter case", line(R"("Subject":"t",)"), Refuse::UnknownKeys,
       R"(json: unknown key "Subject" in Assertion)"},
      {"an unknown key in the object", R"({"object":{"type":"Number","tpye":"x"}})",
       Refuse::UnknownKeys, R"(json: unknown key "tpye" in ObjectValue)"},
      {"an unknown key in a signature", R"({"signatures":[{"agent_id":"a","sig":"x"}]})",
       Refuse::UnknownKeys, R"(json: unknown key "sig" in SignatureEntry)"},
      {"an unknown key shown escaped", "{\"x\\u0007\":1}", Refuse::UnknownKeys,
       R"(json: unknown key "x\u0007" in Assertion)"},
      {"a key twice", line(R"("subject":"t",)"), Refuse::DuplicateKeys,
       R"(json: key "subject" given twice in Assertion)"},
      {"a key twice, once escaped", line(R"("subj\u0065ct":"t",)"), Refuse::DuplicateKeys,
       R"(json: key "subject" given twice in Assertion)"},
      {"a key twice in the object", R"({"object":{"type":"A","type":"B"}})", Refuse::DuplicateKeys,
       R"(json: key "type" given twice in ObjectValue)"},
      {"a key twice in a map", R"({"object":{"type":"Map","value":{"a":1,"b":{"a":2},"a":3}}})",
       Refuse::DuplicateKeys, R"(json: key "a" given twice)"},
      {"a key twice in a map in a list", R"({"object":{"value":[{"z":1,"z":1}]}})",
       Refuse::DuplicateKeys, R"(json: key "z" given twice)"},
      {"an unknown key twice", R"({"x":1,"x":2})", Refuse::DuplicateKeys,
       R"(json: key "x" given twice in Assertion)", Refuse::UnknownKeys},
      {"a key twice inside an unknown member", R"({"x":{"y":[{"k":1,"k":2}]}})",
       Refuse::DuplicateKeys, R"(json: key "k" given twice)", Refuse::UnknownKeys},
      {"a key twice in a signature", R"({"signatures":[{},{"timestamp":1,"timestamp":2}]})",
       Refuse::DuplicateKeys, R"(json: key "timestamp" given twice in SignatureEntry)"},
      {"a lone byte in a key", "{\"x\xff\":1}", Refuse::InvalidUTF8,
       "json: invalid UTF-8 in the key \"x\xEF\xBF\xBD\"", Refuse::UnknownKeys},
      {"a lone surrogate in a key of a map", R"({"object":{"type":"Map","value":{"k\udc00":1}}})",
       Refuse::InvalidUTF8, "json: invalid UTF-8 in the key \"k\xEF\xBF\xBD\""},
      {"malformed UTF-8 in an unknown member", "{\"x\":[\"\xc3\"]}", Refuse::InvalidUTF8,
       R"(json: invalid UTF-8 in the value of "x")", Refuse::UnknownKeys},
  };
  // The byte FF cannot occur anywhere in well-formed UTF-8, so the text is malformed whatever
  // stands next to it.
  for (const auto& [key, text] : everyStringField("ok\xff")) {
    cases.push_back({"a lone byte in " + key, text, Refuse::InvalidUTF8,
                     "json: invalid UTF-8 in the value of \"" + key + "\""});
  }
  // The raw literal keeps the backslash, so the decoder sees an escape. D800 is a high surrogate
  // and needs a low one right after it; here a plain "b" follows.
  for (const auto& [key, text] : everyStringField(R"(a\ud800b)")) {
    cases.push_back({"a lone surrogate escape in " + key, text, Refuse::InvalidUTF8,
                     "json: invalid UTF-8 in the value of \"" + key + "\""});
  }
  return cases;
}

// Runs each test once per decode path. The path is a setting outside the fixture, so it has to be
// put back after every test.
class JsonStrict : public ::testing::TestWithParam<detail::DecodePath> {
 protected:
  // setDecodePath returns the setting it replaces, which is what TearDown restores.
  void SetUp() override { before = detail::setDecodePath(GetParam()); }
  void TearDown() override { detail::setDecodePath(before); }

 private:
  detail::DecodePath before = detail::DecodePath::Both;
};

INSTANTIATE_TEST_SUITE_P(, JsonStrict,
                         ::testing::Values(detail::DecodePath::Both, detail::DecodePath::ExactOnly),
                         [](const auto& p) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique within the suite.
                           return p.param == detail::DecodePath::Both ? "DefaultPaths"
                                                                      : "ExactPath";
                         });

TEST_P(JsonStrict, EachRefusalNamesTheKeyAndTheRulesAloneAccept) {
  for (const auto& c : refusedCases()) {
    SCOPED_TRACE(c.name + ": " + c.text);
    // The second pass uses Refuse::All only when a single refusal applies. For {"x":1,"x":2} both
    // the repeat and the unknown key would be refused, so that case runs with its own refusal both
    // times and the expected message stays certain.
    for (Refuse refuse : {c.refuse, c.also == Refuse::Nothing ? Refuse::All : c.refuse}) {
      Assertion a;
      a.Subject = "untouched";
      EXPECT_THAT(json::Unmarshal(c.text, a, refuse), HasErrorMessage(c.message));
      EXPECT_THAT(json::Unmarshal(c.text, a, refuse), testing::IsKind(ErrorKind::Decode));
      // A failed decode must leave the target alone, even where a good "subject":"s" comes before
      // the offending key, as in the texts built by line().
      EXPECT_EQ(a.Subject, "untouched");
    }
    // Only the refusal named catches it; without any, the rules decode it.
    const Refuse others = static_cast<Refuse>(static_cast<std::uint32_t>(Refuse::All) &
                                              ~static_cast<std::uint32_t>(c.refuse | c.also));
    // For the unknown key given twice, the mask clears both DuplicateKeys and UnknownKeys; leaving
    // either set would still refuse the text.
    Assertion lenient;
    EXPECT_THAT(json::Unmarshal(c.text, lenient, others), IsOk());
    Assertion plain;
    EXPECT_THAT(json::Unmarshal(c.text, plain), IsOk());
    // Refusals decide only whether a text is accepted, so those left on must not alter the decoded
    // value.
    EXPECT_EQ(plain, lenient);
    Assertion none;
    // Passing Nothing explicitly must match leaving the argument out.
    EXPECT_THAT(json::Unmarshal(c.text, none, Refuse::Nothing), IsOk());
    EXPECT_EQ(none, plain);
  }
}

TEST_P(JsonStrict, WellFormedTextsPass) {
  const std::string texts[] = {
      line(""),
      line(R"("signatures":[{"agent_id":"a","signature":"b","timestamp":1}],"vector":[1,2],)"),
      R"({"object":{"type":"Map","value":{"a":{"a":1},"b":[{"a":1},{"a":2}],"Ä":"ö\u00e9"}}})",
      R"({"subject":"\ud83d\ude00 \u00e9","lifecycle":null,"parent_hash":null})",
      "null",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    Assertion strict;
    Assertion plain;
    EXPECT_THAT(json::Unmarshal(t, strict, Refuse::All), IsOk());
    // A fatal check, since comparing against a value that failed to decode would mean nothing.
    ASSERT_THAT(json::Unmarshal(t, plain), IsOk());
    EXPECT_EQ(strict, plain);
  }
  // A bare value has no enclosing struct, so the repeat message carries no type name, and a
  // top-level string has no key to report.
  json::Value v;
  EXPECT_THAT(json::Unmarshal(R"({"b":1,"a":[{"a":1}]})", v, Refuse::All), IsOk());
  EXPECT_THAT(json::Unmarshal(R"({"a":1,"a":2})", v, Refuse::All),
              HasErrorMessage(R"(json: key "a" given twice)"));
  EXPECT_THAT(json::Unmarshal("\"\xff\"", v, Refuse::All),
              HasErrorMessage("json: invalid UTF-8 in the value"));
}

// The fast path takes a strict decoding it can settle (nothing refused)
// and declines the rest, which the exact path names.
TEST(JsonStrictPaths, TheFastPathTakesCleanTextsAndDeclinesRefusals) {
  // With FastOnly a declined text comes back as an error, which makes the decline visible here.
  const auto before = detail::setDecodePath(detail::DecodePath::FastOnly);
  Assertion a;
  EXPECT_THAT(json::Unmarshal(line(R"("vector":[0.5],)"), a, Refuse::All), IsOk());
  // Refuse::All suits even the cases with two refusals, because the decline message is the same
  // whichever one applies.
  for (const auto& c : refusedCases()) {
    SCOPED_TRACE(c.name);
    Assertion b;
    EXPECT_THAT(json::Unmarshal(c.text, b, Refuse::All),
                HasErrorMessage("json: the fast path declined this body"));
  }
  // Reached even after failed expectations, as EXPECT_THAT does not return. An ASSERT in this body
  // could leave FastOnly set for later tests.
  detail::setDecodePath(before);
}

}  // namespace
}  // namespace trelm
