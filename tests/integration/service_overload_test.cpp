// SPDX-License-Identifier: Apache-2.0
// The local service under connections that hold on: many idle keep-alive
// connections and slow senders that trickle a request a byte at a time must
// not keep other clients waiting; a request's head and body share one
// deadline however the bytes are spaced; idle connections close after the
// keep-alive time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/server.hpp"
#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "testing/waiting.hpp"
#include "trelm/trelm.hpp"

namespace trelm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::IsOk;

const std::string kHealth = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";

// A connected socket of the test's own; closed with the object.
class Connection {
 public:
  // With `receiveBuffer`, the socket's receive buffer is that small, so
  // that an answer not read stays with the server.
  // From `source`, one of the loopback addresses, when given.
  explicit Connection(int port, int receiveBuffer = 0, const char* source = nullptr)
      : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  Connection(Connection&& other) noexcept : fd(other.fd), connected(other.connected) {
    other.fd = -1;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }

  bool Send(std::string_view bytes) const {
    return connected && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(bytes.size());
  }

  // The status of one answer, read to the end of its body; 0 when the server
  // closed first.
  int ReadAnswer() const {
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      in.append(buf, static_cast<std::size_t>(n));
      const auto end = in.find("\r\n\r\n");
      const auto length = in.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos && length < end &&
          in.size() >= end + 4 + std::stoul(in.substr(length + 16))) {
        return std::stoi(in.substr(9, 3));
      }
    }
    return 0;
  }

  // Everything the server sends until it closes (or 10 s pass without a
  // byte).
  std::string ReadToClose() const {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
  }

  // Whether the server has ended the connection, after what it sent before
  // (read and dropped now, without waiting for more).
  bool EndedByServer() const {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
  }
  // Whether the service has read every byte sent so far.
  bool PeerHasRead() const { return testing::PeerHasRead(fd); }

  // Whether the server has closed its end (without waiting for it).
  bool ClosedByServer() const {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd;
  bool connected = false;
};

service::ServerOptions quietLoopback() {
  service::ServerOptions o;
  o.Port = 0;
  o.Quiet = true;
  return o;
}

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(ServiceOverload, ANormalRequestIsAnsweredWhileManyConnectionsHoldOn) {
  // Far fewer workers than slow senders: a request still arriving holds none.
  auto options = quietLoopback();
  options.Threads = 8;
  // The setup takes a while on a loaded machine: no connection may reach
  // its time-out before the end, or it could not be told from one dropped
  // to make room.
  options.KeepAliveTimeout = std::chrono::seconds(120);
  options.RequestTimeout = std::chrono::seconds(120);
  auto server = service::Server::Start(options);
  ASSERT_THAT(server, IsOk());
  const int port = (*server)->Port();

  // 200 idle keep-alive connections, each after one answered request: more
  // than the connection pool of several busy clients.
  std::vector<Connection> idle;
  idle.reserve(200);
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().Send(kHealth)) << i;
    ASSERT_EQ(idle.back().ReadAnswer(), 200) << i;
  }
  // 64 slow senders, each inside a request and sending a byte every 2 s.
  std::vector<Connection> slow;
  slow.reserve(64);
  const std::string head = "POST /v1/assert HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  for (int i = 0; i < 64; ++i) {
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().Send(head.substr(0, 1))) << i;
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (std::size_t at = 1; !done && at < head.size(); ++at) {
      for (int waited = 0; !done && waited < 2000; waited += 10) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      for (auto& c : slow) c.Send(head.substr(at, 1));
    }
  });
  // The service has taken every slow request up: accepted it and read its
  // first byte.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return std::all_of(slow.begin(), slow.end(),
                           [](const Connection& c) { return c.PeerHasRead(); });
      },
      std::chrono::seconds(60)));

  auto signer = GenerateSigner().value();
  auto client = NewClient((*server)->BaseURL(), signer);
  const auto start = Clock::now();
  auto health = client->Health(Context::Background());
  const auto healthTook = since(start);
  auto hash = client->Assert(
      Context::Background(),
      NewAssertion("Probe", "p").WithNumber(1).WithSourceHash(std::string(64, '0')).Build());
  const auto bothTook = since(start);
  EXPECT_THAT(health, IsOk());
  EXPECT_THAT(hash, IsOk());
  EXPECT_LT(healthTook.count(), 1000);
  EXPECT_LT((bothTook - healthTook).count(), 1000);

  // Neither kind was dropped to make room: the slow senders are still being
  // read, and an idle connection takes its next request.
  for (const auto& c : slow) EXPECT_FALSE(c.ClosedByServer());
  ASSERT_TRUE(idle.front().Send(kHealth));
  EXPECT_EQ(idle.front().ReadAnswer(), 200);

  // The stop closes the slow senders and the idle connections at once, or
  // after a short grace, whatever they do; it does not wait for their
  // request deadline.
  const auto stopping = Clock::now();
  (*server)->Stop();
  EXPECT_LT(since(stopping).count(), 5000);
  for (const auto& c : slow) EXPECT_EQ(c.ReadAnswer(), 0);
  done = true;
  trickle.join();
}

