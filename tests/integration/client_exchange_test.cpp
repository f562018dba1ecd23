// SPDX-License-Identifier: Apache-2.0
// The JSON-over-HTTP exchange against a real loopback server: what goes on
// the wire, how statuses and bodies turn into results and errors, and how
// transport failures, deadlines and cancellation are reported.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "detail/client/client_parts.hpp"
#include "detail/http/curl_transport.hpp"
#include "detail/keys/signer_access.hpp"
#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "testing/signers.hpp"
#include "trelm/client.hpp"
#include "trelm/version.hpp"

namespace trelm {
namespace {

using detail::ClientParts;
using ::testing::ElementsAre;
using testing::HasErrorMessage;
using testing::IsAPIError;
using testing::IsOk;
using testing::ScriptedHandler;
using testing::ScriptedRequest;
using testing::ScriptedServer;
using testing::ServerConnection;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::shared_ptr<const Signer> testSigner() { return testing::SeededSigner(1); }

// A GET through the exchange, decoding into a CreateResponse.
Result<CreateResponse> getInto(const Client& c, const Context& ctx, std::string_view path) {
  auto reply =
      detail::doJSON(ClientParts::endpoint(c), ctx, detail::HttpMethod::Get, path, nullptr);
  if (!reply) return std::unexpected(reply.error());
  CreateResponse out;
  if (auto r = detail::decodeReply(reply->body, out); !r) return std::unexpected(r.error());
  return out;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t);
}

class Exchange : public ::testing::Test {
 protected:
  std::shared_ptr<const Signer> signer = testSigner();
  std::shared_ptr<const Client> clientFor(const ScriptedServer& s) {
    return NewClient(s.URL(), signer);
  }
};

TEST_F(Exchange, GetSendsAgentIdAndNoBodyHeaders) {
  ScriptedServer server(
      testing::Always(testing::HttpResponseBytes(200, R"({"status":"ok","version":"1"})")));
  auto health = clientFor(server)->Health(Context::Background());
  ASSERT_THAT(health, IsOk());

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const ScriptedRequest& r = reqs[0];
  EXPECT_THAT(r.raw, StartsWith("GET /v1/health HTTP/1.1\r\n"));
  EXPECT_TRUE(r.raw.ends_with("\r\n\r\n"));
  EXPECT_EQ(r.body, "");
  auto names = r.HeaderNames();
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("accept-encoding", "host", "user-agent", "x-agent-id"));
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(r.Header("X-Agent-Id"), signer->PublicKey());
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.Header("User-Agent"), std::string("trelm-cpp/") + kVersion);
}

TEST_F(Exchange, UrlIsBaseUrlAndPathConcatenated) {
  ScriptedServer server(testing::Always(testing::HttpResponseBytes(200, "{}")));
  ASSERT_THAT(NewClient(server.URL() + "/", signer)->Health(Context::Background()), IsOk());
  ASSERT_THAT(NewClient(server.URL() + "/api", signer)->Health(Context::Background()), IsOk());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "//v1/health");
  EXPECT_EQ(reqs[1].target, "/api/v1/health");
}

struct StatusCase {
  const char* name;
  std::string response;
  enum { Ok, DecodeFails, Api } expect;
  std::string hash = {};  // Ok
  long status = 0;        // Api
  std::string code = {};
  std::string message = {};
};

std::string gzipped(int status, std::string_view body) {
  return testing::HttpResponseBytes(status, testing::Gzip(body), "Content-Encoding: gzip\r\n");
}

std::string chunked(int status, std::vector<std::string_view> parts) {
  return testing::ChunkedResponseBytes(status, parts);
}

