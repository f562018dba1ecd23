// SPDX-License-Identifier: Apache-2.0
// The decoder: whole-body rules, member matching, duplicates, null, kinds,
// exact integers, 32-bit rounding, UTF-8 and surrogate repair, nesting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

#include "detail/json/path_choice.hpp"
#include "detail/json/reader.hpp"
#include "detail/json/utf8.hpp"
#include "testing/matchers.hpp"
#include "trelm/assertion.hpp"
#include "trelm/client.hpp"
#include "trelm/json.hpp"
#include "trelm/query.hpp"

namespace trelm {
namespace detail {
// Names the paths in a failure's "where GetParam() = …".
void PrintTo(DecodePath path, std::ostream* os) {
  *os << (path == DecodePath::ExactOnly  ? "ExactOnly"
          : path == DecodePath::FastOnly ? "FastOnly"
                                         : "Both");
}
}  // namespace detail

namespace {

using detail::decodeJSON;
using detail::DecodeOptions;
using detail::ErrorBody;
using json::Value;
using testing::HasErrorMessage;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::StartsWith;

using namespace std::string_literals;

// With this option an integer text that fits 64 bits stays an integer inside a Value, so
// 9007199254740993 survives exactly. Without it the same text becomes the double 9007199254740992.
constexpr DecodeOptions kKeepIntegers{.preserveIntegers = true};
// The strict setting serves the comparison of the two paths near the end, where both must give the
// same outcome, error text included.
constexpr DecodeOptions kStrict{.refuse = json::Refuse::All};

const std::string kFFFD = "\xEF\xBF\xBD";

/// Decodes `body` as a value; the value, or null after a failure.
Value value(std::string_view body, DecodeOptions opts = {}) {
  Value v;
  // The marker text matches no expected value in the tables, so a failed decode shows up as a
  // mismatch. A null returned here could be mistaken for a decoded JSON null.
  if (!decodeJSON(body, v, opts)) return Value("<failed>");
  return v;
}

// Every table of decoding rules runs on both of the decoder's paths: the
// default (the fast path, and the exact one for what it declines) and the
// exact path alone, which the default reaches only for bodies the fast path
// declines.
class OnEachPath : public ::testing::TestWithParam<detail::DecodePath> {
 protected:
  // setDecodePath hands back the path that was in force, and the choice stays in effect after the
  // call returns. SetUp keeps the old value so that TearDown can put it back; without that, a test
  // run later in the same process would inherit this test's path.
  void SetUp() override { before = detail::setDecodePath(GetParam()); }
  void TearDown() override { detail::setDecodePath(before); }

