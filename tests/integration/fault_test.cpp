// SPDX-License-Identifier: Apache-2.0
// Faults and odd answers from a loopback server, through the public API of
// one client: every case must end in the right kind of error (or the right
// success), within its time bound, and the same client must serve the next
// call normally. At the end the client has kept no more than one idle lane
// and no file descriptor has been leaked.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "detail/client/client_access.hpp"
#include "detail/http/curl_transport.hpp"
#include "detail/keys/signer_access.hpp"
#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "testing/signers.hpp"
#include "testing/waiting.hpp"
#include "trelm/client.hpp"

namespace trelm {
namespace {

using testing::HasErrorMessage;
using testing::IsAPIError;
using testing::IsOk;
using testing::ScriptedRequest;
using testing::ScriptedServer;
using testing::ServerConnection;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::shared_ptr<const Signer> testSigner() { return testing::SeededSigner(0x40); }

std::size_t openFileDescriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream itself
}

std::string healthBody(std::string_view status) {
  return std::string(R"({"status":")") + std::string(status) +
         R"(","version":"v","assertions_count":7})";
}

const std::string kHeadThenPart = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":";

enum class Call { Health, Assert };

struct Expect {
  enum Kind { Ok, Prefix, Exact, API } kind = Ok;
  std::string text;  // the prefix or the exact message
  long status = 0;   // for API
  std::string code;  // for API
};

using Reply = std::function<void(const ScriptedRequest&, ServerConnection&)>;

struct FaultCase {
  FaultCase(std::string n, Reply r, Expect e, Call c = Call::Health)
      : name(std::move(n)), reply(std::move(r)), expect(std::move(e)), call(c) {}

  std::string name;
  Reply reply;
  Expect expect;
  Call call;
  std::optional<std::chrono::milliseconds> deadline;  // a context deadline
  // Cancelled from another thread once the reply has notified this.
  std::shared_ptr<testing::Notification> cancelWhen;
  std::chrono::milliseconds within = 5s;                   // the call returns within this
  std::function<void(const HealthResponse&)> checkHealth;  // for Ok health answers
  std::size_t requests = 1;                                // requests the case makes
};

// A reset makes the peer's kernel drop data it has not read yet; give the
// client time to read what was written before resetting.
void settle() { std::this_thread::sleep_for(100ms); }

void stall(ServerConnection& c) {
  c.WaitForPeerClose(15s);
  c.Close();
}

Expect ok() { return {Expect::Ok, "", 0, ""}; }
Expect prefix(std::string p) { return {Expect::Prefix, std::move(p), 0, ""}; }
Expect exact(std::string m) { return {Expect::Exact, std::move(m), 0, ""}; }
Expect api(long status, std::string code) { return {Expect::API, "", status, std::move(code)}; }

const std::string kRequestFailed = "trelm: request failed: ";
const std::string kReadFailed = "trelm: failed to read response: ";
const std::string kDecodeFailed = "trelm: failed to decode response: ";

