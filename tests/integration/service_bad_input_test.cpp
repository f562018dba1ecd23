// SPDX-License-Identifier: Apache-2.0
// The local service under hostile input: malformed, truncated and deeply
// nested JSON, values of the wrong kind, 10 MB bodies, missing and forged
// agent headers, signatures by another key, signed fields tampered with, and
// query filters full of quotes, percent escapes, SQL text and LIKE
// wildcards. Each refusal is a 4xx JSON error body; after every request the
// store still holds exactly what it held, and the service answers the next
// request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "detail/digest.hpp"
#include "service/handlers.hpp"
#include "service/server.hpp"
#include "testing/matchers.hpp"
#include "testing/signers.hpp"
#include "trelm/trelm.hpp"

namespace trelm {
namespace {

using testing::IsOk;

// Starts a real service for each test, seeds it with claims, and sends it requests by three
// routes: a raw socket for oversized bodies, a plain HTTP client for hand-made headers, bodies and
// targets, and the library's own client where its encoding belongs to the check. The helpers build
// a valid signed claim, and the tests spoil it one part at a time, so that a refusal can be tied
// to that part. Refusals are followed by a comparison with the claim count taken during setup, so
// a request that is meant to store something has to come after the last such comparison.
const std::string kHash(64, 'e');

// The claim is unsigned and only its subject varies, so calls with different subjects give
// different claims, while the same subject gives the same content again.
Assertion claim(std::string subject) {
  return NewAssertion(std::move(subject), "has_value")
      .WithNumber(42)
      .WithConfidence(0.75)
      .WithSourceHash(kHash)
      .WithLifecycle("Approved")
      .Build();
}

Assertion signedBy(Assertion a, const Signer& s) {
  // The digest is taken from the content as it is now, so changing a signed field after this call
  // leaves a signature that no longer fits; the tampering test relies on that. The assignment
  // replaces whatever signatures the claim had.
  a.Signatures = {testing::SignEntry(s, detail::assertionDigest(a).value())};
  return a;
}

std::string bodyOf(const Assertion& a) { return json::Marshal(a).value(); }

// Result of both the raw socket and the HTTP client. A zero status equals no expected code, so a
// lost connection fails a status check instead of passing for a refusal.
struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

// Sends `head` and then `bodySize` bytes of `fill` on a fresh connection
// while reading the answer, so that a server that answers before reading the
// whole body is heard.
Answer rawExchange(int port, const std::string& head, std::size_t bodySize, char fill) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Answer out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  // Limits each wait in recv to ten seconds, so a service that never answers ends the read loop
  // with an error instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Sending needs a thread of its own: if the service stops reading, a blocking send stalls once
  // the socket buffers are full, and a single thread would never get to the recv that holds the
  // refusal.
  std::thread sender([fd, head, bodySize, fill] {
    auto sendAll = [fd](const char* p, std::size_t n) {
      while (n > 0) {
        // A call to send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
        // write to a closed connection into an error return; otherwise SIGPIPE would by default
        // end the whole test process.
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
      }
      return true;
    };
    if (!sendAll(head.data(), head.size())) return;
    // The body goes out in 64 KiB blocks, so it is never held in memory as a whole; 10 MB takes
    // 160 of them.
    const std::string block(64 * 1024, fill);
    for (std::size_t left = bodySize; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      if (!sendAll(block.data(), n)) return;
      left -= n;
    }
  });
  // Waiting for the peer to close could cost the full timeout on a connection kept open, so the
  // loop stops as soon as the headers and the announced number of body bytes are in.
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    response.append(buf, static_cast<std::size_t>(n));
    // Finds where the final answer begins: 0 if no interim answer came first, npos while the
    // interim one is incomplete, otherwise the position of its blank line. For "HTTP/1.1 100
    // Continue" that is 21, and the four bytes added below make it 25.
    auto start = response.starts_with("HTTP/1.1 1") ? response.find("\r\n\r\n") : 0;
    if (start == std::string::npos) continue;
    if (start != 0) start += 4;
    const auto end = response.find("\r\n\r\n", start);
    if (end == std::string::npos) continue;
    // The match must lie before the end of the headers, so the same text inside a body does not
    // count. With the headers ending at 120 and a length of 50, the answer is complete at 120 + 4
    // + 50 = 174 bytes; the 16 below skips the header name, colon and space.
    const auto cl = response.find("Content-Length: ", start);
    if (cl != std::string::npos && cl < end &&
        response.size() >= end + 4 + std::stoul(response.substr(cl + 16))) {
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown before this wakes a sender still blocked in send, so the join cannot hang. The
  // descriptor is closed only after the join, because its number could otherwise be reused while
  // the sender still writes to it.
  sender.join();
  ::close(fd);
  // Interim answers (100 Continue) come before the final one.
  while (response.starts_with("HTTP/1.1 1")) {
    const auto end = response.find("\r\n\r\n");
    // An interim answer cut off before its blank line is left as it is; without the break, npos +
    // 4 would wrap around to 3 and erase its first three bytes.
    if (end == std::string::npos) break;
    response.erase(0, end + 4);
  }
  // A status line such as "HTTP/1.1 413" needs twelve characters, with the code in the three from
  // offset 9. Anything shorter keeps status 0.
  if (response.size() >= 12) out.status = std::stoi(response.substr(9, 3));
  if (const auto end = response.find("\r\n\r\n"); end != std::string::npos) {
    out.body = response.substr(end + 4);
  }
  return out;
}

// Fixture that gives each test its own server and two fresh signers: alice is the honest agent,
// and mallory supplies the wrong key or the wrong agent name.
class ServiceBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    service::ServerOptions options;
    // Port 0 lets the system pick a free port, so tests can run side by side; the real number is
    // read back from the started server.
    options.Port = 0;
    options.Quiet = true;
    auto started = service::Server::Start(options);
    ASSERT_THAT(started, IsOk());
    server = std::move(*started);
    http = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
    http->set_read_timeout(10, 0);
    alice = GenerateSigner().value();
    mallory = GenerateSigner().value();
    client = NewClient(server->BaseURL(), alice);
    // Stored claims whose subjects look like SQL, quoting and wildcards: a
    // query must find each by exact match and nothing else.
    for (const char* subject : kStoredSubjects) {
      auto r = client->Assert(Context::Background(), claim(subject));
      ASSERT_THAT(r, IsOk());
    }
    // Taken only after the last seeding claim, since the later counts are compared with it.
    seeded = server->GetStore().Count().value();
  }
  void TearDown() override {
    // The clients go first, so neither outlives the service it talks to. The server pointer is
    // tested because TearDown also runs when SetUp stopped at a failed start.
    client.reset();
    http.reset();
    if (server) server->Stop();
  }

