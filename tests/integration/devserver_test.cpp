// SPDX-License-Identifier: Apache-2.0
// The trelm-devserver program as scripts run it: the printed address, the
// request log, stopping on SIGINT and SIGTERM after the request in flight,
// and refusing an address that is taken.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "trelm/trelm.hpp"

extern char** environ;

namespace trelm {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kDevserver = TRELM_BINARY_DIR "/bin/trelm-devserver";

// A child process with its standard output and standard error on pipes.
class Devserver {
 public:
  explicit Devserver(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The test process may have changed signal dispositions (the in-process
    // server ignores SIGPIPE); the program gets the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kDevserver.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, kDevserver.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    stdoutFd = out[0];
    stderrFd = err[0];
    if (rc != 0) {
      pid = -1;
      ADD_FAILURE() << "cannot run " << kDevserver << ": " << std::strerror(rc);
    }
  }

  ~Devserver() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (stdoutFd >= 0) ::close(stdoutFd);
    if (stderrFd >= 0) ::close(stderrFd);
  }

  // The first line on standard output, waiting at most `timeout` (a starved
  // machine takes many seconds to start the program and open a database).
  std::string ReadStdoutLine(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdoutFd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::read(stdoutFd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // The port from "listening on http://127.0.0.1:PORT", or 0.
  int ReadPort() {
    const std::string line = ReadStdoutLine();
    std::smatch m;
    static const std::regex re("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    if (!std::regex_match(line, m, re)) {
      ADD_FAILURE() << "unexpected first line: \"" << line << "\"";
      return 0;
    }
    return std::stoi(m[1]);
  }

  // The exit status, or -1 if it did not exit normally within `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Everything written to standard error; call after the process ended.
  std::string Stderr() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(stderrFd, buf, sizeof buf)) > 0;) {
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }

  void Signal(int sig) const { ::kill(pid, sig); }

 private:
  pid_t pid = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

TEST(Devserver, ServesLogsEachRequestAndStopsOnASignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Devserver d({"--listen", "127.0.0.1:0"});
    const int port = d.ReadPort();
    ASSERT_GT(port, 0);

    auto signer = GenerateSigner().value();
    auto client = NewClient("http://127.0.0.1:" + std::to_string(port), signer);
    auto health = client->Health(Context::Background());
    ASSERT_TRUE(health.has_value()) << health.error().Message();
    EXPECT_EQ((*health)->Status, "ok");
    auto hash = client->Assert(Context::Background(), NewAssertion("Secret_Subject", "p")
                                                          .WithNumber(1)
                                                          .WithSourceHash(std::string(64, '0'))
                                                          .Build());
    ASSERT_TRUE(hash.has_value()) << hash.error().Message();
    client.reset();  // closes its keep-alive connection

    d.Signal(sig);
    EXPECT_EQ(d.Wait(), 0);
    const std::string log = d.Stderr();
    EXPECT_THAT(log, HasSubstr("GET /v1/health 200 "));
    EXPECT_THAT(log, MatchesRegex("(.|\n)*POST /v1/assert 201 [0-9]+\\.[0-9]{3}ms\n(.|\n)*"));
    // Neither a header value nor a body reaches the log.
    EXPECT_THAT(log, Not(HasSubstr(signer->PublicKey())));
    EXPECT_THAT(log, Not(HasSubstr("Secret_Subject")));
  }
}

// The send and receive queues of the TCP socket on 127.0.0.1 from
// `localPort` to `remotePort`: bytes the peer has not acknowledged yet, and
// bytes arrived that its owner has not read; from the kernel's table of
// sockets, nothing when the socket is not listed.
std::optional<std::pair<unsigned long, unsigned long>> tcpQueues(int localPort, int remotePort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0, state = 0;
    unsigned long queued = 0, unread = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %lx:%lx", &local, &remote, &state,
                    &queued, &unread) == 5 &&
        static_cast<int>(local) == localPort && static_cast<int>(remote) == remotePort) {
      return std::pair{queued, unread};
    }
  }
  return std::nullopt;
}