 private:
  // SetUp overwrites this before TearDown reads it, so the initial value is just a defined
  // starting state.
  detail::DecodePath before = detail::DecodePath::Both;
};

// GoogleTest needs a distinct name for each parameter of a suite. The two values in kEachPath give
// two names, but FastOnly would also come out as "DefaultPaths" and clash with Both, so adding it
// to the list means extending this function first.
std::string pathName(const ::testing::TestParamInfo<detail::DecodePath>& info) {
  return info.param == detail::DecodePath::ExactOnly ? "ExactPath" : "DefaultPaths";
}

// FastOnly is left out because a body that the fast path declines does not get the exact path's
// result under it. The JsonReaderPaths tests use that setting instead, one to count how often the
// fast path copes and one to insist that it does.
const auto kEachPath = ::testing::Values(detail::DecodePath::Both, detail::DecodePath::ExactOnly);

// The empty subclasses give each group of rules its own suite name while sharing the path
// switching of OnEachPath. GoogleTest wants one fixture class per suite, which is why the plain
// TEST cases below use other names, such as JsonReaderNames and JsonReaderRepair, and do not join
// these suites.
class JsonReaderBody : public OnEachPath {};
class JsonReaderMembers : public OnEachPath {};
class JsonReaderNull : public OnEachPath {};
class JsonReaderKinds : public OnEachPath {};
class JsonReaderNumbers : public OnEachPath {};
class JsonReaderStrings : public OnEachPath {};
class JsonReaderNesting : public OnEachPath {};
class JsonReaderRecords : public OnEachPath {};

// The empty first argument leaves out the instantiation prefix, so test names read like
// JsonReaderBody.NullBodySucceedsAndLeavesEveryRecordZero/DefaultPaths. A fixture without such a
// line would have its TEST_P cases defined but never instantiated.
INSTANTIATE_TEST_SUITE_P(, JsonReaderBody, kEachPath, pathName);
INSTANTIATE_TEST_SUITE_P(, JsonReaderMembers, kEachPath, pathName);
INSTANTIATE_TEST_SUITE_P(, JsonReaderNull, kEachPath, pathName);
INSTANTIATE_TEST_SUITE_P(, JsonReaderKinds, kEachPath, pathName);
INSTANTIATE_TEST_SUITE_P(, JsonReaderNumbers, kEachPath, pathName);
INSTANTIATE_TEST_SUITE_P(, JsonReaderStrings, kEachPath, pathName);
INSTANTIATE_TEST_SUITE_P(, JsonReaderNesting, kEachPath, pathName);
INSTANTIATE_TEST_SUITE_P(, JsonReaderRecords, kEachPath, pathName);

// --- the whole body ------------------------------------------------------------

TEST_P(JsonReaderBody, NotExactlyOneValueFailsBeforeStoringAnything) {
  // The bodies break off early, or carry something before or after a complete value. In the second
  // kind, such as {"hash":"new"} x, the object is already complete when the error is met, so the
  // decoder must look at the rest of the text before it stores the hash.
  const char* bodies[] = {
      "",
      " \t\r\n",
      R"({"hash":"new")",
      R"({"hash":"new",)",
      R"({"hash":"ne)",
      R"({"hash":"new"} x)",
      R"({"hash":"new"}})",
      R"({"hash":"new"}{})",
      R"({"hash":"new"} null)",
      R"({"hash":"new"}])",
      "\xEF\xBB\xBF{\"hash\":\"new\"}",  // a byte-order mark is not white space
      "\f{\"hash\":\"new\"}",            // nor is a form feed
  };
  for (const char* body : bodies) {
    // The record starts with values that occur in none of the bodies. If a decoder wrote "new"
    // first and noticed the error later, the comparison below would catch it, which an initially
    // empty record could not do for fields reset to empty.
    CreateResponse r{"keep", "kept"};
    EXPECT_THAT(decodeJSON(body, r), HasErrorMessage(StartsWith("json: "))) << body;
    EXPECT_EQ(r, (CreateResponse{"keep", "kept"})) << body;
  }
}

TEST_P(JsonReaderBody, WhiteSpaceAroundOneValueIsAccepted) {
  CreateResponse r;
  ASSERT_THAT(decodeJSON(" \r\n\t{\"hash\" : \"h\" , \"status\":\"s\"}\n ", r), IsOk());
  EXPECT_EQ(r, (CreateResponse{"h", "s"}));
  EXPECT_EQ(value(" 1 "), Value(1.0));
  EXPECT_EQ(value("\"x\"\n"), Value("x"));
}

TEST_P(JsonReaderBody, NullBodySucceedsAndLeavesEveryRecordZero) {
  CreateResponse c;
  HealthResponse h;
  QueryResult q;
  AssertionResponse ar;
  Assertion a;
  ErrorBody e;
  EXPECT_THAT(decodeJSON(" null ", c), IsOk());
  EXPECT_THAT(decodeJSON("null", h), IsOk());
  EXPECT_THAT(decodeJSON("null", q), IsOk());
  EXPECT_THAT(decodeJSON("null", ar), IsOk());
  EXPECT_THAT(decodeJSON("null", a), IsOk());
  EXPECT_THAT(decodeJSON("null", e), IsOk());
  EXPECT_EQ(c, CreateResponse{});
  EXPECT_EQ(h, HealthResponse{});
  EXPECT_EQ(q, QueryResult{});
  EXPECT_EQ(ar, AssertionResponse{});
  EXPECT_EQ(a, Assertion{});
  EXPECT_TRUE(e.Error.empty() && e.Code.empty());
  // The literal has to match to its last letter and then end: one letter too few and one too many
  // both fail, although "null" itself is a valid body for the record.
  EXPECT_THAT(decodeJSON("nul", c), HasErrorMessage(StartsWith("json: ")));
  EXPECT_THAT(decodeJSON("nulll", c), HasErrorMessage(StartsWith("json: ")));
}

TEST_P(JsonReaderBody, PublicUnmarshalUsesTheDefaultOptions) {
  Value v;
  // Value(7.0) is a double, which shows that integers are not preserved unless the option asks for
  // it.
  ASSERT_THAT(json::Unmarshal("[7]", v), IsOk());
  EXPECT_EQ(v, Value(Value::Array{Value(7.0)}));
  HealthResponse h;
  ASSERT_THAT(json::Unmarshal(R"({"status":"ok","version":"1","assertions_count":3})", h), IsOk());
  EXPECT_EQ(h, (HealthResponse{"ok", "1", 3}));
  QueryResult q;
  // The field is an integer, and it is the way the number is written that counts: 3.0 is refused
  // although its value is whole.
  EXPECT_THAT(json::Unmarshal(R"({"total_count":3.0})", q),
              HasErrorMessage(HasSubstr("QueryResult.total_count")));
}

// --- member names ---------------------------------------------------------------

TEST_P(JsonReaderMembers, NameMatching) {
  struct Case {
    std::string body;
    std::string hash;
  };
  const Case cases[] = {
      {R"({"hash":"a"})", "a"},
      {R"({"HASH":"a"})", "a"},
      {R"({"hAsH":"a"})", "a"},
      {R"({"h\u0061sh":"a"})", "a"},        // an escaped name is matched after decoding
      {R"({"HASH":"a","hash":"b"})", "b"},  // exact wins ...
      {R"({"hash":"b","HASH":"a"})", "b"},  // ... whichever comes first
      {R"({"HASH":"a","Hash":"c"})", "c"},  // two folded matches: the later wins
      {R"({"HASH":"a","hash":null})", ""},  // the exact member alone decides
      {R"({"hash ":"a"})", ""},             // near misses are unknown members
      {R"({"has":"a"})", ""},
      {R"({"hashh":"a"})", ""},
      {R"({"h\u00e1sh":"a"})", ""},
      {"{\"ha\xC5\xBFh\":\"a\"}", "a"},  // U+017F long s folds to s
      {R"({"ha\u017fh":"a"})", "a"},
      {"{\"ha\xC5\xBF\":\"a\"}", ""},
  };
  // Decoding succeeds for each row, so an empty expected hash means that the member was ignored,
  // or that an exact null decided. The last comparison is therefore the one that tells a match
  // from a near miss.
  for (const auto& c : cases) {
    CreateResponse r;
    EXPECT_THAT(decodeJSON(c.body, r), IsOk()) << c.body;
    EXPECT_EQ(r.Hash, c.hash) << c.body;
  }
  HealthResponse h;
  ASSERT_THAT(decodeJSON(R"({"ASSERTIONS_COUNT":5,"Status":"ok","VERSION":"v"})", h), IsOk());
  EXPECT_EQ(h, (HealthResponse{"ok", "v", 5}));
}

TEST(JsonReaderNames, FoldingOfNames) {
  // No key of the library holds a k, so the Kelvin sign is checked here.
  struct Case {
    std::string name;
    std::string folded;  // empty: cannot match an ASCII key
  };
  // Two names are written as adjacent literals because a C++ hex escape takes as many hex digits
  // as follow. In "\xAAey" the e would be read as part of the escape, and in "\xB0d" the d would;
  // splitting the literal ends the escape after two digits.
  const Case cases[] = {
      {"Hash", "hash"},
      {"ASSERTIONS_COUNT", "assertions_count"},
      {"\xE2\x84\xAA"
       "ey",
       "key"},                      // U+212A KELVIN SIGN
      {"\xC5\xBFtatus", "status"},  // U+017F
      {"\xC4\xB0"
       "d",
       ""},  // U+0130 has no simple folding to i
      {"\xC3\xA9", ""},
      {"\xE2\x84", ""},  // cut short
  };
  for (const auto& c : cases) {
    char buf[32];
    // The function writes into the caller's buffer, takes its capacity and returns the length
    // written, with no terminator relied on here. Zero stands for a name that cannot match. The
    // result can be shorter than the name: the Kelvin sign takes three bytes and folds to a single
    // k.
    const std::size_t n = detail::foldMemberName(c.name, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), c.folded) << c.name;
  }
}

TEST_P(JsonReaderMembers, UnknownMembersAreIgnoredWhateverTheirValue) {
  CreateResponse r;
  // An ignored member is checked for syntax but not converted. That is why 1e400 passes here,
  // while the same number fails when it is decoded as a Value, as the tests of kinds show. The
  // hash sits between unknown members, so skipping must resume at the right place.
  ASSERT_THAT(decodeJSON(R"({"x":[1,{"y":[null,true,"\ud800"]}],"hash":"h","big":1e400,)"
                         R"("huge":123456789012345678901234567890,"s":"\u00e9\n","o":{}})",
                         r),
              IsOk());
  EXPECT_EQ(r.Hash, "h");
  // Ignored, but still read: malformed text anywhere fails the body.
  const char* bad[] = {
      R"({"x":[1,,2],"hash":"h"})", R"({"x":[1 2],"hash":"h"})", R"({"x":01,"hash":"h"})",
      R"({"x":"\x","hash":"h"})",   R"({"x":tru,"hash":"h"})",   R"({"x":{"a"},"hash":"h"})",
      R"({"x":[1,],"hash":"h"})",   R"({"x":-,"hash":"h"})",     R"({"x":.5,"hash":"h"})",
  };
  for (const char* body : bad) {
    CreateResponse c;
    EXPECT_THAT(decodeJSON(body, c), HasErrorMessage(StartsWith("json: "))) << body;
  }
}