  // The service still holds exactly the seeded claims and serves a query.
  void expectIntactAndServing() {
    // The count is checked in the store itself, in the health answer and through a query on the
    // predicate that the seeded claims share. A fatal check in here leaves only this helper, so
    // the calling test still goes on to its next case.
    EXPECT_EQ(server->GetStore().Count().value(), seeded) << "a refused request stored something";
    auto health = client->Health(Context::Background());
    ASSERT_THAT(health, IsOk());
    EXPECT_EQ((*health)->AssertionsCount, seeded);
    auto q = client->Query(Context::Background(), NewQuery()->WithPredicate("has_value").Build());
    ASSERT_THAT(q, IsOk());
    EXPECT_EQ((*q)->TotalCount, static_cast<std::int64_t>(seeded));
  }

  static void expectErrorBody(const Answer& a, int status, std::string_view code) {
    EXPECT_EQ(a.status, status) << a.body;
    // With exceptions turned off, a body that is not JSON yields a discarded value, which
    // is_object rejects. The contains checks must precede the lookups, because operator[] on a
    // const object requires the key to exist.
    const auto j = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << a.body;
    ASSERT_TRUE(j.contains("error") && j["error"].is_string()) << a.body;
    EXPECT_FALSE(j["error"].get<std::string>().empty()) << a.body;
    ASSERT_TRUE(j.contains("code") && j["code"].is_string()) << a.body;
    EXPECT_EQ(j["code"].get<std::string>(), code) << a.body;
  }

