// SPDX-License-Identifier: Apache-2.0
// Assertion::Validate: each test, its message, and first failure wins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "testing/matchers.hpp"
#include "trelm/assertion.hpp"

namespace trelm {
namespace {

using testing::IsOk;
using testing::IsValidationError;

// The two text lengths the hash checks accept. Both constants consist of hex digits, so a case
// that uses one in its proper field cannot fail on it, while kHash64 put in the visual hash serves
// as a wrong-length case.
const std::string kHash64(64, 'a');
const std::string kHash16(16, 'b');

// Passes every test; each case changes one thing.
Assertion valid() { return NewAssertion("s", "p").WithNumber(1).WithSourceHash(kHash64).Build(); }

// Both bounds are inclusive, and NaN passes as well: it compares false with 0.0 and with 1.0, so
// neither bound can refuse it. Computing a digest is where NaN fails, as the VerifySignature tests
// show.
TEST(Validate, ConfidenceBounds) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (double ok : {0.0, 1.0, -0.0, 0.5, std::nan("")}) {
    Assertion a = valid();
    a.Confidence = ok;
    EXPECT_THAT(a.Validate(), IsOk()) << ok;
  }
  struct Case {
    double value;
    const char* shown;
  };
  // The check works on the double, not on its printed form. The next double above 1.0 is refused
  // although six decimals round it to 1.000000, and the tiny negatives print as -0.000000, while a
  // true -0.0 passed above. Infinities carry an explicit sign, and 1e20 is written out without an
  // exponent.
  const Case bad[] = {
      {1.5, "1.500000"},
      {-0.25, "-0.250000"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nextafter(1.0, 2.0), "1.000000"},
      {-1e-9, "-0.000000"},
      {-std::numeric_limits<double>::denorm_min(), "-0.000000"},
      {1e20, "100000000000000000000.000000"},
  };
  for (const Case& c : bad) {
    Assertion a = valid();
    a.Confidence = c.value;
    EXPECT_THAT(a.Validate(), IsValidationError("confidence", std::string("must be between 0.0 and "
                                                                          "1.0, got ") +
                                                                  c.shown));
  }
}

TEST(Validate, ObjectTypeNameOnly) {
  // Leaving out WithNumber leaves the object's type name empty, which is the state the object test
  // refuses.
  Assertion a = NewAssertion("s", "p").WithSourceHash(kHash64).Build();
  EXPECT_THAT(a.Validate(), IsValidationError("object", "object value must be set"));
  a.Object.Value = json::Value(3.0);  // a value without a type name still fails
  EXPECT_THAT(a.Validate(), IsValidationError("object", "object value must be set"));
  a.Object = ObjectValue{"Thing", {}};  // a type name without a value passes
  EXPECT_THAT(a.Validate(), IsOk());
}

// The field text does two jobs: setField uses it to pick the member, and the expected error must
// name the same field. A new row therefore needs the exact spelling that both sides use.
struct HashCase {
  const char* name;
  const char* field;
  std::string text;
  std::string message;  // empty: passes
};

// Assigning to an optional field makes it present even when the text is empty, so the empty parent
// row tests a present but empty hash, not an absent one. An unknown field name changes nothing,
// and a row expecting success would then pass without testing its text.
void setField(Assertion& a, const std::string& field, const std::string& text) {
  if (field == "source_hash") a.SourceHash = text;
  if (field == "parent_hash") a.ParentHash = text;
  if (field == "visual_hash") a.VisualHash = text;
  if (field == "epoch") a.Epoch = text;
}

TEST(Validate, HashLengthsAndHexForm) {
  // Prefixes of the length errors; each row appends the byte count of its own text, so 63
  // characters must end in "got 63".
  const std::string len64 = "must be 64 hex characters (32 bytes), got ";
  const std::string len16 = "must be 16 hex characters (8 bytes), got ";
  // An empty source hash has its own message, while an empty parent, visual hash or epoch is
  // reported as length 0. Rows that aim at the hex check keep the right length: ten letters, one g
  // and 53 letters make 64, and the error gives the zero-based offset 10. Printable ASCII is shown
  // as a code point with its character, but 0xC3 and 0x01 as a bare byte.
  const HashCase cases[] = {
      {"empty source", "source_hash", "", "source_hash is required"},
      {"63 bytes", "source_hash", std::string(63, 'a'), len64 + "63"},
      {"32 bytes", "source_hash", std::string(32, 'a'), len64 + "32"},
      {"65 bytes", "source_hash", std::string(65, 'a'), len64 + "65"},
      {"letter g", "source_hash", std::string(10, 'a') + "g" + std::string(53, 'a'),
       "invalid hex encoding: invalid byte U+0067 'g' at offset 10"},
      {"upper case", "source_hash", std::string(64, 'F'), ""},
      {"mixed case", "source_hash", std::string(32, 'a') + std::string(32, 'B'), ""},
      // 62 hex digits and one two-byte character: 64 bytes, not hex.
      {"two-byte char", "source_hash", std::string(62, '0') + "\xc3\xa9",
       "invalid hex encoding: invalid byte 0xC3 at offset 62"},
      // Both the wrong length and not hex: the length is checked first.
      {"short and not hex", "source_hash", "zz", len64 + "2"},
      {"long and not hex", "source_hash", std::string(65, 'g'), len64 + "65"},
      {"visual of 8 non-hex", "visual_hash", "xxxxxxxx", len16 + "8"},
      {"empty parent", "parent_hash", "", len64 + "0"},
      {"short parent", "parent_hash", std::string(16, '0'), len64 + "16"},
      {"bad parent", "parent_hash", std::string(63, '0') + "z",
       "invalid hex encoding: invalid byte U+007A 'z' at offset 63"},
      {"good parent", "parent_hash", kHash64, ""},
      {"visual of 64", "visual_hash", kHash64, len16 + "64"},
      {"empty visual", "visual_hash", "", len16 + "0"},
      {"bad visual", "visual_hash", " 123456789abcdef",
       "invalid hex encoding: invalid byte U+0020 ' ' at offset 0"},
      {"good visual", "visual_hash", kHash16, ""},
      {"short epoch", "epoch", "00", len64 + "2"},
      {"bad epoch", "epoch", std::string(63, '0') + "\x01",
       "invalid hex encoding: invalid byte 0x01 at offset 63"},
      {"good epoch", "epoch", std::string(64, 'E'), ""},
  };
  for (const HashCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from a valid assertion keeps one row's bad field from failing the next row.
    Assertion a = valid();
    setField(a, c.field, c.text);
    if (c.message.empty()) {
      EXPECT_THAT(a.Validate(), IsOk());
    } else {
      EXPECT_THAT(a.Validate(), IsValidationError(c.field, c.message));
    }
  }
}

// Pins the order confidence, object, source_hash, parent_hash, visual_hash, epoch. Several faults
// are present at once and each step repairs the one just reported, so the next error shows which
// check follows. Reordering the checks in Validate breaks this test.
TEST(Validate, FirstFailureWins) {
  Assertion a = NewAssertion("s", "p").WithConfidence(2).Build();  // no object, no source hash
  a.ParentHash = "";
  EXPECT_THAT(a.Validate(), IsValidationError("confidence",
                                              "must be between 0.0 and 1.0, got "
                                              "2.000000"));
  a.Confidence = 1;
  EXPECT_THAT(a.Validate(), IsValidationError("object", "object value must be set"));
  a.Object.Type = "Number";
  EXPECT_THAT(a.Validate(), IsValidationError("source_hash", "source_hash is required"));
  a.SourceHash = kHash64;
  // The parent hash has been empty since the start, so three fields are now bad together and the
  // parent must be named first.
  a.VisualHash = "";
  a.Epoch = "";
  EXPECT_THAT(a.Validate(),
              IsValidationError("parent_hash", "must be 64 hex characters (32 bytes), got 0"));
  a.ParentHash = kHash64;
  EXPECT_THAT(a.Validate(),
              IsValidationError("visual_hash", "must be 16 hex characters (8 bytes), got 0"));
  a.VisualHash = kHash16;
  EXPECT_THAT(a.Validate(),
              IsValidationError("epoch", "must be 64 hex characters (32 bytes), got 0"));
  // Removing the epoch, instead of giving it a good value, shows that an absent optional field is
  // not checked.
  a.Epoch.reset();
  EXPECT_THAT(a.Validate(), IsOk());
}

// Validate leaves these contents alone: empty subject and predicate, a NaN object value, a
// signature entry that is not hex, an empty source class, a lifecycle that is not UTF-8 and an
// infinite vector element. Tightening one of them would refuse assertions that pass today.
TEST(Validate, UntestedFieldsAndTheErrorText) {
  Assertion a = NewAssertion("", "").WithNumber(std::nan("")).WithSourceHash(kHash64).Build();
  a.Signatures = {SignatureEntry{"not hex", "", 0}};
  a.SourceClass = "";
  a.Lifecycle = "\xff";
  a.Vector = {std::numeric_limits<float>::infinity()};
  EXPECT_THAT(a.Validate(), IsOk());

  auto r = NewAssertion("s", "p").WithNumber(1).Build().Validate();
  // Stops the test here if validation succeeded, since there would be no error to read below.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "trelm validation error: source_hash - source_hash is required");
}

// The subject and predicate are signed raw but sent with U+FFFD in place of
// each malformed byte: one that is not well-formed UTF-8 is refused, since
// its signature could never be verified.
TEST(Validate, SubjectAndPredicateMustBeWellFormedUTF8) {
  // The text is a std::string so that the row with an embedded NUL keeps its 10 bytes; a plain
  // char pointer would end after "nul". The reported offset is where the malformed sequence
  // starts, so the surrogate row names 0xed at 0 and not the byte after it. The literal with the
  // accented letters is split because a following "e" would be read as part of the hex escape.
  const struct {
    std::string text;
    const char* message;  // nullptr: passes
  } cases[] = {
      {"plain", nullptr},
      {"Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x98\x80",
       nullptr},
      {std::string("nul\0inside", 10), nullptr},
      {"bad\xffsub", "not well-formed UTF-8: byte 0xff at offset 3"},
      {"\xc3", "not well-formed UTF-8: byte 0xc3 at offset 0"},              // cut short
      {"ab\xc0\xaf", "not well-formed UTF-8: byte 0xc0 at offset 2"},        // overlong
      {"\xed\xa0\x80", "not well-formed UTF-8: byte 0xed at offset 0"},      // surrogate
      {"\xf4\x90\x80\x80", "not well-formed UTF-8: byte 0xf4 at offset 0"},  // > U+10FFFF
      {"x\x80", "not well-formed UTF-8: byte 0x80 at offset 1"},             // lone continuation
  };
  for (const auto& c : cases) {
    // Subject and predicate are spoiled in separate assertions because Validate reports just the
    // first failure; in a shared one, the second error would stay hidden.
    Assertion subject = valid();
    subject.Subject = c.text;
    Assertion predicate = valid();
    predicate.Predicate = c.text;
    if (c.message == nullptr) {
      EXPECT_THAT(subject.Validate(), IsOk()) << c.text;
      EXPECT_THAT(predicate.Validate(), IsOk()) << c.text;
    } else {
      EXPECT_THAT(subject.Validate(), IsValidationError("subject", c.message)) << c.text;
      EXPECT_THAT(predicate.Validate(), IsValidationError("predicate", c.message)) << c.text;
    }
  }
  // After every earlier test: a bad confidence is still reported first.
  Assertion both = valid();
  both.Subject = "\xff";
  both.Confidence = 2;
  EXPECT_THAT(both.Validate(),
              IsValidationError("confidence", "must be between 0.0 and 1.0, got 2.000000"));
}

}  // namespace
}  // namespace trelm
