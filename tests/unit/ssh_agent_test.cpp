// SPDX-License-Identifier: Apache-2.0
// The ssh-agent messages: what is sent, and what is made of the agent's
// answers, which are outside input.

#include "detail/keys/ssh_agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.hpp"

namespace trelm::detail::agent {
namespace {

using testing::HasErrorMessage;
using testing::IsOk;
using Bytes = std::vector<std::uint8_t>;

// Writes the most significant byte first: shift runs 24, 16, 8, 0 and the cast keeps the low eight
// bits, so 1000 becomes 0, 0, 3, 232. The counter has to be signed, because the loop ends when it
// reaches -8.
void u32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
void str(Bytes& b, std::string_view s) {
  u32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
// Takes binary content, where the overload above takes text. Neither adds a terminator, so results
// can be nested: a blob made of two such strings is itself wrapped as one string inside a message.
void str(Bytes& b, const Bytes& s) {
  u32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An answer the parser must refuse, and the message it gives.
struct Refusal {
  const char* name;
  Bytes body;
  std::string error;
};
constexpr std::string_view kMalformed = "malformed answer from the agent: ";

// The bytes 1 to 32 all differ, so a key that came back shifted or reversed would not compare
// equal.
const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}();

TEST(SshAgentMessages, RequestsAreFramedAsTheProtocolSays) {
  // The length 1 counts the type byte 11 but not the four length bytes themselves.
  EXPECT_EQ(identitiesRequest(), (Bytes{0, 0, 0, 1, 11}));
  const Bytes blob = ed25519Blob(kKey);
  Bytes expectBlob;
  str(expectBlob, "ssh-ed25519");
  str(expectBlob, Bytes(kKey.begin(), kKey.end()));
  EXPECT_EQ(blob, expectBlob);
  const Bytes data{0xde, 0xad};
  // Type 13, the blob, the data, then four zero bytes of flags. The blob is 4 + 11 + 4 + 32 = 51
  // bytes, so the body is 1 + 55 + 6 + 4 = 66 and the frame starts with 0, 0, 0, 66.
  Bytes body{13};
  str(body, blob);
  str(body, data);
  u32(body, 0);
  Bytes framed;
  u32(framed, static_cast<std::uint32_t>(body.size()));
  framed.insert(framed.end(), body.begin(), body.end());
  EXPECT_EQ(signRequest(blob, data), framed);
  EXPECT_EQ(ed25519Key(blob), kKey);
  // As `ssh-keygen -lf` shows the key of 1, 2, ... 32.
  EXPECT_THAT(fingerprint(blob), ::testing::MatchesRegex("SHA256:[A-Za-z0-9+/]{43}"));
}

TEST(SshAgentMessages, IdentitiesAnswersAreCheckedAgainstTheirLengths) {
  const Bytes blob = ed25519Blob(kKey);
  // Unlike the requests, answers are given to the parsers without the outer length: the first byte
  // is already the message type.
  Bytes one{12};
  u32(one, 1);
  str(one, blob);
  str(one, "me@host");
  auto parsed = parseIdentities(one);
  ASSERT_THAT(parsed, IsOk());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].blob, blob);
  EXPECT_EQ((*parsed)[0].comment, "me@host");

  // An agent that holds no keys is a valid answer, not an error.
  Bytes empty{12};
  u32(empty, 0);
  EXPECT_THAT(parseIdentities(empty), IsOk());

