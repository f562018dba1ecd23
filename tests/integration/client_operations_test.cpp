// SPDX-License-Identifier: Apache-2.0
// Assert, Health and Query against a real loopback server: the request each
// one sends, what it hands back, and the failures it adds before sending.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "detail/client/client_parts.hpp"
#include "detail/digest.hpp"
#include "detail/hex.hpp"
#include "detail/json/reader.hpp"
#include "detail/keys/signer_access.hpp"
#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "testing/signers.hpp"
#include "trelm/client.hpp"

namespace trelm {
namespace {

using ::testing::ElementsAre;
using testing::HasErrorMessage;
using testing::IsAPIError;
using testing::IsOk;
using testing::IsValidationError;
using testing::ScriptedHandler;
using testing::ScriptedRequest;
using testing::ScriptedServer;
using testing::ServerConnection;
using ::testing::StartsWith;

// Each test starts a scripted HTTP server on loopback, points a client at it, and compares two
// things: what the call returned, as a value or an error text, and the raw requests the server
// recorded. Handlers either give one fixed answer or choose by request target, which lets a
// redirect lead to a second request on the same server. Signatures are checked by computing the
// digest again and asking libsodium, not by trusting the client's own result. Where a call must
// fail before sending, the proof is that the server accepted no connection.
const std::string kZeroHash(64, '0');

std::shared_ptr<const Signer> testSigner() { return testing::SeededSigner(0xA0); }

// The body expected in AssertSendsTheSignedCopyAndLeavesTheCallersRecord spells out these values
// one by one, so a change here has to be made there too. Tests that need a record which cannot be
// serialized copy this one and spoil a single field.
Assertion exampleAssertion() {
  return NewAssertion("Tesla_Inc", "has_revenue")
      .WithNumber(96.7)
      .WithConfidence(0.95)
      .WithSourceHash(kZeroHash)
      .WithLifecycle("Approved")
      .WithSourceClass("Clinical")
      .Build();
}

// Whether `entry` is `signer`'s Ed25519 signature over the digest of `a`,
// checked with libsodium directly.
bool signatureVerifies(const Assertion& a, const SignatureEntry& entry, const Signer& signer) {
  // The digest is computed from the record passed in, so the check holds only if that record has
  // the content that was signed. A record that has no digest counts as not verified.
  auto digest = detail::canonicalAssertionMessage(a);
  if (!digest) return false;
  std::array<std::uint8_t, 64> sig{};
  // An Ed25519 signature is 64 bytes, so the entry must hold 128 hex digits to fill the array.
  if (!detail::hexDecodeExact(entry.Signature, sig)) return false;
  auto pk = signer.PublicKeyBytes();
  // libsodium returns 0 for a valid signature and -1 otherwise, hence the comparison with 0.
  return crypto_sign_verify_detached(sig.data(), digest->data(), digest->size(), pk.data()) == 0;
}

// Sorting makes the comparison independent of the order on the wire, while ElementsAre still
// demands the complete list: one header too many or too few fails the test.
std::vector<std::string> sortedHeaderNames(const ScriptedRequest& r) {
  auto names = r.HeaderNames();
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture object for each test, so no state passes from one test to the
// next. The signer is kept as a member because the tests compare its public key with the headers
// and signature entries that the client sends.
class Operations : public ::testing::Test {
 protected:
  std::shared_ptr<const Signer> signer = testSigner();
  std::shared_ptr<const Client> clientFor(const ScriptedServer& s) {
    return NewClient(s.URL(), signer);
  }
};

// The record goes in with two old signatures. The request must carry one new entry in their place,
// and the caller's object must come back unchanged.
TEST_F(Operations, AssertSendsTheSignedCopyAndLeavesTheCallersRecord) {
  // The answer has a member the client does not know, "extra", which must not make decoding fail.
  ScriptedServer server(testing::Always(
      testing::HttpResponseBytes(201, R"({"hash":"abc123","status":"created","extra":[1]})")));
  Assertion mine = exampleAssertion();
  mine.Signatures = {{"11", "22", 3}, {"44", "55", 6}};
  const Assertion before = mine;

  // The clock the signer reads (std::time may lag it by a tick), read on
  // either side of the call.
  const auto unixSeconds = [] {
    // The cast drops the fraction, which gives whole seconds like the timestamp in the signature
    // entry.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // The two readings bracket the call, so the test does not depend on when a second ends: if the
  // clock passes from 100 to 101 during the call, a timestamp of either 100 or 101 is accepted.
  const auto t0 = unixSeconds();
  auto hash = clientFor(server)->Assert(Context::Background(), mine);
  const auto t1 = unixSeconds();
  ASSERT_THAT(hash, IsOk());
  EXPECT_EQ(*hash, "abc123");
  EXPECT_EQ(mine, before);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const ScriptedRequest& r = reqs[0];
  EXPECT_THAT(r.raw, StartsWith("POST /v1/assert HTTP/1.1\r\n"));
  // This is the full set of headers. One that libcurl adds on its own, such as accept, would fail
  // here.
  EXPECT_THAT(sortedHeaderNames(r), ElementsAre("accept-encoding", "content-length", "content-type",
                                                "host", "user-agent", "x-agent-id"));
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Agent-Id"), signer->PublicKey());
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  // The body must follow the blank line directly and end the request, so there is no chunk framing
  // around it.
  EXPECT_TRUE(r.raw.ends_with("\r\n\r\n" + r.body));

  // The body is decoded first because the timestamp, set during the call, and the signature cannot
  // be written down in advance. They are read from here and put into the expected text below.
  Assertion sent;
  ASSERT_THAT(detail::decodeJSON(r.body, sent), IsOk()) << r.body;
  ASSERT_EQ(sent.Signatures.size(), 1u);
  const SignatureEntry& entry = sent.Signatures[0];
  EXPECT_EQ(entry.AgentID, signer->PublicKey());
  EXPECT_GE(entry.Timestamp, t0);
  EXPECT_LE(entry.Timestamp, t1);
  EXPECT_TRUE(signatureVerifies(before, entry, *signer));

  // Apart from the key, signature and timestamp, the whole body is literal. This fixes the order
  // of the members, the text of the numbers, and the absence of fields that were not set, such as
  // the vector.
  const std::string expected = R"({"subject":"Tesla_Inc","predicate":"has_revenue",)"
                               R"("object":{"type":"Number","value":96.7},"confidence":0.95,)"
                               R"("signatures":[{"agent_id":")" +
                               signer->PublicKey() + R"(","signature":")" + entry.Signature +
                               R"(","timestamp":)" + std::to_string(entry.Timestamp) + R"(}],)" +
                               R"("source_hash":")" + kZeroHash +
                               R"(","source_class":"Clinical","lifecycle":"Approved"})";
  EXPECT_EQ(r.body, expected);
}

