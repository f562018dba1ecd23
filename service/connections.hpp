// SPDX-License-Identifier: Apache-2.0
#pragma once

// The service's connections between accept and close. One thread owns every
// connection that is not being served: it waits on all of them in one epoll
// set and reads each request, head and body, as its bytes arrive, without a
// worker. Only a complete request takes a worker, which handles it and
// writes what of its answer the socket takes at once; the rest goes back to
// the connection owner with the connection, and is written as the client
// reads it. A slow client therefore holds nothing but its buffered bytes,
// only until its request deadline or its answer deadline, and never a worker.
//
// Connections beyond a cap, in all or from one address, first make room by
// closing the longest idle keep-alive connection (of that address, for its
// cap); with none idle they are refused with a 503 answer. Stopping closes
// the connections that wait, gives requests still arriving a short grace,
// lets the complete ones be answered, and ends within a fixed time whatever
// the clients do.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "detail/unique_fd.hpp"
#include "request_framing.hpp"
#include "socket_stream.hpp"
#include "trelm/errors.hpp"
#include "worker_pool.hpp"

namespace trelm::service {

struct ConnectionLimits {
  /// How long a connection may wait for its next request.
  std::chrono::milliseconds IdleTimeout{15'000};
  /// How long the head and the body of one request may take to arrive.
  std::chrono::milliseconds RequestTimeout{10'000};
  /// How long an answer may take to go out beyond its size at
  /// `MinAnswerRate`: the answer's deadline, counted from the end of its
  /// handling, after which its connection is closed.
  std::chrono::milliseconds WriteTimeout{5'000};
  /// The slowest an answer is read, on average, before its deadline ends it
  /// (bytes a second).
  std::size_t MinAnswerRate = std::size_t{256} << 10;
  /// How long every answer is held before it goes out (a test aid). Held
  /// answers wait in the connection owner, holding no worker.
  std::chrono::milliseconds AnswerDelay{0};
  /// Requests served on one connection before it is closed.
  std::size_t MaxRequests = 1000;
  /// Requests served at once.
  std::size_t Threads = 256;
  /// Connections open at once; more are refused with 503 once no idle one
  /// is left to close.
  std::size_t MaxConnections = 4096;
  /// Connections open at once from one address, as for `MaxConnections`.
  std::size_t MaxConnectionsPerAddress = 1024;
  /// The largest request body.
  std::size_t MaxBodyBytes = std::size_t{1} << 20;
  /// Request bytes buffered in all before large requests are read no
  /// further until others are served (heads and small requests go on).
  std::size_t MaxBufferedBytes = std::size_t{256} << 20;
  /// Answer bytes waiting for clients that do not read, in all.
  std::size_t MaxStalledBytes = std::size_t{64} << 20;
  /// When stopping: how long requests partly received may still arrive,
  /// and when every connection is closed, whatever it is doing.
  std::chrono::milliseconds StopGrace{750};
  std::chrono::milliseconds StopLimit{1'250};
};

/// Reads the one request in `stream` and answers it; with `last` the answer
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

  /// Takes over an accepted socket.
  void Adopt(int fd);

  /// Closes every waiting connection, lets the complete requests be answered
  /// (each answer announcing the close), and returns when every worker
  /// ended: within `StopLimit` and the time a request begun takes.
  void Stop();

  /// The bytes of answers not sent yet: waiting for clients that do not
  /// read, or held (`AnswerDelay`).
  [[nodiscard]] std::size_t StalledAnswerBytes() const { return stalled.Held(); }

 private:
  using Clock = std::chrono::steady_clock;
  // Idle: between requests. Reading: a request is arriving. Serving: a
  // worker has it. Writing: the rest of an answer goes out as the client
  // reads. Parked: an answer is held until its due time. Closing: refused,
  // drained until the client closes.
  enum class Phase { Idle, Reading, Serving, Writing, Parked, Closing };
  struct Connection {
    int fd = -1;
    std::uint64_t serial = 0;
    Phase phase = Phase::Idle;
    std::string in;           // received, from the start of the current request
    std::size_t counted = 0;  // of `in`, in `buffered`
    RequestFramer framer;     // of the request at the start of `in`
    std::size_t served = 0;
    Clock::time_point since;     // idle since, or the current request's first bytes
    bool continued = false;      // "100 Continue" sent for the current request
    bool paused = false;         // not read while the buffers are full
    bool closeNow = false;       // set by its worker
    bool shut = false;           // shut down when stopping took too long
    std::uint32_t watching = 0;  // the epoll events asked for; 0: not in the set
    // The answer's bytes not sent yet, from `outSent` on, each counted in
    // `stalled`; when it is due (held answers), and when it must be done.
    std::string out;
    std::size_t outSent = 0;
    Clock::time_point due;
    Clock::time_point deadline;
    std::string peer;  // the address's bytes, for its cap; empty: not counted
    std::list<Connection*>::iterator idleAt;  // in `idle`, while Idle
  };
  enum class Received { Data, Again, Closed };
  enum class Flushed { Done, Pending, Failed };
  struct Held {
    Clock::time_point due;
    std::uint64_t serial;
    int fd;
    bool operator>(const Held& o) const { return due > o.due; }
  };

  ConnectionLoop(ConnectionLimits limits, RequestHandler handler);
  void run();
  void adopt(int fd, Clock::time_point now);
  bool makeRoom(const std::string& peer, bool perAddress);
  void process(Connection& c);
  void dispatch(Connection& c);
  void answered(Connection& c, Clock::time_point now);
  void startWriting(Connection& c, Clock::time_point now);
  void writeMore(Connection& c);
  void finishAnswer(Connection& c);
  void refuse(Connection& c, int status, std::string_view code, std::string_view message);
  void close(Connection& c);
  void setPhase(Connection& c, Phase phase);
  void uncount(Connection& c);
  void account(Connection& c);
  void watch(Connection& c, std::uint32_t events);
  void sweep(Clock::time_point now);
  void releaseHeld(Clock::time_point now);
  [[nodiscard]] int waitMilliseconds(Clock::time_point now, Clock::time_point nextSweep) const;
  void serve(Connection& c);
  Flushed flush(Connection& c);
  static Received receive(Connection& c, std::size_t upTo);

  ConnectionLimits limits;
  RequestHandler handler;
  StalledBytes stalled;
  WorkerPool pool;
  detail::UniqueFd epollFd;
  detail::UniqueFd wakeFd;
  std::thread watcher;
  std::mutex stopMu;

  // Shared with the accept thread and the workers.
  std::mutex mu;
  std::vector<int> adopted;
  std::vector<Connection*> returned;
  std::atomic<bool> stopping{false};
  Clock::time_point stopAt;

  // The watcher's own.
  std::unordered_map<int, std::unique_ptr<Connection>> connections;
  std::size_t closing = 0;
  std::size_t buffered = 0;
  std::uint64_t serials = 0;
  std::list<Connection*> idle;  // the Idle connections, longest idle first
  std::unordered_map<std::string, std::size_t> perAddress;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
};

}  // namespace trelm::service
