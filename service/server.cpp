// SPDX-License-Identifier: Apache-2.0
#include "server.hpp"

#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "handlers.hpp"

namespace trelm::service {
namespace {

constexpr std::size_t kDefaultThreads = 256;
constexpr std::size_t kDefaultConnections = 4096;
constexpr std::size_t kDefaultConnectionsPerAddress = 1024;
// Connections kept open between requests serve this many requests before the
// server closes them, so a busy client rarely pays for a new connection.
constexpr std::size_t kKeepAliveRequests = 1000;

// httplib accepts connections and parses requests; the connection loop owns
// every accepted socket and reads each request whole before httplib parses
// it. The listening socket is exposed so that the backlog can be raised
// above the small one httplib listens with: a burst of clients connecting at
// once should wait in the backlog, not be refused.
class ListeningServer : public httplib::Server {
 public:
  [[nodiscard]] socket_t listeningSocket() const { return svr_sock_; }
  void handOverTo(ConnectionLoop& loop) { connections = &loop; }

  bool serveRequest(httplib::Stream& stream, bool last) {
    bool closed = false;
    return process_request(stream, last, closed, nullptr) && !closed;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    connections->Adopt(sock);
    return true;
  }

  ConnectionLoop* connections = nullptr;
};

// httplib's accept loop hands each accepted socket to process_and_close_socket
// through its task queue; running that on the accept thread itself passes the
// socket to the connection loop at once.
class HandOver final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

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

// The request log. The start of a request is noted, per worker thread, when
// routing begins; httplib's logger runs on the same thread once the answer
// has been written. A request that httplib refused before routing (one it
// could not parse) has no start and is logged without a duration.
struct RequestStart {
  const httplib::Request* request = nullptr;
  std::chrono::steady_clock::time_point at;
};
thread_local RequestStart requestStart;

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

void logRequest(const httplib::Request& req, const httplib::Response& res) {
  char duration[32] = "-";
  if (requestStart.request == &req) {
    const std::chrono::duration<double, std::milli> ms =
        std::chrono::steady_clock::now() - requestStart.at;
    std::snprintf(duration, sizeof duration, "%.3fms", ms.count());
  }
  requestStart.request = nullptr;
  // One call per line, so lines from different workers never interleave.
  std::fprintf(stderr, "%s %s %d %s\n", printable(req.method).c_str(), printable(req.path).c_str(),
               res.status, duration);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  auto store = Store::Open(options.DatabasePath, options.Sync);
  if (!store) return std::unexpected(store.error());

  std::unique_ptr<Server> server(new Server());
  server->host = options.Host;
  server->store = std::move(*store);
  auto http = std::make_unique<ListeningServer>();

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
  ListeningServer* serving = http.get();
  auto connections = ConnectionLoop::Start(limits, [serving](SocketStream& stream, bool last) {
    return serving->serveRequest(stream, last);
  });
  if (!connections) return std::unexpected(connections.error());
  server->connections = std::move(*connections);
  http->handOverTo(*server->connections);
  http->new_task_queue = [] { return new HandOver(); };
  http->set_payload_max_length(kMaxBodyBytes);
  // What the Keep-Alive header of an answer announces.
  http->set_keep_alive_max_count(kKeepAliveRequests);
  http->set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(options.KeepAliveTimeout).count()));
  // httplib's default also sets SO_REUSEPORT, which would let a second
  // service bind the same port and silently take half of the connections.
  // SO_REUSEADDR alone still allows a quick restart on the same port.
  http->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http->set_error_handler(httplib::Server::HandlerWithResponse(handleError));
  http->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        writeError(res, 500, codes::kInternal, "internal error");
      });
  const bool log = !options.Quiet;
  http->set_pre_routing_handler([log](const httplib::Request& req, httplib::Response&) {
    // Answers go out uncompressed, also to a client that accepts gzip: zlib's
    // state, set up and torn down for each answer, cost more than a small
    // answer itself (a third of the service's time under 8 submitting
    // threads, most of it in the kernel returning zlib's buffers), and a
    // local connection gains nothing from it. httplib compresses when the
    // request accepts gzip; the request is httplib's own object, not const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (log) requestStart = RequestStart{&req, std::chrono::steady_clock::now()};
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (log) http->set_logger(logRequest);

  registerRoutes(*http, *server->store, server->stopping);

  ignoreSigpipeByDefault();
  errno = 0;
  if (options.Port == 0) {
    server->port = http->bind_to_any_port(options.Host);
  } else {
    server->port = http->bind_to_port(options.Host, options.Port) ? options.Port : -1;
  }
  if (server->port < 0) {
    const int err = errno;
    return std::unexpected(Error::New("cannot listen on " + hostPort(options.Host, options.Port) +
                                      ": " + (err != 0 ? std::strerror(err) : "bind failed")));
  }
  // Listening again on a listening socket only changes its backlog.
  (void)::listen(http->listeningSocket(), SOMAXCONN);

  httplib::Server* raw = http.get();
  server->http = std::move(http);
  Server* self = server.get();
  server->thread = std::thread([raw, self] {
    raw->listen_after_bind();
    self->finished = true;
  });
  // httplib's stop() does nothing until its accept loop runs; wait for it so
  // that a Stop right after Start cannot be lost.
  while (!raw->is_running() && !server->finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  std::lock_guard lock(stopMu);
  stopping = true;
  if (http) http->stop();
  if (thread.joinable()) thread.join();
  // Nothing is handed over any more.
  if (connections) connections->Stop();
}

bool Server::Running() const { return !finished && http && http->is_running(); }

std::string Server::BaseURL() const { return "http://" + hostPort(host, port); }

}  // namespace trelm::service