std::vector<FaultCase> faultCases() {
  // Just under the default response limit of 64 MiB, with the members.
  const std::size_t bigSize = std::size_t{60} << 20;
  std::vector<FaultCase> cases;
  auto add = [&](FaultCase c) { cases.push_back(std::move(c)); };

  add({"reset before the status line", [](auto&, auto& c) { c.Reset(); }, prefix(kRequestFailed)});
  {
    // libcurl sends a request again, once, on a fresh connection when a
    // reused connection closes before any byte of an answer (the keep-alive
    // race); here the fresh connection is closed too.
    FaultCase closed{"closed before the status line", [](auto&, auto& c) { c.Close(); },
                     prefix(kRequestFailed)};
    closed.requests = 2;
    add(std::move(closed));
    // A submission is never sent twice: the transport refuses that resend,
    // and allows a second send only after a redirect it follows.
    FaultCase closedPost{"closed before the status line, a submission",
                         [](auto&, auto& c) { c.Close(); }, prefix(kRequestFailed), Call::Assert};
    closedPost.requests = 1;
    add(std::move(closedPost));
  }
  add({"reset mid-headers",
       [](auto&, auto& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Type: applic");
         c.Reset();
       },
       prefix(kRequestFailed)});
  add({"reset mid-body after 200",
       [](auto&, auto& c) {
         c.Write(kHeadThenPart);
         settle();
         c.Reset();
       },
       prefix(kReadFailed)});
  add({"reset mid-body after 500",
       [](auto&, auto& c) {
         c.Write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{\"error\":");
         settle();
         c.Reset();
       },
       prefix(kReadFailed)});
  add({"body shorter than its Content-Length",
       [](auto&, auto& c) {
         c.Write(kHeadThenPart);
         c.Close();
       },
       prefix(kReadFailed)});
  {
    FaultCase longer{"body longer than its Content-Length",
                     [](auto&, auto& c) {
                       const std::string body = healthBody("declared");
                       c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body + healthBody("excess"));
                     },
                     ok()};
    longer.checkHealth = [](const HealthResponse& h) { EXPECT_EQ(h.Status, "declared"); };
    add(std::move(longer));
  }
  {
    FaultCase gz{"gzip body (control)",
                 [](auto&, auto& c) {
                   c.Write(testing::HttpResponseBytes(200, testing::Gzip(healthBody("zipped")),
                                                      "Content-Encoding: gzip\r\n"));
                 },
                 ok()};
    gz.checkHealth = [](const HealthResponse& h) { EXPECT_EQ(h.Status, "zipped"); };
    add(std::move(gz));
  }
  add({"gzip with a broken header",
       [](auto&, auto& c) {
         c.Write(testing::HttpResponseBytes(200, "\x1f\x8b garbage", "Content-Encoding: gzip\r\n"));
       },
       prefix(kReadFailed)});
  add({"gzip with corrupt deflate data",
       [](auto&, auto& c) {
         // A valid gzip header, then a deflate block of the reserved type 3.
         const std::string z("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x07garbage", 17);
         c.Write(testing::HttpResponseBytes(200, z, "Content-Encoding: gzip\r\n"));
       },
       prefix(kReadFailed)});
  {
    // libcurl itself would hand back what inflated so far and report no
    // error; the transport inflates and notices the missing end.
    FaultCase cut{"gzip stream cut short",
                  [](auto&, auto& c) {
                    std::string z = testing::Gzip(healthBody("zipped"));
                    z.resize(z.size() / 2);
                    c.Write(testing::HttpResponseBytes(200, z, "Content-Encoding: gzip\r\n"));
                  },
                  prefix(kReadFailed)};
    add(std::move(cut));
  }
  add({"chunk size that is not hex",
       [](auto&, auto& c) {
         c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
         c.Close();
       },
       prefix(kReadFailed)});
  add({"chunk longer than announced",
       [](auto&, auto& c) {
         c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}xx\r\n0\r\n\r\n");
         c.Close();
       },
       prefix(kReadFailed)});
  add({"chunked body without its last chunk",
       [](auto&, auto& c) {
         c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n");
         c.Close();
       },
       prefix(kReadFailed)});
  {
    // A stalled call wakes on its own at least once a second (the poll cap
    // of the transport): returning within 950 ms shows that the deadline
    // ended it; the rest of that second is slack for load and sanitizers.
    FaultCase s{"stall before the headers, 300 ms deadline", [](auto&, auto& c) { stall(c); },
                exact(kRequestFailed + "context deadline exceeded")};
    s.deadline = 300ms;
    s.within = 950ms;
    add(std::move(s));
  }
  {
    // Longer, as the headers must reach the client before the deadline.
    FaultCase s{"stall during the body, 500 ms deadline",
                [](auto&, auto& c) {
                  c.Write(kHeadThenPart);
                  stall(c);
                },
                exact(kReadFailed + "context deadline exceeded")};
    s.deadline = 500ms;
    s.within = 950ms;
    add(std::move(s));
  }
  {
    auto requested = std::make_shared<testing::Notification>();
    FaultCase s{"cancelled before the headers",
                [requested](auto&, auto& c) {
                  requested->Notify();
                  stall(c);
                },
                exact(kRequestFailed + "context canceled")};
    s.cancelWhen = requested;
    s.within = 2s;
    add(std::move(s));
  }
  {
    auto headersRead = std::make_shared<testing::Notification>();
    FaultCase s{"cancelled mid-body",
                [headersRead](auto&, auto& c) {
                  c.Write(kHeadThenPart);
                  EXPECT_TRUE(c.WaitUntilPeerHasRead(10s)) << "the client did not read the headers";
                  headersRead->Notify();
                  stall(c);
                },
                exact(kReadFailed + "context canceled")};
    s.cancelWhen = headersRead;
    s.within = 2s;
    add(std::move(s));
  }
  {
    FaultCase loop{"redirect loop",
                   [](auto&, auto& c) {
                     c.Write(testing::HttpResponseBytes(302, "", "Location: /v1/health\r\n"));
                   },
                   prefix(kRequestFailed)};
    loop.requests = 10;  // the first request and 9 redirects
    add(std::move(loop));
    // A 307 keeps the method and the body: the submission's body is sent
    // again, whole, to the new place.
    FaultCase moved{
        "307 for a submission, then 201",
        [](const testing::ScriptedRequest& r, auto& c) {
          if (r.target == "/v1/assert") {
            c.Write(testing::HttpResponseBytes(307, "", "Location: /v2/assert\r\n"));
            return;
          }
          const bool same = r.method == "POST" && r.body.starts_with("{\"subject\":");
          // Anything but the same POST with its body fails the call.
          c.Write(same ? testing::HttpResponseBytes(201, R"({"hash":"h307","status":"created"})")
                       : testing::HttpResponseBytes(500, "body not sent again"));
        },
        ok(), Call::Assert};
    moved.requests = 2;
    add(std::move(moved));
  }
  {
    FaultCase big{"a 60 MiB body, read whole",
                  [bigSize](auto&, auto& c) {
                    std::string body = R"({"status":"big","version":")";
                    body.append(bigSize, 'v');
                    body += R"(","assertions_count":1})";
                    c.Write(testing::HttpResponseBytes(200, body));
                  },
                  ok()};
    big.within = 120s;
    big.checkHealth = [bigSize](const HealthResponse& h) {
      EXPECT_EQ(h.Status, "big");
      EXPECT_EQ(h.Version.size(), bigSize);
    };
    add(std::move(big));
  }
  {
    // Bytes for as long as the client reads them; and 1 MB of gzip that
    // inflates to 1 GiB. Both end at the default limit, long before the
    // whole-request time-out.
    const std::string overLimit = kReadFailed + "response body exceeds the limit of 67108864 bytes";
    FaultCase endless{"an endless body",
                      [](auto&, auto& c) {
                        c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n");
                        const std::string block(std::size_t{1} << 16, ' ');
                        while (c.Write(block)) {
                        }
                        c.Close();
                      },
                      exact(overLimit)};
    endless.within = 20s;
    add(std::move(endless));
    FaultCase bomb{"a gzip body of 1 MB that inflates to 1 GiB",
                   [bomb = testing::HttpResponseBytes(200, testing::GzipOfZeros(1024),
                                                      "Content-Encoding: gzip\r\n")](
                       auto&, auto& c) { c.Write(bomb); },
                   exact(overLimit)};
    bomb.within = 20s;
    add(std::move(bomb));
  }
  {
    FaultCase cont{"100 Continue, then 200",
                   [](auto&, auto& c) {
                     c.Write("HTTP/1.1 100 Continue\r\n\r\n" +
                             testing::HttpResponseBytes(200, healthBody("after-100")));
                   },
                   ok()};
    cont.checkHealth = [](const HealthResponse& h) { EXPECT_EQ(h.Status, "after-100"); };
    add(std::move(cont));
  }
  {
    FaultCase proc{"102 Processing twice, then 200",
                   [](auto&, auto& c) {
                     c.Write("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" +
                             testing::HttpResponseBytes(200, healthBody("after-102")));
                   },
                   ok()};
    proc.checkHealth = [](const HealthResponse& h) { EXPECT_EQ(h.Status, "after-102"); };
    add(std::move(proc));
  }
  add({"100 Continue, then 201 to a submission",
       [](auto&, auto& c) {
         c.Write("HTTP/1.1 100 Continue\r\n\r\n" +
                 testing::HttpResponseBytes(201, R"({"hash":"h100","status":"created"})"));
       },
       ok(), Call::Assert});
  // A 101 the client never asked for is no answer to its request.
  add({"101 Switching Protocols, then close",
       [](auto&, auto& c) {
         c.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n");
         c.Close();
       },
       prefix(kRequestFailed)});
  add({"304 with no body", [](auto&, auto& c) { c.Write("HTTP/1.1 304 Not Modified\r\n\r\n"); },
       prefix(kDecodeFailed)});
  {
    FaultCase moved{
        "302 without Location, with a JSON body",
        [](auto&, auto& c) { c.Write(testing::HttpResponseBytes(302, healthBody("moved"))); },
        ok()};
    moved.checkHealth = [](const HealthResponse& h) { EXPECT_EQ(h.Status, "moved"); };
    add(std::move(moved));
  }
  {
    FaultCase s399{
        "399 with a JSON body",
        [](auto&, auto& c) { c.Write(testing::HttpResponseBytes(399, healthBody("399"))); }, ok()};
    s399.checkHealth = [](const HealthResponse& h) { EXPECT_EQ(h.Status, "399"); };
    add(std::move(s399));
  }
  add({"399 with an HTML body",
       [](auto&, auto& c) { c.Write(testing::HttpResponseBytes(399, "<html>odd</html>")); },
       prefix(kDecodeFailed)});
  add({"400 with an error body",
       [](auto&, auto& c) {
         c.Write(testing::HttpResponseBytes(400, R"({"error":"bad thing","code":"BAD"})"));
       },
       api(400, "BAD")});
  add({"599 with a text body",
       [](auto&, auto& c) { c.Write(testing::HttpResponseBytes(599, "upstream went away\n")); },
       api(599, "UNKNOWN")});
  add({"a status line that is not HTTP",
       [](auto&, auto& c) {
         c.Write("SSH-2.0-OpenSSH_9.2\r\n");
         c.Close();
       },
       prefix(kRequestFailed)});
  add({"a status code that is not a number",
       [](auto&, auto& c) {
         c.Write("HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\n{}");
         c.Close();
       },
       prefix(kRequestFailed)});
  add({"a header line of 1 MB",
       [](auto&, auto& c) {
         c.Write("HTTP/1.1 200 OK\r\nX-Big: " + std::string(std::size_t{1} << 20, 'h') +
                 "\r\nContent-Length: 2\r\n\r\n{}");
         c.Close();
       },
       prefix(kRequestFailed)});
  add({"a negative Content-Length",
       [](auto&, auto& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n{}");
         c.Close();
       },
       prefix(kRequestFailed)});
  return cases;
}