// The prefixes tell which step stopped the call. A NaN in the object or the confidence already
// fails while signing; a NaN in the vector gets past signing and fails only when the request body
// is made.
TEST_F(Operations, AssertFailuresBeforeSending) {
  struct Case {
    const char* name;
    Assertion a;
    const char* prefix;
  };
  Assertion nanVector = exampleAssertion();
  nanVector.Vector = {1.0f, std::numeric_limits<float>::quiet_NaN()};
  Assertion nanConfidence = exampleAssertion();
  nanConfidence.Confidence = std::nan("");
  const Case cases[] = {
      {"object without text form",
       NewAssertion("s", "p").WithNumber(std::nan("")).WithSourceHash(kZeroHash).Build(),
       "trelm: failed to sign assertion: trelm: failed to serialize object: "},
      {"confidence without text form", nanConfidence,
       "trelm: failed to sign assertion: trelm: failed to serialize confidence: "},
      {"vector without text form", nanVector, "trelm: failed to marshal request: "},
  };
  // The server would answer with a valid hash, so a request sent by mistake would also show up as
  // a call that succeeds.
  ScriptedServer server(testing::Always(testing::HttpResponseBytes(200, R"({"hash":"x"})")));
  auto client = clientFor(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(client->Assert(Context::Background(), c.a), HasErrorMessage(StartsWith(c.prefix)));
  }
  EXPECT_THAT(client->Assert(Context::Background(), NewAssertion("s", "p").WithNumber(1).Build()),
              IsValidationError("source_hash", "source_hash is required"));
  // Connections are counted, not requests, so even one opened without sending anything would fail
  // the test.
  EXPECT_EQ(server.AcceptedConnections(), 0u);
}

