// SPDX-License-Identifier: Apache-2.0
#pragma once

// The service's lifecycle: open the store, bind the address, accept on a
// background thread, stop after the requests in flight. The service owns its
// listening socket, its connections (connections.hpp) and the reading and
// writing of each exchange (http_messages.hpp); of cpp-httplib it uses the
// request and response records.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connections.hpp"
#include "handlers.hpp"
#include "store.hpp"
#include "trelm/errors.hpp"

namespace trelm::service {

struct ServerOptions {
  /// Address to listen on; a name is resolved.
  std::string Host = "127.0.0.1";
  /// Port to listen on; 0 picks a free one (see `Server::Port`).
  int Port = 3000;
  /// SQLite file; empty keeps the assertions in a private database for the
  /// server's life (see `Store::Open`).
  std::string DatabasePath;
  /// When a submission to a database file is answered: by default once it
  /// is on stable storage (see `Durability`).
  Durability Sync = Durability::Full;
  /// No request log on standard error.
  bool Quiet = false;
  /// Connections open at once (see `MaxConnectionsPerAddress`). 0 picks
  /// 4096. The process's limit on open files is raised
  /// towards it where it can be, and the cap is kept below that limit.
  std::size_t MaxConnections = 0;
  /// Connections open at once from one client address; 0 picks 1024, far
  /// more than the connection pool of one client. At either cap a new
  /// connection first closes the connection idle longest (from that
  /// address, for its cap), and is answered 503 TOO_MANY_CONNECTIONS and
  /// closed only when none is idle.
  std::size_t MaxConnectionsPerAddress = 0;
  /// How long every answer is held before it is sent: a test aid that
  /// makes the service look far away. A held answer holds no worker.
  std::chrono::milliseconds AnswerDelay{0};
  /// Bytes of answers that may wait at once for clients that do not read
  /// them; past it, the next such answer is dropped with its connection at
  /// once instead of waiting. 0 picks 64 MiB.
  std::size_t MaxStalledAnswerBytes = 0;
  /// Requests served at once (worker threads, started as they are needed).
  /// A connection holds a worker only while one complete request of its is
  /// handled, never while a request arrives, while its answer goes out to a
  /// client that reads slowly, or while it waits between requests. 0 picks 256, several times the
  /// connection pool of one busy client.
  std::size_t Threads = 0;
  /// The time the head and the body of one request may take to arrive, in
  /// all, counted from its first bytes. A request not complete by then is
  /// refused (400) or, before its request line is complete, its connection
  /// closed without an answer.
  std::chrono::milliseconds RequestTimeout{10'000};
  /// The time a keep-alive connection may wait for its next request before
  /// the server closes it; clients reusing idle connections should not wait
  /// this long.
  std::chrono::milliseconds KeepAliveTimeout{15'000};
  /// An answer not read within this time, beyond its size at
  /// `MinAnswerRate`, is dropped with its connection.
  std::chrono::milliseconds AnswerTimeout{5'000};
  /// The slowest a client may read an answer on average, in bytes a second;
  /// 0 picks 256 KiB/s.
  std::size_t MinAnswerRate = 0;
};

/// A running service.
///
/// `Start` returns once the address is bound and requests are being served;
/// connections that arrive before that wait in the backlog. The request log
/// (unless `Quiet`) writes one line per request to standard error: method,
/// path, status and duration, never a header value, a query value or a body.
///
/// Starting a server makes the process ignore SIGPIPE if it had the default
/// action for it, so that a client closing its connection early cannot end
/// the process.
///
/// @par Thread Safety
/// `Stop` may be called from any thread, also more than once.
class Server {
 public:
  /// Opens the store and starts serving. Errors name the address that could
  /// not be bound ("cannot listen on 127.0.0.1:3000: Address already in
  /// use") or the database that could not be opened.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(ServerOptions options);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  /// Stops, as `Stop` does.
  ~Server();

  /// Stops accepting connections, closes the idle keep-alive connections,
  /// answers the requests received whole (their answers announce the
  /// close), gives requests still arriving 0.75 s to complete, and
  /// returns when every worker has ended, within 2 s whatever the
  /// clients do. Every submission answered as stored is committed.
  void Stop();

  /// False once the server stopped, by `Stop` or because accepting failed.
  [[nodiscard]] bool Running() const;

  [[nodiscard]] const std::string& Host() const { return host; }
  /// The bound port, also when 0 was asked for.
  [[nodiscard]] int Port() const { return port; }
  /// "http://HOST:PORT", with an IPv6 host in brackets.
  [[nodiscard]] std::string BaseURL() const;

  [[nodiscard]] Store& GetStore() { return *store; }

  /// The bytes of answers now waiting for clients that do not read.
  [[nodiscard]] std::size_t StalledAnswerBytes() const { return connections->StalledAnswerBytes(); }

 private:
  Server() = default;
  void acceptLoop();

  std::string host;
  int port = 0;
  std::unique_ptr<Store> store;
  std::unique_ptr<Routes> routes;
  std::unique_ptr<ConnectionLoop> connections;
  int listenFd = -1;
  int wakeFd = -1;  // an eventfd that ends the accept loop
  std::mutex stopMu;
  std::thread thread;  // accepts connections and hands them to `connections`
  std::atomic<bool> finished{false};
  std::atomic<bool> stopping{false};
};

}  // namespace trelm::service
