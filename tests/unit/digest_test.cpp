// SPDX-License-Identifier: Apache-2.0
// The assertion digest: its input bytes, its value, what it covers, and its
// errors in their order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "detail/digest.hpp"
#include "detail/hex.hpp"
#include "detail/keys/sodium.hpp"
#include "testing/matchers.hpp"
#include "testing/testdata.hpp"
#include "trelm/assertion.hpp"
#include "trelm/query.hpp"

namespace trelm {
namespace {

using testing::HasErrorMessage;
using testing::IsOk;
using namespace std::string_literals;

// Builds assertions and compares three things with fixed values: the bytes DigestInput makes of
// them, the 32-byte hash Digest returns, and libsodium's BLAKE2b on its own. The two text helpers
// turn a failed Result into an "<error: …>" string, so a failure shows up in a plain string
// comparison. Several tests start from one example assertion, change a copy and compare the copy's
// digest with the unchanged one.
const std::string kZeros(64, '0');

// Built from the iterator pair, so the NUL separators inside the input stay in the string instead
// of ending it.
std::string inputText(const Assertion& a) {
  auto r = DigestInput(a);
  if (!r) return "<error: " + r.error().Message() + ">";
  return std::string(r->begin(), r->end());
}

std::string digestHex(const Assertion& a) {
  auto r = Digest(a);
  return r ? detail::hexEncode(*r) : "<error: " + r.error().Message() + ">";
}

// Lifecycle and source class are set here although they do not enter the digest;
// CoversOnlyItsFiveFields relies on that when it changes them.
Assertion example() {
  return NewAssertion("Tesla_Inc", "has_revenue")
      .WithNumber(96.7)
      .WithConfidence(0.95)
      .WithSourceHash(kZeros)
      .WithLifecycle("Approved")
      .WithSourceClass("Clinical")
      .Build();
}

TEST(Digest, WorkedExample) {
  Assertion a = NewAssertion("a", "b").WithNumber(1.0).WithSourceHash(kZeros).Build();
  auto input = DigestInput(a);
  ASSERT_THAT(input, IsOk());
  // Read in pairs, 6100 is "a" and its NUL, 6200 is "b" and its NUL, then come the object's 27
  // bytes of JSON and a NUL. 3100 is the confidence, "1" by default, with its NUL, and the source
  // hash follows as 32 raw bytes with no separator after it: 2 + 2 + 28 + 2 + 32 = 66.
  EXPECT_EQ(detail::hexEncode(*input),
            "610062007b2274797065223a224e756d626572222c2276616c7565223a317d003100" +
                std::string(64, '0'));
  EXPECT_EQ(input->size(), 66U);
  // python3 -c "import hashlib;print(hashlib.blake2b(bytes.fromhex('610062007b22747970
  //   65223a224e756d626572222c2276616c7565223a317d003100'+'00'*32),digest_size=32).hexdigest())"
  EXPECT_EQ(digestHex(a), "de08022a8a90a37117ba8f08199396c2fae34f5ab4c5c6b1e52423b7ee7f3b4b");
}

TEST(Digest, ExampleProgramAssertion) {
  const Assertion a = example();
  const std::string want = "Tesla_Inc"s + '\0' + "has_revenue" + '\0' +
                           R"({"type":"Number","value":96.7})" + '\0' + "0.95" + '\0' +
                           std::string(32, '\0');
  EXPECT_EQ(inputText(a), want);
  // Subject 9 + 1, predicate 11 + 1, object 30 + 1, confidence 4 + 1 and source hash 32, each 1
  // being a NUL.
  EXPECT_EQ(want.size(), 90U);
  // Computed as above with Python's hashlib over these 90 bytes.
  EXPECT_EQ(digestHex(a), "9c2b7663a2c7b9ef533075f096dc6265e6707731303dc792d342a0da971c247e");
  // The one code path: the digest is BLAKE2b-256 of exactly the public input.
  auto input = DigestInput(a).value();
  std::array<std::uint8_t, 32> direct{};
  // The next line calls libsodium directly, and the library must be initialised before its
  // functions are used.
  ASSERT_TRUE(detail::ensureSodium());
  crypto_generichash(direct.data(), direct.size(), input.data(), input.size(), nullptr, 0);
  EXPECT_EQ(Digest(a).value(), direct);
  EXPECT_EQ(Digest(a).value(), detail::assertionDigest(a).value());
}

TEST(Digest, ItemsEnterInTheirOwnForms) {
  // The predicate holds a byte that is not valid UTF-8 and a NUL equal to the separator; both must
  // come through unchanged. The s suffix keeps the literal from ending at that NUL.
  Assertion a = NewAssertion("q\"<", "\xff\0z"s).WithNumber(1).Build();
  // Only the value is replaced, so the type name stays "Number" beside a string: the digest writes
  // the two as they stand and does not match one against the other.
  a.Object.Value = json::Value("<");
  a.Confidence = 0.1;
  // Subject and predicate raw; the object's string escaped; an empty source
  // hash adds nothing after the last separator.
  EXPECT_EQ(inputText(a),
            "q\"<\0\xff\0z\0"s + R"({"type":"Number","value":"\u003c"})" + '\0' + "0.1" + '\0');
  a.Confidence = 1.0;
  // The literal is split because "\01" would be read as a single octal escape, not as a NUL
  // followed by the digit 1.
  EXPECT_THAT(inputText(a), ::testing::EndsWith("}\0"s
                                                "1\0"s));
}

TEST(Digest, CoversOnlyItsFiveFields) {
  const Assertion a = example();
  const std::string base = digestHex(a);
  Assertion b = a;
  b.Signatures = {SignatureEntry{"x", "y", 1}};
  b.ParentHash = kZeros;
  b.SourceClass.reset();
  b.VisualHash = "v";
  b.Epoch = "e";
  b.Lifecycle = "Other";
  // NaN has no JSON form, so the digest would fail here if the vector were serialized at all.
  b.Vector = {std::nanf("")};
  EXPECT_EQ(digestHex(b), base);

  // Both spellings decode to 16 bytes of 0xAA and 16 of 0xBB, so the letter case of the hex never
  // reaches the digest, while the bytes themselves do.
  Assertion upper = a;
  upper.SourceHash = std::string(32, 'a') + std::string(32, 'b');
  Assertion lower = a;
  lower.SourceHash = std::string(32, 'A') + std::string(32, 'B');
  EXPECT_EQ(digestHex(upper), digestHex(lower));
  EXPECT_NE(digestHex(upper), base);

  // The unary plus turns each captureless lambda into a plain function pointer, giving the braced
  // list one element type; without it the loop would not compile. The last change moves the
  // confidence by a single step of a double, about 1e-16, and even that must alter its text.
  for (auto change :
       {+[](Assertion& x) { x.Subject += "x"; }, +[](Assertion& x) { x.Predicate += "x"; },
        +[](Assertion& x) { x.Object.Type = "number"; },
        +[](Assertion& x) { x.Confidence = 0.9500000000000001; }}) {
    Assertion c = a;
    change(c);
    EXPECT_NE(digestHex(c), base);
  }
  EXPECT_EQ(digestHex(a), base);  // repeatable
}

TEST(Digest, MapInsertionOrderDoesNotMatter) {
  using V = json::Value;
  // The maps are filled in opposite orders, zeta first here and mid first below, and the nested
  // object's keys are swapped too, so the ordering has to hold at every depth.
  V::Object m1;
  m1["zeta"] = V(1.0);
  m1["Alpha"] = V(V::Array{V("x"), V(V::Object{{"b", V(true)}, {"a", V()}})});
  m1["mid"] = V("<&>");
  V::Object m2;
  m2["mid"] = V("<&>");
  V::Object inner;
  inner["a"] = V();
  inner["b"] = V(true);
  m2["Alpha"] = V(V::Array{V("x"), V(inner)});
  m2["zeta"] = V(1.0);
  Assertion a = example();
  a.Object = {"Map", V(m1)};
  Assertion b = example();
  b.Object = {"Map", V(m2)};
  EXPECT_EQ(digestHex(a), digestHex(b));
}

TEST(Digest, ErrorsInTheirOrder) {
  const double nan = std::nan("");
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::string object = "trelm: failed to serialize object: json: unsupported value: ";
  const std::string confidence = "trelm: failed to serialize confidence: json: unsupported value: ";
  struct Case {
    const char* name;
    json::Value value;
    double confidence;
    std::string sourceHash;
    std::string message;
  };
  // The items are checked in the order object, confidence, source hash, and the first failure is
  // the one returned. The "hides" rows carry several faults at once to prove it: a NaN object with
  // a NaN confidence and the hash "zz" reports only the object. In "0x" the first character is a
  // valid digit, so the error names offset 1.
  const Case cases[] = {
      {"nan confidence", json::Value(1.0), nan, kZeros, confidence + "NaN"},
      {"infinite confidence", json::Value(1.0), -inf, kZeros, confidence + "-Inf"},
      {"object hides confidence", json::Value(nan), nan, "zz", object + "NaN"},
      {"deep infinity", json::Value(json::Value::Array{json::Value(inf)}), 1, kZeros,
       object + "+Inf"},
      {"confidence hides source hash", json::Value(1.0), nan, "0", confidence + "NaN"},
      {"odd source hash", json::Value(1.0), 1, std::string(63, '0'),
       "trelm: invalid source_hash hex: odd length hex string"},
      {"non-hex source hash", json::Value(1.0), 1, "0x",
       "trelm: invalid source_hash hex: invalid byte U+0078 'x' at offset 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assertion a = NewAssertion("s", "p").Build();
    a.Object = {"Number", c.value};
    a.Confidence = c.confidence;
    a.SourceHash = c.sourceHash;
    EXPECT_THAT(Digest(a), HasErrorMessage(c.message));
    EXPECT_THAT(DigestInput(a), HasErrorMessage(c.message));
    auto d = Digest(a);
    ASSERT_FALSE(d.has_value());
    ASSERT_NE(d.error().Unwrap(), nullptr);  // the cause stays reachable

    // The buffer starts with content so that a failure must leave it exactly as it was. This
    // matters most for a bad source hash, which is found after the object and confidence have
    // passed.
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_FALSE(detail::appendDigestInput(out, a).has_value());
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
  }
}

// The hashing facility the digest uses, with the digest's parameters (32-byte
// output, no key), against the published BLAKE2b-256 vectors, fed whole and
// in uneven pieces.
TEST(Digest, Blake2b256Vectors) {
  TRELM_TESTDATA(dir);
  ASSERT_TRUE(detail::ensureSodium());
  std::istringstream in(testing::readFile(dir / "blake2b/blake2b.vec"));
  std::string line;
  bool inSection = false;
  std::vector<std::uint8_t> message;
  int checked = 0;
  while (std::getline(in, line)) {
    // getline removes only the line feed, so files with CRLF endings would otherwise keep a stray
    // carriage return in the hex.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Each bracketed header switches the flag on or off, so entries of the other sections are
      // passed over.
      inSection = line == "[BLAKE2b(256)]";
      continue;
    }
    if (!inSection) continue;
    if (line.rfind("In =", 0) == 0) {
      std::string hex = line.substr(4);
      // For an empty message nothing follows the "=", find_first_not_of returns npos, and the
      // erase clears the whole string, which decodes to zero bytes.
      hex.erase(0, hex.find_first_not_of(' '));
      message = detail::hexDecode(hex).value();
    } else if (line.rfind("Out =", 0) == 0) {
      std::string want = line.substr(5);
      want.erase(0, want.find_first_not_of(' '));
      for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Piece 0 stands for the whole message in one call. The others set the first step, which
      // then grows: 1, 3, 7, 15 and so on. Starting at 129 goes one byte past BLAKE2b's 128-byte
      // block. An empty message skips the loop, so it is hashed without an update call.
      for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{129}}) {
        crypto_generichash_state state;
        ASSERT_EQ(crypto_generichash_init(&state, nullptr, 0, 32), 0);
        std::size_t at = 0;
        std::size_t step = piece;
        while (at < message.size()) {
          const std::size_t n = piece == 0 ? message.size() : std::min(step, message.size() - at);
          crypto_generichash_update(&state, message.data() + at, n);
          at += n;
          step = step * 2 + 1;  // uneven pieces
        }
        std::array<std::uint8_t, 32> out{};
        crypto_generichash_final(&state, out.data(), out.size());
        EXPECT_EQ(detail::hexEncode(out), want) << "message of " << message.size() << " bytes";
      }
      ++checked;
    }
  }
  // The exact count makes a missing section or an unread line fail, where the loop alone would
  // pass with nothing checked.
  EXPECT_EQ(checked, 257);
}

}  // namespace
}  // namespace trelm