// Success only when the final answer is a 2xx naming the stored assertion:
// an empty hash, or an answer the client could not follow, proves nothing.
TEST_F(Operations, AssertSucceedsOnlyWithA2xxThatNamesTheStoredAssertion) {
  using testing::HttpResponseBytes;
  const std::string noHash =
      "trelm: failed to decode response: the answer names no stored assertion";
  struct Case {
    const char* name;
    ScriptedHandler handler;
    std::string hash;     // when it succeeds
    std::string message;  // else: the exact message, or the APIError's text
  };
  const auto always = [](std::string response) { return testing::Always(std::move(response)); };
  // The returned handler runs after this function has ended, so it captures the status and the
  // location by value.
  const auto redirectTo = [](int status, std::string location) {
    return [status, location](const ScriptedRequest& r, ServerConnection& c) {
      if (r.target == "/v1/assert") {
        c.Write(HttpResponseBytes(status, "", "Location: " + location + "\r\n"));
      } else if (r.target == "/v1/health") {
        c.Write(HttpResponseBytes(200, R"({"status":"ok","version":"v","assertions_count":1})"));
      } else {
        // Both redirect targets answer 200 with a well-formed record of their own kind. The call
        // can therefore fail only because that record names no hash.
        c.Write(HttpResponseBytes(200, R"({"assertions":[],"total_count":0,"has_more":false})"));
      }
    };
  };
  const Case cases[] = {
      {"201 with the hash", always(HttpResponseBytes(201, R"({"hash":"h1","status":"created"})")),
       "h1", ""},
      {"hash as sent", always(HttpResponseBytes(200, R"({"status":"dup","hash":"  H\u00e9 "})")),
       "  H\xc3\xa9 ", ""},
      {"an empty object", always(HttpResponseBytes(200, "{}")), "", noHash},
      {"an empty hash", always(HttpResponseBytes(200, R"({"hash":"","status":"created"})")), "",
       noHash},
      {"a null hash", always(HttpResponseBytes(201, R"({"hash":null})")), "", noHash},
      {"null", always(HttpResponseBytes(200, "null")), "", noHash},
      {"303 to the health", redirectTo(303, "/v1/health"), "", noHash},
      {"303 to a query", redirectTo(303, "/v1/query"), "", noHash},
      {"302 without Location, a body with a hash",
       always(HttpResponseBytes(302, R"({"hash":"not-stored"})")), "",
       "trelm: request failed: the service answered 302 and no redirect target was usable; "
       "nothing was stored"},
      {"399 with a hash", always(HttpResponseBytes(399, R"({"hash":"h399"})")), "",
       "trelm: request failed: the service answered 399 and no redirect target was usable; "
       "nothing was stored"},
      {"a hash of the wrong kind", always(HttpResponseBytes(200, R"({"hash":5})")), "",
       "trelm: failed to decode response: "},
      {"refused", always(HttpResponseBytes(409, R"({"error":"already stored","code":"DUP"})")), "",
       "trelm API error [409]: DUP - already stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.handler);
    auto r = clientFor(server)->Assert(Context::Background(), exampleAssertion());
    // An empty message marks a row that must succeed. A message ending in ": " is only the fixed
    // start of the error, as the decoder's detail follows it; a message such as noHash, which ends
    // in a word, must match whole.
    if (c.message.empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, c.hash);
    } else if (c.message.ends_with(": ")) {
      EXPECT_THAT(r, HasErrorMessage(StartsWith(c.message)));
    } else {
      EXPECT_THAT(r, HasErrorMessage(c.message));
    }
  }
}

