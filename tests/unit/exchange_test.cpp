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

// Runs a real Client over a FakeTransport whose script decides the answer, then looks at the
// recorded requests, the returned Result and the observer's events. Fixture joins script,
// transport and client for tests that need one client, and the tables build a client for each row.
// A failed call is described by the transport phase it ended in, while a completed one is judged
// by its status and then by its body. The last test calls the exchange beneath the client
// directly, to see a reply before it is decoded.
std::shared_ptr<const Signer> testSigner() { return testing::SeededSigner(0x11); }

// A record that passes validation, so a test can break one field of a copy and know that this
// field caused the failure.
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
  // Declared before the client because members are initialised in this order and the client is
  // built from the transport. The test keeps its own share so that it can read the requests
  // afterwards.
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<const Client> client;
};

TEST(ExchangeRequest, APostCarriesTheBodyAndItsTypeAGetOnlyTheAgent) {
  // The one script answers both calls, so its body has to satisfy the decoding of Assert, which
  // needs a hash, and of Health.
  Fixture f(Respond(201, R"({"hash":"h"})"));
  ASSERT_THAT(f.client->Assert(Context::Background(), validAssertion()), IsOk());
  ASSERT_THAT(f.client->Health(Context::Background()), IsOk());
  const auto seen = f.transport->Requests();
  ASSERT_EQ(seen.size(), 2u);
  // A signer made anew has the same public key as the one inside the fixture, because both come
  // from the same seed.
  const std::string agent = testSigner()->PublicKey();
  EXPECT_EQ(seen[0].method, HttpMethod::Post);
  EXPECT_EQ(seen[0].url, "http://svc/v1/assert");
  // ElementsAre also fixes the order and the number of headers, so an extra one fails the test.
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
  // The two error statuses differ in their body. JSON supplies the code and the message, while a
  // body that is not JSON gives the code UNKNOWN and is itself the message, newline included. In
  // the last row the call fails but the event still says Response, since the transport did its
  // part and only the decoding failed.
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
    // Declared before the fixture, so it outlives the client that holds the observer writing to
    // it.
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
    // Exactly one event is expected for a call, whether it fails or not at the transport.
    EXPECT_THAT(outcomes, ElementsAre(c.outcome));
  }
}

