// SPDX-License-Identifier: Apache-2.0
// The exchange over a fake transport: the request it builds, and how every
// transport outcome and status turns into a result, a message and an
// observer event. No sockets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "detail/client/client_access.hpp"
#include "detail/client/exchange.hpp"
#include "detail/keys/signer_access.hpp"
#include "testing/fake_transport.hpp"
#include "testing/matchers.hpp"
#include "testing/signers.hpp"
#include "trelm/client.hpp"

namespace trelm {
namespace {

using detail::HttpMethod;
using detail::TransportPhase;
using ::testing::ElementsAre;
using testing::FailIn;
using testing::FakeTransport;
using testing::HasErrorMessage;
using testing::IsAPIError;
using testing::IsOk;
using ::testing::Pair;
using testing::Respond;
using ::testing::StartsWith;

std::shared_ptr<const Signer> testSigner() { return testing::SeededSigner(0x11); }

Assertion validAssertion() {
  return NewAssertion("s", "p")
      .WithNumber(1)
      .WithConfidence(0.5)
      .WithSourceHash(std::string(64, 'a'))
      .Build();
}

struct Fixture {
  explicit Fixture(FakeTransport::Script script, RequestObserver observer = {})
      : transport(std::make_shared<FakeTransport>(std::move(script))),
        client(detail::ClientAccess::make("http://svc", transport, testSigner(),
                                          std::move(observer))) {}
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<const Client> client;
};

TEST(ExchangeRequest, APostCarriesTheBodyAndItsTypeAGetOnlyTheAgent) {
  Fixture f(Respond(201, R"({"hash":"h"})"));
  ASSERT_THAT(f.client->Assert(Context::Background(), validAssertion()), IsOk());
  ASSERT_THAT(f.client->Health(Context::Background()), IsOk());
  const auto seen = f.transport->Requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string agent = testSigner()->PublicKey();
  EXPECT_EQ(seen[0].method, HttpMethod::Post);
  EXPECT_EQ(seen[0].url, "http://svc/v1/assert");
  EXPECT_THAT(seen[0].headers,
              ElementsAre(Pair("Content-Type", "application/json"), Pair("X-Agent-Id", agent)));
  EXPECT_THAT(seen[0].body, StartsWith(R"({"subject":"s","predicate":"p",)"));
  EXPECT_EQ(seen[1].method, HttpMethod::Get);
  EXPECT_EQ(seen[1].url, "http://svc/v1/health");
  EXPECT_THAT(seen[1].headers, ElementsAre(Pair("X-Agent-Id", agent)));
  EXPECT_FALSE(seen[1].hasBody);
}

// Every way a transport call can end, and what the operation returns.
TEST(ExchangeFailures, EachOutcomeGivesItsMessageAndEvent) {
  struct Case {
    const char* name;
    FakeTransport::Script script;
    const char* message;  // exact; or the APIError's text
    RequestOutcome outcome;
  };
  const Case cases[] = {
      {"building", FailIn(TransportPhase::BuildingRequest, "invalid URL: bad"),
       "trelm: failed to create request: invalid URL: bad", RequestOutcome::CreatingRequest},
      {"before the response", FailIn(TransportPhase::BeforeResponse, "refused"),
       "trelm: request failed: refused", RequestOutcome::BeforeResponse},
      {"reading the body", FailIn(TransportPhase::ReadingBody, "cut short"),
       "trelm: failed to read response: cut short", RequestOutcome::ReadingBody},
      {"an error status", Respond(409, R"({"error":"dup","code":"CONFLICT"})"),
       "trelm API error [409]: CONFLICT - dup", RequestOutcome::Response},
      {"an error status, no error body", Respond(502, "<html>\n"),
       "trelm API error [502]: UNKNOWN - <html>\n", RequestOutcome::Response},
      {"a success that does not decode", Respond(200, "{"),
       "trelm: failed to decode response: ", RequestOutcome::Response},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RequestOutcome> outcomes;
    Fixture f(c.script, [&](const RequestEvent& e) {
      outcomes.push_back(e.Outcome);
      EXPECT_EQ(e.Path, "/v1/health");
    });
    auto r = f.client->Health(Context::Background());
    EXPECT_THAT(r, HasErrorMessage(StartsWith(c.message)));
    ASSERT_FALSE(r);
    if (c.outcome != RequestOutcome::Response) {
      // Wrapped once, with the transport's cause reachable.
      ASSERT_NE(r.error().Unwrap(), nullptr);
      EXPECT_EQ(r.error().Unwrap()->Unwrap(), nullptr);
    }
    EXPECT_THAT(outcomes, ElementsAre(c.outcome));
  }
}

TEST(ExchangeFailures, AContextCauseStaysReachable) {
  Fixture f([](const detail::HttpRequest&) -> detail::TransportResult {
    return std::unexpected(detail::TransportError{
        TransportPhase::ReadingBody, Error(ContextError{ContextError::Kind::Canceled})});
  });
  auto r = f.client->Health(Context::Background());
  EXPECT_THAT(r, HasErrorMessage("trelm: failed to read response: context canceled"));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<ContextError>(), nullptr);
}

TEST(ExchangeFailures, NothingIsSentWithoutASignerATransportOrAMarshallableBody) {
  auto transport = std::make_shared<FakeTransport>(Respond(200, "{}"));
  Assertion nan = validAssertion();
  nan.Vector = {std::nanf("")};
  struct Case {
    const char* name;
    std::shared_ptr<const Client> client;
    bool assert;
    const char* message;
  };
  const Case cases[] = {
      {"no signer", detail::ClientAccess::make("http://svc", transport, nullptr), false,
       "trelm: failed to create request: signer is required"},
      {"no signer, a submission", detail::ClientAccess::make("http://svc", transport, nullptr),
       true, "trelm: failed to create request: signer is required"},
      {"no transport", detail::ClientAccess::make("http://svc", nullptr, testSigner()), false,
       "trelm: failed to create request: HTTP client is required"},
      {"a body with no JSON text",
       detail::ClientAccess::make("http://svc", transport, testSigner()), true,
       "trelm: failed to marshal request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.assert) {
      EXPECT_THAT(c.client->Assert(Context::Background(), nan),
                  HasErrorMessage(StartsWith(c.message)));
    } else {
      EXPECT_THAT(c.client->Health(Context::Background()), HasErrorMessage(c.message));
    }
  }
  EXPECT_TRUE(transport->Requests().empty());
}

TEST(ExchangeStatuses, BelowFourHundredIsAReplyFromFourHundredAnAPIError) {
  Fixture ok(Respond(399, "anything"));
  auto reply = detail::ClientAccess::exchange(*ok.client)
                   .send(Context::Background(), HttpMethod::Get, "/x", nullptr);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->status, 399);
  EXPECT_EQ(reply->body, "anything");

  Fixture refused(Respond(400, R"({"error":"no"})"));
  EXPECT_THAT(detail::ClientAccess::exchange(*refused.client)
                  .send(Context::Background(), HttpMethod::Get, "/x", nullptr),
              IsAPIError(400, ""));
}

}  // namespace
}  // namespace trelm
