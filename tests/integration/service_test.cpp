// SPDX-License-Identifier: Apache-2.0
// The assertion service's routes over real HTTP on an ephemeral port, backed
// by real SQLite: every refusal, storing and co-signing, the query filters,
// lenses, limits and counts, concurrent submitters and a database file that
// outlives a restart.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "detail/hex.hpp"
#include "service/handlers.hpp"
#include "service/server.hpp"
#include "testing/matchers.hpp"
#include "testing/signers.hpp"
#include "trelm/trelm.hpp"

namespace trelm {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::SizeIs;

// Sixty-four hex digits, the only length the validator takes for a source hash. A shorter one is
// refused with the message checked in RefusalMessagesComeFromTheDecoderAndTheValidator.
const std::string kZeros(64, '0');

// Builds an unsigned claim that passes validation. Equal arguments must give equal digests: in
// ConcurrentSubmittersLoseNothing each thread builds its own claim("Shared"), and the service has
// to see one claim there, not eight.
Assertion claim(std::string subject, std::string predicate = "has_revenue", double value = 96.7,
                double confidence = 0.95) {
  return NewAssertion(std::move(subject), std::move(predicate))
      .WithNumber(value)
      .WithConfidence(confidence)
      .WithSourceHash(kZeros)
      .WithLifecycle("Approved")
      .WithSourceClass("Clinical")
      .Build();
}

// Loopback, an ephemeral port unless one is given, no request log.
service::ServerOptions options(std::string databasePath = {}, int port = 0) {
  // With the path left empty, a server starts with no claims, which the tests that count from zero
  // rely on. The host is written as a number because AnAddressInUseIsAStartError compares the
  // whole message, address included.
  service::ServerOptions o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.DatabasePath = std::move(databasePath);
  o.Quiet = true;
  return o;
}

// The digest must be computable, so this is no use for a claim with a malformed source hash.
// Signatures do not change the result: tests pass the unsigned claim and expect the hash under
// which the signed one was stored.
std::string hashOf(const Assertion& a) { return detail::hexEncode(Digest(a).value()); }

// `a` signed by `signer` as the library signs it, optionally with a chosen
// signing time.
Assertion signedBy(Assertion a, const Signer& signer, std::optional<std::uint64_t> at = {}) {
  // The claim is taken by value, so the caller's copy stays unsigned and can be signed again by
  // another agent.
  const auto digest = Digest(a).value();
  SignatureEntry entry = testing::SignEntry(signer, digest);
  // The time is replaced after signing and the signature still holds, so it does not cover the
  // time. That lets tests pick times freely, such as 2000 for one agent and 1000 for another,
  // without signing differently.
  if (at) entry.Timestamp = *at;
  a.Signatures = {entry};
  return a;
}

std::string bodyOf(const Assertion& a) { return json::Marshal(a).value(); }

// A status of 0 means that no complete status line was received.
struct RawResponse {
  int status = 0;
  std::string body;
};

// One request written byte for byte over a fresh connection, for the cases
// an HTTP client library will not send (no Content-Type, a broken request
// line).
RawResponse rawExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address go into the structure in network byte order, hence htons here and htonl
  // below.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RawResponse out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // A fatal ASSERT needs a function returning void, so the failure is recorded here and the
    // empty response returned. The caller's own status check then fails as well.
    ADD_FAILURE() << "connect failed";
    return out;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // The server may answer and close before the whole request is written. Without MSG_NOSIGNAL
    // the next send would raise SIGPIPE and end the test process; with it, send returns an error
    // and the loop moves on to reading. send may also take only part of the data, hence the
    // offset.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Read until the body announced by Content-Length is complete, or the
  // server closes.
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    // A response can arrive in pieces of any size, so each piece is appended and the search runs
    // over the whole text again, which also finds a blank line split between two reads.
    response.append(buf, static_cast<std::size_t>(n));
    const auto end = response.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const auto cl = response.find("Content-Length: ");
    // The header must lie before the blank line, so the same words inside a body do not count.
    // With the blank line at 120 and a Content-Length of 35, the response is complete at 120 + 4 +
    // 35 = 159 bytes. stoul stops at the carriage return after the digits.
    if (cl != std::string::npos && cl < end &&
        response.size() >= end + 4 + std::stoul(response.substr(cl + 16))) {
      break;
    }
  }
  ::close(fd);
  // "HTTP/1.1 " takes nine characters, so the three digits of the status are at 9 to 11 and at
  // least twelve characters are needed.
  if (response.size() >= 12) out.status = std::stoi(response.substr(9, 3));
  if (const auto end = response.find("\r\n\r\n"); end != std::string::npos) {
    out.body = response.substr(end + 4);
  }
  return out;
}

// The service's error body: a JSON object with the string members error
// (not empty) and code.
void expectErrorBody(int gotStatus, const std::string& body, int status, std::string_view code) {
  EXPECT_EQ(gotStatus, status) << body;
  // With the last argument false, a parse error gives a discarded value instead of an exception.
  // Such a value is not an object, so the next check fails and prints the body.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  // A fatal failure returns from this helper only; the calling test goes on with its next line.
  ASSERT_TRUE(j.is_object()) << body;
  ASSERT_TRUE(j.contains("error") && j["error"].is_string()) << body;
  EXPECT_FALSE(j["error"].get<std::string>().empty()) << body;
  EXPECT_EQ(j.value("code", ""), code) << body;
}

