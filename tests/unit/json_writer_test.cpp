// SPDX-License-Identifier: Apache-2.0
// The JSON text writer: string escapes, any-values, record layouts, whole-or-
// nothing failure, and a property against an independent parser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "detail/json/records.hpp"
#include "detail/json/writer.hpp"
#include "testing/matchers.hpp"
#include "trelm/assertion.hpp"
#include "trelm/client.hpp"
#include "trelm/json.hpp"
#include "trelm/query.hpp"

namespace trelm {
namespace {

using testing::HasErrorMessage;
using testing::IsOk;
using ::testing::StartsWith;

using namespace std::string_literals;

// Compares the writer's text with exact expected strings, from single escapes up to whole records.
// Most tests go through marshal, which folds a failure into the returned text, so an unexpected
// error shows its message in the failed comparison. Tests of appending and of rollback call the
// detail functions with a string that already holds something, since json::Marshal starts from
// nothing. Two checks avoid trusting the writer's own tables: record keys are read back and
// compared with the decoder's list, and random strings are parsed by simdjson and compared with
// replaceMalformed.
template <class T>
std::string marshal(const T& v) {
  auto r = json::Marshal(v);
  return r ? *r : "<error: " + r.error().Message() + ">";
}

TEST(JsonWriterString, EscapeTable) {
  struct Case {
    // Inputs with a NUL inside need the s suffix: built from a plain literal, "a\0b" would end
    // after the a.
    std::string in;
    std::string out;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"R&D <x>", R"(R\u0026D \u003cx\u003e)"},
      {"\"\\", R"(\"\\)"},
      {"\t\n\b\f\r", R"(\t\n\b\f\r)"},
      {"\x1b\x0b\x1f\x01"s, R"(\u001b\u000b\u001f\u0001)"},
      {"a\0b"s, R"(a\u0000b)"},
      {"\x7f/'", "\x7f/'"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                            // é
      {"\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)"},           // line and paragraph separators
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},  // their neighbours
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                          // U+FFFD itself
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                  // a four-byte character
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                  // U+10FFFF
      {"\xff", R"(\ufffd)"},
      {"\x80", R"(\ufffd)"},                      // stray continuation byte
      {"\xe2\x82\x41", R"(\ufffd\ufffdA)"},       // broken sequence
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},  // encoded surrogate
      {"\xc0\x80", R"(\ufffd\ufffd)"},            // overlong
      {"\xc1\xbf", R"(\ufffd\ufffd)"},
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // overlong three-byte
      {"\xf0\x80\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd)"},  // overlong four-byte
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"x\xe2\x82", R"(x\ufffd\ufffd)"},  // cut short at the end
      {"\xc3", R"(\ufffd)"},
      {"", ""},
      // Past the 16-byte block scan: specials at and after a block boundary.
      {"0123456789abcdef<0123456789abcde\xe2\x80\xa8",
       R"(0123456789abcdef\u003c0123456789abcde\u2028)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(json::MarshalString(c.in), "\"" + c.out + "\"");
  }
}

TEST(JsonWriterString, LongStringsAppendAfterExistingText) {
  // Long enough to cross the writer's chunks, with a sequence straddling them.
  std::string in(10000, 'a');
  in[4095] = '\xc3';
  in[4096] = '\xa9';
  in[8000] = '<';
  // The '<' at 8000 is the only byte that changes, so the expected text is the input cut around
  // it, behind the untouched prefix and an opening quote.
  std::string want = "prefix\"" + in.substr(0, 8000) + "\\u003c" + in.substr(8001) + "\"";
  std::string out = "prefix";
  detail::appendString(out, in);
  EXPECT_EQ(out, want);

  // The worst growth for malformed input: each byte turns into six characters, so 5000 bytes give
  // 30000 plus the two quotes. Room reckoned from the input length alone would not hold it.
  std::string bad(5000, '\xff');
  std::string escaped;
  for (int i = 0; i < 5000; ++i) escaped += "\\ufffd";
  EXPECT_EQ(json::MarshalString(bad), "\"" + escaped + "\"");
}