TEST(ExchangeFailures, AContextCauseStaysReachable) {
  // The script is written out because the cause must be a ContextError record; a cause made from
  // text alone would give As nothing to find.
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
  // This transport would answer with 200 if asked, so the empty request list at the end shows that
  // each client using it stopped before sending.
  auto transport = std::make_shared<FakeTransport>(Respond(200, "{}"));
  Assertion nan = validAssertion();
  nan.Vector = {std::nanf("")};
  struct Case {
    const char* name;
    std::shared_ptr<const Client> client;
    // Selects the call: true submits the assertion with the NaN vector, false asks for the health.
    // The submission without a signer therefore has two faults, and its message shows that the
    // signer is checked before the body is marshalled.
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

// Every failure a submission can meet, and its kind: the kind a caller
// decides on, and the same for the same failure every time.
TEST(ErrorKinds, EachFailureOfASubmissionHasItsKind) {
  // The public key is valid and only the callback fails, so the signer can be built and the error
  // first appears when a signature is asked for. The error is captured by value because the
  // callback outlives this call.
  auto failingSigner = [](Error e) {
    return SignerFromCallback(
               testSigner()->PublicKeyBytes(),
               [e](const Context&, std::span<const std::uint8_t>)
                   -> Result<std::array<std::uint8_t, 64>> { return std::unexpected(e); })
        .value();
  };
  // Passes the given Error on unchanged, so a context error reaches the client as a record with
  // its own kind.
  auto fail = [](TransportPhase phase, Error cause) -> FakeTransport::Script {
    return [phase, cause](const detail::HttpRequest&) -> detail::TransportResult {
      return std::unexpected(detail::TransportError{phase, cause});
    };
  };
  Assertion invalid = validAssertion();
  invalid.Confidence = 2;
  Assertion nanVector = validAssertion();
  nanVector.Vector = {std::nanf("")};
  const Error canceled = ContextError{ContextError::Kind::Canceled};
  const Error deadline = ContextError{ContextError::Kind::DeadlineExceeded};

  struct Case {
    const char* name;
    FakeTransport::Script script;
    ErrorKind kind;
    // The defaults let a row stop after its kind. A row that sets the signer must also write out
    // the assertion that comes before it.
    Assertion assertion = validAssertion();
    std::shared_ptr<const Signer> signer = testSigner();
  };
  // The rows that fail before sending use a 201 with "{}", which would itself end as Decode for
  // want of a hash, so their kind shows that the answer was never reached. A canceled context
  // inside the signing callback stays Canceled, because a wrapping keeps the kind of its cause.
  // The 302 is below 400 and so no API error, yet it is not a success either and counts as
  // Transport.
  const Case cases[] = {
      {"a record that fails validation", Respond(201, "{}"), ErrorKind::Validation, invalid},
      {"a vector with no JSON form", Respond(201, "{}"), ErrorKind::Validation, nanVector},
      {"no signer", Respond(201, "{}"), ErrorKind::Signer, validAssertion(), nullptr},
      {"a signing callback that fails", Respond(201, "{}"), ErrorKind::Signer, validAssertion(),
       failingSigner(Error::New("the HSM is offline"))},
      {"a signing callback told the context ended", Respond(201, "{}"), ErrorKind::Canceled,
       validAssertion(), failingSigner(canceled)},
      {"a URL the transport cannot use", FailIn(TransportPhase::BuildingRequest, "invalid URL"),
       ErrorKind::Transport},
      {"no connection", FailIn(TransportPhase::BeforeResponse, "Connection refused"),
       ErrorKind::Transport},
      {"a body cut short", FailIn(TransportPhase::ReadingBody, "cut short"), ErrorKind::Transport},
      {"the whole-request time-out",
       FailIn(TransportPhase::BeforeResponse, "Operation timed out", ErrorKind::Timeout),
       ErrorKind::Timeout},
      {"a certificate that does not verify",
       FailIn(TransportPhase::BeforeResponse, "TLS handshake failed", ErrorKind::TLS),
       ErrorKind::TLS},
      {"an unreadable CA file",
       FailIn(TransportPhase::BeforeResponse, "TLS cannot start", ErrorKind::LocalFile),
       ErrorKind::LocalFile},
      {"the context cancelled mid-body", fail(TransportPhase::ReadingBody, canceled),
       ErrorKind::Canceled},
      {"the context's deadline before the answer", fail(TransportPhase::BeforeResponse, deadline),
       ErrorKind::Timeout},
      {"a refusal", Respond(409, R"({"error":"dup","code":"CONFLICT"})"), ErrorKind::API},
      {"a refusal without an error body", Respond(503, "<html>"), ErrorKind::API},
      {"a success that is not JSON", Respond(201, "{"), ErrorKind::Decode},
      {"a success of the wrong shape", Respond(201, R"({"hash":7})"), ErrorKind::Decode},
      {"a success without a hash", Respond(201, R"({"status":"created"})"), ErrorKind::Decode},
      {"a redirect that went nowhere", Respond(302, ""), ErrorKind::Transport},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<FakeTransport>(c.script);
    auto client = detail::ClientAccess::make("http://svc", transport, c.signer);
    auto r = client->Submit(Context::Background(), c.assertion);
    EXPECT_THAT(r, testing::IsKind(c.kind));
    // Assert fails the same way.
    auto hash = client->Assert(Context::Background(), c.assertion);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().Kind(), c.kind);
    // error() may be called only on a failed result. The kind check above does not stop the test,
    // so an unexpected success has to be handled here and then shows up as a mismatch.
    EXPECT_EQ(hash.error().Message(), r ? "" : r.error().Message());
  }
}

TEST(Submit, GivesTheServicesWordAndStatus) {
  Fixture f(Respond(201, R"({"hash":"h","status":"created"})"));
  auto created = f.client->Submit(Context::Background(), validAssertion());
  ASSERT_THAT(created, IsOk());
  // The HTTP status is part of the response: 201 for a new record and 200 for one that exists are
  // both successes, and the caller can tell them apart.
  EXPECT_EQ(*created, (CreateResponse{"h", "created", 201}));
  Fixture g(Respond(200, R"({"hash":"h","status":"exists"})"));
  EXPECT_EQ(g.client->Submit(Context::Background(), validAssertion()).value(),
            (CreateResponse{"h", "exists", 200}));
}

TEST(ExchangeStatuses, BelowFourHundredIsAReplyFromFourHundredAnAPIError) {
  // 399 is the highest status still returned as a reply. Its body is not JSON, which shows that
  // send hands the body over without decoding it.
  Fixture ok(Respond(399, "anything"));
  auto reply = detail::ClientAccess::exchange(*ok.client)
                   .send(Context::Background(), HttpMethod::Get, "/x", nullptr);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->status, 399);
  EXPECT_EQ(reply->body, "anything");

  // 400 is the first status that becomes an error. The body is JSON but has no code, so the code
  // stays empty and is not replaced by UNKNOWN.
  Fixture refused(Respond(400, R"({"error":"no"})"));
  EXPECT_THAT(detail::ClientAccess::exchange(*refused.client)
                  .send(Context::Background(), HttpMethod::Get, "/x", nullptr),
              IsAPIError(400, ""));
}

}  // namespace
}  // namespace trelm