// GoogleTest makes a new fixture object for each test, so each one has its own server and counts
// from zero. Two ways in are kept: `http` shows raw statuses, headers and bodies, while `client`
// goes through the library and its decoding.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = service::Server::Start(options());
    // A fatal failure here ends SetUp and keeps the test body from running, but TearDown still
    // runs. That is why TearDown checks `server` before stopping it.
    ASSERT_THAT(started, IsOk());
    server = std::move(*started);
    http = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
    alice = GenerateSigner().value();
    bob = GenerateSigner().value();
    carol = GenerateSigner().value();
    client = NewClient(server->BaseURL(), alice);
  }

  // Clients go first, so that no idle keep-alive connection holds up the stop.
  void TearDown() override {
    client.reset();
    http.reset();
    if (server) server->Stop();
  }

  httplib::Result post(const std::string& body, const std::string& agent,
                       const std::string& contentType = "application/json") {
    httplib::Headers headers;
    // An empty agent leaves the header out altogether instead of sending it with an empty value;
    // the "no X-Agent-Id" case depends on that.
    if (!agent.empty()) headers.emplace("X-Agent-Id", agent);
    return http->Post("/v1/assert", headers, body, contentType);
  }
  httplib::Result submit(const Assertion& signedClaim) {
    // The header names the agent of the first signature, so the claim must carry at least one:
    // front() of an empty list is undefined.
    return post(bodyOf(signedClaim), signedClaim.Signatures.front().AgentID);
  }

  // Asks the store directly instead of the health route, so a refusal is checked against what was
  // really kept.
  std::uint64_t stored() { return server->GetStore().Count().value(); }

  std::shared_ptr<QueryResult> query(QueryParams params) {
    auto r = client->Query(Context::Background(), std::move(params));
    EXPECT_THAT(r, IsOk());
    // On failure the error is already recorded, and an empty result is returned so that callers
    // can dereference the pointer without a check.
    return r ? *r : std::make_shared<QueryResult>();
  }

  // Keeps the order of the response, since the callers compare it with the expected order of the
  // records.
  static std::vector<std::string> subjects(const QueryResult& r) {
    std::vector<std::string> out;
    for (const auto& a : r.Assertions) out.push_back(a.Subject);
    return out;
  }

  std::unique_ptr<service::Server> server;
  std::unique_ptr<httplib::Client> http;
  std::shared_ptr<const Signer> alice, bob, carol;
  std::shared_ptr<const Client> client;
};

// ---- Refusals -------------------------------------------------------------

struct SubmissionRefusal {
  // Shown by SCOPED_TRACE when a check fails, so it has to tell the cases of one table apart.
  const char* name;
  int status;
  std::string_view code;
  // Mutates a correctly signed submission into the refused one.
  std::function<void(Assertion& signedClaim, std::string& body, std::string& agent,
                     std::string& contentType, const Signer& other)>
      mutate;
};