  Answer post(const std::string& body, const httplib::Headers& headers,
              const char* type = "application/json") {
    auto r = http->Post("/v1/assert", headers, body, type);
    if (!r) return {};
    return {r->status, r->body};
  }
  Answer postAs(const std::string& body, const std::string& agent) {
    return post(body, {{"X-Agent-Id", agent}});
  }

  // The filter test depends on these exact texts. "100%_sure" holds both LIKE wildcards, and
  // "a%20b" would become "a b" if it were decoded once too often.
  static constexpr const char* kStoredSubjects[] = {"Robert'); DROP TABLE assertions;--",
                                                    "100%_sure", "\"quoted\" and 'single'", "a%20b",
                                                    "plain"};

  std::unique_ptr<service::Server> server;
  std::unique_ptr<httplib::Client> http;
  std::shared_ptr<const Signer> alice, mallory;
  std::shared_ptr<const Client> client;
  std::uint64_t seeded = 0;
};

TEST_F(ServiceBadInput, MalformedTruncatedAndWrongKindBodiesAreRefused) {
  using namespace service::codes;
  // Valid as it stands and about a subject not yet stored, so a spoiled variant that was accepted
  // by mistake would raise the count.
  const std::string good = bodyOf(signedBy(claim("fresh"), *alice));
  // The case with a NUL passes its length, 15 characters of JSON plus the NUL, because a string
  // built from the literal alone would end before that byte.
  std::vector<std::pair<std::string, std::string>> bodies = {
      {"empty", ""},
      {"blank", "   \n"},
      {"not JSON", "hello"},
      {"an HTML page", "<html><body>hi</body></html>"},
      {"trailing garbage", good + "x"},
      {"two documents", good + good},
      {"a list", "[" + good + "]"},
      {"a string", "\"" + good + "\""},
      {"a byte-order mark first", "\xef\xbb\xbf" + good},
      {"single quotes", "{'subject':'x'}"},
      {"a comment", "/* hi */" + good},
      {"an unterminated string", R"({"subject":"abc)"},
      {"an invalid escape", R"({"subject":"\x41"})"},
      {"a raw control character", std::string("{\"subject\":\"a\x01b\"}")},
      {"a NUL outside strings", std::string("{\"subject\":\"a\"}\0", 16)},
      {"invalid UTF-8 outside strings", "{\"subject\":\"a\"}\xff"},
      {"nesting 100000 deep in the object value", R"({"object":{"type":"List","value":)" +
                                                      std::string(100000, '[') +
                                                      std::string(100000, ']') + "}}"},
      {"an unclosed nesting of 100000", std::string(100000, '[')},
      {"subject is a number", R"({"subject":5})"},
      {"object is a list", R"({"object":[]})"},
      {"confidence is a string", R"({"confidence":"0.9"})"},
      {"confidence out of range of a double", R"({"confidence":1e400})"},
      {"signatures is an object", R"({"signatures":{}})"},
      {"a negative timestamp",
       R"({"signatures":[{"agent_id":"a","signature":"b","timestamp":-1}]})"},
      {"a fractional timestamp",
       R"({"signatures":[{"agent_id":"a","signature":"b","timestamp":1.5}]})"},
      {"a timestamp above 2^64",
       R"({"signatures":[{"agent_id":"a","signature":"b","timestamp":18446744073709551616}]})"},
      {"vector is a string", R"({"vector":"1,2"})"},
      {"a vector element above the float range", R"({"vector":[1e39]})"},
      {"lifecycle is a number", R"({"lifecycle":1})"},
  };
  // The valid body cut short at many points.
  for (std::size_t cut = 1; cut < good.size(); cut += good.size() / 23 + 1) {
    // The step gives at most 23 cuts whatever the length: 460 bytes make a step of 21 and cuts at
    // 1, 22, 43 and so on. The full length is left out, since that body is the valid one.
    bodies.emplace_back("cut at byte " + std::to_string(cut), good.substr(0, cut));
  }
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    Answer a = postAs(body, alice->PublicKey());
    // Status 0 fails here as well, so a dropped connection does not count as a refusal. Of the 4xx
    // codes, the branches below then admit only 400 and 401.
    ASSERT_GE(a.status, 400) << a.body;
    ASSERT_LT(a.status, 500) << a.body;
    // Bodies that decode but hold no signature are refused for that.
    if (a.status == 400) {
      expectErrorBody(a, 400, kInvalidJSON);
    } else {
      expectErrorBody(a, 401, kInvalidSignature);
    }
    expectIntactAndServing();
  }
}

