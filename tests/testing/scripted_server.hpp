// SPDX-License-Identifier: Apache-2.0
#pragma once

// A real HTTP/1.1 server on 127.0.0.1, inside the test process, whose answers
// are scripted per test: the handler sees the exact bytes of each request and
// writes raw response bytes, so it can answer slowly, cut a body short, reset
// the connection, or send gzip or chunked bodies.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace trelm::testing {

/// One request as received.
struct ScriptedRequest {
  std::string raw;  ///< the exact bytes: request line, headers, blank line, body
  std::string method;
  std::string target;                                        ///< e.g. "/v1/query?limit=100"
  std::vector<std::pair<std::string, std::string>> headers;  ///< in order, as sent
  std::string body;            ///< de-chunked if the request was chunked
  std::size_t connection = 0;  ///< 1 for the first accepted connection, and so on

  /// The first value of the header `name` (any letter case), if sent.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
  /// How many times the header `name` was sent.
  [[nodiscard]] std::size_t HeaderCount(std::string_view name) const;
  /// The names of all headers, lower-cased, in the order sent.
  [[nodiscard]] std::vector<std::string> HeaderNames() const;
};

/// The server side of one accepted connection, handed to the handler.
class ServerConnection {
 public:
  /// Writes all of `bytes`; false once the peer is gone.
  bool Write(std::string_view bytes);
  /// Ends the connection with an orderly close after what was written.
  void Close();
  /// Ends the connection with a TCP reset (SO_LINGER 0).
  void Reset();
  /// Waits until the peer closes the connection, `timeout` passes or the
  /// server stops; true when the peer closed (or the server stopped).
  bool WaitForPeerClose(std::chrono::milliseconds timeout);
  /// Waits until the peer, a socket of this process, has read every byte
  /// written so far: its kernel has acknowledged them all and none is left
  /// unread in its receive queue. False once `timeout` passes, or at once
  /// when no socket of this process is the peer (e.g. it has closed).
  bool WaitUntilPeerHasRead(std::chrono::milliseconds timeout);
  [[nodiscard]] bool Ended() const { return ended; }

 private:
  friend class ScriptedServer;
  explicit ServerConnection(int f) : fd(f) {}
  int fd;
  bool ended = false;
};

/// Writes the answer to one request. Unless it ends the connection, the next
/// request on the same connection goes to the handler too (keep-alive).
using ScriptedHandler = std::function<void(const ScriptedRequest&, ServerConnection&)>;

/// @par Thread Safety
/// Every connection is served on its own thread, so the handler may run on
/// several threads at once. The accessors may be called from any thread.
class ScriptedServer {
 public:
  explicit ScriptedServer(ScriptedHandler handler);
  /// Stops accepting, ends every connection and joins all threads.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  /// "http://127.0.0.1:<port>".
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] std::uint16_t Port() const { return port; }
  [[nodiscard]] std::size_t AcceptedConnections() const { return accepted.load(); }
  /// Every request received so far, in the order of arrival.
  [[nodiscard]] std::vector<ScriptedRequest> Requests() const;
  [[nodiscard]] std::size_t RequestCount() const;

 private:
  void acceptLoop();
  void serve(int fd, std::size_t connection);

  ScriptedHandler handler;
  int listenFd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> accepted{0};
  mutable std::mutex mu;
  std::vector<ScriptedRequest> requests;  // guarded by mu
  std::vector<int> liveFds;               // guarded by mu
  std::vector<std::thread> workers;       // guarded by mu
  std::thread acceptor;
};

/// A complete response with a Content-Length and the given extra header
/// lines (each ending in "\r\n").
[[nodiscard]] std::string HttpResponseBytes(int status, std::string_view body,
                                            std::string_view extraHeaders = "");
/// A complete response whose body is sent in the given chunks.
[[nodiscard]] std::string ChunkedResponseBytes(int status,
                                               std::span<const std::string_view> chunks);
/// `data` as a gzip member (stored deflate blocks, with its CRC-32).
[[nodiscard]] std::string Gzip(std::string_view data);
/// A gzip member that inflates to `mebibytes` MiB of zero bytes, about a
/// thousandth of that in size (a gzip bomb), made in a few milliseconds.
[[nodiscard]] std::string GzipOfZeros(std::size_t mebibytes);

/// Whether the other end of the TCP connection `fd`, a socket of this
/// process, has read every byte written to `fd` so far: its kernel has
/// acknowledged them all and none is left unread in its receive queue.
/// False when no socket of this process is the other end (yet, or any
/// more). A check, not a wait: see `WaitUntil` (testing/waiting.hpp).
[[nodiscard]] bool PeerHasRead(int fd);

/// A handler that answers every request with `response`.
[[nodiscard]] ScriptedHandler Always(std::string response);

}  // namespace trelm::testing