TEST(JsonWriterValue, Kinds) {
  using V = json::Value;
  EXPECT_EQ(marshal(V()), "null");
  EXPECT_EQ(marshal(V(true)), "true");
  EXPECT_EQ(marshal(V(false)), "false");
  EXPECT_EQ(marshal(V(1.5)), "1.5");
  // The lowest signed value has no positive counterpart in 64 bits, so a writer that negates first
  // and then prints digits would overflow here.
  EXPECT_EQ(marshal(V(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // This lies above the signed range and beyond what a double holds exactly, so it comes out right
  // only if unsigned values keep a path of their own.
  EXPECT_EQ(marshal(V(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(marshal(V(-7)), "-7");
  EXPECT_EQ(marshal(V("a<b")), R"("a\u003cb")");
  EXPECT_EQ(marshal(V(V::Array{})), "[]");
  EXPECT_EQ(marshal(V(V::Object{})), "{}");
  // A whole double is written without a fraction, 1.0 as 1, and empty containers keep their
  // brackets when nested.
  EXPECT_EQ(marshal(V(V::Array{V(1.0), V(), V(V::Array{}), V(V::Object{})})), "[1,null,[],{}]");
}

TEST(JsonWriterValue, MapKeysInUnsignedByteOrder) {
  using V = json::Value;
  // 'B' is 0x42, 'a' 0x61 and 'b' 0x62, so capitals come first whatever the order of insertion.
  V::Object m;
  m.emplace("b", V(1));
  m.emplace("a", V(2));
  m.emplace("B", V(3));
  EXPECT_EQ(marshal(V(m)), R"({"B":3,"a":2,"b":1})");

  V::Object n;
  // The first byte is 0xC3. Compared as a signed char it would be negative and sort before "a",
  // which is what this key guards against.
  n.emplace("\xc3\xa9", V(1));  // é sorts after every ASCII key
  n.emplace("ab", V(2));
  n.emplace("a", V(3));
  // Keys are escaped like any other string, and the order holds in nested objects too: y goes in
  // first but x is written first.
  n.emplace("z<", V(V::Object{{"y", V(true)}, {"x", V(false)}}));
  EXPECT_EQ(marshal(V(n)),
            "{\"a\":3,\"ab\":2,\"z\\u003c\":{\"x\":false,\"y\":true},\"\xc3\xa9\":1}");
}

TEST(JsonWriterValue, ObjectValue) {
  EXPECT_EQ(marshal(ObjectValue{"Number", json::Value(96.7)}), R"({"type":"Number","value":96.7})");
  EXPECT_EQ(marshal(ObjectValue{"Number", {}}), R"({"type":"Number","value":null})");
}

const std::string kZeros(64, '0');

// Repeated letters of different kinds and lengths make an agent id written in the signature's
// place show up at once in the expected text.
SignatureEntry entry() { return {std::string(64, 'a'), std::string(128, 'b'), 1700000000}; }

TEST(JsonWriterAssertion, EmptyBuilderRecord) {
  // What a builder leaves when nothing is set: confidence is 1, a missing signature list is null
  // rather than [], and source_hash is written though empty. The optional fields have no key at
  // all.
  EXPECT_EQ(marshal(NewAssertion("", "").Build()),
            R"({"subject":"","predicate":"","object":{"type":"","value":null},"confidence":1,)"
            R"("signatures":null,"source_hash":""})");
}

TEST(JsonWriterAssertion, ExampleRecord) {
  // The lifecycle is set before the source class but written after it: the record fixes the order
  // of the keys, not the order of the builder calls.
  Assertion a = NewAssertion("Tesla_Inc", "has_revenue")
                    .WithNumber(96.7)
                    .WithConfidence(0.95)
                    .WithSourceHash(kZeros)
                    .WithLifecycle("Approved")
                    .WithSourceClass("Clinical")
                    .Build();
  a.Signatures = {entry()};
  EXPECT_EQ(marshal(a),
            R"({"subject":"Tesla_Inc","predicate":"has_revenue","object":{"type":"Number",)"
            R"("value":96.7},"confidence":0.95,"signatures":[{"agent_id":")" +
                std::string(64, 'a') + R"(","signature":")" + std::string(128, 'b') +
                R"(","timestamp":1700000000}],"source_hash":")" + kZeros +
                R"(","source_class":"Clinical","lifecycle":"Approved"})");
}

TEST(JsonWriterAssertion, OptionalFieldsPresentButEmptyAndVector) {
  // An optional set to "" is not the same as one never set. Each of these keys must appear with an
  // empty string, where the empty builder record has none of them.
  Assertion a = NewAssertion("s", "p")
                    .WithParentHash("")
                    .WithSourceClass("")
                    .WithVisualHash("")
                    .WithEpoch("")
                    .WithLifecycle("")
                    .WithVector({0.1F, -2.0F, 1e-7F})
                    .Build();
  a.Signatures = {entry(), entry()};
  a.Signatures[1].Timestamp = 0;
  // The text stops just before the timestamp, the one part in which the two entries differ. The
  // second has timestamp 0, which must still be written.
  const std::string sig = R"({"agent_id":")" + std::string(64, 'a') + R"(","signature":")" +
                          std::string(128, 'b') + R"(","timestamp":)";
  // Vector elements are printed as floats: 0.1F gives 0.1, while widening it to double first would
  // give 0.10000000149011612.
  EXPECT_EQ(marshal(a),
            R"({"subject":"s","predicate":"p","object":{"type":"","value":null},"confidence":1,)"
            R"("signatures":[)" +
                sig + "1700000000}," + sig +
                R"(0}],"parent_hash":"","source_hash":"","source_class":"","visual_hash":"",)"
                R"("epoch":"","lifecycle":"","vector":[0.1,-2,1e-7]})");

  // An empty vector drops its key, so the record now ends at lifecycle, with no comma left behind.
  a.Vector.clear();
  EXPECT_THAT(marshal(a), ::testing::EndsWith(R"("lifecycle":""})"));
}