  Bytes hugeCount{12};
  u32(hugeCount, 0xffffffff);
  Bytes longString{12};
  u32(longString, 1);
  u32(longString, 1000);  // a blob longer than the message
  // Brings the bytes after the count to eight, enough for two length fields. The expected error is
  // therefore about key 1; the case with only three bytes after the count expects the count itself
  // to be refused.
  u32(longString, 0);
  Bytes noComment{12};
  u32(noComment, 1);
  str(noComment, blob);
  const std::string p(kMalformed);
  // A lone type 5 is a well-formed refusal, so its error lacks the "malformed answer" prefix. Keys
  // are numbered from 1 in the messages.
  const Refusal cases[] = {
      {"empty", {}, p + "empty message"},
      {"failure", {5}, "the agent refused to list its keys"},
      {"other type", {14}, p + "message type 14 where 12 (identities answer) was expected"},
      {"no count", {12, 0, 0}, p + "no key count"},
      {"count beyond the message", hugeCount, p + "key count 4294967295 exceeds the message"},
      {"string beyond the message", longString, p + "key 1 is cut short"},
      {"no comment", noComment, p + "key 1 is cut short"},
      {"count beyond the bytes", {12, 0, 0, 0, 1, 0, 0, 0}, p + "key count 1 exceeds the message"},
      {"trailing bytes", cat({one, {0}}), p + "bytes after the last key"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(parseIdentities(c.body), HasErrorMessage(c.error)) << c.name;
}

TEST(SshAgentMessages, SignAnswersAreCheckedAgainstTheirLengthsAndType) {
  // The signature is a string within a string: format and raw bytes are packed first, then wrapped
  // as one. With 64 bytes the inner part is 4 + 11 + 4 + 64 = 83 long. The bytes in after land
  // outside that wrapper, where the declared length does not cover them.
  auto answer = [](std::string_view format, std::size_t sigBytes, Bytes after = {}) {
    Bytes sig;
    str(sig, format);
    str(sig, Bytes(sigBytes, 0x42));
    Bytes body{14};
    str(body, sig);
    return cat({body, after});
  };
  auto ok = parseSignAnswer(answer("ssh-ed25519", 64));
  ASSERT_THAT(ok, IsOk());
  EXPECT_FALSE(ok->refused);
  EXPECT_EQ(ok->sig[63], 0x42);
  // Here type 5 gives a value with refused set, whereas parseIdentities turns the same byte into
  // an error. A caller has to look at refused as well as at success.
  auto refused = parseSignAnswer(Bytes{5});
  ASSERT_THAT(refused, IsOk());
  EXPECT_TRUE(refused->refused);

  // The outer length still says 83 while 82 bytes remain.
  Bytes cut = answer("ssh-ed25519", 64);
  cut.pop_back();
  const std::string p(kMalformed);
  const Refusal cases[] = {
      {"empty", {}, p + "empty message"},
      {"other type", {12, 0, 0, 0, 0}, p + "message type 12 where 14 (sign response) was expected"},
      {"cut short", cut, p + "signature cut short or followed by bytes"},
      {"trailing bytes", answer("ssh-ed25519", 64, {1}),
       p + "signature cut short or followed by bytes"},
      {"another algorithm", answer("rsa-sha2-256", 64), p + "not an ssh-ed25519 signature"},
      {"short signature", answer("ssh-ed25519", 63), p + "an Ed25519 signature of 63 bytes"},
      {"long signature", answer("ssh-ed25519", 65), p + "an Ed25519 signature of 65 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(parseSignAnswer(c.body), HasErrorMessage(c.error)) << c.name;
}

TEST(SshAgentMessages, OnlyAPlainEd25519BlobGivesAKey) {
  // The second field has the size of an Ed25519 key, so the algorithm name is what has to rule
  // this blob out.
  Bytes rsa;
  str(rsa, "ssh-rsa");
  str(rsa, Bytes(32, 1));
  Bytes sk;
  str(sk, "sk-ssh-ed25519@openssh.com");  // signs a hash of more than the message
  str(sk, Bytes(32, 1));
  str(sk, "ssh:");
  Bytes shortKey;
  str(shortKey, "ssh-ed25519");
  str(shortKey, Bytes(31, 1));
  // A valid blob with one byte more: the key must end exactly where the blob does.
  Bytes extra = ed25519Blob(kKey);
  extra.push_back(0);
  // The last entry announces an 11-byte name and then ends; the one before it lacks even a length.
  for (const Bytes& b : {rsa, sk, shortKey, extra, Bytes{}, Bytes{0, 0, 0, 11}}) {
    EXPECT_FALSE(ed25519Key(b).has_value());
  }
}

}  // namespace
}  // namespace trelm::detail::agent
