// SPDX-License-Identifier: Apache-2.0
#include "connections.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace trelm::service {
namespace {

// How often waiting connections are checked for an expired keep-alive time.
constexpr std::chrono::milliseconds kSweepInterval{100};
// How long a worker waits for the next request on the connection it served
// before handing the connection to the watcher. A busy client's next request
// comes well within it and is read at once, without two more threads waking
// in between; an idle connection gives its worker up almost at once.
constexpr int kLingerMilliseconds = 10;

bool readableWithin(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  int n = 0;
  while ((n = ::poll(&p, 1, milliseconds)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

void closeSocket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

Error systemError(const char* what) {
  return Error::New(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

ConnectionLoop::ConnectionLoop(ConnectionLimits l, RequestHandler h)
    : limits(l), handler(std::move(h)), pool(l.Threads) {}

Result<std::unique_ptr<ConnectionLoop>> ConnectionLoop::Start(ConnectionLimits limits,
                                                              RequestHandler handler) {
  std::unique_ptr<ConnectionLoop> loop(new ConnectionLoop(limits, std::move(handler)));
  loop->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epollFd < 0) return std::unexpected(systemError("cannot create an epoll set"));
  loop->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop->wakeFd < 0) return std::unexpected(systemError("cannot create an eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = loop->wakeFd;
  if (::epoll_ctl(loop->epollFd, EPOLL_CTL_ADD, loop->wakeFd, &ev) != 0) {
    return std::unexpected(systemError("cannot watch the eventfd"));
  }
  ConnectionLoop* self = loop.get();
  loop->watcher = std::thread([self] { self->run(); });
  return loop;
}

ConnectionLoop::~ConnectionLoop() {
  Stop();
  if (wakeFd >= 0) ::close(wakeFd);
  if (epollFd >= 0) ::close(epollFd);
}

void ConnectionLoop::Adopt(int fd) {
  // Non-blocking, so that every wait goes through the stream's deadline.
  const int flags = ::fcntl(fd, F_GETFL);
  const int one = 1;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    closeSocket(fd);
    return;
  }
  // The head and the body of an answer go out in separate writes; without
  // TCP_NODELAY the body waits for the client's delayed ACK.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  watch(Connection{fd, 0, {}});
}

void ConnectionLoop::watch(Connection c) {
  std::lock_guard lock(mu);
  if (stopping) {
    closeSocket(c.fd);
    return;
  }
  c.idleSince = Clock::now();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = c.fd;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
    closeSocket(c.fd);
    return;
  }
  waiting.emplace(c.fd, c);
}

void ConnectionLoop::run() {
  std::array<epoll_event, 64> events{};
  auto nextSweep = Clock::now() + kSweepInterval;
  std::vector<Connection> ready;
  for (;;) {
    const int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(kSweepInterval.count()));
    if (n < 0 && errno != EINTR) return;
    ready.clear();
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wakeFd) continue;
        const auto it = waiting.find(fd);
        if (it == waiting.end()) continue;
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        ready.push_back(it->second);
        waiting.erase(it);
      }
      if (const auto now = Clock::now(); now >= nextSweep) {
        closeExpired(now);
        nextSweep = now + kSweepInterval;
      }
    }
    // A client that closed is served too: its read ends the connection.
    for (const Connection& c : ready) {
      if (!pool.Submit([this, c] { serve(c); })) closeSocket(c.fd);
    }
  }
}

void ConnectionLoop::closeExpired(Clock::time_point now) {
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (now - it->second.idleSince < limits.IdleTimeout) {
      ++it;
      continue;
    }
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, it->first, nullptr);
    closeSocket(it->first);
    it = waiting.erase(it);
  }
}

void ConnectionLoop::serve(Connection c) {
  SocketStream stream(c.fd, limits.WriteTimeout);
  for (;;) {
    // The deadline starts with the request's first bytes, which are here.
    stream.SetReadDeadline(Clock::now() + limits.RequestTimeout);
    ++c.served;
    const bool last = c.served >= limits.MaxRequests || stopping;
    if (!handler(stream, last) || last) {
      closeSocket(c.fd);
      return;
    }
    // A pipelined request is served at once: its bytes are in the stream.
    if (!stream.HasBuffered() && !readableWithin(c.fd, kLingerMilliseconds)) break;
  }
  watch(c);
}

void ConnectionLoop::Stop() {
  std::lock_guard stopLock(stopMu);
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  if (watcher.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    watcher.join();
  }
  {
    std::lock_guard lock(mu);
    for (const auto& [fd, c] : waiting) {
      ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
      closeSocket(fd);
    }
    waiting.clear();
  }
  pool.Shutdown();
}

}  // namespace trelm::service