// A vector is written in blocks of elements, the digits of a whole block
// before its texts: the list text is still each element's own text, across
// block edges, with zeros, signs and both number forms mixed in; a NaN or
// an infinity anywhere (here deep in the third block) fails the whole list.
TEST(JsonWriterVector, BlocksGiveEachElementsOwnText) {
  std::vector<float> v;
  // A fixed seed makes each run test the same 200 values.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const auto bits = static_cast<std::uint32_t>(rng());
    // Random bit patterns spread over the whole exponent range, so very large and very small
    // numbers turn up beside ordinary ones.
    float x = std::bit_cast<float>(bits);
    // A random pattern can be a NaN or an infinity, which would fail the list before the texts
    // could be compared.
    if (!std::isfinite(x)) x = 0.0F;
    // Gives short exact fractions between about -0.98 and 0.98: a remainder of 1512 becomes 512,
    // and 512 / 1024 is 0.5. The cast to int has to come before the subtraction, which would wrap
    // around in unsigned arithmetic.
    if (i % 5 == 1) x = std::ldexp(static_cast<float>(static_cast<int>(bits % 2001) - 1000), -10);
    // Placed last so that it overrides the choices above. Index 3 gets a negative zero and index
    // 20 a positive one.
    if (i % 17 == 3) x = i % 2 == 0 ? 0.0F : -0.0F;
    v.push_back(x);
  }
  // The expected list is put together from the single-element writer, so this test compares the
  // two paths with each other. The number forms themselves are pinned by the literal texts in
  // other tests.
  std::string want = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) want += ',';
    ASSERT_THAT(detail::appendFloat32(want, v[i]), IsOk());
  }
  want += ']';
  std::string got = "before ";
  ASSERT_THAT(detail::appendFloat32List(got, v), IsOk());
  EXPECT_EQ(got, "before " + want);

  // Two bad elements next to each other show which one is reported: the message names the NaN at
  // 150, the first in order, not the infinity after it.
  v[150] = std::numeric_limits<float>::quiet_NaN();
  v[151] = std::numeric_limits<float>::infinity();
  got = "before ";
  EXPECT_THAT(detail::appendFloat32List(got, v), HasErrorMessage("json: unsupported value: NaN"));
  // The texts of the 150 good elements before the failure must be gone as well, leaving only what
  // the caller had.
  EXPECT_EQ(got, "before ");
  std::string empty;
  // The list writer itself gives [] for no elements. Leaving the key out is decided by the record
  // writer.
  ASSERT_THAT(detail::appendFloat32List(empty, {}), IsOk());
  EXPECT_EQ(empty, "[]");
}