TEST(ServiceOverload, TheHeadAndBodyOfARequestShareOneDeadline) {
  auto options = quietLoopback();
  options.RequestTimeout = milliseconds(500);
  auto server = service::Server::Start(options);
  ASSERT_THAT(server, IsOk());

  // Every byte comes 50 ms after the one before, far inside any time-out for
  // one read, but the whole head would take seconds.
  Connection c((*server)->Port());
  const std::string head =
      "GET /v1/health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
  ASSERT_TRUE(c.Send(head.substr(0, 26)));  // the request line, at once
  const auto start = Clock::now();
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (std::size_t at = 26; !done && at < head.size(); ++at) {
      std::this_thread::sleep_for(milliseconds(50));
      if (!c.Send(head.substr(at, 1))) return;
    }
  });
  EXPECT_EQ(c.ReadAnswer(), 400);
  const auto took = since(start);
  done = true;
  trickle.join();
  EXPECT_GE(took.count(), 400);
  EXPECT_LT(took.count(), 2500);

  // A request that arrives in time on a fresh connection is served.
  Connection next((*server)->Port());
  ASSERT_TRUE(next.Send(kHealth));
  EXPECT_EQ(next.ReadAnswer(), 200);
}

TEST(ServiceOverload, AnIdleConnectionIsClosedAfterTheKeepAliveTime) {
  auto options = quietLoopback();
  options.KeepAliveTimeout = milliseconds(300);
  auto server = service::Server::Start(options);
  ASSERT_THAT(server, IsOk());

  Connection c((*server)->Port());
  ASSERT_TRUE(c.Send(kHealth));
  ASSERT_EQ(c.ReadAnswer(), 200);
  const auto start = Clock::now();
  EXPECT_EQ(c.ReadAnswer(), 0);  // blocks until the server closes
  EXPECT_GE(since(start).count(), 250);
  EXPECT_LT(since(start).count(), 3000);
}

TEST(ServiceOverload, AConnectionBusyForLongerThanTheRequestDeadlineKeepsBeingServed) {
  auto options = quietLoopback();
  options.RequestTimeout = milliseconds(300);
  auto server = service::Server::Start(options);
  ASSERT_THAT(server, IsOk());

  // Back-to-back requests on one connection for several deadlines in all,
  // and at least three of them however slowly they go: the deadline is each
  // request's own.
  Connection c((*server)->Port());
  const auto start = Clock::now();
  int answered = 0;
  while ((since(start) < milliseconds(1500) || answered < 3) &&
         since(start) < std::chrono::seconds(60)) {
    // In two parts, so that every request spends a while arriving.
    ASSERT_TRUE(c.Send(kHealth.substr(0, 10))) << answered;
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(c.Send(kHealth.substr(10))) << answered;
    ASSERT_EQ(c.ReadAnswer(), 200)
        << "request " << answered << " after " << since(start).count() << " ms";
    ++answered;
  }
  EXPECT_GE(answered, 3);
}

