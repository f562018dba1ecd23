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

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "handlers.hpp"
#include "request_framing.hpp"

namespace trelm::service {
namespace {

// How often deadlines are checked.
constexpr std::chrono::milliseconds kSweepInterval{100};
// How long a worker waits for the next request on the connection it served
// before handing the connection back. A busy client's next request comes
// well within it and is served at once, without two more threads waking in
// between; an idle connection gives its worker up almost at once.
constexpr int kLingerMilliseconds = 10;
// The most read from one connection at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
// While the buffers are full, requests up to this size are still read.
constexpr std::size_t kSmallRequest = 64 * 1024;
// A refused connection is drained for this long after its answer, so that
// the client reads the answer instead of a reset; at most this many at once.
constexpr std::chrono::milliseconds kLingerAfterRefusal{2'000};
constexpr std::size_t kMaxClosing = 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool readableWithin(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  int n = 0;
  while ((n = ::poll(&p, 1, milliseconds)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// A small answer, written without waiting: what does not fit in the socket's
// buffer is lost with the connection.
void sendNow(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Error systemError(const char* what) {
  return Error::New(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

ConnectionLoop::ConnectionLoop(ConnectionLimits l, RequestHandler h)
    : limits(l), handler(std::move(h)), stalled(l.MaxStalledBytes), pool(l.Threads) {}

Result<std::unique_ptr<ConnectionLoop>> ConnectionLoop::Start(ConnectionLimits limits,
                                                              RequestHandler handler) {
  std::unique_ptr<ConnectionLoop> loop(new ConnectionLoop(limits, std::move(handler)));
  loop->epollFd.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!loop->epollFd.valid()) return std::unexpected(systemError("cannot create an epoll set"));
  loop->wakeFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!loop->wakeFd.valid()) return std::unexpected(systemError("cannot create an eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = loop->wakeFd.get();
  if (::epoll_ctl(loop->epollFd.get(), EPOLL_CTL_ADD, loop->wakeFd.get(), &ev) != 0) {
    return std::unexpected(systemError("cannot watch the eventfd"));
  }
  ConnectionLoop* self = loop.get();
  loop->watcher = std::thread([self] { self->run(); });
  return loop;
}

ConnectionLoop::~ConnectionLoop() { Stop(); }

void ConnectionLoop::Adopt(int fd) {
  {
    std::lock_guard lock(mu);
    if (!stopping) {
      adopted.push_back(fd);
      fd = -1;
    }
  }
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  const std::uint64_t one = 1;
  (void)!::write(wakeFd.get(), &one, sizeof one);
}

void ConnectionLoop::adopt(int fd, Clock::time_point now) {
  // Non-blocking, so that no read or write waits outside a deadline.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  // The head and the body of an answer go out in separate writes; without
  // TCP_NODELAY the body waits for the client's delayed ACK.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto owned = std::make_unique<Connection>();
  Connection& c = *owned;
  c.fd = fd;
  c.since = now;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return;
  }
  connections.emplace(fd, std::move(owned));
  if (connections.size() - closing > limits.MaxConnections) {
    refuse(c, 503, codes::kTooManyConnections,
           "too many connections (at most " + std::to_string(limits.MaxConnections) +
               "); try again shortly");
  }
}

void ConnectionLoop::setWatched(Connection& c, bool reading) {
  epoll_event ev{};
  ev.events = reading ? (EPOLLIN | EPOLLRDHUP) : 0u;
  ev.data.fd = c.fd;
  ::epoll_ctl(epollFd.get(), EPOLL_CTL_MOD, c.fd, &ev);
}

void ConnectionLoop::account(Connection& c) {
  buffered = buffered - c.counted + c.in.size();
  c.counted = c.in.size();
}

// Read into a buffer of the reading thread's and appended: a connection's
// own buffer holds only what it received.
ConnectionLoop::Received ConnectionLoop::receive(Connection& c, std::size_t upTo) {
  std::array<char, kReadChunk> chunk;
  const std::size_t want = std::min(chunk.size(), upTo - c.in.size());
  ssize_t n = 0;
  while ((n = ::recv(c.fd, chunk.data(), want, 0)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    c.in.append(chunk.data(), static_cast<std::size_t>(n));
    return Received::Data;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::Again;
  return Received::Closed;
}

void ConnectionLoop::process(Connection& c) {
  for (;;) {
    const Framing f = frameRequest(c.in, limits.MaxBodyBytes);
    if (f.Result == Framing::State::Complete) {
      dispatch(c);
      return;
    }
    if (f.Result == Framing::State::Refused) {
      refuse(c, f.Status, f.Code, f.Message);
      return;
    }
    if (f.ExpectsContinue && !c.continued) {
      sendNow(c.fd, kContinue);
      c.continued = true;
    }
    if (buffered >= limits.MaxBufferedBytes && c.in.size() >= kSmallRequest) {
      c.paused = true;
      setWatched(c, false);
      return;
    }
    // Once the head tells the request's length, its buffer is made that
    // size at once instead of doubling on the way.
    if (f.Length > c.in.capacity()) c.in.reserve(f.Length);
    const bool started = !c.in.empty();
    const Received r = receive(c, f.Length != 0 ? f.Length : kMaxHeadBytes + 4);
    account(c);
    if (r == Received::Again) return;
    if (r == Received::Closed) {
      close(c);
      return;
    }
    if (!started) {
      c.phase = Phase::Reading;
      c.since = Clock::now();
    }
  }
}

void ConnectionLoop::dispatch(Connection& c) {
  c.phase = Phase::Serving;
  ::epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, c.fd, nullptr);
  Connection* p = &c;
  if (!pool.Submit([this, p] { serve(*p); })) close(c);
}

// The answer goes out, the client's end is told nothing more comes, and
// what the client still sends is read and dropped until it closes.
void ConnectionLoop::refuse(Connection& c, int status, std::string_view code,
                            std::string_view message) {
  sendNow(c.fd, refusalAnswer(status, code, message));
  if (closing >= kMaxClosing) {
    close(c);
    return;
  }
  ::shutdown(c.fd, SHUT_WR);
  c.phase = Phase::Closing;
  c.since = Clock::now();
  c.in.clear();
  c.in.shrink_to_fit();
  account(c);
  if (c.paused) setWatched(c, true);
  ++closing;
}

void ConnectionLoop::close(Connection& c) {
  if (c.phase == Phase::Closing) --closing;
  buffered -= c.counted;
  ::epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, c.fd, nullptr);
  const int fd = c.fd;
  ::close(fd);
  connections.erase(fd);
}

void ConnectionLoop::run() {
  std::array<epoll_event, 256> events{};
  auto nextSweep = Clock::now() + kSweepInterval;
  std::vector<int> newFds;
  std::vector<Connection*> back;
  for (;;) {
    const int n = ::epoll_wait(epollFd.get(), events.data(), static_cast<int>(events.size()),
                               static_cast<int>(kSweepInterval.count()));
    if (n < 0 && errno != EINTR) return;
    {
      std::lock_guard lock(mu);
      newFds.swap(adopted);
      back.swap(returned);
    }
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[static_cast<std::size_t>(i)];
      if (ev.data.fd == wakeFd.get()) {
        std::uint64_t count = 0;
        (void)!::read(wakeFd.get(), &count, sizeof count);
        continue;
      }
      const auto it = connections.find(ev.data.fd);
      if (it == connections.end()) continue;
      Connection& c = *it->second;
      if (c.phase == Phase::Closing) {
        char drain[4096];
        ssize_t got = 0;
        while ((got = ::recv(c.fd, drain, sizeof drain, 0)) > 0) {
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close(c);
      } else if (c.phase != Phase::Serving) {
        process(c);
      }
    }
    for (const int fd : newFds) adopt(fd, now);
    newFds.clear();
    for (Connection* c : back) {
      account(*c);
      c->phase = c->in.empty() ? Phase::Idle : Phase::Reading;
      if (c->closeNow || stopping) {
        close(*c);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = c->fd;
      if (::epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, c->fd, &ev) != 0) {
        close(*c);
        continue;
      }
      c->paused = false;
      // A pipelined request may be complete already.
      if (!c->in.empty()) process(*c);
    }
    back.clear();
    if (now >= nextSweep || stopping) {
      sweep(now);
      nextSweep = now + kSweepInterval;
    }
    if (stopping && (connections.empty() || now >= stopAt + limits.StopLimit)) return;
  }
}

void ConnectionLoop::sweep(Clock::time_point now) {
  const bool stop = stopping;
  std::vector<Connection*> expired, refused;
  for (auto& [fd, owned] : connections) {
    Connection& c = *owned;
    // A connection being served is its worker's: only its phase, its
    // socket and `shut` are read here.
    const auto age = [&c, now] { return now - c.since; };
    switch (c.phase) {
      case Phase::Idle:
        if (stop || age() >= limits.IdleTimeout) expired.push_back(&c);
        break;
      case Phase::Reading:
        if (stop && now >= stopAt + limits.StopGrace) {
          expired.push_back(&c);
        } else if (age() >= limits.RequestTimeout) {
          // Once its request line is here a request is refused; before,
          // the connection is only closed.
          (c.in.find("\r\n") != std::string::npos ? refused : expired).push_back(&c);
        } else if (c.paused && buffered < limits.MaxBufferedBytes) {
          c.paused = false;
          setWatched(c, true);
        }
        break;
      case Phase::Serving:
        // Answers still being written to clients that do not read.
        if (stop && !c.shut && now >= stopAt + limits.StopLimit) {
          ::shutdown(c.fd, SHUT_RDWR);
          c.shut = true;
        }
        break;
      case Phase::Closing:
        if (age() >= kLingerAfterRefusal || (stop && now >= stopAt + limits.StopGrace)) {
          expired.push_back(&c);
        }
        break;
    }
  }
  for (Connection* c : expired) close(*c);
  const std::string message =
      "request not complete within " + std::to_string(limits.RequestTimeout.count()) + " ms";
  for (Connection* c : refused) refuse(*c, 400, codes::kBadRequest, message);
}

void ConnectionLoop::serve(Connection& c) {
  for (;;) {
    const Framing f = frameRequest(c.in, limits.MaxBodyBytes);
    bool keep = f.Result == Framing::State::Complete;
    // Past the time a stop may take, requests not begun are dropped
    // unanswered: nothing of them was done, so nothing answered is lost.
    if (stopping && Clock::now() >= stopAt + limits.StopLimit) keep = false;
    if (keep) {
      SocketStream stream(c.fd, std::string_view(c.in).substr(0, f.Length), limits.WriteTimeout,
                          stalled);
      ++c.served;
      const bool last = c.served >= limits.MaxRequests || stopping;
      // A request httplib refused before reading all of it (a head it could
      // not parse, a body on a method that takes none) leaves bytes whose
      // end it does not know: the connection cannot go on.
      keep = handler(stream, last) && !last && stream.Consumed() == f.Length;
      c.in.erase(0, f.Length);
      // A connection that waits keeps no large buffer from its last request.
      if (c.in.capacity() > kSmallRequest) c.in.shrink_to_fit();
      c.continued = false;
    }
    if (!keep) {
      c.closeNow = true;
      break;
    }
    // Idle since now, or the next request's first bytes came now.
    c.since = Clock::now();
    if (c.in.empty() && !readableWithin(c.fd, kLingerMilliseconds)) break;
    // The next request, if it is here whole, is served by this worker; the
    // connection owner reads the rest of one that is still arriving.
    if (receive(c, c.in.size() + kReadChunk) == Received::Closed && c.in.empty()) {
      c.closeNow = true;
      break;
    }
    if (frameRequest(c.in, limits.MaxBodyBytes).Result != Framing::State::Complete) break;
  }
  {
    std::lock_guard lock(mu);
    returned.push_back(&c);
  }
  const std::uint64_t one = 1;
  (void)!::write(wakeFd.get(), &one, sizeof one);
}

void ConnectionLoop::Stop() {
  std::lock_guard stopLock(stopMu);
  {
    std::lock_guard lock(mu);
    if (!stopping) stopAt = Clock::now();
    stopping = true;
  }
  if (watcher.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd.get(), &one, sizeof one);
    watcher.join();
  }
  // The requests queued already are answered; then no worker is left.
  pool.Shutdown();
  std::vector<int> left;
  {
    std::lock_guard lock(mu);
    left.swap(adopted);
    returned.clear();
  }
  for (const int fd : left) ::close(fd);
  for (auto& [fd, c] : connections) ::close(fd);
  connections.clear();
}

}  // namespace trelm::service