TEST(JsonWriterResponses, RecordLayouts) {
  AssertionResponse r;
  r.Hash = "h";
  r.Subject = "s";
  r.Predicate = "p";
  r.Object = {"Number", json::Value(1.0)};
  r.Confidence = 0.5;
  r.SourceHash = "sh";
  r.Timestamp = 42;
  // Absent optionals and the empty vector are left out; plain texts are kept.
  const std::string minimal =
      R"({"hash":"h","subject":"s","predicate":"p","object":{"type":"Number","value":1},)"
      R"("confidence":0.5,"source_hash":"sh","source_class":"","lifecycle":"","signatures":null,)"
      R"("timestamp":42})";
  EXPECT_EQ(marshal(r), minimal);

  // Starts as a copy of the minimal record, so only the fields set below may change the text.
  AssertionResponse full = r;
  full.ParentHash = "ph";
  full.VisualHash = "vh";
  full.Epoch = "ep";
  full.SourceClass = "Clinical";
  full.Lifecycle = "Approved";
  full.Signatures = {SignatureEntry{"a", "b", 7}};
  full.Vector = {1.5F};
  const std::string fullText =
      R"({"hash":"h","subject":"s","predicate":"p","object":{"type":"Number","value":1},)"
      R"("confidence":0.5,"parent_hash":"ph","source_hash":"sh","source_class":"Clinical",)"
      R"("visual_hash":"vh","epoch":"ep","lifecycle":"Approved",)"
      R"("signatures":[{"agent_id":"a","signature":"b","timestamp":7}],"timestamp":42,)"
      R"("vector":[1.5]})";
  EXPECT_EQ(marshal(full), fullText);

  // An empty assertions list is written as [], unlike an empty signatures list, which is null.
  EXPECT_EQ(marshal(QueryResult{}), R"({"assertions":[],"total_count":0,"has_more":false})");
  // Reuses both expected texts to show that records nested in a result are spelled exactly as they
  // are alone. The count is signed, so -1 goes through as it is.
  EXPECT_EQ(
      marshal(QueryResult{{r, full}, -1, true}),
      R"({"assertions":[)" + minimal + "," + fullText + R"(],"total_count":-1,"has_more":true})");
  EXPECT_EQ(marshal(CreateResponse{"abc", "created"}), R"({"hash":"abc","status":"created"})");
  // The assertions count is unsigned 64-bit, and its highest value must not come out as -1 or lose
  // digits.
  EXPECT_EQ(marshal(HealthResponse{"ok", "1.0", 18446744073709551615ULL}),
            R"({"status":"ok","version":"1.0","assertions_count":18446744073709551615})");
  EXPECT_EQ(marshal(SignatureEntry{"x", "y", 0}),
            R"({"agent_id":"x","signature":"y","timestamp":0})");
}

// The writer spells each record's keys itself; the decoder's record tables
// list them once. Every record with every field present must come out with
// the tables' keys in the tables' order.
template <class Rec>
void expectKeysInTableOrder(const Rec& rec) {
  SCOPED_TRACE(detail::RecordInfo<Rec>::kName);
  std::string text;
  // A failed ASSERT returns from this helper only. The calling test goes on with its next record.
  ASSERT_THAT(detail::appendJSON(text, rec), IsOk());
  // The on-demand document reads lazily from both the parser and the padded text, so both have to
  // outlive the loop over its members.
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::ondemand::document doc = parser.iterate(padded);
  std::vector<std::string> keys;
  for (auto member : doc.get_object()) {
    // The key is a view into the parser's own storage, hence the copy. Keys arrive in text order,
    // which is what makes the comparison of order possible.
    keys.emplace_back(std::string_view(member.unescaped_key()));
  }
  const auto table = detail::keysOf<Rec>();
  // Order and length both count here: a missing, extra or swapped key fails. Only the keys of the
  // outermost object are gathered, so nested records are passed in separately.
  EXPECT_THAT(keys, ::testing::ElementsAreArray(table.begin(), table.end())) << text;
}