TEST_F(Exchange, StatusesAndBodies) {
  using testing::HttpResponseBytes;
  const std::string html = "<html><body>Bad Gateway</body></html>\n";
  const StatusCase cases[] = {
      {"200", HttpResponseBytes(200, R"({"hash":"h1","status":"created"})"), StatusCase::Ok, "h1"},
      {"399 is success", HttpResponseBytes(399, R"({"hash":"h399"})"), StatusCase::Ok, "h399"},
      {"null body", HttpResponseBytes(200, "null"), StatusCase::Ok, ""},
      {"whitespace around", HttpResponseBytes(201, " {\"hash\":\"w\"}\n"), StatusCase::Ok, "w"},
      {"gzip", gzipped(200, R"({"hash":"gz"})"), StatusCase::Ok, "gz"},
      {"chunked", chunked(200, {R"({"ha)", R"(sh":"ch)", R"(unked"})"}), StatusCase::Ok, "chunked"},
      {"204 empty", HttpResponseBytes(204, ""), StatusCase::DecodeFails},
      {"unfollowed 302", HttpResponseBytes(302, ""), StatusCase::DecodeFails},
      {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", StatusCase::DecodeFails},
      {"wrong kind", HttpResponseBytes(200, R"({"hash":5})"), StatusCase::DecodeFails},
      {"trailing text", HttpResponseBytes(200, R"({"hash":"a"} x)"), StatusCase::DecodeFails},
      {"400", HttpResponseBytes(400, R"({"error":"bad input","code":"BAD"})"), StatusCase::Api, "",
       400, "BAD", "bad input"},
      {"500 with newline", HttpResponseBytes(500, "{\"error\":\"boom\",\"code\":\"E\"}\n"),
       StatusCase::Api, "", 500, "E", "boom"},
      {"no code", HttpResponseBytes(404, R"({"error":"gone"})"), StatusCase::Api, "", 404, "",
       "gone"},
      {"gzip error body", gzipped(409, R"({"error":"dup","code":"CONFLICT"})"), StatusCase::Api, "",
       409, "CONFLICT", "dup"},
      {"missing error", HttpResponseBytes(400, R"({"code":"X"})"), StatusCase::Api, "", 400,
       "UNKNOWN", R"({"code":"X"})"},
      {"empty error", HttpResponseBytes(400, R"({"error":"","code":"X"})"), StatusCase::Api, "",
       400, "UNKNOWN", R"({"error":"","code":"X"})"},
      {"null error", HttpResponseBytes(400, R"({"error":null,"code":"X"})"), StatusCase::Api, "",
       400, "UNKNOWN", R"({"error":null,"code":"X"})"},
      {"numeric error", HttpResponseBytes(422, R"({"error":5,"code":"X"})"), StatusCase::Api, "",
       422, "UNKNOWN", R"({"error":5,"code":"X"})"},
      {"numeric code", HttpResponseBytes(400, R"({"error":"e","code":7})"), StatusCase::Api, "",
       400, "UNKNOWN", R"({"error":"e","code":7})"},
      {"array", HttpResponseBytes(400, "[1,2]"), StatusCase::Api, "", 400, "UNKNOWN", "[1,2]"},
      {"bare string", HttpResponseBytes(400, R"("nope")"), StatusCase::Api, "", 400, "UNKNOWN",
       R"("nope")"},
      {"html", HttpResponseBytes(502, html), StatusCase::Api, "", 502, "UNKNOWN", html},
      {"plain text", HttpResponseBytes(503, "overloaded\n"), StatusCase::Api, "", 503, "UNKNOWN",
       "overloaded\n"},
      {"empty body", HttpResponseBytes(500, ""), StatusCase::Api, "", 500, "UNKNOWN", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(testing::Always(c.response));
    auto r = getInto(*clientFor(server), Context::Background(), "/v1/thing");
    switch (c.expect) {
      case StatusCase::Ok:
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(r->Hash, c.hash);
        break;
      case StatusCase::DecodeFails:
        EXPECT_THAT(r, HasErrorMessage(StartsWith("trelm: failed to decode response: ")));
        break;
      case StatusCase::Api: {
        ASSERT_THAT(r, IsAPIError(c.status, c.code));
        const auto* api = r.error().As<APIError>();
        EXPECT_EQ(api->Message, c.message);
        EXPECT_EQ(r.error().Message(), "trelm API error [" + std::to_string(c.status) +
                                           "]: " + c.code + " - " + c.message);
        break;
      }
    }
  }
}

TEST_F(Exchange, TheExchangeHandsBackASuccessBodyUndecoded) {
  ScriptedServer server(testing::Always(testing::HttpResponseBytes(203, "not json")));
  auto c = clientFor(server);
  auto reply = detail::doJSON(ClientParts::endpoint(*c), Context::Background(),
                              detail::HttpMethod::Get, "/x", nullptr);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->status, 203);
  EXPECT_EQ(reply->body, "not json");
}

TEST_F(Exchange, FollowsRedirectsUpToTenRequests) {
  ScriptedServer server([](const ScriptedRequest& r, ServerConnection& c) {
    if (r.target == "/moved") {
      c.Write(testing::HttpResponseBytes(302, "", "Location: /v1/health\r\n"));
    } else if (r.target == "/loop") {
      c.Write(testing::HttpResponseBytes(302, "", "Location: /loop\r\n"));
    } else {
      c.Write(testing::HttpResponseBytes(200, R"({"hash":"there"})"));
    }
  });
  auto c = clientFor(server);
  auto moved = getInto(*c, Context::Background(), "/moved");
  ASSERT_THAT(moved, IsOk());
  EXPECT_EQ(moved->Hash, "there");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/v1/health");
  EXPECT_EQ(reqs[1].Header("X-Agent-Id"), signer->PublicKey());

  auto loop = getInto(*c, Context::Background(), "/loop");
  EXPECT_THAT(loop, HasErrorMessage(StartsWith("trelm: request failed: ")));
  EXPECT_EQ(server.RequestCount(), 2u + 10u);
}

struct FailureCase {
  const char* name;
  ScriptedHandler handler;
  const char* prefix;
};

TEST_F(Exchange, TransportFailuresByPhase) {
  const FailureCase cases[] = {
      {"reset before headers", [](const ScriptedRequest&, ServerConnection& c) { c.Reset(); },
       "trelm: request failed: "},
      {"closed before headers", [](const ScriptedRequest&, ServerConnection& c) { c.Close(); },
       "trelm: request failed: "},
      {"half a status line",
       [](const ScriptedRequest&, ServerConnection& c) {
         c.Write("HTTP/1.1 20");
         c.Close();
       },
       "trelm: request failed: "},
      {"body cut short after 200",
       [](const ScriptedRequest&, ServerConnection& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"hash\":");
         c.Close();
       },
       "trelm: failed to read response: "},
      {"body cut short after 500",
       [](const ScriptedRequest&, ServerConnection& c) {
         c.Write("HTTP/1.1 500 Oops\r\nContent-Length: 40\r\n\r\n{\"error\":");
         c.Close();
       },
       "trelm: failed to read response: "},
      {"reset during body",
       [](const ScriptedRequest&, ServerConnection& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"hash\":");
         c.Reset();
       },
       "trelm: failed to read response: "},
      {"chunked body cut short",
       [](const ScriptedRequest&, ServerConnection& c) {
         c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"has\r\n");
         c.Close();
       },
       "trelm: failed to read response: "},
      {"corrupt gzip",
       [](const ScriptedRequest&, ServerConnection& c) {
         c.Write(testing::HttpResponseBytes(200, "\x1f\x8b garbage", "Content-Encoding: gzip\r\n"));
       },
       "trelm: failed to read response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.handler);
    auto r = getInto(*clientFor(server), Context::Background(), "/v1/thing");
    EXPECT_THAT(r, HasErrorMessage(StartsWith(c.prefix)));
    if (!r) {
      EXPECT_EQ(r.error().As<ContextError>(), nullptr);
    }
  }
}