TEST_F(ServiceTest, EveryRefusedSubmissionHasItsCodeAndStoresNothing) {
  using namespace service::codes;
  // Each case starts from a submission that would be accepted and changes one aspect of it, so the
  // expected code can be put down to that change. Altering the claim alone sends nothing new: the
  // body was marshalled before, so those cases have to marshal it again.
  const std::vector<SubmissionRefusal> cases = {
      {"not JSON", 400, kInvalidJSON,
       [](Assertion&, std::string& body, auto&, auto&, auto&) { body = "{\"subject\":"; }},
      {"trailing text", 400, kInvalidJSON,
       [](Assertion&, std::string& body, auto&, auto&, auto&) { body += " {}"; }},
      {"wrong kind", 400, kInvalidJSON,
       [](Assertion&, std::string& body, auto&, auto&, auto&) {
         // The text from "confidence" to 0.95, quotes and colon included, is 12 + 1 + 4 = 17
         // characters. This relies on the marshaller writing no blank after the colon: if the text
         // were not found, replace would throw.
         body.replace(body.find("\"confidence\":0.95"), 17, "\"confidence\":\"high\"");
       }},
      {"no signature", 401, kInvalidSignature,
       [](Assertion& a, std::string& body, auto&, auto&, auto&) {
         a.Signatures.clear();
         body = bodyOf(a);
       }},
      {"two signatures", 401, kInvalidSignature,
       [](Assertion& a, std::string& body, auto&, auto&, auto&) {
         // The copy is as valid as the original, so it is the number of signatures that is refused
         // and not their content.
         a.Signatures.push_back(a.Signatures.front());
         body = bodyOf(a);
       }},
      {"signature over other content", 401, kInvalidSignature,
       [](Assertion& a, std::string& body, auto&, auto&, auto&) {
         // The subject is part of the digest, so the old signature no longer fits, while agent,
         // key and format remain correct.
         a.Subject = "Tesla_Inc_forged";
         body = bodyOf(a);
       }},
      {"signature not hex", 401, kInvalidSignature,
       [](Assertion& a, std::string& body, auto&, auto&, auto&) {
         // The length of 128 is right and only the letters are wrong, which separates this case
         // from a signature that is cut short.
         a.Signatures.front().Signature = std::string(128, 'z');
         body = bodyOf(a);
       }},
      {"signature by another agent than named", 401, kAgentMismatch,
       [](Assertion&, auto&, std::string& agent, auto&, const Signer& other) {
         // The body keeps alice's valid signature while the header names bob's well-formed key.
         // Neither is wrong alone, so the code must be the one for a mismatch.
         agent = other.PublicKey();
       }},
      {"no X-Agent-Id", 401, kMissingAgent,
       [](Assertion&, auto&, std::string& agent, auto&, auto&) { agent.clear(); }},
      {"X-Agent-Id not 64 hex", 401, kInvalidAgent,
       [](Assertion&, auto&, std::string& agent, auto&, auto&) { agent = agent.substr(1) + "g"; }},
      {"X-Agent-Id too short", 401, kInvalidAgent,
       [](Assertion&, auto&, std::string& agent, auto&, auto&) { agent.pop_back(); }},
      {"fails validation", 400, kValidationFailed,
       [](Assertion& a, std::string& body, auto&, auto&, auto&) {
         a.Confidence = 1.5;
         body = bodyOf(a);
       }},
      {"text/plain", 415, kUnsupportedMediaType,
       [](Assertion&, auto&, auto&, std::string& type, auto&) { type = "text/plain"; }},
      {"application/jsonx", 415, kUnsupportedMediaType,
       [](Assertion&, auto&, auto&, std::string& type, auto&) { type = "application/jsonx"; }},
      {"over 1 MiB", 413, kPayloadTooLarge,
       [](Assertion&, std::string& body, auto&, auto&, auto&) {
         // Blanks after the record are valid JSON, so size alone is the reason for the refusal. A
         // body of 600 bytes gets kMaxBodyBytes - 599 blanks and ends one byte over the limit;
         // ABodyOfExactlyTheLimitIsAccepted checks the other side.
         body.append(service::kMaxBodyBytes + 1 - body.size(), ' ');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because mutate changes these values in place.
    Assertion a = signedBy(claim("Tesla_Inc"), *alice);
    std::string body = bodyOf(a);
    std::string agent = alice->PublicKey();
    std::string type = "application/json";
    c.mutate(a, body, agent, type, *bob);
    auto r = post(body, agent, type);
    // The result is false when no HTTP response arrived at all. The refusals tested here must be
    // proper answers, not dropped connections.
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    expectErrorBody(r->status, r->body, c.status, c.code);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(stored(), 0u);
  }
  // And the service is still serving.
  auto ok = submit(signedBy(claim("Tesla_Inc"), *alice));
  // The unchanged submission is accepted, which also shows that the refusals above came from the
  // changes and not from the claim they started from.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201);
}

TEST_F(ServiceTest, RefusalMessagesComeFromTheDecoderAndTheValidator) {
  // Validation runs before the signature check, which could not even make a
  // digest of this record.
  Assertion a = signedBy(claim("Tesla_Inc"), *alice);
  // Changed only after signing, because signedBy needs a digest and none can be made with this
  // source hash. The 3 in the expected message is the length of "abc".
  a.SourceHash = "abc";
  auto r = post(bodyOf(a), alice->PublicKey());
  ASSERT_TRUE(r);
  expectErrorBody(r->status, r->body, 400, service::codes::kValidationFailed);
  EXPECT_EQ(nlohmann::json::parse(r->body)["error"],
            "trelm validation error: source_hash - must be 64 hex characters (32 bytes), got 3");

  auto bad = post("[1,2", alice->PublicKey());
  ASSERT_TRUE(bad);
  expectErrorBody(bad->status, bad->body, 400, service::codes::kInvalidJSON);
}

TEST_F(ServiceTest, ASubmissionWithoutContentTypeIsUnsupported) {
  const std::string body = bodyOf(signedBy(claim("Tesla_Inc"), *alice));
  // The body is correctly signed and the agent matches, so the missing Content-Type is the only
  // reason left to refuse it.
  auto r = rawExchange(
      server->Port(), "POST /v1/assert HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Agent-Id: " +
                          alice->PublicKey() +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  expectErrorBody(r.status, r.body, 415, service::codes::kUnsupportedMediaType);
  EXPECT_EQ(stored(), 0u);
}

TEST_F(ServiceTest, MediaTypeParametersAndLetterCaseAreAccepted) {
  for (const char* type : {"application/json; charset=utf-8", "Application/JSON",
                           " application/json ;charset=UTF-8"}) {
    SCOPED_TRACE(type);
    // Calling the function directly tests the blanks around the value as written, with no HTTP
    // layer in between that could trim them. One of the forms is then sent through the real route
    // below.
    EXPECT_TRUE(service::isJSONMediaType(type));
  }
  auto r = post(bodyOf(signedBy(claim("Tesla_Inc"), *alice)), alice->PublicKey(),
                "application/json; charset=utf-8");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
}

TEST_F(ServiceTest, ABodyOfExactlyTheLimitIsAccepted) {
  std::string body = bodyOf(signedBy(claim("Tesla_Inc"), *alice));
  body.append(service::kMaxBodyBytes - body.size(), ' ');  // trailing blanks are valid JSON
  auto r = post(body, alice->PublicKey());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
}

TEST_F(ServiceTest, UnknownPathsAndWrongMethodsAreRefusedWithJSON) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string_view code;
  };
  using namespace service::codes;
  // A known path with the wrong method gives 405 and an unknown path gives 404. Paths must match
  // exactly: "/v1/assert/" with its trailing slash is not "/v1/assert", so even a GET there is a
  // 404.
  for (const Case& c :
       {Case{"GET", "/v1/nothing", 404, kNotFound}, Case{"GET", "/v1/assert/", 404, kNotFound},
        Case{"POST", "/", 404, kNotFound}, Case{"GET", "/v1/assert", 405, kMethodNotAllowed},
        Case{"POST", "/v1/health", 405, kMethodNotAllowed},
        Case{"DELETE", "/v1/query", 405, kMethodNotAllowed},
        Case{"PUT", "/v1/assert", 405, kMethodNotAllowed}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The request is built by hand because the method comes from the table; the client's named
    // calls each fix one method.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto r = http->send(req);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    expectErrorBody(r->status, r->body, c.status, c.code);
  }
}

TEST_F(ServiceTest, RequestsHttplibRefusesGetAJSONErrorAndTheServiceGoesOn) {
  // A request line with neither path nor version cannot be routed, yet the answer must have the
  // same JSON error form as the service's own refusals.
  auto r = rawExchange(server->Port(), "BOGUS\r\n\r\n");
  expectErrorBody(r.status, r.body, 400, service::codes::kBadRequest);
  auto tooLong = http->Get("/v1/query?subject=" + std::string(20000, 'x'));
  ASSERT_TRUE(tooLong);
  expectErrorBody(tooLong->status, tooLong->body, 414, service::codes::kURITooLong);
  // Sent over the library client's connection rather than the ones used above, so it shows that
  // the server itself goes on and not merely one connection.
  auto health = client->Health(Context::Background());
  EXPECT_THAT(health, IsOk());
}

// ---- Storing --------------------------------------------------------------

TEST_F(ServiceTest, ANewClaimIsCreatedUnderItsDigestAndAResubmissionExists) {
  const Assertion a = claim("Tesla_Inc");
  auto first = submit(signedBy(a, *alice));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(nlohmann::json::parse(first->body),
            (nlohmann::json{{"hash", hashOf(a)}, {"status", "created"}}));

  // The same agent again, signing later: nothing is added.
  auto again = submit(signedBy(a, *alice, 4'000'000'000));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(nlohmann::json::parse(again->body),
            (nlohmann::json{{"hash", hashOf(a)}, {"status", "exists"}}));

  EXPECT_EQ(stored(), 1u);
  auto r = query(NewQuery()->Build());
  ASSERT_THAT(r->Assertions, SizeIs(1));
  ASSERT_THAT(r->Assertions[0].Signatures, SizeIs(1));
  EXPECT_NE(r->Assertions[0].Signatures[0].Timestamp, 4'000'000'000u);
}

TEST_F(ServiceTest, ASecondAgentCoSignsTheStoredClaim) {
  Assertion a = claim("Tesla_Inc");
  auto first = submit(signedBy(a, *alice, 2000));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201);

  // Bob signs the same claim (earlier, as it happens) and carries other
  // values in fields the digest does not cover: the first record keeps its own.
  Assertion other = a;
  // These two fields are outside the digest, so the hash stays the same and the service sees a
  // co-signature. Were either one covered, a second record would be created with status 201.
  other.Lifecycle = LifecycleStage("Retracted");
  other.Epoch = std::string(64, 'e');
  auto second = submit(signedBy(other, *bob, 1000));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(nlohmann::json::parse(second->body),
            (nlohmann::json{{"hash", hashOf(a)}, {"status", "exists"}}));

  EXPECT_EQ(stored(), 1u);
  auto r = query(NewQuery()->Build());
  ASSERT_THAT(r->Assertions, SizeIs(1));
  const AssertionResponse& got = r->Assertions[0];
  EXPECT_EQ(got.Lifecycle, LifecycleStage("Approved"));
  EXPECT_FALSE(got.Epoch.has_value());
  // Ordered by signing time.
  ASSERT_THAT(got.Signatures, SizeIs(2));
  // Bob submitted second but signed at 1000, before alice's 2000, so he comes first: the order
  // follows the signing times and not the arrival.
  EXPECT_EQ(got.Signatures[0].AgentID, bob->PublicKey());
  EXPECT_EQ(got.Signatures[0].Timestamp, 1000u);
  EXPECT_EQ(got.Signatures[1].AgentID, alice->PublicKey());
  EXPECT_EQ(got.Signatures[1].Timestamp, 2000u);
  // Verifying against the returned record shows that the response still holds what the digest
  // needs, unchanged, for both agents.
  for (const auto& s : got.Signatures) EXPECT_THAT(VerifySignature(got, s), IsOk());
}

TEST_F(ServiceTest, StoredTimestampIsTheReceiveTime) {
  const auto now = [] {
    // Cut down to whole seconds, the unit of the stored time. The bounds are inclusive because
    // submission and both readings may fall within the same second.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = now();
  ASSERT_TRUE(submit(signedBy(claim("Tesla_Inc"), *alice, 12345)));
  const std::uint64_t after = now();
  auto r = query(NewQuery()->Build());
  ASSERT_THAT(r->Assertions, SizeIs(1));
  EXPECT_GE(r->Assertions[0].Timestamp, before);
  EXPECT_LE(r->Assertions[0].Timestamp, after);
  EXPECT_EQ(r->Assertions[0].Signatures[0].Timestamp, 12345u);
}

// The digest is rebuilt from the received record: an integer the signer wrote
// as such must stay that integer, or the signature would not verify.
TEST_F(ServiceTest, IntegersInTheObjectValueSurviveExactly) {
  Assertion a = claim("Counter");
  // 9007199254740993 is 2^53 + 1, which a double would round to ...992, and 18446744073709551615
  // is the largest unsigned 64-bit value, too big for a signed one. Passing through either type
  // would change the number and so the digest.
  a.Object = ObjectValue{"Count", json::Value(json::Value::Object{
                                      {"big", json::Value(std::int64_t{9007199254740993})},
                                      {"huge", json::Value(std::uint64_t{18446744073709551615u})},
                                      {"neg", json::Value(std::int64_t{-42})}})};
  auto r = submit(signedBy(a, *alice));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;

  auto q = http->Get("/v1/query");
  ASSERT_TRUE(q);
  // Compares the raw text of the response, since a JSON parser on the test's side could hide or
  // cause a change in the numbers.
  EXPECT_THAT(q->body, HasSubstr(R"("object":{"type":"Count","value":{"big":9007199254740993,)"
                                 R"("huge":18446744073709551615,"neg":-42}})"));
}

TEST_F(ServiceTest, EveryRecordCarriesTheKeysOfAStoredAssertion) {
  Assertion full = claim("Full");
  full.ParentHash = std::string(64, 'a');
  full.VisualHash = std::string(16, 'b');
  full.Epoch = std::string(64, 'c');
  full.Vector = {0.5f, -1.25f};
  ASSERT_TRUE(submit(signedBy(full, *alice)));
  // Not made with claim(), which sets a lifecycle and a source class; this record must have
  // neither.
  Assertion bare = NewAssertion("Bare", "p").WithNumber(1).WithSourceHash(kZeros).Build();
  ASSERT_TRUE(submit(signedBy(bare, *alice)));

  auto q = http->Get("/v1/query");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->get_header_value("Content-Type"), "application/json");
  const auto j = nlohmann::json::parse(q->body);
  EXPECT_EQ(j["total_count"], 2);
  EXPECT_EQ(j["has_more"], false);
  ASSERT_EQ(j["assertions"].size(), 2u);
  std::vector<std::string> keys;
  // Records come newest first, so index 1 is the full one, submitted first, and index 0 the bare
  // one.
  for (const auto& [k, v] : j["assertions"][1].items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys, ElementsAre("confidence", "epoch", "hash", "lifecycle", "object", "parent_hash",
                                "predicate", "signatures", "source_class", "source_hash", "subject",
                                "timestamp", "vector", "visual_hash"));
  // Absent optional fields stay absent; source class and lifecycle are plain texts.
  const auto& b = j["assertions"][0];
  EXPECT_EQ(b["subject"], "Bare");
  EXPECT_FALSE(b.contains("parent_hash") || b.contains("visual_hash") || b.contains("epoch") ||
               b.contains("vector"));
  // Unlike the optional fields above, these two keys are present even when nothing was set, with
  // an empty text as their value.
  EXPECT_EQ(b["source_class"], "");
  EXPECT_EQ(b["lifecycle"], "");
  EXPECT_EQ(b["hash"], hashOf(bare));
}

// ---- Queries --------------------------------------------------------------

class QueryServiceTest : public ServiceTest {
 protected:
  // Adds five claims to a fresh server, in an order the query tests rely on: results come newest
  // first, so the last row here is the first one returned.
  void SetUp() override {
    ServiceTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // loop below would go on with a null server and client.
    if (HasFatalFailure()) return;
    const std::string e1(64, '1'), e2(64, '2');
    struct Row {
      const char* subject;
      const char* predicate;
      // No lifecycle and an empty one are kept apart: the filter for an empty lifecycle must find
      // "Empty" but not "Acme Corp & Sons".
      std::optional<std::string> lifecycle;
      std::optional<std::string> epoch;
    };
    for (const Row& row : {Row{"Tesla_Inc", "has_revenue", "Approved", e1},
                           Row{"Tesla_Inc", "has_revenue", "Draft", e2},
                           Row{"Tesla_Inc", "has_employees", "Approved", e1},
                           Row{"Acme Corp & Sons", "has_revenue", std::nullopt, std::nullopt},
                           Row{"Empty", "has_revenue", "", std::nullopt}}) {
      // The growing value gives each row its own digest. The first two rows differ otherwise only
      // in lifecycle and epoch, which the digest does not cover, so with equal values the second
      // would co-sign the first and answer 200 instead of 201.
      Assertion a = claim(row.subject, row.predicate, seq++);
      // claim() sets "Approved", so it is cleared first for the rows that are to have no
      // lifecycle.
      a.Lifecycle.reset();
      if (row.lifecycle) a.Lifecycle = LifecycleStage(*row.lifecycle);
      a.Epoch = row.epoch;
      auto r = submit(signedBy(a, *alice));
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 201) << r->body;
    }
  }
  double seq = 1;
};

TEST_F(QueryServiceTest, FiltersMatchExactlyAndCombine) {
  const std::string e1(64, '1');
  struct Case {
    const char* name;
    QueryParams params;
    std::vector<std::string> subjects;  // newest first
  };
  // Starts each case from empty parameters and sets only the named filters, so nothing carries
  // over from one case to the next.
  const auto params = [](auto&& fill) {
    QueryParams p;
    fill(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"no filter", {}, {"Empty", "Acme Corp & Sons", "Tesla_Inc", "Tesla_Inc", "Tesla_Inc"}},
      {"subject",
       params([](QueryParams& p) { p.Subject = "Tesla_Inc"; }),
       {"Tesla_Inc", "Tesla_Inc", "Tesla_Inc"}},
      {"subject with blank, ampersand",
       params([](QueryParams& p) { p.Subject = "Acme Corp & Sons"; }),
       {"Acme Corp & Sons"}},
      {"subject is case-sensitive", params([](QueryParams& p) { p.Subject = "tesla_inc"; }), {}},
      {"no prefix match", params([](QueryParams& p) { p.Subject = "Tesla"; }), {}},
      {"subject and predicate",
       params([](QueryParams& p) {
         p.Subject = "Tesla_Inc";
         p.Predicate = "has_employees";
       }),
       {"Tesla_Inc"}},
      {"predicate",
       params([](QueryParams& p) { p.Predicate = "has_revenue"; }),
       {"Empty", "Acme Corp & Sons", "Tesla_Inc", "Tesla_Inc"}},
      {"lifecycle",
       params([](QueryParams& p) { p.Lifecycle = LifecycleStage("Approved"); }),
       {"Tesla_Inc", "Tesla_Inc"}},
      {"empty lifecycle matches only an empty one",
       params([](QueryParams& p) { p.Lifecycle = LifecycleStage(""); }),
       {"Empty"}},
      {"epoch", params([&](QueryParams& p) { p.Epoch = e1; }), {"Tesla_Inc", "Tesla_Inc"}},
      {"all four",
       params([&](QueryParams& p) {
         // Of the three Tesla_Inc rows only the first passes: the second fails on lifecycle and
         // epoch, the third on its predicate.
         p.Subject = "Tesla_Inc";
         p.Predicate = "has_revenue";
         p.Lifecycle = LifecycleStage("Approved");
         p.Epoch = e1;
       }),
       {"Tesla_Inc"}},
      {"a quote in a value stays a value",
       params([](QueryParams& p) { p.Subject = "x' OR '1'='1"; }),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = query(c.params);
    EXPECT_THAT(subjects(*r), ElementsAreArray(c.subjects));
    // Five rows at most fit well within the default limit of 100, so the total equals the number
    // returned and nothing more is left.
    EXPECT_EQ(r->TotalCount, static_cast<std::int64_t>(c.subjects.size()));
    EXPECT_FALSE(r->HasMore);
  }
}

TEST_F(QueryServiceTest, ConsensusOrdersByAgentsThenConfidenceThenNewer) {
  // On top of the five rows (one agent each, confidence 0.95):
  // "Three" signed by three agents, "TwoHigh" by two at 0.99, "TwoLow" by
  // two at 0.5, "TwoLowNewer" likewise but stored later.
  const auto add = [&](const char* subject, double confidence,
                       std::vector<std::shared_ptr<const Signer>> signers) {
    // Built once and signed by each agent in turn, so the first submission creates the claim and
    // the later ones add signatures to it.
    const Assertion a = claim(subject, "has_revenue", 1, confidence);
    for (const auto& s : signers) ASSERT_TRUE(submit(signedBy(a, *s)));
  };
  add("TwoLow", 0.5, {alice, bob});
  add("Three", 0.1, {alice, bob, carol});
  add("TwoLowNewer", 0.5, {bob, carol});
  add("TwoHigh", 0.99, {carol, alice});

  QueryParams p;
  p.Lens = Lens("Consensus");
  p.Predicate = "has_revenue";
  auto r = query(p);
  // "Three" leads with three agents despite its confidence of 0.1. Among those with two, 0.99
  // comes before 0.5, and of the two at 0.5 the newer wins. The rows with one agent tie at 0.95,
  // so they come newest first; the has_employees row is filtered out.
  EXPECT_THAT(subjects(*r), ElementsAre("Three", "TwoHigh", "TwoLowNewer", "TwoLow", "Empty",
                                        "Acme Corp & Sons", "Tesla_Inc", "Tesla_Inc"));
  ASSERT_THAT(r->Assertions, SizeIs(8));
  EXPECT_THAT(r->Assertions[0].Signatures, SizeIs(3));

  // Without a lens: newest first.
  p.Lens.reset();
  // The order follows the first submission of each claim.
  EXPECT_THAT(subjects(*query(p)), ElementsAre("TwoHigh", "TwoLowNewer", "Three", "TwoLow", "Empty",
                                               "Acme Corp & Sons", "Tesla_Inc", "Tesla_Inc"));
}

TEST_F(QueryServiceTest, LimitPagesWhileTotalCountCountsEveryMatch) {
  QueryParams p;
  p.Subject = "Tesla_Inc";
  // Three claims match, so the limits lie on both sides of that number: 2 returns two and says
  // there are more, 3 returns all of them with HasMore false, and 4 still returns three.
  for (std::int64_t limit : {1, 2, 3, 4}) {
    SCOPED_TRACE(limit);
    p.Limit = limit;
    auto r = query(p);
    EXPECT_THAT(r->Assertions, SizeIs(std::min<std::int64_t>(limit, 3)));
    EXPECT_EQ(r->TotalCount, 3);
    EXPECT_EQ(r->HasMore, limit < 3);
  }
}

TEST_F(QueryServiceTest, BadLimitsAndUnknownLensesAreRefused) {
  using namespace service::codes;
  // Only plain digits above zero pass. %2B is an escaped plus sign, tried beside the unescaped
  // one, and 000 has valid digits but the value zero. An empty limit is refused too, although
  // leaving the parameter out gives the default.
  for (const char* target : {"/v1/query?limit=0", "/v1/query?limit=-1", "/v1/query?limit=abc",
                             "/v1/query?limit=", "/v1/query?limit=1.5", "/v1/query?limit=%2B5",
                             "/v1/query?limit=+5", "/v1/query?limit=1e3", "/v1/query?limit=000"}) {
    SCOPED_TRACE(target);
    auto r = http->Get(target);
    ASSERT_TRUE(r);
    expectErrorBody(r->status, r->body, 400, kInvalidLimit);
  }
  // Names must match exactly, including letter case and a trailing blank. An empty lens counts as
  // unknown and not as the absence of a lens.
  for (const char* target : {"/v1/query?lens=consensus", "/v1/query?lens=Bogus",
                             "/v1/query?lens=", "/v1/query?lens=Consensus%20"}) {
    SCOPED_TRACE(target);
    auto r = http->Get(target);
    ASSERT_TRUE(r);
    expectErrorBody(r->status, r->body, 400, kUnknownLens);
  }
  // Through the library, the refusal is an APIError.
  QueryParams p;
  p.Lens = Lens("Bogus");
  EXPECT_THAT(client->Query(Context::Background(), p),
              testing::IsAPIError(400, std::string(kUnknownLens)));
}

TEST(ServiceLimit, ParsesPositiveDecimalIntegersAndCapsThem) {
  EXPECT_EQ(service::parseLimit("1"), 1);
  // Leading zeros are allowed and the number is still read as decimal.
  EXPECT_EQ(service::parseLimit("007"), 7);
  EXPECT_EQ(service::parseLimit("1000"), 1000);
  EXPECT_EQ(service::parseLimit("1001"), 1000);
  // These 23 digits do not fit into 64 bits. Too large a number is capped like 1001 and not
  // refused, so overflow must not end up as nullopt.
  EXPECT_EQ(service::parseLimit("99999999999999999999999"), 1000);
  for (const char* bad : {"", "0", "00", "-3", "+3", " 3", "3 ", "3.0", "0x10"}) {
    EXPECT_EQ(service::parseLimit(bad), std::nullopt) << bad;
  }
}

TEST_F(ServiceTest, DefaultLimitIsAHundredAndTheCapIsAThousand) {
  // Seeded through the store itself: the query side is under test here.
  Assertion a = claim("Bulk");
  // Not a real signature: inserting into the store directly does not verify it, which saves
  // signing and sending 1005 requests.
  const SignatureEntry sig{alice->PublicKey(), std::string(128, '0'), 1};
  for (int i = 0; i < 1005; ++i) {
    // The store files the claim under the hash it is given, so different hashes turn one claim
    // into 1005 records. That is five more than the cap, so has_more is true even for the largest
    // page.
    ASSERT_THAT(server->GetStore().Insert("h" + std::to_string(i), a, sig, 1), IsOk());
  }
  struct Case {
    const char* target;
    std::size_t returned;
  };
  for (const Case& c : {Case{"/v1/query", 100}, Case{"/v1/query?limit=1000", 1000},
                        Case{"/v1/query?limit=1001", 1000}, Case{"/v1/query?limit=5000", 1000},
                        Case{"/v1/query?limit=99999999999999999999", 1000}}) {
    SCOPED_TRACE(c.target);
    auto r = http->Get(c.target);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["assertions"].size(), c.returned);
    EXPECT_EQ(j["total_count"], 1005);
    EXPECT_EQ(j["has_more"], true);
  }
}

// ---- Health ---------------------------------------------------------------

TEST_F(ServiceTest, HealthReportsVersionAndCount) {
  auto h = http->Get("/v1/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // Compares the whole object, so an added or missing key fails as well as a wrong value.
  EXPECT_EQ(nlohmann::json::parse(h->body),
            (nlohmann::json{{"status", "ok"}, {"version", kVersion}, {"assertions_count", 0}}));

  ASSERT_TRUE(submit(signedBy(claim("A"), *alice)));
  ASSERT_TRUE(submit(signedBy(claim("A"), *bob)));  // co-signed: still one
  ASSERT_TRUE(submit(signedBy(claim("B"), *alice)));
  auto health = client->Health(Context::Background());
  ASSERT_THAT(health, IsOk());
  // Three submissions, but the first two are one claim signed by two agents, so two are counted.
  EXPECT_EQ((*health)->AssertionsCount, 2u);
}

// ---- Concurrency and persistence -----------------------------------------

TEST_F(ServiceTest, ConcurrentSubmittersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::shared_ptr<const Signer>> signers;
  // Signers are made before the threads start, and the vector is only read afterwards, so it needs
  // no lock.
  for (int t = 0; t < kThreads; ++t) signers.push_back(GenerateSigner().value());

  // Every thread submits claims of its own, and every thread co-signs one
  // shared claim.
  std::atomic<int> created{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto c = NewClient(server->BaseURL(), signers[static_cast<std::size_t>(t)]);
      for (int i = 0; i < kEach; ++i) {
        auto r = c->Assert(Context::Background(),
                           claim("T" + std::to_string(t) + "-" + std::to_string(i)));
        // Failures are counted instead of asserted, as a fatal check inside the thread would leave
        // only this lambda and not the test.
        if (!r) ++failures;
      }
      httplib::Client raw("127.0.0.1", server->Port());
      const Assertion shared = signedBy(claim("Shared"), *signers[static_cast<std::size_t>(t)]);
      // Sent with a plain HTTP client because the status is needed: 201 tells the one submission
      // that created the claim from those that co-signed it.
      auto r = raw.Post("/v1/assert", {{"X-Agent-Id", shared.Signatures[0].AgentID}},
                        bodyOf(shared), "application/json");
      if (!r || (r->status != 201 && r->status != 200)) ++failures;
      if (r && r->status == 201) ++created;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Whatever the order of arrival, exactly one thread may create the shared claim. The total is 8
  // * 25 = 200 claims of the threads' own plus that one, 201, and the shared claim ends with eight
  // signatures.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(stored(), static_cast<std::uint64_t>(kThreads * kEach + 1));
  QueryParams p;
  p.Subject = "Shared";
  auto r = query(p);
  ASSERT_THAT(r->Assertions, SizeIs(1));
  EXPECT_THAT(r->Assertions[0].Signatures, SizeIs(kThreads));
}

TEST(ServiceDatabase, AFileKeepsAssertionsAcrossRestarts) {
  // The process id keeps test runs at the same time from sharing a database file.
  const auto dir =
      std::filesystem::temp_directory_path() / ("trelm-service-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "assertions.db").string();
  auto alice = GenerateSigner().value();
  auto bob = GenerateSigner().value();
  const Assertion a = claim("Persisted");
  {
    // The braces end the first server's life before the second opens the same file, so the claim
    // found later was read from disk and not from memory.
    auto server = service::Server::Start(options(path));
    ASSERT_THAT(server, IsOk());
    EXPECT_THAT(NewClient((*server)->BaseURL(), alice)->Assert(Context::Background(), a), IsOk());
  }
  {
    auto server = service::Server::Start(options(path));
    ASSERT_THAT(server, IsOk());
    auto c = NewClient((*server)->BaseURL(), bob);
    EXPECT_THAT(c->Assert(Context::Background(), a), IsOk());  // co-signs the stored claim
    auto r = c->Query(Context::Background(), NewQuery()->Build());
    ASSERT_THAT(r, IsOk());
    ASSERT_THAT((*r)->Assertions, SizeIs(1));
    // The same hash and a second signature show that the restarted service recognised the stored
    // claim instead of adding another one.
    EXPECT_EQ((*r)->Assertions[0].Hash, hashOf(a));
    EXPECT_THAT((*r)->Assertions[0].Signatures, SizeIs(2));
  }
  std::filesystem::remove_all(dir);
}

TEST(ServiceDatabase, AnUnopenableFileIsAStartError) {
  // SQLite creates a missing file but not a missing directory, so opening fails. The message must
  // contain the path, so that the reader sees which file was meant.
  auto server = service::Server::Start(options("/nonexistent-dir/x/y.db"));
  ASSERT_FALSE(server.has_value());
  EXPECT_THAT(server.error().Message(), HasSubstr("/nonexistent-dir/x/y.db"));
}

TEST(ServiceLifecycle, AnAddressInUseIsAStartError) {
  auto first = service::Server::Start(options());
  ASSERT_THAT(first, IsOk());
  // Asks for the port the first server was actually given, while that server is still running and
  // holds it.
  auto second = service::Server::Start(options("", (*first)->Port()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "cannot listen on 127.0.0.1:" + std::to_string((*first)->Port()) +
                ": Address already in use");
}

TEST(ServiceLifecycle, StopRightAfterStartReturnsAndStopsServing) {
  auto server = service::Server::Start(options());
  ASSERT_THAT(server, IsOk());
  // Read before stopping, since the port is needed afterwards to check that nothing answers there.
  const int port = (*server)->Port();
  (*server)->Stop();
  (*server)->Stop();
  // Stop has been called twice by now: the second call must return as well and leave the server
  // stopped. The client below is a new one, so it has to connect afresh and gets no response.
  EXPECT_FALSE((*server)->Running());
  httplib::Client c("127.0.0.1", port);
  EXPECT_FALSE(c.Get("/v1/health"));
}

}  // namespace
}  // namespace trelm