TEST_P(JsonReaderMembers, DuplicatesTheLaterWins) {
  QueryResult q;
  ASSERT_THAT(
      decodeJSON(R"({"total_count":1,"has_more":true,"total_count":2,"has_more":false})", q),
      IsOk());
  EXPECT_EQ(q.TotalCount, 2);
  EXPECT_FALSE(q.HasMore);
  Assertion a;
  // A repeated array replaces the earlier one and is not appended to it: [1,2] followed by [3]
  // leaves {3}, not {1,2,3} and not {3,2}. A decoder that reuses the vector's storage has to drop
  // the old elements first.
  ASSERT_THAT(decodeJSON(R"({"subject":"a","subject":"b","vector":[1,2],"vector":[3],)"
                         R"("object":{"type":"T","value":[1]},"object":{"value":2}})",
                         a),
              IsOk());
  EXPECT_EQ(a.Subject, "b");
  EXPECT_EQ(a.Vector, std::vector<float>{3});
  EXPECT_EQ(a.Object.Value, Value(2.0));
  // In a free value the later duplicate replaces the earlier one even when its kind differs: the
  // number 1 gives way to an object, and the result has a single entry for k.
  Value v = value(R"({"k":1,"k":{"a":2}})");
  EXPECT_EQ(v, Value(Value::Object{{"k", Value(Value::Object{{"a", Value(2.0)}})}}));
}

// --- null -------------------------------------------------------------------------

TEST_P(JsonReaderNull, PlainFieldsKeepTheirValueOthersEmpty) {
  AssertionResponse r;
  // Giving a member a value first and then null in the same body separates "null keeps" from "null
  // resets". Confidence goes to 0.5 and stays there, while parent_hash goes to "p" and ends
  // absent. The inner "value":null does replace the 1, whereas the null for the whole object
  // leaves the type "T" in place.
  ASSERT_THAT(decodeJSON(R"({"hash":"h","hash":null,"confidence":0.5,"confidence":null,)"
                         R"("parent_hash":"p","parent_hash":null,"visual_hash":"v",)"
                         R"("source_class":"C","source_class":null,"lifecycle":null,)"
                         R"("signatures":[{"agent_id":"a"}],"signatures":null,)"
                         R"("vector":[1],"vector":null,"timestamp":7,"timestamp":null,)"
                         R"("object":{"type":"T","value":1,"value":null},"object":null})",
                         r),
              IsOk());
  EXPECT_EQ(r.Hash, "h");
  EXPECT_EQ(r.Confidence, 0.5);
  EXPECT_FALSE(r.ParentHash.has_value());
  EXPECT_EQ(r.VisualHash, "v");
  EXPECT_EQ(r.SourceClass, SourceClass("C"));  // a plain text here
  EXPECT_EQ(r.Lifecycle, LifecycleStage(""));
  EXPECT_TRUE(r.Signatures.empty());
  EXPECT_TRUE(r.Vector.empty());
  EXPECT_EQ(r.Timestamp, 7U);
  EXPECT_EQ(r.Object, (ObjectValue{"T", Value()}));

  Assertion a;
  // The same member names behave differently from the response above because the field types
  // differ. A null clears source_class here, but there it left "C" standing, so changing a field
  // between plain and optional also changes what null does to it.
  ASSERT_THAT(decodeJSON(R"({"source_class":"C","source_class":null,"lifecycle":"L",)"
                         R"("epoch":"e","epoch":null})",
                         a),
              IsOk());
  EXPECT_FALSE(a.SourceClass.has_value());  // optional in an assertion
  EXPECT_EQ(a.Lifecycle, LifecycleStage("L"));
  EXPECT_FALSE(a.Epoch.has_value());

  QueryResult q;
  ASSERT_THAT(decodeJSON(R"({"has_more":true,"has_more":null,"assertions":null})", q), IsOk());
  EXPECT_TRUE(q.HasMore);
  EXPECT_TRUE(q.Assertions.empty());
}

TEST_P(JsonReaderNull, NullElementsAreZeroElements) {
  AssertionResponse r;
  // A null element keeps its place: [1,null,2] gives three floats with 0 in the middle. Dropping
  // it would shift the elements after it to other positions.
  ASSERT_THAT(decodeJSON(R"({"vector":[1,null,2],"signatures":[null,{"timestamp":3}]})", r),
              IsOk());
  EXPECT_EQ(r.Vector, (std::vector<float>{1, 0, 2}));
  // ASSERT stops the test when the size is wrong, so the two indexed reads below stay inside the
  // vector.
  ASSERT_EQ(r.Signatures.size(), 2U);
  EXPECT_EQ(r.Signatures[0], SignatureEntry{});
  EXPECT_EQ(r.Signatures[1].Timestamp, 3U);
}

// --- kinds --------------------------------------------------------------------------

template <class T>
void expectKindFailure(const std::string& body, const std::string& message) {
  // T appears in no parameter, so callers must name the record type. Messages are matched as
  // substrings, which lets some rows spell out the wording and others pin just the record and
  // member.
  T out{};
  EXPECT_THAT(decodeJSON(body, out), HasErrorMessage(HasSubstr(message))) << body;
}

TEST_P(JsonReaderKinds, WrongKindsFailForEveryRecord) {
  // This row fixes the full wording: kind, record and member, then the target type. A number
  // refused for its value or form is quoted, as in "number -1", while a number sent to a text
  // field is reported by kind alone.
  expectKindFailure<QueryResult>(R"({"total_count":"1"})",
                                 "json: cannot unmarshal string into field QueryResult.total_count "
                                 "of type int64");
  expectKindFailure<QueryResult>(R"({"assertions":{}})",
                                 "object into field QueryResult.assertions");
  expectKindFailure<QueryResult>(R"({"assertions":"x"})",
                                 "string into field QueryResult.assertions");
  expectKindFailure<QueryResult>(R"({"assertions":["x"]})", "QueryResult.assertions");
  expectKindFailure<QueryResult>(R"({"has_more":"true"})",
                                 "string into field QueryResult.has_more");
  expectKindFailure<QueryResult>(R"({"has_more":1})", "number into field QueryResult.has_more");
  // A failure inside a nested record names the innermost record, here AssertionResponse.timestamp
  // and not QueryResult.assertions. A wrong kind for an array element itself, as in ["x"] above,
  // names the member that holds the array.
  expectKindFailure<QueryResult>(R"({"assertions":[{"timestamp":-1}]})",
                                 "number -1 into field AssertionResponse.timestamp of type uint64");
  expectKindFailure<QueryResult>("[]", "array into value of type QueryResult");
  expectKindFailure<CreateResponse>(R"({"hash":1})", "number into field CreateResponse.hash");
  expectKindFailure<CreateResponse>(R"({"status":true})", "bool into field CreateResponse.status");
  expectKindFailure<CreateResponse>(R"({"hash":[]})", "array into field CreateResponse.hash");
  expectKindFailure<CreateResponse>(R"({"hash":{}})", "object into field CreateResponse.hash");
  expectKindFailure<CreateResponse>(R"("x")", "string into value of type CreateResponse");
  expectKindFailure<CreateResponse>("5", "number into value of type CreateResponse");
  expectKindFailure<HealthResponse>(R"({"assertions_count":-1})",
                                    "HealthResponse.assertions_count");
  expectKindFailure<HealthResponse>(R"({"assertions_count":1.5})", "number 1.5 into field");
  expectKindFailure<HealthResponse>(R"({"version":2})", "HealthResponse.version");
  expectKindFailure<AssertionResponse>(R"({"object":[]})",
                                       "array into field AssertionResponse.object");
  expectKindFailure<AssertionResponse>(R"({"object":"x"})",
                                       "string into field AssertionResponse.object");
  expectKindFailure<AssertionResponse>(R"({"object":{"type":1}})", "ObjectValue.type");
  // The number is well formed but lies beyond the range of a double. A free value cannot hold it,
  // so it is reported in the same way as a wrong kind and not as a syntax error.
  expectKindFailure<AssertionResponse>(R"({"object":{"value":1e400}})", "ObjectValue.value");
  expectKindFailure<AssertionResponse>(R"({"confidence":"0.5"})", "AssertionResponse.confidence");
  expectKindFailure<AssertionResponse>(R"({"confidence":-1e400})",
                                       "number -1e400 into field AssertionResponse.confidence");
  expectKindFailure<AssertionResponse>(R"({"signatures":{}})", "AssertionResponse.signatures");
  expectKindFailure<AssertionResponse>(R"({"signatures":[{"timestamp":1.0}]})",
                                       "SignatureEntry.timestamp");
  expectKindFailure<AssertionResponse>(R"({"vector":[1,"a"]})", "AssertionResponse.vector");
  expectKindFailure<AssertionResponse>(R"({"source_class":1})", "AssertionResponse.source_class");
  expectKindFailure<AssertionResponse>(R"({"parent_hash":false})", "AssertionResponse.parent_hash");
  expectKindFailure<Assertion>(R"({"lifecycle":1})", "Assertion.lifecycle");
  expectKindFailure<Assertion>(R"({"vector":"x"})", "Assertion.vector");
  expectKindFailure<Assertion>(R"({"signatures":[[]]})", "Assertion.signatures");
  expectKindFailure<ErrorBody>(R"({"error":5})", "ErrorBody.error");
  expectKindFailure<ErrorBody>(R"(["x"])", "array into value of type ErrorBody");
  expectKindFailure<Value>("1e400", "number 1e400");
  expectKindFailure<Value>(R"({"a":[-1e400]})", "number -1e400");
}