TEST_F(Exchange, BadBaseUrls) {
  struct Case {
    std::string base;
    const char* prefix;
  };
  ScriptedServer closed(testing::Always(""));
  const std::string closedPort = std::to_string(closed.Port());
  const Case cases[] = {
      {"http://[::1", "trelm: failed to create request: "},
      {"http://user:s3cret@[::1", "trelm: failed to create request: "},
      {"http://user:s3cret@127.0.0.1:1", "trelm: request failed: "},
      {"127.0.0.1:" + closedPort, "trelm: failed to create request: "},
      {"ftp://127.0.0.1:" + closedPort, "trelm: request failed: "},
      {"file://", "trelm: request failed: "},
      {"http://127.0.0.1:1", "trelm: request failed: "},  // nothing listens on port 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = NewClient(c.base, signer);  // never fails
    auto r = client->Health(Context::Background());
    EXPECT_THAT(r, HasErrorMessage(StartsWith(c.prefix)));
    EXPECT_THAT(r, HasErrorMessage(::testing::Not(::testing::HasSubstr("s3cret"))));
  }
  EXPECT_EQ(closed.AcceptedConnections(), 0u);
}

// A server that answers "/warm" normally, and otherwise the headers and part
// of a body on "/body", nothing at all elsewhere, and then holds the
// connection open until the client goes. `stalled` is set once the stall
// begins: on "/body" only after the client has read what was written.
ScriptedHandler stallingHandler(std::promise<void>* stalled) {
  return [stalled](const ScriptedRequest& r, ServerConnection& c) {
    if (r.target == "/warm") {
      c.Write(testing::HttpResponseBytes(200, R"({"hash":"warm"})"));
      return;
    }
    if (r.target == "/body") {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"hash\":");
      if (stalled != nullptr) {
        EXPECT_TRUE(c.WaitUntilPeerHasRead(10s)) << "the client did not read the headers";
      }
    }
    if (stalled != nullptr) stalled->set_value();
    c.WaitForPeerClose(10s);
    c.Close();
  };
}