TEST(JsonWriterRecords, KeysInTheOrderOfTheDecoderTables) {
  const SignatureEntry sig{"agent", "sig", 7};
  const ObjectValue object{"Number", json::Value(1.5)};
  // Each optional is given a value and each list an element, since the writer would otherwise
  // leave the key out and the comparison would fail.
  Assertion a;
  a.Object = object;
  a.Signatures = {sig};
  a.ParentHash = "p";
  a.SourceClass = SourceClass("c");
  a.VisualHash = "v";
  a.Epoch = "e";
  a.Lifecycle = LifecycleStage("l");
  a.Vector = {0.5F};
  // SourceClass and Lifecycle stay unset here because a response writes those two even when they
  // are empty.
  AssertionResponse r;
  r.Object = object;
  r.ParentHash = "p";
  r.VisualHash = "v";
  r.Epoch = "e";
  r.Signatures = {sig};
  r.Vector = {0.5F};
  QueryResult q;
  q.Assertions = {r};
  expectKeysInTableOrder(sig);
  expectKeysInTableOrder(object);
  expectKeysInTableOrder(a);
  expectKeysInTableOrder(r);
  expectKeysInTableOrder(q);
  expectKeysInTableOrder(CreateResponse{"h", "s"});
  expectKeysInTableOrder(HealthResponse{"ok", "1", 3});
}

TEST(JsonWriterFailure, NonFiniteAnywhereFailsWithNoText) {
  using V = json::Value;
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");

  V::Object deep;
  deep.emplace("a", V(std::string(100000, 'x')));  // forces the buffer to grow first
  // The infinity sits in an object inside an array inside the outer object. Key "a" sorts first,
  // so its 100000 characters are already written when this is reached.
  deep.emplace("b", V(V::Array{V(1.0), V(V::Object{{"c", V(-inf)}})}));
  EXPECT_THAT(json::Marshal(V(deep)), HasErrorMessage("json: unsupported value: -Inf"));

  Assertion a = NewAssertion("s", "p").WithNumber(1).Build();
  a.Confidence = nan;
  EXPECT_THAT(json::Marshal(a), HasErrorMessage("json: unsupported value: NaN"));
  // Made valid again, or the confidence, which is written earlier, would fail before the vector is
  // reached.
  a.Confidence = 1;
  a.Vector = {1.0F, std::numeric_limits<float>::infinity()};
  EXPECT_THAT(json::Marshal(a), HasErrorMessage("json: unsupported value: +Inf"));
  a.Vector.clear();
  a.Object.Value = V(V::Array{V(nan)});
  EXPECT_THAT(json::Marshal(a), HasErrorMessage("json: unsupported value: NaN"));
  EXPECT_THAT(json::Marshal(a.Object), HasErrorMessage("json: unsupported value: NaN"));

  AssertionResponse r;
  r.Object.Value = V(inf);
  // The first assertion can be written and the second cannot, so the failure comes after one whole
  // element.
  EXPECT_THAT(json::Marshal(QueryResult{{AssertionResponse{}, r}, 2, false}),
              HasErrorMessage("json: unsupported value: +Inf"));

  // The text appended so far is taken back; what was there before stays.
  std::string out = "kept";
  EXPECT_FALSE(detail::appendJSON(out, V(deep)).has_value());
  EXPECT_EQ(out, "kept");
  // The assertion still holds the NaN put in its object value above, so this rolls back a partly
  // written record rather than a plain value.
  EXPECT_FALSE(detail::appendJSON(out, a).has_value());
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(detail::appendFloat32(out, std::nanf("")).has_value());
  EXPECT_EQ(out, "kept");
  // After three failures in a row the string can still be appended to, straight after the old
  // text.
  EXPECT_THAT(detail::appendJSON(out, 2.5), IsOk());
  EXPECT_EQ(out, "kept2.5");
}