// A submission answered by a redirect: kept a POST with its body for 301,
// 302, 307 and 308, so that a GET's answer is never taken for the service's;
// turned into a GET only for a 303, which points at the submission's result.
TEST_F(Operations, RedirectsOfASubmissionKeepTheBodyUnless303) {
  // /v1/health answers only GET; /v2/assert stores only a POST with a body.
  const auto route = [](const ScriptedRequest& r, ServerConnection& c, int status,
                        const char* location) {
    if (r.target == "/v1/assert") {
      c.Write(
          testing::HttpResponseBytes(status, "", std::string("Location: ") + location + "\r\n"));
    } else if (r.target == "/v1/health" && r.method == "GET") {
      c.Write(testing::HttpResponseBytes(200, R"({"status":"ok","version":"v"})"));
    } else if (r.target == "/v1/health") {
      // A POST that arrives here gets a 405, which is how the caller can tell that the redirect
      // did not turn it into a GET.
      c.Write(testing::HttpResponseBytes(405, R"({"error":"method not allowed","code":"METHOD"})"));
    } else if (r.target == "/v2/assert" && r.method == "POST" && !r.body.empty()) {
      c.Write(testing::HttpResponseBytes(201, R"({"hash":"moved","status":"created"})"));
    } else {
      // A submission that lost its body or its method on the way to /v2/assert ends here with a
      // 400, so it cannot pass for a stored one.
      c.Write(testing::HttpResponseBytes(400, R"({"error":"no body","code":"EMPTY"})"));
    }
  };
  struct Case {
    int status;
    const char* location;
    const char* method;  // of the request that follows the redirect
    bool ok;
    // The default lets the failing rows leave out the hash.
    std::string hash = {};
  };
  const Case cases[] = {
      {301, "/v1/health", "POST", false},  // was a GET, and "success" with an empty hash
      {301, "/v2/assert", "POST", true, "moved"}, {302, "/v2/assert", "POST", true, "moved"},
      {307, "/v2/assert", "POST", true, "moved"}, {308, "/v2/assert", "POST", true, "moved"},
      {303, "/v1/health", "GET", false},  // followed as it should be, but nothing was stored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.location);
    // The handler borrows the row and the route by reference. The server is declared inside the
    // loop body, so it is destroyed before the loop moves on to the next row.
    ScriptedServer server([&](const ScriptedRequest& r, ServerConnection& conn) {
      route(r, conn, c.status, c.location);
    });
    auto r = clientFor(server)->Assert(Context::Background(), exampleAssertion());
    if (c.ok) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, c.hash);
    } else if (c.status == 303) {
      EXPECT_THAT(r, HasErrorMessage(StartsWith("trelm: failed to decode response: ")));
    } else {
      // For the 301 to /v1/health, the error must be the one given to a POST, which shows that the
      // method was kept.
      EXPECT_THAT(r, IsAPIError(405, "METHOD"));
    }
    auto reqs = server.Requests();
    // Exactly two: the submission and one request to the redirect's target, without a retry.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, c.location);
    EXPECT_EQ(reqs[1].method, c.method);
    if (std::string_view(c.method) == "POST") {
      // The same bytes are sent again, so the second request carries the signature and timestamp
      // of the first; nothing is signed anew.
      EXPECT_EQ(reqs[1].body, reqs[0].body);
      EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
    } else {
      // After a 303 the GET must drop the body and also the Content-Length that described it.
      EXPECT_EQ(reqs[1].body, "");
      EXPECT_EQ(reqs[1].HeaderCount("Content-Length"), 0u);
    }
    EXPECT_EQ(reqs[1].Header("X-Agent-Id"), signer->PublicKey());
  }
}

TEST_F(Operations, HealthDecodesItsRecord) {
  struct Case {
    const char* body;
    bool ok;
    HealthResponse want;
  };
  // Unknown members are ignored, names match without regard to case ("STATUS" fills the status),
  // and absent members stay "" or 0. The count must be a whole number that is not negative, so -1
  // and 1.5 are decoding errors.
  const Case cases[] = {
      {R"({"status":"ok","version":"1.2.3","assertions_count":42,"uptime":9})",
       true,
       {"ok", "1.2.3", 42}},
      {R"({"STATUS":"up"})", true, {"up", "", 0}},
      {R"({"status":"ok","assertions_count":-1})", false, {}},
      {R"({"status":"ok","assertions_count":1.5})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedServer server(testing::Always(testing::HttpResponseBytes(200, c.body)));
    auto r = clientFor(server)->Health(Context::Background());
    if (c.ok) {
      ASSERT_THAT(r, IsOk());
      // The result holds a pointer to the record. The assertion stops the test before the double
      // dereference below could follow a null one.
      ASSERT_NE(*r, nullptr);
      EXPECT_EQ(**r, c.want);
    } else {
      EXPECT_THAT(r, HasErrorMessage(StartsWith("trelm: failed to decode response: ")));
    }
  }
}

TEST_F(Operations, QuerySendsItsFiltersAndDecodesTheResult) {
  // The stored record leaves out source_class, which must decode to an empty class and not to an
  // error.
  const std::string stored =
      R"({"assertions":[{"hash":"h1","subject":"Tesla_Inc","predicate":"has_revenue",)"
      R"("object":{"type":"Number","value":96.7},"confidence":0.95,"source_hash":")" +
      kZeroHash + R"(","timestamp":1700000000}],"total_count":3,"has_more":true})";
  ScriptedServer server(testing::Always(testing::HttpResponseBytes(200, stored)));
  auto client = clientFor(server);

  auto params = NewQuery()
                    ->WithSubject("Tesla_Inc")
                    .WithPredicate("has_revenue")
                    .WithLens("Consensus")
                    .Build();
  auto r = client->Query(Context::Background(), params);
  ASSERT_THAT(r, IsOk());
  const QueryResult& q = **r;
  EXPECT_EQ(q.TotalCount, 3);
  EXPECT_TRUE(q.HasMore);
  ASSERT_EQ(q.Assertions.size(), 1u);
  EXPECT_EQ(q.Assertions[0].Hash, "h1");
  EXPECT_EQ(q.Assertions[0].Timestamp, 1700000000u);
  EXPECT_EQ(q.Assertions[0].SourceClass.String(), "");

  // Default parameters, made without NewQuery, set no filter and no limit.
  ASSERT_THAT(client->Query(Context::Background(), QueryParams{}), IsOk());

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The parameters go out in alphabetical order, not in the order in which they were set.
  // limit=100 was not asked for here; it comes with NewQuery, as the bare target of the second
  // request shows.
  EXPECT_THAT(reqs[0].raw,
              StartsWith("GET /v1/query?lens=Consensus&limit=100&predicate=has_revenue&"
                         "subject=Tesla_Inc HTTP/1.1\r\n"));
  // A query has no body, so the content headers that a submission carries must be absent.
  EXPECT_THAT(sortedHeaderNames(reqs[0]),
              ElementsAre("accept-encoding", "host", "user-agent", "x-agent-id"));
  EXPECT_EQ(reqs[0].Header("X-Agent-Id"), signer->PublicKey());
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].target, "/v1/query");
}