TEST_F(ServiceBadInput, TenMegabyteBodiesAreRefusedWithoutBeingStored) {
  using namespace service::codes;
  const std::size_t size = std::size_t{10} << 20;
  // A genuine agent header rules out a refusal for a missing or malformed agent.
  const std::string agent = "X-Agent-Id: " + alice->PublicKey() + "\r\n";
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"announced by Content-Length",
       "POST /v1/assert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + agent +
           "Content-Length: " + std::to_string(size) + "\r\n\r\n"},
      {"announced by Content-Length, with Expect: 100-continue",
       "POST /v1/assert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + agent +
           "Expect: 100-continue\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // rawExchange starts on the body at once, without waiting for a 100 Continue in the second
    // case, so an interim answer may arrive ahead of the 413.
    Answer a = rawExchange(server->Port(), c.head, size, ' ');
    expectErrorBody(a, 413, kPayloadTooLarge);
    expectIntactAndServing();
  }
  // Through an HTTP client library, as one 10 MB document.
  std::string big = R"({"subject":")" + std::string(size, 'a') + R"("})";
  Answer a = postAs(big, alice->PublicKey());
  // If the service refuses and closes while the client is still writing, the client may report no
  // answer at all, which is accepted here. The check for stored claims applies either way.
  if (a.status != 0) expectErrorBody(a, 413, kPayloadTooLarge);
  expectIntactAndServing();
}

TEST_F(ServiceBadInput, MissingForgedAndMismatchedAgentsAreRefused) {
  using namespace service::codes;
  // The same validly signed body goes with each header, so the refusals come from the header
  // alone; the accepted request at the end confirms that the body was good.
  const std::string body = bodyOf(signedBy(claim("fresh"), *alice));
  const std::string id = alice->PublicKey();
  std::string upper = id;
  // The cast comes first because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    // This is a multimap, so the case that gives the agent twice keeps both entries instead of the
    // second replacing the first.
    httplib::Headers headers;
    int status;
    std::string_view code;
  };
  const Case cases[] = {
      {"no X-Agent-Id", {}, 401, kMissingAgent},
      {"an empty X-Agent-Id", {{"X-Agent-Id", ""}}, 401, kMissingAgent},
      {"63 hex characters", {{"X-Agent-Id", id.substr(1)}}, 401, kInvalidAgent},
      {"65 hex characters", {{"X-Agent-Id", id + "0"}}, 401, kInvalidAgent},
      {"64 characters, not hex", {{"X-Agent-Id", std::string(64, 'g')}}, 401, kInvalidAgent},
      {"hex with a quote and SQL",
       {{"X-Agent-Id", id.substr(0, 48) + "' OR 1=1 --"}},
       401,
       kInvalidAgent},
      {"the agent twice", {{"X-Agent-Id", id}, {"X-Agent-Id", id}}, 401, kInvalidAgent},
      {"another agent than the signature's",
       {{"X-Agent-Id", mallory->PublicKey()}},
       401,
       kAgentMismatch},
      {"a well-formed agent nobody has",
       {{"X-Agent-Id", std::string(64, '0')}},
       401,
       kAgentMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectErrorBody(post(body, c.headers), c.status, c.code);
    expectIntactAndServing();
  }
  // The agent in upper case is the same agent: accepted, and stored once.
  Answer ok = post(body, {{"X-Agent-Id", upper}});
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(server->GetStore().Count().value(), seeded + 1);
}

