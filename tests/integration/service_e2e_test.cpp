// SPDX-License-Identifier: Apache-2.0
// The library against the local service, end to end: submit, query, verify
// every returned signature, read the health.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "detail/hex.hpp"
#include "service/server.hpp"
#include "testing/matchers.hpp"
#include "trelm/trelm.hpp"

namespace trelm {
namespace {

using testing::IsAPIError;
using testing::IsOk;
using testing::IsValidationError;
using ::testing::SizeIs;

// Runs each test against a fresh service and works through Client objects, each tied to one
// signer, so a second agent is simply a second client. Claims are built unsigned and submitted
// through a client, and the tests compare the hash that comes back with a digest computed locally.
// Records read back by query are compared with what was sent, and their signatures are verified
// against the returned content, so a field altered on the way would show up. Since the store
// starts empty, the tests can expect exact totals.
class ServiceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::ServerOptions options;
    options.Port = 0;
    options.Quiet = true;
    auto started = service::Server::Start(options);
    // Fatal, because the move below needs a started server. GoogleTest then skips the test body
    // but still runs TearDown, which is why the pointer is tested there.
    ASSERT_THAT(started, IsOk());
    server = std::move(*started);
    signer = GenerateSigner().value();
    // The address comes from the running server, since port 0 leaves the choice of port to the
    // system.
    client = NewClient(server->BaseURL(), signer);
  }
  void TearDown() override {
    client.reset();
    if (server) server->Stop();
  }

  // Every signature of every returned record verifies against the record.
  static void expectAllSignaturesVerify(const QueryResult& r) {
    for (const auto& a : r.Assertions) {
      // Without this check a record with no signatures would pass, as the inner loop would have
      // nothing to verify. An empty result passes too, so callers that expect records check their
      // number themselves.
      EXPECT_FALSE(a.Signatures.empty()) << a.Hash;
      for (const auto& s : a.Signatures) {
        EXPECT_THAT(VerifySignature(a, s), IsOk()) << a.Hash << " by " << s.AgentID;
      }
    }
  }

  std::unique_ptr<service::Server> server;
  std::shared_ptr<const Signer> signer;
  std::shared_ptr<const Client> client;
};

// Gives the same unsigned content on each call. Tests that need several distinct claims change
// fields of the returned value, because submitting equal content again only finds the claim
// already stored.
Assertion exampleAssertion() {
  return NewAssertion("Tesla_Inc", "has_revenue")
      .WithNumber(96.7)
      .WithConfidence(0.95)
      .WithSourceHash(std::string(64, '0'))
      .WithLifecycle("Approved")
      .WithSourceClass("Clinical")
      .Build();
}

TEST_F(ServiceE2ETest, SubmitTellsANewClaimFromOneStoredBefore) {
  const Assertion a = exampleAssertion();
  auto first = client->Submit(Context::Background(), a);
  ASSERT_THAT(first, IsOk());
  // The expected hash is computed from the unsigned claim, so it does not depend on who submits
  // it; the second agent below gets the same one.
  EXPECT_EQ(first->Hash, detail::hexEncode(Digest(a).value()));
  EXPECT_EQ(first->Status, "created");
  EXPECT_EQ(first->StatusCode, 201);
  // Another agent's signature on the same claim: the service held it already.
  auto again =
      NewClient(server->BaseURL(), GenerateSigner().value())->Submit(Context::Background(), a);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->Hash, first->Hash);
  EXPECT_EQ(again->Status, "exists");
  EXPECT_EQ(again->StatusCode, 200);
  // Assert returns just the hash, and a claim that is already stored counts as success rather than
  // as an error.
  EXPECT_EQ(client->Assert(Context::Background(), a).value(), first->Hash);
}