TEST_P(JsonReaderKinds, TheRestOfTheBodyIsStillDecoded) {
  QueryResult q;
  // A wrong kind does not stop the decoder: the string in total_count is reported, yet the members
  // after it are stored. A failed result therefore does not mean an unchanged record, and callers
  // that need the old contents must decode into a fresh one.
  EXPECT_FALSE(decodeJSON(R"({"total_count":"x","has_more":true,"assertions":[{"hash":"h"}]})", q));
  EXPECT_TRUE(q.HasMore);
  ASSERT_EQ(q.Assertions.size(), 1U);
  EXPECT_EQ(q.Assertions[0].Hash, "h");
  // A syntax error, in contrast, leaves the record as it was.
  QueryResult untouched;
  untouched.TotalCount = 9;
  // This body holds the same kind error followed by a syntax error. The syntax error decides:
  // has_more was read as true before the end of the text, but it must not reach the record.
  EXPECT_FALSE(decodeJSON(R"({"total_count":"x","has_more":true,)", untouched));
  EXPECT_EQ(untouched.TotalCount, 9);
  EXPECT_FALSE(untouched.HasMore);
}

TEST_P(JsonReaderKinds, AFoldedMemberOverruledByAnExactOneCannotFail) {
  CreateResponse r;
  // The kind of a member matched by folding cannot be judged when it is read, because an exact
  // name may still follow. HASH with 1 is harmless once hash arrives, whichever order they come
  // in, but with no exact member it is used and fails, as the last line shows.
  EXPECT_THAT(decodeJSON(R"({"HASH":1,"hash":"h"})", r), IsOk());
  EXPECT_EQ(r.Hash, "h");
  EXPECT_THAT(decodeJSON(R"({"hash":"h","HASH":1})", r), IsOk());
  EXPECT_THAT(decodeJSON(R"({"HASH":1,"status":"s"})", r), HasErrorMessage(HasSubstr("hash")));
}

// --- numbers ------------------------------------------------------------------------

TEST_P(JsonReaderNumbers, SignedIntegersExactly) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
  };
  // The limits are tested on both sides: 9223372036854775807 passes and one more fails.
  // 100000000000000000000 is larger than 64 bits can count, so it catches arithmetic that wraps
  // around before the range is checked. In the rows that fail, the wanted value is a filler that
  // is not compared.
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9007199254740993", true, 9007199254740993},  // 2^53 + 1: a double would round
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"100000000000000000000", false, 0},
      {"3.0", false, 0},
      {"1e2", false, 0},
      {"1E2", false, 0},
      {"0.5", false, 0},
  };
  for (const auto& c : cases) {
    QueryResult q;
    // The explicit std::string is needed because two C string pointers cannot be added with +.
    const auto r = decodeJSON(std::string(R"({"total_count":)") + c.text + "}", q);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(q.TotalCount, c.want) << c.text;
    }
  }
}

TEST_P(JsonReaderNumbers, UnsignedIntegersExactly) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t want;
  };
  // 99999999999999999999 has 20 digits, the same as the largest accepted value, so counting digits
  // is not enough to detect overflow. 9223372036854775808 must pass here although it is one too
  // large for the signed field.
  const Case cases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551614", true, std::numeric_limits<std::uint64_t>::max() - 1},
      {"9223372036854775808", true, std::uint64_t{1} << 63},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"-1", false, 0},
      {"-0", true, 0},  // zero, not a negative number
      {"1.0", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    HealthResponse h;
    const auto r = decodeJSON(std::string(R"({"assertions_count":)") + c.text + "}", h);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(h.AssertionsCount, c.want) << c.text;
    }
    // The same table runs against timestamp, a second unsigned field in another record, so the
    // rule is shown to belong to the field type and not to one member.
    AssertionResponse a;
    EXPECT_EQ(decodeJSON(std::string(R"({"timestamp":)") + c.text + "}", a).has_value(), c.ok)
        << c.text;
  }
}

TEST_P(JsonReaderNumbers, AnyValueNumbers) {
  struct Case {
    const char* text;
    Value plain;
    Value kept;  // with integers preserved
  };
  // With integers kept, the type follows the range: int64 where it fits, uint64 from 2^63 up to
  // 2^64 - 1, and double beyond either end. Texts with a fraction or exponent stay doubles even
  // when whole, and so does -0, since an integer has no negative zero.
  const Case cases[] = {
      {"1", Value(1.0), Value(std::int64_t{1})},
      {"-1", Value(-1.0), Value(std::int64_t{-1})},
      {"9007199254740993", Value(9007199254740992.0), Value(std::int64_t{9007199254740993})},
      {"-9223372036854775808", Value(-9223372036854775808.0),
       Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Value(9223372036854775808.0), Value(std::uint64_t{1} << 63)},
      {"18446744073709551615", Value(18446744073709551615.0),
       Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value(18446744073709551616.0), Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0), Value(-9223372036854775809.0)},
      {"1.0", Value(1.0), Value(1.0)},
      {"1e2", Value(100.0), Value(100.0)},
      {"-0", Value(-0.0), Value(-0.0)},
      {"123.456e-789", Value(0.0), Value(0.0)},
      {"-1e-400", Value(-0.0), Value(-0.0)},
  };
  for (const auto& c : cases) {
    const Value plain = value(c.text);
    const Value kept = value(c.text, kKeepIntegers);
    EXPECT_EQ(plain, c.plain) << c.text;
    EXPECT_EQ(kept, c.kept) << c.text;
    // Floating-point comparison treats 0.0 and -0.0 as equal, so the sign of a zero is checked by
    // itself. For example, -1e-400 is too small for a double and becomes zero, but it must keep
    // its minus.
    if (const double* d = plain.Double(); d != nullptr && *d == 0) {
      EXPECT_EQ(std::signbit(*d), c.text[0] == '-') << c.text;
    }
  }
}

