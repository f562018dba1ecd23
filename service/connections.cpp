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

namespace {

// The bytes of the peer's address, the key of its connection count; empty
// when it cannot be told.
std::string peerOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    return std::string(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    return std::string(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
  }
  return {};
}

}  // namespace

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
  c.serial = ++serials;
  c.since = now;
  c.idleAt = idle.end();
  watch(c, EPOLLIN | EPOLLRDHUP);
  if (c.watching == 0) {
    ::close(fd);
    return;
  }
  connections.emplace(fd, std::move(owned));
  std::string peer = peerOf(fd);
  // Room is made by closing idle connections, the address's own first.
  const auto from = peer.empty() ? perAddress.end() : perAddress.find(peer);
  if (from != perAddress.end() && from->second >= limits.MaxConnectionsPerAddress &&
      !makeRoom(peer, true)) {
    refuse(c, 503, codes::kTooManyConnections,
           "too many connections from this address (at most " +
               std::to_string(limits.MaxConnectionsPerAddress) + "); try again shortly");
    return;
  }
  if (connections.size() - closing > limits.MaxConnections && !makeRoom(peer, false)) {
    refuse(c, 503, codes::kTooManyConnections,
           "too many connections (at most " + std::to_string(limits.MaxConnections) +
               "); try again shortly");
    return;
  }
  if (!peer.empty()) {
    ++perAddress[peer];
    c.peer = std::move(peer);
  }
  setPhase(c, Phase::Idle);
}

// Closes the connection idle the longest (from `peer`, with `perAddress`).
// An idle connection holds no request: closing it loses nothing, and its
// client opens another when it has one.
bool ConnectionLoop::makeRoom(const std::string& peer, bool fromPeer) {
  std::vector<Connection*> arrived;
  Connection* victim = nullptr;
  for (Connection* c : idle) {
    if (fromPeer && c->peer != peer) continue;
    // One whose request has begun to arrive, unread yet, is not idle.
    char byte = 0;
    if (::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      arrived.push_back(c);
      continue;
    }
    victim = c;
    break;
  }
  if (victim != nullptr) close(*victim);
  for (Connection* c : arrived) process(*c);
  return victim != nullptr;
}

void ConnectionLoop::setPhase(Connection& c, Phase phase) {
  if (c.phase == Phase::Idle && c.idleAt != idle.end()) {
    idle.erase(c.idleAt);
    c.idleAt = idle.end();
  }
  c.phase = phase;
  if (phase == Phase::Idle) c.idleAt = idle.insert(idle.end(), &c);
}

void ConnectionLoop::uncount(Connection& c) {
  if (c.peer.empty()) return;
  const auto it = perAddress.find(c.peer);
  if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
  c.peer.clear();
}

void ConnectionLoop::watch(Connection& c, std::uint32_t events) {
  if (events == c.watching) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = c.fd;
  if (events == 0) {
    ::epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, c.fd, nullptr);
  } else if (::epoll_ctl(epollFd.get(), c.watching == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd,
                         &ev) != 0) {
    return;
  }
  c.watching = events;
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
    const Framing f = c.framer.Frame(c.in, limits.MaxBodyBytes);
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
      watch(c, 0);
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
      // The request's deadline counts from its own first bytes, however
      // long the connection waited before.
      setPhase(c, Phase::Reading);
      c.since = Clock::now();
    }
  }
}

void ConnectionLoop::dispatch(Connection& c) {
  setPhase(c, Phase::Serving);
  watch(c, 0);
  Connection* p = &c;
  if (!pool.Submit([this, p] { serve(*p); })) close(c);
}

// A worker is done with the connection. What of the answer the socket did
// not take goes out now, or at its due time when answers are held.
void ConnectionLoop::answered(Connection& c, Clock::time_point now) {
  account(c);
  if (c.outSent == c.out.size()) {
    finishAnswer(c);
    return;
  }
  if (!stopping && c.due > now) {
    setPhase(c, Phase::Parked);
    held.push(Held{c.due, c.serial, c.fd});
    return;
  }
  startWriting(c, now);
}

void ConnectionLoop::startWriting(Connection& c, Clock::time_point now) {
  setPhase(c, Phase::Writing);
  // However slowly the client reads, the answer ends by its deadline.
  const auto bytes = static_cast<std::int64_t>(c.out.size() - c.outSent);
  const auto rate = static_cast<std::int64_t>(std::max<std::size_t>(limits.MinAnswerRate, 1));
  c.deadline = now + limits.WriteTimeout + std::chrono::milliseconds(bytes * 1000 / rate);
  writeMore(c);
}

void ConnectionLoop::writeMore(Connection& c) {
  switch (flush(c)) {
    case Flushed::Done:
      finishAnswer(c);
      break;
    case Flushed::Pending:
      watch(c, EPOLLOUT);
      if (c.watching == 0) close(c);
      break;
    case Flushed::Failed:
      close(c);
      break;
  }
}

