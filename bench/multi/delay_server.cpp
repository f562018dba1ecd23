// SPDX-License-Identifier: Apache-2.0
// trelm-delay-server: a stand-in for a service far away, on loopback. It
// answers every POST with a fixed submission answer (201, a hash, "created")
// and every other request with 200 "{}", each held for --delay-ms after its
// last byte came, without a thread per request: a few threads, each with
// its own epoll loop and listening socket (SO_REUSEPORT), and a queue of due
// answers per thread (one delay for all, so the queue is in due order).
// For the benchmarks only.
//
// Usage: trelm-delay-server --port P [--delay-ms D] [--threads T]
// Prints "listening <port>" once it accepts connections.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Built once, before main runs, and only read after that, so the serve threads share it without a
// lock. Content-Length is computed from the body, so the two cannot drift apart when the body is
// edited.
const std::string kCreated = [] {
  const std::string body =
      R"({"hash":"6c1f5d9e0d4a3b2c1f0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a","status":"created"})";
  return "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}();
const std::string kOther =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// State of one accepted socket, owned by the `conns` map of the thread that accepted it.
struct Connection {
  int fd = -1;
  // The kernel hands out a closed descriptor's number again, so `fd` alone cannot identify a
  // connection over time; the serial can, within one serve loop.
  std::uint64_t serial = 0;
  // Bytes received that do not yet make up a whole request.
  std::string in;
  // Answer bytes the socket has not taken yet.
  std::string out;
  // Whether EPOLLOUT is registered now, so that flush calls epoll_ctl only on a change.
  bool wantWrite = false;
};

// Refers to its connection by `fd` and `serial`, not by pointer, because the connection may be
// dropped before the answer is due.
struct DueAnswer {
  Clock::time_point when;
  int fd;
  std::uint64_t serial;
  bool post;
};

// Each serve thread calls this with the same port, which works because SO_REUSEPORT is set before
// bind. A failure to bind or listen ends the whole process.
int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("trelm-delay-server: bind/listen");
    std::exit(1);
  }
  return fd;
}

// The length of the first whole request in `in`, or 0 while it is incomplete.
std::size_t requestLength(std::string_view in, bool& post) {
  const auto end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  // Keeps the CRLF of the last header line, so that the loop below finds an end for each line.
  const std::string_view head = in.substr(0, end + 2);
  post = head.starts_with("POST ");
  std::size_t length = 0;
  // Starts at the CRLF that ends the request line. For "POST / HTTP/1.1", "Content-Length: 5" and
  // a blank line, `at` is 15 and `next` is 34, which is also `end`; the total is 34 + 4 + 5 = 43
  // bytes.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t next = head.find("\r\n", at + 2);
    if (next == std::string_view::npos) break;
    const std::string_view line = head.substr(at + 2, next - at - 2);
    // The size test comes first because strncasecmp could otherwise read beyond this line.
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
      // The copy supplies the terminating null that strtoul needs; strtoul itself skips the blank
      // after the colon.
      length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
    at = next;
  }
  const std::size_t total = end + 4 + length;
  return in.size() >= total ? total : 0;
}

void serve(int port, std::chrono::milliseconds delay) {
  const int listener = listenOn(port);
  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, Connection> conns;
  std::deque<DueAnswer> due;
  std::uint64_t serials = 0;
  std::vector<epoll_event> events(256);
  char buf[65536];

  // Sends what the socket will take. False means the connection failed and the caller must drop
  // it; true may still leave bytes in `out`, with EPOLLOUT registered to resume later.
  auto flush = [&](Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    const bool want = !c.out.empty();
    if (want != c.wantWrite) {
      epoll_event e{};
      // EPOLLOUT is asked for only while bytes are waiting; epoll is level-triggered here, so a
      // writable idle socket would otherwise wake the loop constantly.
      e.events = EPOLLIN | (want ? EPOLLOUT : 0u);
      e.data.fd = c.fd;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
      c.wantWrite = want;
    }
    return true;
  };
  // Ends the life of the Connection, so references to it must not be used afterwards. Its queued
  // answers stay in `due` and are discarded by the serial check.
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  };

  for (;;) {
    // To the microsecond, so that the delay is what was asked for.
    timespec timeout{};
    // Stays null when nothing is due, which makes the wait unlimited.
    timespec* wait = nullptr;
    if (!due.empty()) {
      // An answer already overdue gives a zero wait, since a negative timeout is invalid.
      const auto left = std::max(Clock::duration::zero(), due.front().when - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      wait = &timeout;
    }
    const int n = ::epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), wait, nullptr);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listener) {
        for (;;) {
          const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
          conns[c] = Connection{c, ++serials, {}, {}, false};
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Connection& c = it->second;
      if ((events[static_cast<std::size_t>(i)].events & EPOLLOUT) != 0 && !flush(c)) {
        drop(fd);
        continue;
      }
      if ((events[static_cast<std::size_t>(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) {
        continue;
      }
      bool closed = false;
      // Reads until the socket would block, so one wake-up collects all that has arrived.
      for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
          c.in.append(buf, static_cast<std::size_t>(r));
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        break;
      }
      bool post = false;
      // One read may hold several pipelined requests; each is cut off the front until only an
      // incomplete one, or nothing, remains.
      while (const std::size_t len = requestLength(c.in, post)) {
        c.in.erase(0, len);
        if (delay.count() == 0) {
          c.out += post ? kCreated : kOther;
        } else {
          due.push_back(DueAnswer{Clock::now() + delay, fd, c.serial, post});
        }
      }
      // After drop, `c` is dangling, so the two branches exclude each other.
      if (closed) {
        drop(fd);
      } else if (delay.count() == 0 && !flush(c)) {
        drop(fd);
      }
    }
    const auto now = Clock::now();
    // With one delay for all, the front is the earliest, and the loop can stop at the first answer
    // not yet due.
    while (!due.empty() && due.front().when <= now) {
      // A copy, because pop_front destroys the element.
      const DueAnswer d = due.front();
      due.pop_front();
      auto it = conns.find(d.fd);
      if (it == conns.end() || it->second.serial != d.serial) continue;  // gone meanwhile
      it->second.out += d.post ? kCreated : kOther;
      if (!flush(it->second)) drop(d.fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  long delayMs = 0;
  int threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--delay-ms") {
      delayMs = std::atol(argv[i + 1]);
    } else if (flag == "--threads") {
      threads = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "trelm-delay-server: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // Also catches a port that is not a number, for which atoi gives 0.
  if (port <= 0) {
    std::fprintf(stderr, "usage: trelm-delay-server --port P [--delay-ms D] [--threads T]\n");
    return 2;
  }
  std::vector<std::thread> loops;
  for (int t = 0; t < threads; ++t) {
    loops.emplace_back(serve, port, std::chrono::milliseconds(delayMs));
  }
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  // The serve loops do not return, so main waits here until the process is ended.
  for (auto& l : loops) l.join();
  return 0;
}