TEST_P(JsonReaderNumbers, DoublesAreCorrectlyRounded) {
  // Against the standard library's correctly rounded conversion, on texts
  // of every length and a wide range of exponents.
  std::mt19937_64 rng(7);
  // The fixed seed yields the same texts on each run, so a failure can be repeated. The first
  // digit is 1 to 9, which avoids a leading zero, and the point is added just when digits follow
  // it, because JSON accepts neither "01" nor "1.".
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    if (rng() % 2 != 0) text += '-';
    text += static_cast<char>('1' + rng() % 9);
    const auto digits = static_cast<int>(rng() % 25);
    if (digits > 0) text += '.';
    for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + rng() % 10);
    // The cast to int comes before the subtraction. In the generator's unsigned type a remainder
    // of 5 minus 330 would wrap to a huge number; here it gives -325. Exponents run from -330 to
    // 309, a little past both ends of what a double can hold.
    if (rng() % 2 != 0) text += "e" + std::to_string(static_cast<int>(rng() % 640) - 330);
    double want = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    AssertionResponse a;
    const auto r = decodeJSON(R"({"confidence":)" + text + "}", a);
    // from_chars reports this for numbers that are too large and for those too small, and then
    // leaves want unchanged. There is nothing to compare against, so the decoder's answer for such
    // a text is not judged here.
    if (ec == std::errc::result_out_of_range) continue;
    ASSERT_THAT(r, IsOk()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a.Confidence), std::bit_cast<std::uint64_t>(want))
        << text;
  }
}

// Returns the first stored element, or -1 when there is none. Since -1 can also be a genuine
// element, callers learn of a failure through ok and not through the returned number.
float vectorElement(const std::string& text, bool* ok = nullptr) {
  Assertion a;
  const auto r = decodeJSON(R"({"vector":[)" + text + "]}", a);
  if (ok != nullptr) *ok = r.has_value();
  return a.Vector.empty() ? -1.0F : a.Vector[0];
}

TEST_P(JsonReaderNumbers, VectorElementsRoundStraightToFloat) {
  const float one = 1.0F;
  // Taking the neighbours from nextafter names the exact floats next to 1 without relying on how a
  // decimal literal would be rounded, which is the very thing under test.
  const float oneUp = std::nextafter(one, 2.0F);    // 1 + 2^-23, odd mantissa
  const float twoUp = std::nextafter(oneUp, 2.0F);  // 1 + 2^-22
  struct Case {
    const char* text;
    float want;
  };
  // Midpoints: 1 + 2^-24 = 1.000000059604644775390625 between 1 and oneUp,
  // 1 + 3 * 2^-24 = 1.000000178813934326171875 between oneUp and twoUp. Each
  // text lies a hair off a midpoint, so close that its nearest double IS the
  // midpoint: rounding through a double would then tie to the even float,
  // the wrong one.
  const Case cases[] = {
      {"1.000000059604644776", oneUp},
      {"1.00000005960464477539062500000001", oneUp},
      {"1.000000059604644775", one},
      {"1.000000059604644775390625", one},  // exactly halfway: ties to even
      {"1.000000178813934326", oneUp},
      {"1.000000178813934326171874999", oneUp},
      {"1.000000178813934326171875", twoUp},
      {"0.1", 0.1F},
      {"-0.95919466", -0.95919466F},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"3.40282356e38", std::numeric_limits<float>::max()},  // below the halfway point to overflow
      {"1e-45", std::numeric_limits<float>::denorm_min()},
      {"1.17549435e-38", std::numeric_limits<float>::min()},
      {"1e-46", 0.0F},  // too small to hold: zero, not a failure
      {"-0", -0.0F},
  };
  for (const auto& c : cases) {
    bool ok = false;
    const float got = vectorElement(c.text, &ok);
    EXPECT_TRUE(ok) << c.text;
    // Comparing the bits tells -0 from 0, which a comparison of floats would accept as equal.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(c.want))
        << c.text << " gave " << got;
  }
  // Too large is a failure, unlike too small, which gives zero. 3.4028236e38 lies just past the
  // halfway point above the largest float, so it has no finite rounding, while 3.40282356e38 in
  // the table is just below and still rounds to the maximum.
  for (const char* text : {"3.4028236e38", "1e39", "-1e39", "1e400"}) {
    bool ok = true;
    vectorElement(text, &ok);
    EXPECT_FALSE(ok) << text;
  }
}

TEST_P(JsonReaderNumbers, VectorElementsMatchTheStandardConversion) {
  std::mt19937_64 rng(11);
  std::string body = R"({"vector":[)";
  std::vector<float> want;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    if (rng() % 2 != 0) text += '-';
    // With a fraction the text already starts with "0.", so the later point is skipped to avoid
    // writing two. Both forms then receive up to 21 further digits, many more than a float can
    // distinguish.
    const bool fraction = rng() % 3 == 0;
    if (fraction) text += "0.";
    text += static_cast<char>('1' + rng() % 9);
    const auto digits = static_cast<int>(rng() % 22);
    if (digits > 0 && !fraction) text += '.';
    for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 80) - 40);
    float f = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
    // Texts out of float range are left out of both want and the body. Including one that is too
    // large would fail the whole decode, and adding to just one side would shift the indices
    // compared at the end.
    if (ec != std::errc{}) continue;
    want.push_back(f);
    // The value is pushed before its text is added, so the size is 1 for the first element and no
    // separator is written. Later elements get spaces around the comma, which makes the decoder
    // skip white space between numbers.
    body += (want.size() > 1 ? " , " : "") + text;
  }
  body += "]}";
  AssertionResponse a;
  ASSERT_THAT(decodeJSON(body, a), IsOk());
  ASSERT_EQ(a.Vector.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a.Vector[i]), std::bit_cast<std::uint32_t>(want[i]))
        << i;
  }
}

TEST_P(JsonReaderNumbers, VectorSyntaxIsCheckedStrictly) {
  const char* bad[] = {"[1,]",   "[,1]", "[1 2]", "[01]",  "[1.]",       "[.5]",  "[-]", "[1e]",
                       "[1,,2]", "[+1]", "[1",    "[0x1]", "[Infinity]", "[NaN]", "[1]]"};
  for (const char* v : bad) {
    AssertionResponse a;
    EXPECT_THAT(decodeJSON(std::string(R"({"vector":)") + v + "}", a),
                HasErrorMessage(StartsWith("json: ")))
        << v;
  }
  AssertionResponse a;
  ASSERT_THAT(decodeJSON("{\"vector\":[ 1 ,\n2\t,3.5e0 ] }", a), IsOk());
  EXPECT_EQ(a.Vector, (std::vector<float>{1, 2, 3.5F}));
  // The record still holds three elements from the previous decode, so this also shows that an
  // empty array clears the vector and does not leave it untouched.
  ASSERT_THAT(decodeJSON(R"({"vector":[]})", a), IsOk());
  EXPECT_TRUE(a.Vector.empty());
}