Assertion validAssertion() {
  return NewAssertion("fault", "test")
      .WithNumber(1)
      .WithConfidence(0.5)
      .WithSourceHash(std::string(64, 'a'))
      .Build();
}

void checkOutcome(const FaultCase& c, const Result<void>& r) {
  SCOPED_TRACE(r ? std::string("the call succeeded") : "the call failed: " + r.error().Message());
  switch (c.expect.kind) {
    case Expect::Ok:
      EXPECT_THAT(r, IsOk());
      break;
    case Expect::Prefix:
      EXPECT_THAT(r, HasErrorMessage(StartsWith(c.expect.text)));
      break;
    case Expect::Exact:
      EXPECT_THAT(r, HasErrorMessage(c.expect.text));
      break;
    case Expect::API:
      EXPECT_THAT(r, IsAPIError(c.expect.status, c.expect.code));
      break;
  }
  if (r) return;
  // The kind follows from the case: the context's end, the service's
  // refusal, an answer that does not decode, or no usable answer at all.
  ErrorKind kind = ErrorKind::Transport;
  if (c.deadline) {
    kind = ErrorKind::Timeout;
  } else if (c.cancelWhen) {
    kind = ErrorKind::Canceled;
  } else if (c.expect.kind == Expect::API) {
    kind = ErrorKind::API;
  } else if (c.expect.text.starts_with(kDecodeFailed)) {
    kind = ErrorKind::Decode;
  }
  EXPECT_THAT(r, testing::IsKind(kind));
}

