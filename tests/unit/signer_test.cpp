// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>

#include "detail/hex.hpp"
#include "detail/signer_access.hpp"
#include "testing/matchers.hpp"
#include "testing/testdata.hpp"
#include "trelm/signer.hpp"

namespace trelm {
namespace {

using testing::HasErrorMessage;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::vector<std::uint8_t> unhex(std::string_view s) { return detail::hexDecode(s).value(); }

std::shared_ptr<const Signer> fromSeedHex(std::string_view seedHex) {
  auto seed = unhex(seedHex);
  std::array<std::uint8_t, 32> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  return detail::SignerAccess::FromSeed(s);
}

bool verifies(const std::string& agentHex, std::span<const std::uint8_t> msg,
              const std::string& sigHex) {
  auto pk = unhex(agentHex);
  auto sig = unhex(sigHex);
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
}

TEST(Signer, GeneratedTextsAreLowercaseHexOfFixedLength) {
  auto signer = GenerateSigner();
  ASSERT_TRUE(signer.has_value()) << signer.error().Message();
  const auto& s = **signer;
  EXPECT_THAT(s.PublicKey(), MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(s.Seed().value(), MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(s.Sign(std::string_view("hello")), MatchesRegex("[0-9a-f]{128}"));
  auto bytes = s.PublicKeyBytes();
  EXPECT_EQ(detail::hexEncode(bytes), s.PublicKey());
}

TEST(Signer, SeedDerivesThePublicKeyAndTwoSignersDiffer) {
  auto a = GenerateSigner().value();
  auto b = GenerateSigner().value();
  EXPECT_NE(a->PublicKey(), b->PublicKey());
  EXPECT_NE(a->Seed().value(), b->Seed().value());
  EXPECT_EQ(fromSeedHex(a->Seed().value())->PublicKey(), a->PublicKey());
}

TEST(Signer, SignIsDeterministicVerifiableAndWorksOnEmptyMessage) {
  auto s = GenerateSigner().value();
  std::vector<std::uint8_t> digest(32, 0xab);
  EXPECT_EQ(s->Sign(digest), s->Sign(digest));
  EXPECT_TRUE(verifies(s->PublicKey(), digest, s->Sign(digest)));
  std::string empty = s->Sign(std::span<const std::uint8_t>{});
  EXPECT_EQ(empty.size(), 128u);
  EXPECT_TRUE(verifies(s->PublicKey(), {}, empty));
}

TEST(Signer, CreateSignatureNamesTheAgentAndCountsWholeSeconds) {
  auto s = GenerateSigner().value();
  std::vector<std::uint8_t> msg(32, 7);
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  SignatureEntry e = s->CreateSignature(msg);
  auto after = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  EXPECT_EQ(e.AgentID, s->PublicKey());
  EXPECT_EQ(e.Signature, s->Sign(msg));
  EXPECT_GE(e.Timestamp, static_cast<std::uint64_t>(before));
  EXPECT_LE(e.Timestamp, static_cast<std::uint64_t>(after));
  EXPECT_EQ(std::to_string(e.Timestamp).size(), 10u);
}

TEST(Signer, RandomSourceFailureIsWrapped) {
  auto failing = [](std::span<std::uint8_t>) -> Result<void> {
    return std::unexpected(Error::New("short read of 7 of 32 bytes"));
  };
  auto r = detail::SignerAccess::Generate(failing);
  EXPECT_THAT(r, HasErrorMessage("trelm: failed to generate keypair: short read of 7 of 32 bytes"));
  ASSERT_NE(r.error().Unwrap(), nullptr);
  EXPECT_EQ(r.error().Unwrap()->Message(), "short read of 7 of 32 bytes");
}

TEST(Signer, Rfc8032Section71Vectors) {
  TRELM_TESTDATA(dir);
  std::string text = testing::readFile(dir / "ed25519-rfc8032/rfc8032_section7.1.json");
  // The file is small and regular: pull the five fields of each vector in order.
  auto field = [&](std::size_t& pos, std::string_view key) {
    std::string k = "\"" + std::string(key) + "\"";
    pos = text.find(k, pos);
    auto open = text.find('"', text.find(':', pos) + 1);
    auto close = text.find('"', open + 1);
    pos = close;
    return text.substr(open + 1, close - open - 1);
  };
  std::size_t pos = 0;
  int count = 0;
  while (text.find("\"secret_key\"", pos) != std::string::npos) {
    std::string seed = field(pos, "secret_key");
    std::string pub = field(pos, "public_key");
    std::string msg = field(pos, "message");
    std::string sig = field(pos, "signature");
    auto s = fromSeedHex(seed);
    EXPECT_EQ(s->PublicKey(), pub);
    EXPECT_EQ(s->Seed().value(), seed);
    EXPECT_EQ(s->Sign(unhex(msg)), sig);
    ++count;
  }
  EXPECT_EQ(count, 5);
}

TEST(Signer, SignInputVectorsAcrossMessageLengths) {
  TRELM_TESTDATA(dir);
  std::istringstream in(testing::readFile(dir / "ed25519-sign-input/sign_input_first256.tsv"));
  std::string line;
  int rows = 0;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    std::istringstream row(line);
    std::string seed, pub, msg, sig;
    std::getline(row, seed, '\t');
    std::getline(row, pub, '\t');
    std::getline(row, msg, '\t');
    std::getline(row, sig, '\t');
    auto s = fromSeedHex(seed.substr(0, 64));
    ASSERT_EQ(s->PublicKey(), pub) << "row " << rows;
    ASSERT_EQ(s->Sign(unhex(msg)), sig.substr(0, 128)) << "row " << rows;
    ++rows;
  }
  EXPECT_EQ(rows, 256);
}

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kSeed1 =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic1 =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(SignerFromSeed, BytesAndHexOfEitherCaseGiveTheSameKeyPair) {
  auto bytes = unhex(kSeed1);
  std::string upper(kSeed1);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (auto r : {SignerFromSeed(bytes), SignerFromSeed(kSeed1), SignerFromSeed(upper)}) {
    ASSERT_THAT(r, testing::IsOk());
    EXPECT_EQ((*r)->PublicKey(), kPublic1);
    EXPECT_EQ((*r)->Seed().value(), kSeed1);
  }
  auto fresh = GenerateSigner().value();
  EXPECT_EQ(SignerFromSeed(fresh->Seed().value()).value()->PublicKey(), fresh->PublicKey());
}

TEST(SignerFromSeed, RefusalsNameTheFaultNeverTheSeed) {
  std::string badHex(kSeed1);
  badHex[10] = 'g';
  struct Case {
    std::string seed;
    std::string message;
  } cases[] = {
      {std::string(kSeed1.substr(0, 63)), "trelm: invalid seed: must be 64 hex characters, got 63"},
      {std::string(kSeed1) + "0", "trelm: invalid seed: must be 64 hex characters, got 65"},
      {"", "trelm: invalid seed: must be 64 hex characters, got 0"},
      {badHex, "trelm: invalid seed: not hex at offset 10"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(SignerFromSeed(std::string_view(c.seed)), HasErrorMessage(c.message));
  }
  auto bytes = unhex(kSeed1);
  bytes.pop_back();
  EXPECT_THAT(SignerFromSeed(bytes),
              HasErrorMessage("trelm: invalid seed: must be 32 bytes, got 31"));
}

}  // namespace
}  // namespace trelm
