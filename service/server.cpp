// SPDX-License-Identifier: Apache-2.0
#include "server.hpp"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "handlers.hpp"
#include "http_messages.hpp"

namespace trelm::service {
namespace {

constexpr std::size_t kDefaultThreads = 256;
constexpr std::size_t kDefaultConnections = 4096;
constexpr std::size_t kDefaultConnectionsPerAddress = 1024;
// Connections kept open between requests serve this many requests before the
// server closes them, so a busy client rarely pays for a new connection.
constexpr std::size_t kKeepAliveRequests = 1000;

void ignoreSigpipeByDefault() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

// Raises the soft limit on open files towards what `connections` need, and
// returns the connections that fit under it: one file each, and some for
// the database, the listening socket and the rest.
std::size_t openFileRoom(std::size_t connections) {
  constexpr rlim_t kSpare = 64;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return connections;
  const rlim_t want = static_cast<rlim_t>(connections) + kSpare;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < want) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? want : std::min(want, files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= want) return connections;
  return files.rlim_cur > 2 * kSpare ? static_cast<std::size_t>(files.rlim_cur - kSpare)
                                     : static_cast<std::size_t>(files.rlim_cur / 2);
}

std::string hostPort(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Method and path come from the client: control bytes are escaped so that
// one request is always one line.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

// The request log: method, path, status and the time from the start of
// routing to the answer written; "-" for a request refused before routing
// (one that could not be parsed). One call per line, so that lines from
// different workers never interleave.
void logRequest(const httplib::Request& req, int status, const char* duration) {
  std::fprintf(stderr, "%s %s %d %s\n", printable(req.method).c_str(), printable(req.path).c_str(),
               status, duration);
}

struct Exchange {
  const Routes& routes;
  bool log;
  long keepAliveSeconds;
  std::size_t keepAliveMax;

  // Reads the one request in `stream`, answers it, and says whether the
  // connection can take another request.
  bool operator()(SocketStream& stream, bool last) const {
    try {
      return serve(stream, last);
    } catch (...) {
      return false;  // out of memory, say: the connection is closed, the worker goes on
    }
  }

  bool serve(SocketStream& stream, bool last) const {
    std::string bytes;
    char buf[16384];
    for (ssize_t n; (n = stream.read(buf, sizeof buf)) > 0;) {
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    httplib::Request req;
    httplib::Response res;
    const ParsedRequest parsed = parseRequest(bytes, req);
    bytes = std::string();
    const auto start = std::chrono::steady_clock::now();
    if (parsed.refusal != 0) {
      res.status = parsed.refusal;
    } else {
      routes.Dispatch(req, res);
    }
    if (res.status >= 400) handleError(req, res);
    const bool close = last || parsed.refusal != 0 || parsed.wantsClose || parsed.unreadBody;
    const std::string answer = answerBytes(req, res, close, keepAliveSeconds, keepAliveMax);
    const bool written =
        stream.write(answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    if (log) {
      char duration[32] = "-";
      if (parsed.refusal == 0) {
        const std::chrono::duration<double, std::milli> ms =
            std::chrono::steady_clock::now() - start;
        std::snprintf(duration, sizeof duration, "%.3fms", ms.count());
      }
      logRequest(req, res.status, duration);
    }
    return written && !close;
  }
};

// A socket listening on `host`:`port` (a name is resolved; port 0 picks a
// free one), or -1 with errno set.
int listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    errno = rc == EAI_SYSTEM ? errno : EADDRNOTAVAIL;
    return -1;
  }
  int fd = -1;
  int lastError = EADDRNOTAVAIL;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    // SO_REUSEADDR allows a quick restart on the same port; SO_REUSEPORT,
    // which would let a second service bind the same port and silently
    // take half of the connections, is not set.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (a->ai_family == AF_INET6) {
      const int no = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    // A burst of clients connecting at once waits in the backlog instead of
    // being refused.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      lastError = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) errno = lastError;
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  auto store = Store::Open(options.DatabasePath, options.Sync);
  if (!store) return std::unexpected(store.error());

  std::unique_ptr<Server> server(new Server());
  server->host = options.Host;
  server->store = std::move(*store);
  server->routes = std::make_unique<Routes>();
  registerRoutes(*server->routes, *server->store, server->stopping);

  ConnectionLimits limits;
  limits.Threads = options.Threads != 0 ? options.Threads : kDefaultThreads;
  limits.RequestTimeout = options.RequestTimeout;
  limits.IdleTimeout = options.KeepAliveTimeout;
  limits.MaxRequests = kKeepAliveRequests;
  limits.MaxBodyBytes = kMaxBodyBytes;
  if (options.MaxStalledAnswerBytes != 0) limits.MaxStalledBytes = options.MaxStalledAnswerBytes;
  limits.MaxConnections =
      openFileRoom(options.MaxConnections != 0 ? options.MaxConnections : kDefaultConnections);
  limits.MaxConnectionsPerAddress = options.MaxConnectionsPerAddress != 0
                                        ? options.MaxConnectionsPerAddress
                                        : kDefaultConnectionsPerAddress;
  limits.AnswerDelay = options.AnswerDelay;
  limits.WriteTimeout = options.AnswerTimeout;
  if (options.MinAnswerRate != 0) limits.MinAnswerRate = options.MinAnswerRate;
  // What the Keep-Alive header of an answer announces.
  const long keepAliveSeconds = std::max<long>(
      1, std::chrono::duration_cast<std::chrono::seconds>(options.KeepAliveTimeout).count());
  auto connections = ConnectionLoop::Start(
      limits, Exchange{*server->routes, !options.Quiet, keepAliveSeconds, kKeepAliveRequests});
  if (!connections) return std::unexpected(connections.error());
  server->connections = std::move(*connections);

  ignoreSigpipeByDefault();
  server->listenFd = listenOn(options.Host, options.Port);
  if (server->listenFd < 0) {
    const int err = errno;
    return std::unexpected(Error::New("cannot listen on " + hostPort(options.Host, options.Port) +
                                      ": " + (err != 0 ? std::strerror(err) : "bind failed")));
  }
  server->port = boundPort(server->listenFd);
  server->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->wakeFd < 0) {
    return std::unexpected(Error::New(std::string("eventfd: ") + std::strerror(errno)));
  }
  Server* self = server.get();
  server->thread = std::thread([self] { self->acceptLoop(); });
  return server;
}

void Server::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || stopping) break;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) break;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      connections->Adopt(fd);
      continue;
    }
    // A connection that went before it was taken, or a passing shortage of
    // descriptors or memory: the next one is tried, after a breath for the
    // shortages, so that a full table does not spin the loop.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      pollfd wake{wakeFd, POLLIN, 0};
      (void)::poll(&wake, 1, 10);
      continue;
    }
    break;
  }
  finished = true;
}

Server::~Server() {
  Stop();
  if (listenFd >= 0) ::close(listenFd);
  if (wakeFd >= 0) ::close(wakeFd);
}

void Server::Stop() {
  std::lock_guard lock(stopMu);
  stopping = true;
  if (thread.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    thread.join();
  }
  // No connection is taken any more: those that arrive now are refused.
  if (listenFd >= 0) {
    ::close(listenFd);
    listenFd = -1;
  }
  if (connections) connections->Stop();
}

bool Server::Running() const { return !finished && !stopping; }

std::string Server::BaseURL() const { return "http://" + hostPort(host, port); }

}  // namespace trelm::service