// --- strings ----------------------------------------------------------------------------

TEST_P(JsonReaderStrings, EscapesAndRepairs) {
  struct Case {
    std::string json;  // the string literal, quotes included
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC\u0000")", "\xC3\xA9\xE2\x82\xAC\0"s},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a valid pair
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},         // valid UTF-8 stays
      {"\"\xE2\x82\x41\"", kFFFD + kFFFD + "A"},  // one U+FFFD per byte
      {"\"\xFF\"", kFFFD},
      {"\"\x80x\"", kFFFD + "x"},
      {"\"\xC0\xAF\"", kFFFD + kFFFD},                          // overlong
      {"\"\xED\xA0\x80\"", kFFFD + kFFFD + kFFFD},              // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\"\xF0\x9F\x98\"", kFFFD + kFFFD + kFFFD},              // cut short
      {R"("\ud800")", kFFFD},
      {R"("\uDC00x")", kFFFD + "x"},
      {R"("\ud800\u0041")", kFFFD + "A"},
      {R"("\ude00\ud83d")", kFFFD + kFFFD},  // inverted pair
      {R"("\ud800\ud83d\ude00")", kFFFD + "\xF0\x9F\x98\x80"},
      {R"("\ud800\n")", kFFFD + "\n"},
      {"\"\\ud800\xFF\"", kFFFD + kFFFD},
      {R"("\\ud800")", "\\ud800"},  // not an escape at all
  };
  for (const auto& c : cases) {
    // Each literal is decoded twice, as a free value and as a text field of a record, so both
    // destinations must apply the same escapes and repairs.
    EXPECT_EQ(value(c.json), Value(c.want)) << c.json;
    CreateResponse r;
    ASSERT_THAT(decodeJSON(R"({"hash":)" + c.json + "}", r), IsOk()) << c.json;
    EXPECT_EQ(r.Hash, c.want) << c.json;
  }
  // Member names are repaired like other strings. The first name is an unpaired low surrogate and
  // becomes U+FFFD, and the second keeps its k in front of the replacement.
  EXPECT_EQ(value("{\"\\udfaa\":0,\"k\xFF\":1}"),
            Value(Value::Object{{kFFFD, Value(0.0)}, {"k" + kFFFD, Value(1.0)}}));
}

TEST_P(JsonReaderStrings, ReplacementIsNoLeniency) {
  const std::string bad[] = {
      "[\xFF]",  // invalid byte outside a string
      "\xFF\"a\"",       "{\"a\":1}\xFF",
      "[\"\\\xE5\"]",     // invalid byte right after a backslash
      "[\"\\u00\xE9\"]",  // inside an escape
      R"(["\uD800\"])",   // a surrogate, then a broken escape
      R"(["\uD800\u"])", R"(["\uD800\u12"])", R"(["\uD800\uD800\x"])",
      "[\"\xFF\"] x",  // repaired, but trailing text remains
      "{\"\x81\":1,}",
      "[\"a\tb\"]",  // raw control character
      R"(["\x"])",
  };
  for (const auto& body : bad) {
    Value v;
    EXPECT_THAT(decodeJSON(body, v), HasErrorMessage(StartsWith("json: "))) << body;
  }
}

TEST(JsonReaderRepair, RepairPassChangesOnlyWhatItMust) {
  std::string out;
  // The result tells whether anything had to change. Valid text with an escape and a proper
  // surrogate pair gives false, and the contents of out are not looked at in that case.
  EXPECT_FALSE(detail::repairJSONStrings(R"({"a":"\u00e9","b":[1,"\ud83d\ude00"]})", out));
  // Broken bytes inside the string become U+FFFD, while the \xFF after the comma lies outside any
  // string and stays, so that parsing still rejects it.
  EXPECT_TRUE(detail::repairJSONStrings("[\"\xE2\x82\x41\", \xFF]", out));
  EXPECT_EQ(out, "[\"" + kFFFD + kFFFD + "A\", \xFF]");
  EXPECT_TRUE(detail::repairJSONStrings(R"(["\uDBFF\uDFFF\uDBFF"])", out));
  EXPECT_EQ(out, R"(["\uDBFF\uDFFF\ufffd"])");
}

// --- structure ---------------------------------------------------------------------------

TEST_P(JsonReaderNesting, DeepNestingFailsCleanly) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  Value v;
  EXPECT_THAT(decodeJSON(nested(500), v), IsOk());
  // The limit lies between these two lines: 1000 levels pass and 1001 fail with a message about
  // depth. The much larger depths that follow must fail in the same orderly way and not exhaust
  // the call stack.
  EXPECT_THAT(decodeJSON(nested(1000), v), IsOk());
  EXPECT_THAT(decodeJSON(nested(1001), v), HasErrorMessage(HasSubstr("depth")));
  EXPECT_THAT(decodeJSON(nested(10000), v), HasErrorMessage(HasSubstr("depth")));
  EXPECT_THAT(decodeJSON(nested(100000), v), HasErrorMessage(HasSubstr("depth")));
  // This text is both too deep and never closed, so the check accepts whichever of the two errors
  // is reported and asks just for the common prefix.
  EXPECT_THAT(decodeJSON(std::string(100000, '['), v), HasErrorMessage(StartsWith("json: ")));
  // Deep in an ignored member and in an object value too.
  CreateResponse r;
  // Skipping an unknown member has to observe the depth limit as well, because its nested contents
  // are still read for syntax.
  EXPECT_THAT(decodeJSON(R"({"x":)" + nested(100000) + "}", r),
              HasErrorMessage(HasSubstr("depth")));
  AssertionResponse a;
  std::string deepObjects;
  for (int i = 0; i < 2000; ++i) deepObjects += R"({"a":)";
  deepObjects += "1" + std::string(2000, '}');
  EXPECT_THAT(decodeJSON(R"({"object":{"value":)" + deepObjects + "}}", a),
              HasErrorMessage(HasSubstr("depth")));
}

TEST_P(JsonReaderRecords, EveryFieldOfAStoredAssertion) {
  // The body fills every kind of field at once. The second signature's timestamp is the largest
  // uint64, which a double would round to 2^64, while the -2 inside the free value is expected as
  // the double -2.0.
  const std::string body = R"({
    "hash": "h", "subject": "Tesla_Inc", "predicate": "has_revenue",
    "object": {"type": "Money", "value": {"amount": 96.7, "tags": ["a", true, null],
                                          "nested": {"x": -2}}},
    "confidence": 0.95, "parent_hash": "p", "source_hash": "s", "source_class": "Clinical",
    "visual_hash": "v", "epoch": "e", "lifecycle": "Approved",
    "signatures": [{"agent_id": "a1", "signature": "s1", "timestamp": 1766265600},
                   {"agent_id": "a2", "signature": "s2", "timestamp": 18446744073709551615}],
    "timestamp": 42, "vector": [0.25, -1, 3e-3]})";
  AssertionResponse r;
  ASSERT_THAT(decodeJSON(body, r), IsOk());
  AssertionResponse want;
  want.Hash = "h";
  want.Subject = "Tesla_Inc";
  want.Predicate = "has_revenue";
  want.Object = {"Money", Value(Value::Object{
                              {"amount", Value(96.7)},
                              {"tags", Value(Value::Array{Value("a"), Value(true), Value()})},
                              {"nested", Value(Value::Object{{"x", Value(-2.0)}})},
                          })};
  want.Confidence = 0.95;
  want.ParentHash = "p";
  want.SourceHash = "s";
  want.SourceClass = "Clinical";
  want.VisualHash = "v";
  want.Epoch = "e";
  want.Lifecycle = "Approved";
  want.Signatures = {{"a1", "s1", 1766265600}, {"a2", "s2", 18446744073709551615U}};
  want.Timestamp = 42;
  want.Vector = {0.25F, -1.0F, 3e-3F};
  EXPECT_EQ(r, want);

  QueryResult q;
  ASSERT_THAT(
      decodeJSON(
          R"({"assertions":[)" + body + "," + body + R"(],"total_count":-5,"has_more":true})", q),
      IsOk());
  EXPECT_EQ(q.Assertions, (std::vector<AssertionResponse>{want, want}));
  EXPECT_EQ(q.TotalCount, -5);
  EXPECT_TRUE(q.HasMore);
}