TEST_F(ServiceE2ETest, TheExampleWalkThrough) {
  const Assertion a = exampleAssertion();
  auto hash = client->Assert(Context::Background(), a);
  ASSERT_THAT(hash, IsOk());
  EXPECT_EQ(*hash, detail::hexEncode(Digest(a).value()));

  auto r = client->Query(Context::Background(), NewQuery()
                                                    ->WithSubject("Tesla_Inc")
                                                    .WithPredicate("has_revenue")
                                                    .WithLens("Consensus")
                                                    .Build());
  ASSERT_THAT(r, IsOk());
  // Refers into the object held by r, so r has to stay alive and unchanged for the rest of the
  // test.
  const QueryResult& result = **r;
  EXPECT_EQ(result.TotalCount, 1);
  EXPECT_FALSE(result.HasMore);
  // Fatal, so that indexing the first element below is valid.
  ASSERT_THAT(result.Assertions, SizeIs(1));
  const AssertionResponse& got = result.Assertions[0];
  EXPECT_EQ(got.Hash, *hash);
  EXPECT_EQ(got.Subject, a.Subject);
  EXPECT_EQ(got.Predicate, a.Predicate);
  EXPECT_EQ(got.Object, a.Object);
  EXPECT_EQ(got.Confidence, a.Confidence);
  EXPECT_EQ(got.SourceHash, a.SourceHash);
  EXPECT_EQ(got.SourceClass, SourceClass("Clinical"));
  EXPECT_EQ(got.Lifecycle, LifecycleStage("Approved"));
  // Fields the example never set must come back unset, not as empty strings or zeros.
  EXPECT_FALSE(got.ParentHash || got.VisualHash || got.Epoch);
  EXPECT_TRUE(got.Vector.empty());
  EXPECT_GT(got.Timestamp, 0u);
  ASSERT_THAT(got.Signatures, SizeIs(1));
  EXPECT_EQ(got.Signatures[0].AgentID, signer->PublicKey());
  expectAllSignaturesVerify(result);

  auto health = client->Health(Context::Background());
  ASSERT_THAT(health, IsOk());
  EXPECT_EQ((*health)->Status, "ok");
  EXPECT_EQ((*health)->Version, kVersion);
  EXPECT_EQ((*health)->AssertionsCount, 1u);
}

TEST_F(ServiceE2ETest, AgentsCoSignAndEverySignatureVerifies) {
  const Assertion a = exampleAssertion();
  std::string first;
  for (int i = 0; i < 3; ++i) {
    auto other = NewClient(server->BaseURL(), GenerateSigner().value());
    auto hash = other->Assert(Context::Background(), a);
    ASSERT_THAT(hash, IsOk());
    // The first agent's hash is the reference; the other two must get the same one, which shows
    // that the signer does not enter into it.
    if (i == 0) first = *hash;
    EXPECT_EQ(*hash, first);
  }
  // Resubmitting by the same agent is idempotent.
  ASSERT_THAT(client->Assert(Context::Background(), a), IsOk());
  ASSERT_THAT(client->Assert(Context::Background(), a), IsOk());

  auto r = client->Query(Context::Background(), NewQuery()->Build());
  ASSERT_THAT(r, IsOk());
  ASSERT_THAT((*r)->Assertions, SizeIs(1));
  // Three other agents and this client make four signatures on one record; the client's second
  // submission adds none.
  EXPECT_THAT((*r)->Assertions[0].Signatures, SizeIs(4));
  expectAllSignaturesVerify(**r);
}

TEST_F(ServiceE2ETest, EveryFieldAndKindOfObjectValueRoundTrips) {
  std::vector<Assertion> sent;
  Assertion full = exampleAssertion();
  full.Subject = "Full <record> & \"quotes\" \xE2\x80\xA8 ünïcode";
  full.ParentHash = std::string(64, 'A');  // upper-case hex is kept as sent
  full.VisualHash = "0123456789abcdef";
  full.Epoch = std::string(64, 'e');
  // Includes 3.4028235e38, the largest finite float, and 1e-7. The comparison at the end is exact,
  // so each element must survive the trip through JSON without any rounding.
  full.Vector = {0.1f, -3.5f, 1e-7f, 3.4028235e38f};
  sent.push_back(full);

  const std::vector<ObjectValue> objects = {
      {"String", json::Value("a <b> & c \xE2\x80\xA9")},
      {"Bool", json::Value(true)},
      {"Null", json::Value()},
      {"List", json::Value(json::Value::Array{json::Value(1.5), json::Value("x"), json::Value()})},
      {"Map", json::Value(json::Value::Object{
                  {"z", json::Value(json::Value::Object{{"deep", json::Value(1e21)}})},
                  {"a", json::Value(-0.0001)}})},
      {"Number", json::Value(1e-7)},
  };
  for (const auto& o : objects) {
    Assertion a = exampleAssertion();
    // The type name makes each subject unique, which keeps the claims apart and labels a failure
    // in the trace.
    a.Subject = "Kind " + o.Type;
    a.Object = o;
    a.Confidence = 0.5;
    sent.push_back(a);
  }
  for (const auto& a : sent) ASSERT_THAT(client->Assert(Context::Background(), a), IsOk());

  QueryParams p;
  // Well above the seven claims sent, so that one page holds them all and the comparison by
  // position works.
  p.Limit = 1000;
  auto r = client->Query(Context::Background(), p);
  ASSERT_THAT(r, IsOk());
  ASSERT_THAT((*r)->Assertions, SizeIs(sent.size()));
  expectAllSignaturesVerify(**r);
  // Newest first: the reverse of the order sent.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Index 0 pairs with sent[6], the "Number" claim, and index 6 with sent[0], the full one. The
    // size check above keeps both indexes in range.
    const Assertion& a = sent[sent.size() - 1 - i];
    const AssertionResponse& got = (*r)->Assertions[i];
    SCOPED_TRACE(a.Subject);
    EXPECT_EQ(got.Subject, a.Subject);
    EXPECT_EQ(got.Object, a.Object);
    EXPECT_EQ(got.Confidence, a.Confidence);
    EXPECT_EQ(got.ParentHash, a.ParentHash);
    EXPECT_EQ(got.VisualHash, a.VisualHash);
    EXPECT_EQ(got.Epoch, a.Epoch);
    EXPECT_EQ(got.Vector, a.Vector);
  }
}