// Two calls before a timed one, so that libcurl's one-time set-up, the
// client's connection and its first reuse are all done before the limit
// starts.
void warmUp(const Client& client) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_THAT(getInto(client, Context::Background(), "/warm"), IsOk()) << "warm-up call " << i;
  }
}

// The time limits of the next two tests. A stalled call wakes on its own at
// least once a second (kMaxPollMs of the transport), so a call that returns
// within `kPromptly` of its start was ended by the limit, not by a poll that
// happened to time out; the rest of that second is slack for a loaded
// machine and sanitizers. The limit on "/body" is longer, since the response
// headers must reach the client before it.
constexpr auto kHeadLimit = 300ms;
constexpr auto kBodyLimit = 500ms;
constexpr auto kPromptly = 950ms;

TEST_F(Exchange, DeadlineEndsAStalledExchange) {
  struct Case {
    const char* path;
    std::chrono::milliseconds deadline;
    const char* message;
  };
  const Case cases[] = {
      {"/head", kHeadLimit, "trelm: request failed: context deadline exceeded"},
      {"/body", kBodyLimit, "trelm: failed to read response: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScriptedServer server(stallingHandler(nullptr));
    auto client = clientFor(server);
    ASSERT_NO_FATAL_FAILURE(warmUp(*client));
    const auto start = std::chrono::steady_clock::now();
    auto ctx = Context::Background().WithTimeout(c.deadline);
    auto r = getInto(*client, ctx, c.path);
    const auto took = since(start);
    EXPECT_THAT(r, HasErrorMessage(c.message));
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().As<ContextError>(), nullptr);
    EXPECT_EQ(r.error().As<ContextError>()->Reason, ContextError::Kind::DeadlineExceeded);
    EXPECT_GE(took, c.deadline - 10ms);
    EXPECT_LT(took, kPromptly);
  }
}

TEST_F(Exchange, WholeRequestTimeoutOfTheTransport) {
  struct Case {
    const char* path;
    std::chrono::milliseconds timeout;
    const char* prefix;
  };
  const Case cases[] = {
      {"/head", kHeadLimit, "trelm: request failed: "},
      {"/body", kBodyLimit, "trelm: failed to read response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScriptedServer server(stallingHandler(nullptr));
    ClientOptions options;
    options.WithTimeout(c.timeout);
    auto client = NewClient(server.URL(), signer, options);
    ASSERT_NO_FATAL_FAILURE(warmUp(*client));
    const auto start = std::chrono::steady_clock::now();
    auto r = getInto(*client, Context::Background(), c.path);
    const auto took = since(start);
    EXPECT_THAT(r, HasErrorMessage(StartsWith(c.prefix)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().As<ContextError>(), nullptr);  // the client's own time-out
    EXPECT_GE(took, c.timeout - 10ms);
    EXPECT_LT(took, kPromptly);
  }
}

TEST_F(Exchange, UserAgentSuffixFollowsTheLibrarysOwnToken) {
  ScriptedServer server(testing::Always(testing::HttpResponseBytes(200, "{}")));
  ClientOptions options;
  options.WithUserAgentSuffix("my-indexer/2.1");
  ASSERT_THAT(NewClient(server.URL(), signer, options)->Health(Context::Background()), IsOk());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), std::string("trelm-cpp/") + kVersion + " my-indexer/2.1");
  EXPECT_EQ(reqs[0].HeaderCount("User-Agent"), 1u);
}