TEST(Devserver, ARequestInFlightIsAnsweredBeforeItStops) {
  Devserver d({"--listen", "127.0.0.1:0", "--quiet"});
  const int port = d.ReadPort();
  ASSERT_GT(port, 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char buf[4096];
  // A connection after one answered exchange: the service has taken it up,
  // so what follows on it is not waiting in the listen backlog.
  const auto exchanged = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string probe = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(probe.size()));
    std::string first;
    while (first.find("\"assertions_count\":0}") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ADD_FAILURE() << "no answer to the probe: " << first;
        break;
      }
      first.append(buf, static_cast<std::size_t>(n));
    }
    return fd;
  };
  // A request whose body is still arriving when the signal comes, and an
  // idle connection beside it.
  const int fd = exchanged();
  const int idle = exchanged();
  const std::string body = "[1,2,3]";
  const std::string head =
      "POST /v1/assert HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nX-Agent-Id: " +
      std::string(64, 'a') + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::send(fd, body.data(), 3, MSG_NOSIGNAL), 3);
  // The service has read those bytes, so the request is under way when the
  // signal comes (a connection with nothing read is an idle one).
  sockaddr_in mine{};
  socklen_t mineLength = sizeof mine;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength), 0);
  const int clientPort = ntohs(mine.sin_port);
  const auto readByService = [&] {
    const auto client = tcpQueues(clientPort, port);
    const auto service = tcpQueues(port, clientPort);
    return client && service && client->first == 0 && service->second == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!readByService() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(readByService()) << "the service did not read the request's first bytes";
  d.Signal(SIGTERM);
  // The stop closes idle connections as it begins; the rest of the body
  // then comes at once, inside the grace for requests under way.
  timeval tv{10, 0};
  ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t idleRead = 0;
  while ((idleRead = ::recv(idle, buf, sizeof buf, 0)) > 0) {
  }
  ::close(idle);
  ASSERT_EQ(idleRead, 0) << "the idle connection was not closed by the stop";
  ASSERT_EQ(::send(fd, body.data() + 3, body.size() - 3, MSG_NOSIGNAL),
            static_cast<ssize_t>(body.size() - 3));
  std::string response;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    response.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_THAT(response, HasSubstr("HTTP/1.1 400"));
  EXPECT_THAT(response, HasSubstr("\"code\":\"INVALID_JSON\""));
  EXPECT_EQ(d.Wait(), 0);
}

TEST(Devserver, AnAddressInUseExitsWithStatusOne) {
  // Hold a port with a listening socket of our own.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  Devserver d({"--listen", "127.0.0.1:" + port, "--quiet"});
  EXPECT_EQ(d.Wait(), 1);
  EXPECT_EQ(d.Stderr(),
            "trelm-devserver: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  ::close(fd);
}

TEST(Devserver, ASecondServiceOnTheSamePortExitsWithStatusOne) {
  Devserver first({"--listen", "127.0.0.1:0", "--quiet"});
  const int port = first.ReadPort();
  ASSERT_GT(port, 0);
  Devserver second({"--listen", "127.0.0.1:" + std::to_string(port), "--quiet"});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.Stderr(), HasSubstr("Address already in use"));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST(Devserver, HelpAndBadArguments) {
  {
    Devserver d({"--help"});
    EXPECT_THAT(d.ReadStdoutLine(), HasSubstr("Usage: trelm-devserver"));
    EXPECT_EQ(d.Wait(), 0);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--listen", "127.0.0.1"},
        std::vector<std::string>{"--listen", "127.0.0.1:70000"},
        std::vector<std::string>{"--listen"}, std::vector<std::string>{"--bogus"},
        std::vector<std::string>{"--answer-delay", "200"},
        std::vector<std::string>{"--answer-delay", "-1s"},
        std::vector<std::string>{"--answer-delay", "1.5h"},
        std::vector<std::string>{"--answer-delay=ms"},
        std::vector<std::string>{"--max-connections-per-address", "0"}}) {
    SCOPED_TRACE(args.back());
    Devserver d(args);
    EXPECT_EQ(d.Wait(), 2);
    EXPECT_THAT(d.Stderr(), HasSubstr("Usage: trelm-devserver"));
  }
}

