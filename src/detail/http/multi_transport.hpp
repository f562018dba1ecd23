// SPDX-License-Identifier: Apache-2.0
#pragma once

// Many POSTs to one URL in flight at once on the calling thread, through
// one libcurl multi handle: over HTTPS with HTTP/2 they share one
// connection as streams, over HTTP/1.1 they spread over a bounded number of
// keep-alive connections. Each transfer is started, driven and ended by the
// caller's loop; nothing runs in the background. libcurl stays out of this
// header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "detail/http/curl_transport.hpp"
#include "detail/http/transport.hpp"

namespace trelm::detail {

/// One transfer that ended, with what `start` was given as its tag.
struct MultiEnded {
  std::uint64_t tag = 0;
  TransportResult result;
  TransferStats stats;
  std::chrono::nanoseconds duration{0};
};

/// How many transfers run at once, and over how many connections to the
/// host (HTTP/1.1; HTTP/2 multiplexes them on one where the server agrees).
struct MultiLimits {
  std::size_t maxInFlight = 64;
  std::size_t maxConnections = 64;
};

/// @par Thread Safety
/// One thread at a time; only the stop tokens given to `wakeOn` may fire
/// on other threads.
class MultiTransport {
 public:
  /// For POSTs to `shape.url` with `shape.headers` (its body is only a
  /// marker that requests carry one), under the client's `options`. The
  /// proxy is chosen here, once, from the environment's variables. Fails
  /// for a malformed URL or when libcurl cannot make its handles.
  [[nodiscard]] static std::expected<std::unique_ptr<MultiTransport>, TransportError> Make(
      const CurlTransportOptions& options, const HttpRequest& shape, MultiLimits limits);
  ~MultiTransport();
  MultiTransport(const MultiTransport&) = delete;
  MultiTransport& operator=(const MultiTransport&) = delete;

  /// Starts a POST of `body` (read from where it is until the transfer
  /// ends: it must stay there unchanged), to end within `limit`; `limitIsDeadline` says
  /// that the limit is the caller's deadline rather than the client's
  /// time-out, so that its passing is reported as the deadline's. Its end
  /// comes out of `run` with `tag`. Fails (and nothing is sent) when
  /// `running()` is already the limit or libcurl refuses the transfer.
  [[nodiscard]] std::optional<TransportError> start(std::uint64_t tag, std::string_view body,
                                                    std::chrono::milliseconds limit,
                                                    bool limitIsDeadline);

  /// Moves every transfer on as far as it can without blocking, and when
  /// none ended, waits up to `wait` for one to make progress (or for a
  /// wake-up) and moves them on again. Appends what ended to `ended`. An
  /// error of the multi handle itself ends every transfer with it.
  void run(std::chrono::milliseconds wait, std::vector<MultiEnded>& ended);

  /// Moves the transfers on without waiting and without collecting what
  /// ended (the next `run` does): sends what `start` has added since.
  void kick();

  /// Ends every running transfer at once with `why` (in the phase each had
  /// reached), appended to `ended`; their connections are closed.
  void abortAll(const Error& why, std::vector<MultiEnded>& ended);

  /// Makes a wait in `run` return as soon as one of `tokens` is stopped,
  /// until this transport is destroyed.
  void wakeOn(std::span<const std::stop_token> tokens);

  /// Transfers started and not yet ended.
  [[nodiscard]] std::size_t running() const { return busy; }

 private:
  struct Slot;
  struct State;
  explicit MultiTransport(std::unique_ptr<State> s);
  void finish(Slot& slot, int code, std::vector<MultiEnded>& ended);
  void collect(std::vector<MultiEnded>& ended);

  std::unique_ptr<State> state;
  std::size_t busy = 0;
};

}  // namespace trelm::detail