TEST_F(Exchange, TheResponseLimitCountsInflatedBytesAsTheyArrive) {
  constexpr std::size_t kLimit = 1000;
  // {"hash":"aaa…"} of exactly `size` bytes.
  const auto body = [](std::size_t size) {
    return R"({"hash":")" + std::string(size - 11, 'a') + "\"}";
  };
  const std::string over = body(kLimit + 1);
  struct Case {
    const char* name;
    std::string response;  // empty: `over` until the connection closes
    bool ok;
  };
  const Case cases[] = {
      {"exactly the limit", testing::HttpResponseBytes(200, body(kLimit)), true},
      {"one byte more", testing::HttpResponseBytes(200, over), false},
      // Stored deflate blocks: the compressed body is longer than the limit.
      {"gzip inflating to the limit", gzipped(200, body(kLimit)), true},
      {"gzip inflating to one byte more", gzipped(200, over), false},
      {"chunked, one byte more", chunked(200, {over.substr(0, 500), over.substr(500)}), false},
      {"an error status, one byte more", testing::HttpResponseBytes(500, over), false},
      {"no Content-Length, one byte more", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const ScriptedRequest&, ServerConnection& conn) {
      if (!c.response.empty()) {
        conn.Write(c.response);
        return;
      }
      conn.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over);
      conn.Close();
    });
    ClientOptions options;
    options.WithMaxResponseBytes(kLimit);
    auto client = NewClient(server.URL(), signer, options);
    for (int call = 0; call < 2; ++call) {
      auto r = getInto(*client, Context::Background(), "/v1/thing");
      if (c.ok) {
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(r->Hash.size(), kLimit - 11);
      } else {
        EXPECT_THAT(r, HasErrorMessage("trelm: failed to read response: response body exceeds "
                                       "the limit of 1000 bytes"));
      }
    }
    // A connection whose body went past the limit is not used again.
    EXPECT_EQ(server.AcceptedConnections(), c.ok ? 1u : 2u);
  }
}

// The lanes' idle time on a clock that moves only when a test moves it, so
// that the age rule is seen to the nanosecond, without waiting.
class SteppedClock {
 public:
  void Advance(std::chrono::steady_clock::duration d) { at->fetch_add(d.count()); }
  [[nodiscard]] std::function<std::chrono::steady_clock::time_point()> Now() const {
    return [at = at] {
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(*at));
    };
  }

 private:
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> at =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
};

// A pooled connection idle for 2 s is not reused; one idle a tick less is.
TEST_F(Exchange, AConnectionIdleTooLongIsNotReused) {
  ScriptedServer server(testing::Always(testing::HttpResponseBytes(200, R"({"hash":"ok"})")));
  SteppedClock clock;
  detail::CurlTransportOptions options;
  options.clock = clock.Now();
  ASSERT_EQ(options.maxIdleReuse, 2s);
  auto client =
      ClientParts::Make(server.URL(), std::make_shared<detail::CurlTransport>(options), signer);
  constexpr std::chrono::steady_clock::duration kTick(1);
  ASSERT_THAT(getInto(*client, Context::Background(), "/a"), IsOk());
  clock.Advance(2s - kTick);
  ASSERT_THAT(getInto(*client, Context::Background(), "/b"), IsOk());
  clock.Advance(2s);
  ASSERT_THAT(getInto(*client, Context::Background(), "/c"), IsOk());
  ASSERT_THAT(getInto(*client, Context::Background(), "/d"), IsOk());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].connection, 1u);
  EXPECT_EQ(reqs[1].connection, 1u) << "a connection idle for less than 2 s was not reused";
  EXPECT_EQ(reqs[2].connection, 2u) << "a connection idle for 2 s was reused";
  EXPECT_EQ(reqs[3].connection, 2u);
}

// Several lanes idle at once, all past the age: every one is dropped with
// its connection, not only the oldest.
TEST_F(Exchange, EveryLaneIdleTooLongIsDropped) {
  constexpr std::size_t kLanes = 4;
  std::mutex mu;
  std::condition_variable allIn;
  std::size_t waiting = 0;
  bool gathered = false;
  ScriptedServer server([&](const ScriptedRequest& r, ServerConnection& c) {
    if (r.target == "/together") {
      // Held until all of them are in, so that each needs a lane of its own.
      std::unique_lock lock(mu);
      if (++waiting == kLanes) gathered = true;
      allIn.notify_all();
      allIn.wait_for(lock, 10s, [&] { return gathered; });
    }
    c.Write(testing::HttpResponseBytes(200, R"({"hash":"ok"})"));
  });
  SteppedClock clock;
  detail::CurlTransportOptions options;
  options.clock = clock.Now();
  auto transport = std::make_shared<detail::CurlTransport>(options);
  auto client = ClientParts::Make(server.URL(), transport, signer);
  {
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < kLanes; ++i) {
      callers.emplace_back(
          [&] { EXPECT_THAT(getInto(*client, Context::Background(), "/together"), IsOk()); });
    }
  }
  ASSERT_EQ(transport->IdleLanes(), kLanes);
  ASSERT_EQ(server.AcceptedConnections(), kLanes);
  clock.Advance(options.maxIdleReuse);
  ASSERT_THAT(getInto(*client, Context::Background(), "/after"), IsOk());
  EXPECT_EQ(transport->IdleLanes(), 1u) << "a lane past the age was kept";
  EXPECT_EQ(server.AcceptedConnections(), kLanes + 1) << "an old connection was reused";
}