TEST_F(Operations, QueryDecodeOutcomes) {
  struct Case {
    const char* body;
    bool ok;
  };
  // A null list and a missing one both give an empty result. An object in place of the list is
  // refused, as are a total written 3.0, although its value is whole, a string for the flag, and a
  // negative timestamp inside an entry.
  const Case cases[] = {
      {R"({"assertions":null,"total_count":0,"has_more":false})", true},
      {R"({"total_count":0})", true},
      {R"({"assertions":{},"total_count":0})", false},
      {R"({"assertions":[],"total_count":3.0})", false},
      {R"({"assertions":[],"has_more":"yes"})", false},
      {R"({"assertions":[{"timestamp":-1}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedServer server(testing::Always(testing::HttpResponseBytes(200, c.body)));
    auto r = clientFor(server)->Query(Context::Background(), QueryParams{});
    if (c.ok) {
      ASSERT_THAT(r, IsOk());
      EXPECT_TRUE((*r)->Assertions.empty());
    } else {
      EXPECT_THAT(r, HasErrorMessage(StartsWith("trelm: failed to decode response: ")));
    }
  }
}

TEST_F(Operations, WithoutASignerNothingIsSent) {
  ScriptedServer server(testing::Always(testing::HttpResponseBytes(200, "{}")));
  // Making the client without a signer does not fail; the error comes from each operation when it
  // is called.
  auto client = NewClient(server.URL(), nullptr);
  const char* message = "trelm: failed to create request: signer is required";
  EXPECT_THAT(client->Assert(Context::Background(), exampleAssertion()), HasErrorMessage(message));
  EXPECT_THAT(client->Query(Context::Background(), QueryParams{}), HasErrorMessage(message));
  // Health is refused as well, with the same message, although it has no record to sign.
  EXPECT_THAT(client->Health(Context::Background()), HasErrorMessage(message));
  EXPECT_EQ(server.AcceptedConnections(), 0u);
}

TEST_F(Operations, SignAssertionMakesOneVerifiableEntry) {
  const Assertion a = exampleAssertion();
  auto entry = detail::signAssertion(*signer, a);
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->AgentID, signer->PublicKey());
  // 64 signature bytes, written as two hex digits each.
  EXPECT_EQ(entry->Signature.size(), 128u);
  EXPECT_TRUE(signatureVerifies(a, *entry, *signer));

  // Through Assert the same failure reads "trelm: failed to sign assertion: " in front of this
  // text, as AssertFailuresBeforeSending expects. Called directly, signAssertion must not add that
  // part itself, or it would appear twice there.
  Assertion bad = a;
  bad.Confidence = std::nan("");
  // The digest's own error, not wrapped again.
  EXPECT_THAT(detail::signAssertion(*signer, bad),
              HasErrorMessage(StartsWith("trelm: failed to serialize confidence: ")));
}

}  // namespace
}  // namespace trelm