ConnectionLoop::Flushed ConnectionLoop::flush(Connection& c) {
  while (c.outSent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.outSent += static_cast<std::size_t>(n);
      stalled.Give(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flushed::Pending;
    return Flushed::Failed;
  }
  return Flushed::Done;
}

// The answer is out: the connection closes, or waits for its next request,
// which may be here already.
void ConnectionLoop::finishAnswer(Connection& c) {
  c.out.clear();
  c.outSent = 0;
  if (c.out.capacity() > kSmallRequest) c.out.shrink_to_fit();
  if (c.closeNow || stopping) {
    close(c);
    return;
  }
  watch(c, EPOLLIN | EPOLLRDHUP);
  if (c.watching == 0) {
    close(c);
    return;
  }
  c.paused = false;
  if (c.in.empty()) {
    c.since = Clock::now();
    setPhase(c, Phase::Idle);
    return;
  }
  setPhase(c, Phase::Reading);
  // A pipelined request may be complete already.
  process(c);
}

// The answer goes out, the client's end is told nothing more comes, and
// what the client still sends is read and dropped until it closes.
void ConnectionLoop::refuse(Connection& c, int status, std::string_view code,
                            std::string_view message) {
  sendNow(c.fd, refusalAnswer(status, code, message));
  uncount(c);
  if (closing >= kMaxClosing) {
    close(c);
    return;
  }
  ::shutdown(c.fd, SHUT_WR);
  setPhase(c, Phase::Closing);
  c.since = Clock::now();
  c.in.clear();
  c.in.shrink_to_fit();
  account(c);
  if (c.paused) watch(c, EPOLLIN | EPOLLRDHUP);
  ++closing;
}

void ConnectionLoop::close(Connection& c) {
  if (c.phase == Phase::Closing) --closing;
  setPhase(c, Phase::Closing);  // out of the idle list
  uncount(c);
  buffered -= c.counted;
  stalled.Give(c.out.size() - c.outSent);
  watch(c, 0);
  const int fd = c.fd;
  ::close(fd);
  connections.erase(fd);
}

void ConnectionLoop::releaseHeld(Clock::time_point now) {
  while (!held.empty() && (stopping || held.top().due <= now)) {
    const Held h = held.top();
    held.pop();
    const auto it = connections.find(h.fd);
    if (it == connections.end() || it->second->serial != h.serial ||
        it->second->phase != Phase::Parked) {
      continue;
    }
    startWriting(*it->second, now);
  }
}

int ConnectionLoop::waitMilliseconds(Clock::time_point now, Clock::time_point nextSweep) const {
  auto until = nextSweep;
  if (!held.empty()) until = std::min(until, held.top().due);
  if (until <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

void ConnectionLoop::run() {
  std::array<epoll_event, 256> events{};
  auto nextSweep = Clock::now() + kSweepInterval;
  std::vector<int> newFds;
  std::vector<Connection*> back;
  for (;;) {
    const int n = ::epoll_wait(epollFd.get(), events.data(), static_cast<int>(events.size()),
                               waitMilliseconds(Clock::now(), nextSweep));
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
      } else if (c.phase == Phase::Writing) {
        writeMore(c);
      } else if (c.phase == Phase::Idle || c.phase == Phase::Reading) {
        process(c);
      }
    }
    for (const int fd : newFds) adopt(fd, now);
    newFds.clear();
    for (Connection* c : back) answered(*c, now);
    back.clear();
    releaseHeld(now);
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
          watch(c, EPOLLIN | EPOLLRDHUP);
        }
        break;
      case Phase::Serving:
        if (stop && !c.shut && now >= stopAt + limits.StopLimit) {
          ::shutdown(c.fd, SHUT_RDWR);
          c.shut = true;
        }
        break;
      case Phase::Writing:
        // A client that reads too slowly, or not at all, loses its answer
        // at the deadline; when stopping, at the stop's limit. The
        // connection is reset, so that the kernel does not go on holding
        // what of the answer it had taken, for a client that does not read.
        if (now >= c.deadline || (stop && now >= stopAt + limits.StopLimit)) {
          const linger reset{1, 0};
          ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          expired.push_back(&c);
        }
        break;
      case Phase::Parked:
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
  const bool hold = limits.AnswerDelay.count() > 0;
  for (;;) {
    const Framing f = frameRequest(c.in, limits.MaxBodyBytes);
    bool keep = f.Result == Framing::State::Complete;
    // Past the time a stop may take, requests not begun are dropped
    // unanswered: nothing of them was done, so nothing answered is lost.
    if (stopping && Clock::now() >= stopAt + limits.StopLimit) keep = false;
    if (keep) {
      SocketStream stream(c.fd, std::string_view(c.in).substr(0, f.Length), c.out, hold, stalled);
      ++c.served;
      const bool last = c.served >= limits.MaxRequests || stopping;
      // A request httplib refused before reading all of it (a head it could
      // not parse, a body on a method that takes none) leaves bytes whose
      // end it does not know: the connection cannot go on.
      keep = handler(stream, last) && !last && stream.Consumed() == f.Length;
      c.in.erase(0, f.Length);
      c.framer.Reset();
      // A connection that waits keeps no large buffer from its last request.
      if (c.in.capacity() > kSmallRequest) c.in.shrink_to_fit();
      c.continued = false;
      c.due = Clock::now() + limits.AnswerDelay;
    }
    if (!keep) {
      c.closeNow = true;
      break;
    }
    // Idle since now, or the next request's first bytes came now.
    c.since = Clock::now();
    // The rest of the answer goes out before the next request is served.
    if (c.outSent != c.out.size()) break;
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
  // Answers finished after the loop ended go out as far as the sockets
  // take them at once.
  for (auto& [fd, c] : connections) {
    if (c->outSent < c->out.size()) {
      sendNow(fd, std::string_view(c->out).substr(c->outSent));
      stalled.Give(c->out.size() - c->outSent);
    }
    ::close(fd);
  }
  connections.clear();
}

}  // namespace trelm::service