TEST_F(Exchange, CancellationFromAnotherThreadEndsTheCallPromptly) {
  struct Case {
    const char* path;
    const char* message;
    int layers;  // cancellable ancestors; the call listens to every one
  };
  const Case cases[] = {
      {"/head", "trelm: request failed: context canceled", 0},
      {"/body", "trelm: failed to read response: context canceled", 0},
      {"/head", "trelm: request failed: context canceled", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + std::to_string(c.layers) + " layers");
    std::promise<void> stalled;
    auto stalledNow = stalled.get_future();
    ScriptedServer server(stallingHandler(&stalled));
    auto client = clientFor(server);
    Context parent = Context::Background();
    std::vector<CancelHandle> ancestors;
    for (int i = 0; i < c.layers; ++i) {
      auto [child, handle] = parent.WithCancel();
      parent = child;
      ancestors.push_back(handle);
    }
    auto [ctx, cancel] = parent.WithCancel();
    std::atomic<std::chrono::steady_clock::time_point::rep> cancelledAt{0};
    std::thread canceller([&, cancel = cancel] {
      stalledNow.wait();
      cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
      cancel();
    });
    auto r = getInto(*client, ctx, c.path);
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    const auto latency = returned - std::chrono::steady_clock::time_point(
                                        std::chrono::steady_clock::duration(cancelledAt.load()));
    std::printf("[ figure ] %s: returned %lld us after cancel\n", c.path,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(latency).count()));
    EXPECT_THAT(r, HasErrorMessage(c.message));
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().As<ContextError>(), nullptr);
    EXPECT_EQ(r.error().As<ContextError>()->Reason, ContextError::Kind::Canceled);
    EXPECT_LT(latency, 500ms);  // the aim is well under 50 ms
  }
}

TEST_F(Exchange, AnEndedContextSendsNothing) {
  ScriptedServer server(testing::Always(testing::HttpResponseBytes(200, "{}")));
  auto client = clientFor(server);
  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_THAT(client->Health(cancelled),
              HasErrorMessage("trelm: request failed: context canceled"));
  auto expired = Context::Background().WithDeadline(Context::Clock::now() - 1ms);
  EXPECT_THAT(client->Health(expired),
              HasErrorMessage("trelm: request failed: context deadline exceeded"));
  EXPECT_EQ(server.AcceptedConnections(), 0u);
}

TEST_F(Exchange, ReusesOneConnectionAndRecoversAfterFailures) {
  std::atomic<bool> cutNext{false};
  ScriptedServer server([&](const ScriptedRequest& r, ServerConnection& c) {
    if (cutNext.exchange(false)) {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{");
      c.Close();
    } else if (r.target == "/refuse") {
      c.Write(testing::HttpResponseBytes(400, R"({"error":"no","code":"NO"})"));
    } else {
      c.Write(testing::HttpResponseBytes(200, R"({"hash":"ok"})"));
    }
  });
  auto client = clientFor(server);
  for (int i = 0; i < 3; ++i) ASSERT_THAT(getInto(*client, Context::Background(), "/a"), IsOk());
  // An error status is an answer, not a transport failure: the connection stays.
  EXPECT_THAT(getInto(*client, Context::Background(), "/refuse"), IsAPIError(400, "NO"));
  for (int i = 0; i < 2; ++i) ASSERT_THAT(getInto(*client, Context::Background(), "/a"), IsOk());
  EXPECT_EQ(server.AcceptedConnections(), 1u);

  cutNext = true;
  EXPECT_THAT(getInto(*client, Context::Background(), "/a"),
              HasErrorMessage(StartsWith("trelm: failed to read response: ")));
  for (int i = 0; i < 3; ++i) ASSERT_THAT(getInto(*client, Context::Background(), "/a"), IsOk());
  EXPECT_EQ(server.AcceptedConnections(), 2u);
  EXPECT_EQ(server.RequestCount(), 10u);  // nothing was retried
}

}  // namespace
}  // namespace trelm