// A request refused before its body is read leaves bytes on the connection
// whose meaning is unknown: they must never be served as a request.
TEST(ServiceOverload, ARefusedRequestClosesItsConnection) {
  auto server = service::Server::Start(quietLoopback());
  ASSERT_THAT(server, IsOk());
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const std::string post =
      "POST /v1/assert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string hiddenLength = std::to_string(kHealth.size());
  const Case cases[] = {
      {"body over the limit", post + "Content-Length: 2000000\r\n\r\n", 413},
      {"bad Content-Length", post + "Content-Length: 12abc\r\n\r\n", 400},
      {"differing Content-Lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"chunked body", post + "Transfer-Encoding: chunked\r\n\r\n5\r\n", 411},
      {"chunked body in lower case", post + "transfer-encoding: chunked\r\n\r\n5\r\n", 411},
      // A length another reader might take, or the same one read twice:
      // the request hidden in the body would otherwise be served.
      {"space before the colon", post + "Content-Length : " + hiddenLength + "\r\n\r\n", 400},
      {"folded length", post + "X-A: b\r\n Content-Length: " + hiddenLength + "\r\n\r\n", 400},
      {"space before the coding's colon", post + "Transfer-Encoding : chunked\r\n\r\n", 400},
      {"a NUL in the head", post + std::string("X-A: \0\r\n\r\n", 9), 400},
      {"a bare CR in the head", post + "X-A: b\rContent-Length: " + hiddenLength + "\r\n\r\n", 400},
      {"the same length twice",
       post + "Content-Length: " + hiddenLength + "\r\nContent-Length: " + hiddenLength +
           "\r\n\r\n",
       400},
      {"head over the limit", post + "X-Big: " + std::string(70'000, 'a') + "\r\n\r\n", 431},
      // httplib reads no body for a GET: the answer goes out, and the
      // connection must not take the body's bytes for a request.
      {"body on a GET",
       "GET /v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kHealth.size()) +
           "\r\n\r\n",
       200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c((*server)->Port());
    // The smuggled request follows at once, as the body's first bytes.
    ASSERT_TRUE(c.Send(k.head + kHealth));
    const std::string all = c.ReadToClose();
    ASSERT_GE(all.size(), 12u) << all;
    EXPECT_EQ(std::stoi(all.substr(9, 3)), k.status) << all.substr(0, 200);
    std::size_t answers = 0;
    for (auto at = all.find("HTTP/1.1 "); at != std::string::npos;
         at = all.find("HTTP/1.1 ", at + 1)) {
      if (all.compare(at, 12, "HTTP/1.1 100") != 0) ++answers;
    }
    EXPECT_EQ(answers, 1u) << "the bytes after a refused request were served:\n"
                           << all.substr(0, 400);
    if (k.status >= 400) {
      const auto body = nlohmann::json::parse(all.substr(all.find("\r\n\r\n") + 4), nullptr, false);
      EXPECT_TRUE(body.is_object() && body.contains("code")) << all.substr(0, 400);
    }
  }
  Connection next((*server)->Port());
  ASSERT_TRUE(next.Send(kHealth));
  EXPECT_EQ(next.ReadAnswer(), 200);
}

// A connection inside a request, not idle: it cannot be closed to make room.
const std::string kPartial = "GET /v1/hea";

TEST(ServiceOverload, AtTheCapIdleConnectionsMakeRoomAndBusyOnesAreKept) {
  auto options = quietLoopback();
  options.MaxConnections = 20;
  options.RequestTimeout = std::chrono::seconds(120);
  auto server = service::Server::Start(options);
  ASSERT_THAT(server, IsOk());
  const int port = (*server)->Port();
  std::vector<Connection> busy;
  busy.reserve(20);
  for (int i = 0; i < 20; ++i) {
    busy.emplace_back(port);
    ASSERT_TRUE(busy.back().Send(kPartial));
  }
  {
    Connection over(port);
    ASSERT_TRUE(over.Send(kHealth));
    const std::string refused = over.ReadToClose();
    EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503"));
    EXPECT_THAT(refused, ::testing::HasSubstr("\"code\":\"TOO_MANY_CONNECTIONS\""));
  }
  for (const auto& c : busy) EXPECT_FALSE(c.ClosedByServer());

  // Half of them replaced by idle keep-alive connections: a new connection
  // closes the one idle longest and is served.
  while (busy.size() > 10) busy.pop_back();
  std::vector<Connection> idle;
  idle.reserve(10);
  for (int i = 0; i < 10; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().Send(kHealth));
    ASSERT_EQ(idle.back().ReadAnswer(), 200) << i;
  }
  // Each idle connection's worker hands it back within moments; until
  // then it is not idle yet, and a new connection may still be refused.
  bool served = false;
  testing::WaitUntil(
      [&] {
        Connection again(port);
        served = again.Send(kHealth) && again.ReadAnswer() == 200;
        return served;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(served);
  // One idle connection made the room (which one depends on the order in
  // which their workers handed them back, on a loaded machine not theirs).
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return std::any_of(idle.begin(), idle.end(),
                           [](const Connection& c) { return c.ClosedByServer(); });
      },
      std::chrono::seconds(10)));
  for (const auto& c : busy) EXPECT_FALSE(c.ClosedByServer());
}

TEST(ServiceOverload, OneAddressCannotTakeEveryConnection) {
  auto options = quietLoopback();
  options.MaxConnectionsPerAddress = 5;
  options.RequestTimeout = std::chrono::seconds(120);
  auto server = service::Server::Start(options);
  ASSERT_THAT(server, IsOk());
  const int port = (*server)->Port();
  std::vector<Connection> held;
  held.reserve(5);
  for (int i = 0; i < 5; ++i) {
    held.emplace_back(port, 0, "127.0.0.1");
    ASSERT_TRUE(held.back().Send(kPartial));
  }
  {
    Connection over(port, 0, "127.0.0.1");
    ASSERT_TRUE(over.Send(kHealth));
    const std::string refused = over.ReadToClose();
    EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503"));
    EXPECT_THAT(refused, ::testing::HasSubstr("from this address"));
  }
  // Another address is served, and so is this one once it has room.
  Connection other(port, 0, "127.0.0.2");
  ASSERT_TRUE(other.Send(kHealth));
  EXPECT_EQ(other.ReadAnswer(), 200);
  held.pop_back();
  bool served = false;
  testing::WaitUntil(
      [&] {
        Connection again(port, 0, "127.0.0.1");
        served = again.Send(kHealth) && again.ReadAnswer() == 200;
        return served;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(served);
}

// Pages of large records end early, and the answers waiting for clients
// that do not read are bounded in all.
TEST(ServiceOverload, LargePagesAreBoundedAndUnreadAnswersDoNotPileUp) {
  auto options = quietLoopback();
  constexpr std::size_t kStallLimit = std::size_t{8} << 20;
  options.MaxStalledAnswerBytes = kStallLimit;
  auto server = service::Server::Start(options);
  ASSERT_THAT(server, IsOk());
  auto signer = GenerateSigner().value();
  auto client = NewClient((*server)->BaseURL(), signer);
  // Six claims of about 900 KB each: 5.4 MB in all, over one page's bound.
  for (int i = 0; i < 6; ++i) {
    auto hash = client->Assert(
        Context::Background(),
        NewAssertion("Big", "p")
            .WithObject(ObjectValue{"string",
                                    json::Value(std::string(900'000, static_cast<char>('a' + i)))})
            .WithSourceHash(std::string(64, '0'))
            .Build());
    ASSERT_THAT(hash, IsOk());
  }
  auto page = client->Query(Context::Background(), NewQuery()->WithSubject("Big").Build());
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ((*page)->TotalCount, 6);
  EXPECT_TRUE((*page)->HasMore);
  EXPECT_GE((*page)->Assertions.size(), 1u);
  EXPECT_LT((*page)->Assertions.size(), 6u);
  for (const auto& r : (*page)->Assertions) {
    ASSERT_NE(r.Object.Value.String(), nullptr);
    EXPECT_EQ(r.Object.Value.String()->size(), 900'000u);
  }

  // Twelve clients ask for that page and never read: most of each answer
  // stays with the service, but never more than the limit in all.
  const std::string query = "GET /v1/query?subject=Big HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<Connection> deaf;
  deaf.reserve(12);
  for (int i = 0; i < 12; ++i) {
    deaf.emplace_back((*server)->Port(), 4096);
    ASSERT_TRUE(deaf.back().Send(query));
  }
  // A slow build takes a while to read the page for all twelve; watch from
  // the first stalled byte on, for a time under the service's write time-out.
  std::size_t most = 0;
  const auto start = Clock::now();
  auto firstStall = Clock::time_point::max();
  while (since(start) < milliseconds(60'000)) {
    const std::size_t held = (*server)->StalledAnswerBytes();
    most = std::max(most, held);
    if (held != 0 && firstStall == Clock::time_point::max()) firstStall = Clock::now();
    if (firstStall != Clock::time_point::max() && since(firstStall) > milliseconds(1500)) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, kStallLimit);
  auto health = client->Health(Context::Background());
  EXPECT_THAT(health, IsOk());
}

std::size_t residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

Result<void> storeBig(const Client& client, const std::string& subject, int count,
                      std::size_t size) {
  for (int i = 0; i < count; ++i) {
    auto hash =
        client.Assert(Context::Background(),
                      NewAssertion(subject, "p")
                          .WithObject(ObjectValue{
                              "string", json::Value(std::to_string(i) + std::string(size, 'a'))})
                          .WithSourceHash(std::string(64, '0'))
                          .Build());
    if (!hash) return std::unexpected(hash.error());
  }
  return {};
}

// Hostile peers, one at a time: while each attacks, a fresh client is
// answered within a second, the service's memory stays bounded, and the
// attackers' connections end.
TEST(ServiceOverload, HostilePeersDoNotKeepAFreshClientWaiting) {
  struct Attack {
    const char* name;
    std::function<void(service::ServerOptions&)> configure;
    // Opens the attackers' connections and starts them.
    std::function<void(service::Server&, std::vector<Connection>&)> begin;
    // Called every 10 ms while the attack lasts.
    std::function<void(std::vector<Connection>&, int tick)> keepUp;
  };
  const std::string page = "GET /v1/query?subject=Slow HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string dripHead = "POST /v1/assert HTTP/1.1\r\nHost: x\r\nX-Drip: ";
  const Attack attacks[] = {
      // Clients that ask for large answers and never read them, more of them
      // than workers: a worker that waited for them would be held.
      {"slow readers",
       [](service::ServerOptions& o) {
         o.Threads = 4;
         o.AnswerTimeout = milliseconds(500);
         o.MinAnswerRate = std::size_t{8} << 20;
         // An answer the socket's buffer took whole leaves its connection
         // idle.
         o.KeepAliveTimeout = milliseconds(1000);
       },
       [&](service::Server& server, std::vector<Connection>& attackers) {
         auto signer = GenerateSigner().value();
         auto client = NewClient(server.BaseURL(), signer);
         // Four of about 1 MB: a page larger than a socket's buffers.
         ASSERT_THAT(storeBig(*client, "Slow", 4, 1'000'000), IsOk());
         for (int i = 0; i < 12; ++i) {
           attackers.emplace_back(server.Port(), 4096);
           ASSERT_TRUE(attackers.back().Send(page));
         }
         // Their answers wait for them in the service.
         ASSERT_TRUE(testing::WaitUntil([&] { return server.StalledAnswerBytes() > 0; },
                                        std::chrono::seconds(30)));
       },
       nullptr},
      // Idle connections up to the cap: the probe's closes the one idle longest.
      {"idle flood",
       [](service::ServerOptions& o) {
         o.MaxConnections = 200;
         o.KeepAliveTimeout = milliseconds(1500);
       },
       [](service::Server& server, std::vector<Connection>& attackers) {
         for (int i = 0; i < 200; ++i) attackers.emplace_back(server.Port());
       },
       nullptr},
      // One address holding connections inside requests, up to its cap and
      // past it: the probe comes from another address.
      {"one address",
       [](service::ServerOptions& o) {
         o.MaxConnectionsPerAddress = 100;
         o.RequestTimeout = milliseconds(1500);
       },
       [](service::Server& server, std::vector<Connection>& attackers) {
         for (int i = 0; i < 120; ++i) {
           attackers.emplace_back(server.Port(), 0, "127.0.0.2");
           attackers.back().Send(kPartial);
         }
       },
       nullptr},
      // Requests hidden in bodies whose length only a lax reader would see:
      // each is refused and its connection closed.
      {"smuggling", [](service::ServerOptions&) {},
       [](service::Server& server, std::vector<Connection>& attackers) {
         const std::string lengths[] = {"Content-Length : ", "X-A: b\r\n Content-Length: "};
         for (int i = 0; i < 40; ++i) {
           attackers.emplace_back(server.Port());
           attackers.back().Send("POST /v1/assert HTTP/1.1\r\nHost: x\r\n" + lengths[i % 2] +
                                 std::to_string(kHealth.size()) + "\r\n\r\n" + kHealth);
         }
       },
       nullptr},
      // Long heads that grow a byte at a time.
      {"dripping heads", [](service::ServerOptions& o) { o.RequestTimeout = milliseconds(1500); },
       [&](service::Server& server, std::vector<Connection>& attackers) {
         for (int i = 0; i < 200; ++i) {
           attackers.emplace_back(server.Port(), 0, i % 2 == 0 ? "127.0.0.3" : "127.0.0.4");
           ASSERT_TRUE(attackers.back().Send(dripHead + std::string(16'000, 'a')));
         }
       },
       [](std::vector<Connection>& attackers, int) {
         for (auto& c : attackers) c.Send("a");
       }},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    auto options = quietLoopback();
    a.configure(options);
    auto server = service::Server::Start(options);
    ASSERT_THAT(server, IsOk());
    const std::size_t before = residentKib();
    std::vector<Connection> attackers;
    attackers.reserve(256);
    a.begin(**server, attackers);
    if (::testing::Test::HasFatalFailure()) return;
    std::atomic<bool> done{false};
    std::thread keepUp([&] {
      for (int tick = 0; a.keepUp && !done; ++tick) {
        a.keepUp(attackers, tick);
        std::this_thread::sleep_for(milliseconds(10));
      }
    });

    auto signer = GenerateSigner().value();
    auto client = NewClient((*server)->BaseURL(), signer);
    for (int probe = 0; probe < 3; ++probe) {
      const auto start = Clock::now();
      auto health = client->Health(Context::Background());
      EXPECT_THAT(health, IsOk()) << probe;
      EXPECT_LT(since(start).count(), 1000) << probe;
      client = NewClient((*server)->BaseURL(), signer);  // a fresh connection each time
    }
    // Memory for the attack's own bytes, not for every byte it could send.
    // AddressSanitizer keeps up to 256 MiB of freed memory in quarantine.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t kRoomKib = 512 * 1024;
#else
    constexpr std::size_t kRoomKib = 256 * 1024;
#endif
    EXPECT_LT(residentKib(), before + kRoomKib);

    // Each attacker's connection ends: the service closes it at a deadline
    // or to make room, whatever the attacker does.
    for (std::size_t i = 0; i < attackers.size(); ++i) {
      EXPECT_TRUE(testing::WaitUntil([&] { return attackers[i].EndedByServer(); },
                                     std::chrono::seconds(30)))
          << "attacker " << i;
      if (::testing::Test::HasFailure()) break;
    }
    done = true;
    keepUp.join();
    // And what their answers held is given back.
    EXPECT_TRUE(testing::WaitUntil([&] { return (*server)->StalledAnswerBytes() == 0; },
                                   std::chrono::seconds(10)));
  }
}

// Held answers wait with the connection owner, not in a worker each: many
// at once are all answered after about one delay, and take no thread each.
TEST(ServiceOverload, HeldAnswersHoldNoWorker) {
  auto options = quietLoopback();
  constexpr auto kDelay = milliseconds(500);
  constexpr int kClients = 64;
  options.AnswerDelay = kDelay;
  // Two workers: if each held answer kept its worker, the 64 answers would
  // take 32 delays (16 s); held by the connection owner, they take one.
  options.Threads = 2;
  auto server = service::Server::Start(options);
  ASSERT_THAT(server, IsOk());
  {
    Connection first((*server)->Port());
    ASSERT_TRUE(first.Send(kHealth));
    ASSERT_EQ(first.ReadAnswer(), 200);
  }
  std::vector<Connection> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) clients.emplace_back((*server)->Port());
  const auto start = Clock::now();
  for (auto& c : clients) ASSERT_TRUE(c.Send(kHealth));
  for (auto& c : clients) EXPECT_EQ(c.ReadAnswer(), 200);
  const auto took = since(start);
  EXPECT_GE(took, kDelay - milliseconds(20));
  // Half the time that workers holding the answers would take at the very
  // least, and many delays more than the answers need: a starved machine
  // stretches the one delay, it does not make it sixteen.
  EXPECT_LT(took, kDelay * kClients / 2 / 2);
  // A connection goes on after its held answer.
  ASSERT_TRUE(clients.front().Send(kHealth));
  EXPECT_EQ(clients.front().ReadAnswer(), 200);
}

// A client speaking TLS to the plain port is refused at its first bytes,
// not after the request deadline.
TEST(ServiceOverload, ATlsHandshakeIsRefusedAtOnce) {
  auto options = quietLoopback();
  options.RequestTimeout = std::chrono::seconds(120);
  auto server = service::Server::Start(options);
  ASSERT_THAT(server, IsOk());
  // The start of a ClientHello: a handshake record of TLS 1.0 framing.
  const std::string hello("\x16\x03\x01\x00\xf4\x01\x00\x00\xf0\x03\x03", 11);
  Connection c((*server)->Port());
  ASSERT_TRUE(c.Send(hello));
  const auto start = Clock::now();
  const std::string answer = c.ReadToClose();  // each read waits at most 10 s
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(answer, ::testing::HasSubstr("Connection: close"));
  EXPECT_LT(since(start).count(), 5000);
}

// Each deadline counts from its own start, not from the connection's: a
// connection older than both is still served.
TEST(ServiceOverload, DeadlinesCountFromTheirOwnStart) {
  auto options = quietLoopback();
  options.RequestTimeout = milliseconds(400);
  options.KeepAliveTimeout = milliseconds(800);
  auto server = service::Server::Start(options);
  ASSERT_THAT(server, IsOk());

  // Idle past the request deadline, then a request that takes a while to
  // arrive, within its own deadline.
  Connection c((*server)->Port());
  std::this_thread::sleep_for(milliseconds(600));
  ASSERT_TRUE(c.Send(kHealth.substr(0, 10)));
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(c.Send(kHealth.substr(10)));
  EXPECT_EQ(c.ReadAnswer(), 200);

  // Busy past the keep-alive time, then idle a short while: still open.
  const auto busy = Clock::now();
  int answered = 0;
  // Paced, to stay under the requests one connection may serve.
  while (since(busy) < milliseconds(1200) && answered < 900) {
    ASSERT_TRUE(c.Send(kHealth.substr(0, 10)));
    std::this_thread::sleep_for(milliseconds(2));
    ASSERT_TRUE(c.Send(kHealth.substr(10)));
    ASSERT_EQ(c.ReadAnswer(), 200) << answered;
    ++answered;
  }
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_TRUE(c.Send(kHealth));
  EXPECT_EQ(c.ReadAnswer(), 200);
}

// Clients that never read the answers they asked for: a stop closes them at
// its limit instead of waiting for their answers' deadline.
TEST(ServiceOverload, AStopEndsAnswersThatClientsDoNotRead) {
  auto options = quietLoopback();
  options.AnswerTimeout = std::chrono::seconds(60);
  auto server = service::Server::Start(options);
  ASSERT_THAT(server, IsOk());
  auto signer = GenerateSigner().value();
  auto client = NewClient((*server)->BaseURL(), signer);
  ASSERT_THAT(storeBig(*client, "Deaf", 3, 1'000'000), IsOk());
  client.reset();
  const std::string query = "GET /v1/query?subject=Deaf HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<Connection> deaf;
  deaf.reserve(3);
  for (int i = 0; i < 3; ++i) {
    deaf.emplace_back((*server)->Port(), 4096);
    ASSERT_TRUE(deaf.back().Send(query));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return (*server)->StalledAnswerBytes() > 0; },
                                 std::chrono::seconds(30)));
  const auto start = Clock::now();
  (*server)->Stop();
  EXPECT_LT(since(start).count(), 3000);
  EXPECT_EQ((*server)->StalledAnswerBytes(), 0u);
  for (const auto& c : deaf) {
    EXPECT_TRUE(testing::WaitUntil([&] { return c.EndedByServer(); }, std::chrono::seconds(30)));
  }
}

}  // namespace
}  // namespace trelm