TEST_F(ServiceE2ETest, FiltersThroughTheLibrary) {
  Assertion a = exampleAssertion();
  a.Epoch = std::string(64, '1');
  Assertion b = exampleAssertion();
  // Another number here and another subject for c keep the three claims distinct in content, so
  // each filter has a single record to find.
  b.Object = ObjectValue{"Number", json::Value(100.0)};
  b.Lifecycle = LifecycleStage("Draft");
  Assertion c = exampleAssertion();
  // Spaces, a slash and a plus sign have special meaning in URLs, so the filter finds this subject
  // only if the query encoding preserves them.
  c.Subject = "Acme / Co + Partners";
  for (const auto& x : {a, b, c}) ASSERT_THAT(client->Assert(Context::Background(), x), IsOk());

  QueryParams byEpoch;
  byEpoch.Epoch = std::string(64, '1');
  QueryParams byLifecycle;
  byLifecycle.Lifecycle = LifecycleStage("Draft");
  QueryParams bySubject = NewQuery()->WithSubject("Acme / Co + Partners").Build();
  QueryParams none = NewQuery()->WithSubject("Nobody").Build();
  struct Case {
    QueryParams params;
    std::vector<std::string> hashes;
  };
  const auto h = [](const Assertion& x) { return detail::hexEncode(Digest(x).value()); };
  for (const Case& k : {Case{byEpoch, {h(a)}}, Case{byLifecycle, {h(b)}}, Case{bySubject, {h(c)}},
                        Case{none, {}}}) {
    auto r = client->Query(Context::Background(), k.params);
    ASSERT_THAT(r, IsOk());
    std::vector<std::string> got;
    for (const auto& x : (*r)->Assertions) got.push_back(x.Hash);
    // Compares the whole list, so an extra match fails as well as a missing one; for the unknown
    // subject the list must be empty and the query still succeed.
    EXPECT_EQ(got, k.hashes);
    expectAllSignaturesVerify(**r);
  }
}

TEST_F(ServiceE2ETest, RefusalsReachTheCallerAsErrors) {
  // Refused locally: nothing reaches the service.
  Assertion bad = exampleAssertion();
  // Source hash is a required field, and the error names it, which tells this local refusal apart
  // from the API error below.
  bad.SourceHash.clear();
  EXPECT_THAT(client->Assert(Context::Background(), bad),
              IsValidationError("source_hash", "source_hash is required"));

  // Refused by the service.
  QueryParams p;
  p.Lens = Lens("Majority");
  EXPECT_THAT(client->Query(Context::Background(), p), IsAPIError(400, "UNKNOWN_LENS"));

  auto health = client->Health(Context::Background());
  ASSERT_THAT(health, IsOk());
  // The store began empty, so a count of 0 shows that the rejected claim left nothing behind.
  EXPECT_EQ((*health)->AssertionsCount, 0u);
}

}  // namespace
}  // namespace trelm