TEST(Devserver, AnswerDelayHoldsEveryAnswer) {
  Devserver d({"--listen", "127.0.0.1:0", "--quiet", "--answer-delay", "0.3s"});
  const int port = d.ReadPort();
  ASSERT_GT(port, 0);
  auto signer = GenerateSigner().value();
  auto client = NewClient("http://127.0.0.1:" + std::to_string(port), signer);
  for (int i = 0; i < 2; ++i) {  // a new connection, then the same one again
    const auto start = std::chrono::steady_clock::now();
    auto health = client->Health(Context::Background());
    ASSERT_TRUE(health.has_value()) << health.error().Message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(280)) << i;
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

TEST(Devserver, ADatabaseFileIsKeptBetweenRuns) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("trelm-devserver-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "a.db").string();
  auto signer = GenerateSigner().value();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Devserver d({"--listen", "127.0.0.1:0", "--db", db, "--quiet"});
    const int port = d.ReadPort();
    ASSERT_GT(port, 0);
    auto client = NewClient("http://127.0.0.1:" + std::to_string(port), signer);
    if (run == 0) {
      auto hash = client->Assert(
          Context::Background(),
          NewAssertion("Kept", "p").WithNumber(2).WithSourceHash(std::string(64, '0')).Build());
      ASSERT_TRUE(hash.has_value()) << hash.error().Message();
    }
    auto health = client->Health(Context::Background());
    ASSERT_TRUE(health.has_value()) << health.error().Message();
    EXPECT_EQ((*health)->AssertionsCount, 1u);
    client.reset();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
  std::filesystem::remove_all(dir);
}

// kill -9 while 8 threads submit: every submission answered as stored is
// there after a restart, none twice, and the file is intact.
TEST(Devserver, EveryAcknowledgedClaimSurvivesAKillUnderLoad) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("trelm-devserver-kill-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "a.db").string();
  auto signer = GenerateSigner().value();
  std::vector<std::string> acknowledged;
  std::mutex mu;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Devserver d({"--listen", "127.0.0.1:0", "--db", db, "--quiet"});
    const int port = d.ReadPort();
    ASSERT_GT(port, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 8; ++t) {
      submitters.emplace_back([&, t] {
        auto client = NewClient("http://127.0.0.1:" + std::to_string(port), signer);
        for (int i = 0; !stop; ++i) {
          const std::string subject =
              "Kill_" + std::to_string(round) + "_" + std::to_string(t) + "_" + std::to_string(i);
          auto hash =
              client->Assert(Context::Background(), NewAssertion(subject, "p")
                                                        .WithNumber(i)
                                                        .WithSourceHash(std::string(64, '0'))
                                                        .Build());
          if (!hash) break;  // the service is gone
          std::lock_guard lock(mu);
          acknowledged.push_back(subject);
        }
      });
    }
    // The kill comes under load: not before this round's submissions are
    // being answered, which a slow machine takes a while to get to.
    const auto acknowledgedNow = [&] {
      std::lock_guard lock(mu);
      return acknowledged.size();
    };
    const std::size_t before = acknowledgedNow();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    while (acknowledgedNow() < before + 20 &&
           std::chrono::steady_clock::now() < started + std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    d.Signal(SIGKILL);
    d.Wait();
    stop = true;
    for (auto& t : submitters) t.join();
    ASSERT_GE(acknowledged.size(), before + 20);
  }

  Devserver d({"--listen", "127.0.0.1:0", "--db", db, "--quiet"});
  const int port = d.ReadPort();
  ASSERT_GT(port, 0);
  auto client = NewClient("http://127.0.0.1:" + std::to_string(port), signer);
  std::size_t missing = 0;
  for (const auto& subject : acknowledged) {
    auto r = client->Query(Context::Background(), NewQuery()->WithSubject(subject).Build());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if ((*r)->TotalCount != 1) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged";
  client.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_close(raw);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trelm
