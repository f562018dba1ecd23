// SPDX-License-Identifier: Apache-2.0
// VerifySignature: accepts what a signer made over the digest, and says why
// it refuses anything else.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "detail/keys/signer_access.hpp"
#include "testing/matchers.hpp"
#include "testing/signers.hpp"
#include "trelm/assertion.hpp"
#include "trelm/query.hpp"
#include "trelm/signer.hpp"

namespace trelm {
namespace {

using testing::IsOk;

// The seed is first, first + 1 and so on, with the cast wrapping past 255. The same argument gives
// the same seed, so a test can name its signers by number: 1 signs, 2 stands for someone else.
std::shared_ptr<const Signer> signerFromSeed(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return detail::SignerAccess::FromSeed(seed);
}

Assertion example() {
  return NewAssertion("Tesla_Inc", "has_revenue")
      .WithNumber(96.7)
      .WithConfidence(0.95)
      .WithSourceHash(std::string(64, '0'))
      .WithLifecycle("Approved")
      .Build();
}

// Takes the digest without checking for failure, so the assertion must be one that can be
// serialized. A test that needs a broken assertion signs first and breaks it afterwards.
SignatureEntry signedBy(const Signer& s, const Assertion& a) {
  return testing::SignEntry(s, Digest(a).value());
}

// The refusal's reason, or "ok".
std::string reason(const Result<void>& r) {
  if (r) return "ok";
  const auto* e = r.error().As<SignatureError>();
  // Keeps the unexpected error's message in the returned text, so a failed comparison shows what
  // came back instead.
  if (e == nullptr) return "not a SignatureError: " + r.error().Message();
  switch (e->Reason) {
    case SignatureError::Kind::MalformedAgentID:
      return "MalformedAgentID";
    case SignatureError::Kind::MalformedSignature:
      return "MalformedSignature";
    case SignatureError::Kind::DigestFailed:
      return "DigestFailed";
    case SignatureError::Kind::Mismatch:
      return "Mismatch";
  }
  // Reached when Reason holds none of the four kinds. With no default in the switch, compilers can
  // warn when a new kind is left out.
  return "?";
}

TEST(VerifySignature, AcceptsAFreshSignatureOnBothRecordKinds) {
  auto signer = signerFromSeed(1);
  const Assertion a = example();
  const SignatureEntry entry = signedBy(*signer, a);
  EXPECT_THAT(VerifySignature(a, entry), IsOk());

  AssertionResponse stored;
  // This text is no digest of the record, yet verification is expected to succeed: the signature
  // is checked against the signed fields, not against the stored Hash.
  stored.Hash = "whatever";
  stored.Subject = a.Subject;
  stored.Predicate = a.Predicate;
  stored.Object = a.Object;
  stored.Confidence = a.Confidence;
  // Has to repeat the value set in example(), since the signature was made over it.
  stored.SourceHash = std::string(64, '0');
  stored.Signatures = {entry};
  EXPECT_THAT(VerifySignature(stored, entry), IsOk());

  // Fields outside the digest, and the letter case of the hex texts, do not matter.
  Assertion other = a;
  other.Lifecycle = "Retired";
  other.Vector = {1.0F};
  SignatureEntry upper = entry;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper.AgentID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : upper.Signature)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_THAT(VerifySignature(other, upper), IsOk());
}

TEST(VerifySignature, RejectsTamperingWithAMismatch) {
  auto signer = signerFromSeed(1);
  const Assertion a = example();
  const SignatureEntry entry = signedBy(*signer, a);

  SignatureEntry flipped = entry;
  // Picks a digit that surely differs yet is still hex: '0' becomes '1', anything else becomes
  // '0'. A non-hex character would give MalformedSignature instead of the Mismatch wanted here.
  flipped.Signature[10] = flipped.Signature[10] == '0' ? '1' : '0';
  EXPECT_EQ(reason(VerifySignature(a, flipped)), "Mismatch");

  Assertion changed = a;
  changed.Confidence = 0.96;
  EXPECT_EQ(reason(VerifySignature(changed, entry)), "Mismatch");
  // Restores the signed values, so that the subject is the one difference in the next check.
  changed = a;
  // One trailing space is enough to break the signature; the subject is not trimmed before it is
  // digested.
  changed.Subject = "Tesla_Inc ";
  EXPECT_EQ(reason(VerifySignature(changed, entry)), "Mismatch");

  SignatureEntry wrongAgent = entry;
  // A well-formed key that belongs to another signer, so the refusal comes from the signature
  // check and not from the format of the id.
  wrongAgent.AgentID = signerFromSeed(2)->PublicKey();
  auto r = VerifySignature(a, wrongAgent);
  EXPECT_EQ(reason(r), "Mismatch");
  EXPECT_THAT(r,
              testing::HasErrorMessage(::testing::StartsWith("trelm: signature check failed: ")));
}

TEST(VerifySignature, MalformedTexts) {
  auto signer = signerFromSeed(1);
  const Assertion a = example();
  const SignatureEntry entry = signedBy(*signer, a);
  struct Case {
    const char* name;
    std::string agent;
    std::string signature;
    const char* reason;
  };
  // An agent id is 64 hex characters and a signature 128. The non-hex cases drop one character and
  // add one, which keeps the length right and leaves the bad character as the one fault. The short
  // signature loses two characters, so it is still a whole number of bytes, 63. The last case
  // fixes the order: with both texts bad, the agent id is reported.
  const Case cases[] = {
      {"empty agent", "", entry.Signature, "MalformedAgentID"},
      {"short agent", entry.AgentID.substr(1), entry.Signature, "MalformedAgentID"},
      {"long agent", entry.AgentID + "00", entry.Signature, "MalformedAgentID"},
      {"non-hex agent", "g" + entry.AgentID.substr(1), entry.Signature, "MalformedAgentID"},
      {"empty signature", entry.AgentID, "", "MalformedSignature"},
      {"short signature", entry.AgentID, entry.Signature.substr(2), "MalformedSignature"},
      {"long signature", entry.AgentID, entry.Signature + "0", "MalformedSignature"},
      {"non-hex signature", entry.AgentID, entry.Signature.substr(1) + "?", "MalformedSignature"},
      {"both bad: agent first", "x", "y", "MalformedAgentID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reason(VerifySignature(a, SignatureEntry{c.agent, c.signature, entry.Timestamp})),
              c.reason);
  }
  // The message gives the length received, here 3 for "abc".
  auto r = VerifySignature(a, SignatureEntry{"abc", entry.Signature, 0});
  EXPECT_THAT(r, testing::HasErrorMessage(
                     "trelm: signature check failed: agent id must be 64 hex characters, got 3 "
                     "bytes"));
}

TEST(VerifySignature, DigestFailureCarriesTheDigestError) {
  auto signer = signerFromSeed(1);
  Assertion a = example();
  const SignatureEntry entry = signedBy(*signer, a);
  // Set after signing, because signedBy needs a digest and NaN has no JSON form.
  a.Confidence = std::nan("");
  auto r = VerifySignature(a, entry);
  EXPECT_EQ(reason(r), "DigestFailed");
  EXPECT_THAT(r, testing::HasErrorMessage(
                     "trelm: signature check failed: cannot compute the assertion digest: trelm: "
                     "failed to serialize confidence: json: unsupported value: NaN"));
  // These two are ASSERTs because the lines after them use the error and dereference its cause;
  // going on without either would crash the test instead of failing it.
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().Unwrap(), nullptr);
  // The cause keeps its own full message, the same text that ends the outer one.
  EXPECT_EQ(r.error().Unwrap()->Message(),
            "trelm: failed to serialize confidence: json: unsupported value: NaN");
}

}  // namespace
}  // namespace trelm
