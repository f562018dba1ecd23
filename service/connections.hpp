// SPDX-License-Identifier: Apache-2.0
#pragma once

// The service's connections between accept and close. A connection holds a
// worker only while a request is being read, handled and answered; between
// requests it waits, without a thread, in one epoll set until its next bytes
// arrive or its keep-alive time runs out. A request's head and body must
// arrive within one deadline, so a slow client holds its worker for a
// bounded time however it spaces its bytes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "socket_stream.hpp"
#include "trelm/errors.hpp"
#include "worker_pool.hpp"

namespace trelm::service {

struct ConnectionLimits {
  /// How long a connection may wait for its next request.
  std::chrono::milliseconds IdleTimeout{15'000};
  /// How long the head and the body of one request may take to arrive.
  std::chrono::milliseconds RequestTimeout{10'000};
  /// How long one write of an answer may wait for the client to read.
  std::chrono::milliseconds WriteTimeout{5'000};
  /// Requests served on one connection before it is closed.
  std::size_t MaxRequests = 1000;
  /// Requests served at once.
  std::size_t Threads = 256;
};

/// Reads one request from `stream` and answers it; with `last` the answer
/// announces that the connection closes. Returns whether the connection can
/// take another request.
using RequestHandler = std::function<bool(SocketStream& stream, bool last)>;

/// @par Thread Safety
/// `Adopt` and `Stop` may be called from any thread.
class ConnectionLoop {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ConnectionLoop>> Start(ConnectionLimits limits,
                                                                     RequestHandler handler);
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;
  /// Stops, as `Stop` does.
  ~ConnectionLoop();

  /// Takes over an accepted socket; it is served once its first bytes arrive.
  void Adopt(int fd);

  /// Closes every waiting connection, lets the requests being served finish
  /// (each answer announcing the close), and returns when every worker ended.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    int fd = -1;
    std::size_t served = 0;
    Clock::time_point idleSince;
  };

  ConnectionLoop(ConnectionLimits limits, RequestHandler handler);
  void run();
  void watch(Connection c);
  void serve(Connection c);
  void closeExpired(Clock::time_point now);

  ConnectionLimits limits;
  RequestHandler handler;
  WorkerPool pool;
  int epollFd = -1;
  int wakeFd = -1;
  std::thread watcher;
  std::mutex stopMu;
  std::mutex mu;  // guards `waiting` and the epoll set's members
  std::unordered_map<int, Connection> waiting;
  std::atomic<bool> stopping{false};
};

}  // namespace trelm::service