TEST_F(ServiceBadInput, SignaturesByAnotherKeyOrOverOtherContentAreRefused) {
  using namespace service::codes;
  struct Case {
    const char* name;
    std::function<void(Assertion&)> tamper;  // applied after signing
  };
  const Case cases[] = {
      {"signed by another key in the agent's name",
       [&](Assertion& a) {
         // The entry still names alice, but the signature over the unchanged content is mallory's.
         // The span views a temporary digest that lives only until the end of this statement, so
         // it must not be kept in a variable.
         a.Signatures.front().Signature = testing::SignHex(
             *mallory, std::span<const std::uint8_t>(detail::assertionDigest(a).value()));
       }},
      {"the agent's signature of another claim",
       [&](Assertion& a) {
         // Only the signature text is replaced; the entry still names alice.
         a.Signatures.front().Signature =
             testing::SignEntry(*alice, detail::assertionDigest(claim("other")).value()).Signature;
       }},
      {"subject changed", [](Assertion& a) { a.Subject += "!"; }},
      {"predicate changed", [](Assertion& a) { a.Predicate = "has_other"; }},
      {"object type changed", [](Assertion& a) { a.Object.Type = "String"; }},
      {"object value changed", [](Assertion& a) { a.Object.Value = json::Value(43.0); }},
      {"object value of another kind", [](Assertion& a) { a.Object.Value = json::Value("42"); }},
      {"confidence changed", [](Assertion& a) { a.Confidence = 0.76; }},
      {"source hash changed", [](Assertion& a) { a.SourceHash = std::string(64, 'f'); }},
      {"one signature bit flipped",
       [](Assertion& a) {
         auto& s = a.Signatures.front().Signature;
         // Gives a different hex digit whatever was there: '0' becomes '1' and anything else
         // becomes '0'. Length and alphabet stay valid, so the refusal has to come from verifying
         // the signature.
         s[10] = s[10] == '0' ? '1' : '0';
       }},
      {"signature cut short", [](Assertion& a) { a.Signatures.front().Signature.pop_back(); }},
      {"signature empty", [](Assertion& a) { a.Signatures.front().Signature.clear(); }},
      {"a second, forged entry",
       [&](Assertion& a) {
         // The first entry stays good, so this case shows that one bad entry is enough to refuse
         // the whole claim.
         a.Signatures.push_back(a.Signatures.front());
         a.Signatures.back().AgentID = mallory->PublicKey();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built and signed afresh for each case, so the changes do not add up.
    Assertion a = signedBy(claim("fresh"), *alice);
    c.tamper(a);
    expectErrorBody(postAs(bodyOf(a), alice->PublicKey()), 401, kInvalidSignature);
    expectIntactAndServing();
  }
}

TEST_F(ServiceBadInput, HostileQueryFiltersMatchExactlyOrAreRefused) {
  using namespace service::codes;
  // Refused: unknown lenses and limits, whatever they hold.
  struct Refusal {
    const char* target;
    std::string_view code;
  };
  // Lens names must match exactly: "consensus" is refused for its lower case, and an empty value
  // is refused rather than read as no lens. For limits, a hexadecimal prefix or a single trailing
  // space is enough to be refused.
  const Refusal refusals[] = {
      {"/v1/query?lens=consensus", kUnknownLens},
      {"/v1/query?lens=%22Consensus%22", kUnknownLens},
      {"/v1/query?lens=Consensus%00", kUnknownLens},
      {"/v1/query?lens=Consensus%27%20OR%201%3D1", kUnknownLens},
      {"/v1/query?lens=%3Cscript%3Ealert(1)%3C%2Fscript%3E", kUnknownLens},
      {"/v1/query?lens=", kUnknownLens},
      {"/v1/query?limit=1%3B%20DROP%20TABLE%20assertions", kInvalidLimit},
      {"/v1/query?limit=0x10", kInvalidLimit},
      {"/v1/query?limit=1%20", kInvalidLimit},
      {"/v1/query?limit=%EF%BC%91", kInvalidLimit},  // a full-width digit one
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.target);
    auto got = http->Get(r.target);
    ASSERT_TRUE(got);
    expectErrorBody({got->status, got->body}, 400, r.code);
    expectIntactAndServing();
  }

  // Filters are exact text: quotes, SQL, wildcards and escapes match only
  // a stored value equal to them, through the library's own encoding.
  struct Filter {
    std::string subject;
    std::int64_t matches;
  };
  // Several of the rows with 0 are near misses that a looser comparison would match. As a LIKE
  // pattern "100__sure" fits "100%_sure", each underscore standing for one character; "a b" is
  // "a%20b" decoded once more; and the six-byte "plain" with its NUL would equal the stored
  // "plain" if it were cut at the NUL.
  const Filter filters[] = {
      {"Robert'); DROP TABLE assertions;--", 1},
      {"' OR '1'='1", 0},
      {"plain' OR 'a'='a", 0},
      {"\" OR \"\"=\"", 0},
      {"plain\"; --", 0},
      {"%", 0},
      {"_", 0},
      {"100%", 0},
      {"100%_sure", 1},
      {"100__sure", 0},
      {"a%20b", 1},
      {"a b", 0},
      {"\"quoted\" and 'single'", 1},
      {"plain\\", 0},
      {std::string("plain\0", 6), 0},
      {"PLAIN", 0},
      {"*", 0},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.subject);
    auto r = client->Query(Context::Background(), NewQuery()->WithSubject(f.subject).Build());
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ((*r)->TotalCount, f.matches);
    // Fatal, so that front() below is not called on an empty list.
    ASSERT_EQ((*r)->Assertions.size(), static_cast<std::size_t>(f.matches));
    if (f.matches == 1) {
      EXPECT_EQ((*r)->Assertions.front().Subject, f.subject);
    }
    expectIntactAndServing();
  }

  // Percent escapes the encoder never writes: whatever the service makes of
  // them, it answers (no 5xx) and changes nothing.
  for (const char* target :
       {"/v1/query?subject=%", "/v1/query?subject=%zz", "/v1/query?subject=%2",
        "/v1/query?subject=%u0041", "/v1/query?subject=%00", "/v1/query?subject=%ff%fe",
        "/v1/query?subject=a&subject=b", "/v1/query?=x", "/v1/query?&&&", "/v1/query?subject"}) {
    SCOPED_TRACE(target);
    auto got = http->Get(target);
    ASSERT_TRUE(got);
    EXPECT_LT(got->status, 500) << got->body;
    // Applies to results and refusals alike: whichever the service chooses, the body must be a
    // JSON object.
    const auto j = nlohmann::json::parse(got->body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << got->body;
    expectIntactAndServing();
  }
}

TEST_F(ServiceBadInput, BadInputFromManyConnectionsAtOnceLeavesGoodSubmissionsIntact) {
  const std::string good = bodyOf(signedBy(claim("fresh"), *alice));
  const std::vector<std::string> bad = {
      "",        "{", good.substr(0, good.size() / 2), "[" + good + "]", std::string(5000, '['),
      good + "x"};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The threads use the test's locals by reference, so they must be joined before the test
    // returns. The loop counter is copied, because it changes while they run.
    threads.emplace_back([&, t] {
      // A client of its own gives each thread a separate connection, so the requests can overlap.
      httplib::Client c("127.0.0.1", server->Port());
      for (int i = 0; i < 50; ++i) {
        // Each thread starts further along the list, thread 0 at the empty body and thread 1 at
        // "{", and 50 requests take it through all six bodies at least eight times.
        const auto& body = bad[static_cast<std::size_t>(i + t) % bad.size()];
        auto r =
            c.Post("/v1/assert", {{"X-Agent-Id", alice->PublicKey()}}, body, "application/json");
        if (!r || r->status < 400 || r->status >= 500) ++unexpected;
      }
    });
  }
  // Meanwhile one good submission per distinct subject goes through.
  int accepted = 0;
  // Successes are counted here and checked after the join. A fatal check inside this loop would
  // return while the threads are still joinable, and destroying a joinable std::thread terminates
  // the process.
  for (int i = 0; i < 20; ++i) {
    if (client->Assert(Context::Background(), claim("good_" + std::to_string(i)))) ++accepted;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(accepted, 20);
  // Five seeded claims and twenty new subjects make 25; the 400 bad requests must add nothing.
  EXPECT_EQ(server->GetStore().Count().value(), seeded + 20);
}

}  // namespace
}  // namespace trelm