TEST(Faults, EveryFaultGivesItsErrorAndTheClientStaysUsable) {
  // One throwaway call first, so that libcurl's one-time set-up does not
  // count as a leaked descriptor.
  {
    ScriptedServer warm(testing::Always(testing::HttpResponseBytes(200, healthBody("warm"))));
    ASSERT_THAT(NewClient(warm.URL(), testSigner())->Health(Context::Background()), IsOk());
  }
  const std::size_t fdsBefore = openFileDescriptors();
  {
    const std::vector<FaultCase> cases = faultCases();
    std::atomic<int> active{-1};  // -1: answer normally
    ScriptedServer server([&](const ScriptedRequest& req, ServerConnection& conn) {
      const int i = active.load();
      if (i < 0) {
        conn.Write(testing::HttpResponseBytes(200, healthBody("normal")));
        return;
      }
      cases[static_cast<std::size_t>(i)].reply(req, conn);
    });
    auto client = NewClient(server.URL(), testSigner());

    for (std::size_t i = 0; i < cases.size(); ++i) {
      const FaultCase& c = cases[i];
      SCOPED_TRACE(c.name);
      active = static_cast<int>(i);
      const std::size_t requestsBefore = server.RequestCount();

      // Timed from before the deadline is set and the canceller starts, so a
      // loaded machine can only make the call look slower, never faster.
      const auto start = std::chrono::steady_clock::now();
      Context ctx = Context::Background();
      if (c.deadline) ctx = ctx.WithTimeout(*c.deadline);
      std::optional<std::jthread> canceller;
      if (c.cancelWhen) {
        auto [cancellable, cancel] = ctx.WithCancel();
        ctx = cancellable;
        canceller.emplace([cancel = cancel, when = c.cancelWhen] {
          when->WaitFor(10s);
          cancel();
        });
      }

      Result<void> outcome;
      std::shared_ptr<HealthResponse> health;
      if (c.call == Call::Health) {
        auto r = client->Health(ctx);
        if (r) {
          health = *r;
        } else {
          outcome = std::unexpected(r.error());
        }
      } else {
        auto r = client->Assert(ctx, validAssertion());
        if (!r) outcome = std::unexpected(r.error());
      }
      const auto took = std::chrono::steady_clock::now() - start;
      canceller.reset();

      std::printf("[ fault ] %-48s %6lld ms  %s\n", c.name.c_str(),
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                  outcome ? "ok" : outcome.error().Message().substr(0, 110).c_str());
      checkOutcome(c, outcome);
      if (health && c.checkHealth) c.checkHealth(*health);
      EXPECT_LT(took, c.within);
      if (c.deadline) {
        EXPECT_GE(took, *c.deadline - 10ms);
      }
      if (c.cancelWhen) {
        EXPECT_TRUE(c.cancelWhen->HasBeenNotified()) << "cancelled before the reply was ready";
      }
      // The server counts a request on its own thread, which may not have
      // got to it yet when a call that gave up early returns.
      testing::WaitUntil([&] { return server.RequestCount() - requestsBefore >= c.requests; }, 5s);
      EXPECT_EQ(server.RequestCount() - requestsBefore, c.requests) << "nothing is retried";

      // The same client serves the next call.
      active = -1;
      auto next = client->Health(Context::Background().WithTimeout(10s));
      ASSERT_THAT(next, IsOk());
      EXPECT_EQ((*next)->Status, "normal");
    }

    const auto& transport = detail::ClientAccess::exchange(*client).transport();
    const auto* curl = dynamic_cast<const detail::CurlTransport*>(transport.get());
    ASSERT_NE(curl, nullptr);
    EXPECT_LE(curl->IdleLanes(), 1u) << "sequential calls need one lane at most";
  }
  EXPECT_EQ(openFileDescriptors(), fdsBefore) << "a descriptor outlived its client and server";
}

// A port that refuses connections, then starts listening: the client that
// met the refusal is the one that then succeeds.
TEST(Faults, ARefusedConnectionFailsAndTheSameClientWorksOnceTheServiceListens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  // Bound but not listening: a connection attempt is refused.
  auto client = NewClient("http://127.0.0.1:" + std::to_string(port), testSigner());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(client->Health(Context::Background()),
              HasErrorMessage(StartsWith("trelm: request failed: ")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  ASSERT_EQ(::listen(fd, 4), 0);
  std::thread server([fd] {
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer =
        testing::HttpResponseBytes(200, healthBody("listening"), "Connection: close\r\n");
    (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(conn);
  });
  auto health = client->Health(Context::Background().WithTimeout(10s));
  server.join();
  ::close(fd);
  ASSERT_THAT(health, IsOk());
  EXPECT_EQ((*health)->Status, "listening");
}

}  // namespace
}  // namespace trelm
