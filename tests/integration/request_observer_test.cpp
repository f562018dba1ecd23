// SPDX-License-Identifier: Apache-2.0
// The request observer of ClientOptions: one event per request, with what a
// log or a metric needs and nothing of the exchange's content.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "trelm/client.hpp"

namespace trelm {
namespace {

using testing::Gzip;
using testing::HttpResponseBytes;
using testing::ScriptedRequest;
using testing::ScriptedServer;
using testing::ServerConnection;

// Holds owned copies of an event's fields, so the checks can read them after the request is over.
// The duration is reduced to whether it was above zero, since its value differs from run to run.
struct Seen {
  std::string method;
  std::string path;
  RequestOutcome outcome;
  long status;
  std::uint64_t sent;
  std::uint64_t received;
  bool timed;
};

class Recorder {
 public:
  // The returned callback captures `this`, so the recorder must outlive every client that holds
  // it; both tests declare it before their clients. The lock lets events arrive on another thread
  // than the one reading them.
  RequestObserver Observer() {
    return [this](const RequestEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(Seen{std::string(e.Method), std::string(e.Path), e.Outcome, e.StatusCode,
                            e.BytesSent, e.BytesReceived, e.Duration.count() > 0});
    };
  }
  // Returns a copy made under the lock, so callers can index and iterate without holding it.
  std::vector<Seen> Events() {
    std::lock_guard lock(mu);
    return events;
  }

 private:
  std::mutex mu;
  std::vector<Seen> events;
};

const std::string kCreated = R"({"hash":"abc","status":"created"})";
const std::string kQuery = R"({"assertions":[],"total_count":0,"has_more":false})";

TEST(RequestObserver, OneEventPerRequestWithStatusPathAndBodyBytes) {
  const std::string refusal = R"({"error":"bad signature","code":"INVALID_SIGNATURE"})";
  const std::string gzipped = Gzip(kQuery);
  // The reply depends on the request alone: a POST whose body contains "refuse" gets 400, another
  // POST 201, and anything else the compressed query result.
  ScriptedServer server([&](const ScriptedRequest& r, ServerConnection& c) {
    if (r.method == "POST") {
      c.Write(HttpResponseBytes(r.body.find("refuse") != std::string::npos ? 400 : 201,
                                r.body.find("refuse") != std::string::npos ? refusal : kCreated));
    } else {
      c.Write(HttpResponseBytes(200, gzipped, "Content-Encoding: gzip\r\n"));
    }
  });
  Recorder rec;
  ClientOptions options;
  options.WithObserver(rec.Observer());
  auto client = NewClient(server.URL(), GenerateSigner().value(), options);
  auto a = NewAssertion("s", "p").WithNumber(1).WithSourceHash(std::string(64, '0')).Build();
  ASSERT_THAT(client->Assert(Context::Background(), a), testing::IsOk());
  // The subject travels in the body, so this switches the server to its 400 branch.
  a.Subject = "refuse";
  EXPECT_THAT(client->Assert(Context::Background(), a),
              testing::IsAPIError(400, "INVALID_SIGNATURE"));
  ASSERT_THAT(client->Query(Context::Background(), NewQuery()->WithSubject("secret").Build()),
              testing::IsOk());
  // Validation fails before any request: no event.
  a.SourceHash = "zz";
  EXPECT_FALSE(client->Assert(Context::Background(), a).has_value());

  auto requests = server.Requests();
  auto events = rec.Events();
  // Four calls were made, but the one with source hash "zz" adds neither an event nor a request.
  // Stopping here on a wrong count keeps the indexing below in range. The calls ran one after
  // another, so event i belongs to request i.
  ASSERT_EQ(events.size(), 3u);
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].method, "POST");
    EXPECT_EQ(events[i].path, "/v1/assert");
    // A refusal with status 400 is still a complete response; the outcome tells how far the
    // exchange got, not whether the service accepted it.
    EXPECT_EQ(events[i].outcome, RequestOutcome::Response);
    EXPECT_EQ(events[i].sent, requests[i].body.size());
    EXPECT_TRUE(events[i].timed);
  }
  EXPECT_EQ(events[0].status, 201);
  EXPECT_EQ(events[0].received, kCreated.size());
  EXPECT_EQ(events[1].status, 400);
  EXPECT_EQ(events[1].received, refusal.size());
  // The query string stays out; the body is counted as it came, compressed.
  EXPECT_EQ(events[2].method, "GET");
  EXPECT_EQ(events[2].path, "/v1/query");
  EXPECT_EQ(events[2].status, 200);
  EXPECT_EQ(events[2].sent, 0u);
  EXPECT_EQ(events[2].received, gzipped.size());
}

TEST(RequestObserver, FailuresNameTheirPhase) {
  ScriptedServer server([](const ScriptedRequest&, ServerConnection& c) {
    // Headers promise 100 bytes; 10 come, then the connection ends.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    c.Close();
  });
  Recorder rec;
  ClientOptions options;
  options.WithObserver(rec.Observer());
  auto signer = GenerateSigner().value();
  EXPECT_FALSE(NewClient(server.URL(), signer, options)->Health(Context::Background()));
  // Nothing listens on the port of a stopped server.
  std::string closedURL;
  {
    ScriptedServer gone([](const ScriptedRequest&, ServerConnection&) {});
    // The URL is copied out because the server is destroyed at the end of this block.
    closedURL = gone.URL();
  }
  EXPECT_FALSE(NewClient(closedURL, signer, options)->Health(Context::Background()));
  // The IPv6 bracket is never closed, so the URL is malformed and no connection can be tried.
  // Unlike an assertion that fails validation, this still yields an event.
  EXPECT_FALSE(NewClient("http://[::1", signer, options)->Health(Context::Background()));

  auto events = rec.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].outcome, RequestOutcome::ReadingBody);
  // A 200 status line did arrive, yet a body cut short leaves the status at 0.
  EXPECT_EQ(events[0].status, 0);
  // Counts the 10 bytes that came, not the 100 promised.
  EXPECT_EQ(events[0].received, 10u);
  EXPECT_EQ(events[1].outcome, RequestOutcome::BeforeResponse);
  EXPECT_EQ(events[2].outcome, RequestOutcome::CreatingRequest);
  // The path is reported even where the base URL was malformed.
  for (const auto& e : events) EXPECT_EQ(e.path, "/v1/health");
}

}  // namespace
}  // namespace trelm
