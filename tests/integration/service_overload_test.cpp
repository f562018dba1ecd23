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

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/server.hpp"
#include "testing/matchers.hpp"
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
  explicit Connection(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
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
  auto server = service::Server::Start(quietLoopback());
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
  // Time for the service to take every slow request up.
  std::this_thread::sleep_for(milliseconds(300));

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

  // Closed before the stop, which would otherwise wait for the slow
  // requests until their deadline.
  done = true;
  trickle.join();
  slow.clear();
  idle.clear();
  client.reset();
  (*server)->Stop();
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

}  // namespace
}  // namespace trelm