TEST_P(JsonReaderRecords, ASubmittedAssertionWithIntegersKept) {
  const std::string body =
      R"({"subject":"s","predicate":"p","object":{"type":"Count","value":[1,2.5,-3]},)"
      R"("confidence":1,"signatures":[{"agent_id":"a","signature":"b","timestamp":9}],)"
      R"("parent_hash":"","source_hash":"00","source_class":"","visual_hash":"v","epoch":"e",)"
      R"("lifecycle":"Approved","vector":[0.5]})";
  Assertion a;
  // Keeping integers affects free values and not typed fields: 1 and -3 in the array become int64
  // and 2.5 stays a double, while the confidence of 1 is still stored as the double 1.0.
  ASSERT_THAT(decodeJSON(body, a, kKeepIntegers), IsOk());
  EXPECT_EQ(a.Object.Value,
            Value(Value::Array{Value(std::int64_t{1}), Value(2.5), Value(std::int64_t{-3})}));
  EXPECT_EQ(a.Confidence, 1.0);
  EXPECT_EQ(a.Signatures, (std::vector<SignatureEntry>{{"a", "b", 9}}));
  EXPECT_EQ(a.ParentHash, std::optional<std::string>(""));  // present though empty
  EXPECT_EQ(a.SourceClass, std::optional<SourceClass>(""));
  EXPECT_EQ(a.Lifecycle, std::optional<LifecycleStage>("Approved"));
  EXPECT_EQ(a.Vector, std::vector<float>{0.5F});
}

TEST_P(JsonReaderRecords, ErrorBody) {
  ErrorBody e;
  // The unknown detail member is skipped even though it holds an object, so a service can add
  // information without breaking the two known fields.
  ASSERT_THAT(decodeJSON(R"({"error":"not found","code":"NOT_FOUND","detail":{"x":1}})", e),
              IsOk());
  EXPECT_EQ(e.Error, "not found");
  EXPECT_EQ(e.Code, "NOT_FOUND");
  ErrorBody html;
  EXPECT_FALSE(decodeJSON("<html>oops</html>\n", html));
}

// --- the two paths -------------------------------------------------------------------

/// Decodes with the given paths; the record's text (which shows the sign of
/// zeros) or the failure.
template <class T>
std::string decodedText(const std::string& body, detail::DecodePath path, DecodeOptions opts = {}) {
  const detail::DecodePath before = detail::setDecodePath(path);
  T out{};
  const auto r = decodeJSON(body, out, opts);
  // The earlier path is restored before the result is examined, so both the error return and the
  // normal one leave the setting as it was found.
  detail::setDecodePath(before);
  // Turning a failure into text lets callers compare outcomes as plain strings, so two paths agree
  // only if their messages match too. What a failed decode may have stored is not compared.
  if (!r) return "error: " + r.error().Message();
  auto text = json::Marshal(out);
  return text ? *text : "unencodable";
}

/// Random bodies in the shape of a query result, rich in the cases where
/// the fast path must either decode exactly or decline: integer and
/// negative zeros, numbers at the edges of every range, floats near halfway
/// points, escapes, broken UTF-8, names in other cases, duplicates, nulls,
/// unknown members and values of the wrong kind.
class BodyMaker {
 public:
  // Everything the maker produces depends on this seed and on the order of the draws. Adding or
  // removing one call to pick changes the bodies that follow, so the counts checked in the
  // agreement test may move.
  explicit BodyMaker(std::uint64_t seed) : rng_(seed) {}