// An independent reading of RFC 3629: decode the code point and test its
// range, rather than the lead byte table the writer uses. Each byte that
// does not begin a well-formed sequence becomes U+FFFD.
std::string replaceMalformed(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    // Stays 0 for a byte that can't lead a sequence, such as a stray continuation byte or F8 and
    // above, and the check below rejects it.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this many bytes, which is how overlong forms are caught:
    // C0 80 decodes to 0, below the 0x80 a two-byte sequence starts at.
    std::uint32_t min = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 >> 5) == 0x6) {
      len = 2;
      cp = b0 & 0x1F;
      min = 0x80;
    } else if ((b0 >> 4) == 0xE) {
      len = 3;
      cp = b0 & 0x0F;
      min = 0x800;
    } else if ((b0 >> 3) == 0x1E) {
      len = 4;
      cp = b0 & 0x07;
      min = 0x10000;
    }
    // The length is tested before the loop, which reads in[i + k] and would run past the end on a
    // sequence cut short.
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits. For C3 A9 the lead leaves 3, and 3 * 64 + 0x29 is
      // 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    // ED A0 80 has the right shape but decodes to 0xD800, a surrogate, so it is refused here and
    // not by the byte pattern.
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // Moves on by one byte only, so the rest of a broken sequence is judged afresh: after E2
      // fails in E2 82 41, 82 is replaced as well and 41 is kept.
      ++i;
    }
  }
  return out;
}

TEST(JsonWriterString, RandomBytesGiveValidJsonThatReadsBackReplaced) {
  std::mt19937_64 rng(77);
  // Bytes drawn so that well-formed and broken multi-byte sequences, escapes
  // and the separators all turn up often.
  const std::string pieces[] = {"a",
                                "Z",
                                " ",
                                "<",
                                ">",
                                "&",
                                "\"",
                                "\\",
                                "\x7f",
                                "\x1f",
                                "\n",
                                "\xc3\xa9",
                                "\xe2\x80\xa8",
                                "\xe2\x80\xa9",
                                "\xf0\x9f\x98\x80",
                                "\xed\x9f\xbf",
                                "\xee\x80\x80"};
  simdjson::dom::parser parser;
  std::string in;
  std::string buffer;
  int failures = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    in.clear();
    // One input in a thousand is up to 19999 bytes, long enough to cross the writer's chunks. The
    // others stay below 40, which keeps a million rounds affordable.
    const std::size_t len = (i % 1000 == 0) ? rng() % 20000 : rng() % 40;
    // The length is a lower bound: a four-byte piece added one byte short of it ends three bytes
    // over.
    while (in.size() < len) {
      const auto r = rng();
      // About a third of the steps add a whole piece and the others a single random byte. Piece
      // and byte are drawn from higher bits than the low ones used for neither.
      if (r % 3 == 0) {
        in += pieces[(r >> 8) % std::size(pieces)];
      } else {
        in.push_back(static_cast<char>(r >> 16));
      }
    }
    buffer.clear();
    detail::appendString(buffer, in);
    const std::size_t textLen = buffer.size();
    // simdjson may read past the end of the text by its padding. The false passed to parse says
    // the buffer already has that room, so the text length has to be taken before the resize.
    buffer.resize(textLen + simdjson::SIMDJSON_PADDING);
    std::string_view decoded;
    auto err = parser.parse(buffer.data(), textLen, false).get_string().get(decoded);
    // Made after the resize, which may move the buffer and would leave an earlier view dangling.
    const std::string_view text(buffer.data(), textLen);
    // The parser accepts <, >, & and the two separators unescaped, so reading back correctly does
    // not prove they were escaped. This looks for them in the text itself.
    const bool raw = text.find_first_of("<>&\n\x1f") != std::string_view::npos ||
                     text.find("\xe2\x80\xa8") != std::string_view::npos ||
                     text.find("\xe2\x80\xa9") != std::string_view::npos;
    if (err != simdjson::SUCCESS || decoded != replaceMalformed(in) || raw) {
      // Details are printed for the first five failures only, while the count goes on for the
      // final check.
      if (++failures <= 5) {
        ADD_FAILURE() << "input " << ::testing::PrintToString(in) << " gave "
                      << ::testing::PrintToString(std::string(text)) << " ("
                      << simdjson::error_message(err) << ")";
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace trelm