  std::string queryResult() {
    std::string s = "{";
    member(s, "assertions");
    s += "[";
    const int n = static_cast<int>(pick(4));
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ",";
      assertion(s);
    }
    s += "],";
    member(s, "total_count");
    // Mostly a small count, but one time in ten a number from the table, which may be fractional
    // or out of range and so make the body fail.
    s += pick(10) == 0 ? number() : std::to_string(pick(1000));
    s += ",";
    member(s, "has_more");
    s += pick(2) == 0 ? "true" : "false";
    if (pick(4) == 0) s += R"(,"extra":)" + anything(2);
    s += "}";
    return s;
  }

 private:
  std::mt19937_64 rng_;

  // Gives 0 to n - 1, so a test for pick(8) == 0 holds about one time in eight. n must not be
  // zero, since it is used as a divisor.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  void member(std::string& s, std::string_view key) {
    std::string name(key);
    // The arithmetic capitalises the first letter and relies on the key starting with a lower-case
    // ASCII letter, as the keys passed in here do. "hash" becomes "Hash", which can match just by
    // folding.
    if (pick(8) == 0) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    if (pick(16) == 0 && name[0] == 's') name = "\u017f" + name.substr(1);
    s += "\"" + name + "\":";
  }

  std::string number() {
    // Many entries sit at a boundary: 16777217 is 2^24 + 1, the first whole number a float cannot
    // hold and exactly halfway between its neighbours, and 5e-324 is the smallest positive double.
    // The same text may be valid in one field and a failure in another.
    static const char* const kNumbers[] = {"0",
                                           "-0",
                                           "0.0",
                                           "-0.0",
                                           "1",
                                           "-1",
                                           "0.5",
                                           "-2.5e-3",
                                           "1e2",
                                           "1E-2",
                                           "3.0",
                                           "9223372036854775807",
                                           "-9223372036854775808",
                                           "9223372036854775808",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "1e400",
                                           "-1e400",
                                           "1e-400",
                                           "3.4028235e38",
                                           "3.4028236e38",
                                           "1e-45",
                                           "1e-46",
                                           "1.000000059604644776",
                                           "1.000000059604644775390625",
                                           "16777217",
                                           "0.1",
                                           "123456789012345678901234567890",
                                           "1.7976931348623157e308",
                                           "5e-324",
                                           "-0.95919466",
                                           "2.5",
                                           "0e0",
                                           "-0e1"};
    // The bound comes from the table's size, so entries can be added without changing this line.
    return kNumbers[pick(std::size(kNumbers))];
  }

  std::string string() {
    // Entries are complete JSON literals with their quotes, because they are pasted in unchanged
    // both as values and as member names. Each one is lexically valid JSON or needs just a repair
    // of its characters.
    static const char* const kStrings[] = {
        R"("plain")",
        R"("")",
        R"("a\"b\\c\n")",
        R"("\u00e9\ud83d\ude00")",
        R"("\ud800")",
        "\"caf\xC3\xA9\"",
        "\"\xE2\x82\x41\"",
        "\"\xFF\"",
        R"("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")"};
    return kStrings[pick(std::size(kStrings))];
  }

  std::string anything(int depth) {
    // Depth ends the recursion: at zero the draw covers 0 to 3, the scalar cases. Above zero it
    // covers 0 to 6, where 4 gives an array and both 5 and 6 reach the default, so objects come up
    // twice as often as arrays.
    switch (pick(depth > 0 ? 7 : 4)) {
      case 0:
        return number();
      case 1:
        return string();
      case 2:
        return pick(2) == 0 ? "true" : "null";
      case 3:
        return "false";
      case 4: {
        std::string s = "[";
        const auto n = pick(4);
        for (std::uint64_t i = 0; i < n; ++i) s += (i > 0 ? "," : "") + anything(depth - 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        const auto n = pick(4);
        for (std::uint64_t i = 0; i < n; ++i) {
          s += (i > 0 ? "," : "");
          // Names come from "k" and a short list of strings, so repeated names in one object are
          // common. Some names become equal only after repair, which tests duplicates in that form
          // as well.
          s += pick(3) == 0 ? R"("k")" : string();
          s += ":" + anything(depth - 1);
        }
        return s + "}";
      }
    }
  }

  /// Mostly the right kind for the field, sometimes anything at all.
  std::string field(std::string_view kind) {
    if (pick(12) == 0) return anything(1);
    if (kind == "string") return string();
    if (kind == "number") return number();
    return anything(2);
  }

  void assertion(std::string& s) {
    struct Field {
      const char* key;
      const char* kind;
    };
    static const Field kFields[] = {
        {"hash", "string"},         {"subject", "string"},     {"predicate", "string"},
        {"confidence", "number"},   {"parent_hash", "string"}, {"source_hash", "string"},
        {"source_class", "string"}, {"visual_hash", "string"}, {"epoch", "string"},
        {"lifecycle", "string"},    {"timestamp", "number"},
    };
    s += "{";
    bool first = true;
    // Fields are left out at random, so the comma cannot be tied to a position in the table.
    // Calling this before each member writes a comma for all but the first one actually present.
    const auto sep = [&] {
      if (!first) s += ",";
      first = false;
    };
    for (const auto& f : kFields) {
      if (pick(6) == 0) continue;
      // For a repeated field, the name and the value are drawn anew each time. One copy may be
      // capitalised and the other not, which brings the rule that an exact name beats a folded one
      // into play.
      const int times = pick(10) == 0 ? 2 : 1;
      for (int t = 0; t < times; ++t) {
        sep();
        member(s, f.key);
        s += pick(15) == 0 ? "null" : field(f.kind);
      }
    }
    sep();
    member(s, "object");
    s += R"({"type":"T","value":)" + anything(3) + "}";
    sep();
    member(s, "signatures");
    s += R"([{"agent_id":"a","signature":"b","timestamp":)" + number() + "},null]";
    sep();
    member(s, "vector");
    s += "[";
    const auto n = pick(6);
    // Vector elements may include numbers beyond the float range, such as 1e400, and these fail
    // the whole body. The comparison of paths therefore covers error messages as well as decoded
    // records.
    for (std::uint64_t i = 0; i < n; ++i) s += (i > 0 ? "," : "") + number();
    s += "]";
    if (pick(3) == 0) {
      sep();
      s += R"("unknown":)" + anything(3);
    }
    s += "}";
  }
};

TEST(JsonReaderPaths, TheFastPathAgreesWithTheExactOne) {
  BodyMaker maker(2024);
  int fastTaken = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string body = maker.queryResult();
    // The exact path's outcome is the yardstick: the default must equal it for each body, whether
    // the fast path handled the text or passed it on.
    const std::string exact = decodedText<QueryResult>(body, detail::DecodePath::ExactOnly);
    ASSERT_EQ(decodedText<QueryResult>(body, detail::DecodePath::Both), exact) << body;
    // Here the fast path has no fallback, so a body counts when it reaches the same text by
    // itself. A mismatch is not an error at this point, as declining is allowed.
    if (decodedText<QueryResult>(body, detail::DecodePath::FastOnly) == exact) ++fastTaken;
    // The same bodies are decoded as free values under three settings, which covers the options
    // that a typed record would barely touch, such as the kept integers.
    for (const DecodeOptions opts : {DecodeOptions{}, kKeepIntegers, kStrict}) {
      ASSERT_EQ(decodedText<Value>(body, detail::DecodePath::Both, opts),
                decodedText<Value>(body, detail::DecodePath::ExactOnly, opts))
          << body;
    }
    ASSERT_EQ(decodedText<QueryResult>(body, detail::DecodePath::Both, kStrict),
              decodedText<QueryResult>(body, detail::DecodePath::ExactOnly, kStrict))
        << body;
  }
  // Both kinds of body turn up: ones the fast path takes, ones it declines.
  EXPECT_GT(fastTaken, 100);
  EXPECT_LT(fastTaken, 2900);
}

TEST(JsonReaderPaths, TheFastPathTakesOrdinaryBodies) {
  QueryResult q;
  q.TotalCount = 1000;
  q.HasMore = true;
  for (int i = 0; i < 20; ++i) {
    AssertionResponse a;
    a.Hash = std::string(64, 'a');
    a.Subject = "Company_" + std::to_string(i);
    a.Predicate = "has_revenue";
    a.Object = i % 2 == 0 ? ObjectValue{"Number", Value(96.7 + i)}
                          : ObjectValue{"Money", Value(Value::Object{{"amount", Value(1.5)},
                                                                     {"currency", Value("USD")}})};
    a.Confidence = 0.95;
    a.ParentHash = std::string(64, 'b');
    a.SourceHash = std::string(64, 'c');
    a.SourceClass = "Clinical";
    a.Lifecycle = "Approved";
    a.Signatures = {
        {std::string(64, 'd'), std::string(128, 'e'), 1766265600U + static_cast<std::uint64_t>(i)}};
    a.Timestamp = 1766265600U;
    // The 64 values run from about -0.864 to 0.839. Dividing by 37 gives fractions without a short
    // decimal form, so the text carries many digits and the round trip must restore each float
    // exactly.
    for (int k = 0; k < 64; ++k) a.Vector.push_back(static_cast<float>(k - 32) / 37.0F + 0.001F);
    q.Assertions.push_back(a);
  }
  const auto text = json::Marshal(q);
  ASSERT_TRUE(text.has_value());
  // With no fallback allowed, a declined body shows up as a failure. Under the default setting the
  // exact path would quietly produce the right record, and the loss of the fast route would go
  // unnoticed.
  const detail::DecodePath before = detail::setDecodePath(detail::DecodePath::FastOnly);
  QueryResult back;
  const auto r = decodeJSON(*text, back);
  // Restoring comes before the ASSERT because a failing ASSERT returns from the test at once,
  // which would leave FastOnly in force for the tests that follow.
  detail::setDecodePath(before);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(back, q);
}

}  // namespace
}  // namespace trelm
