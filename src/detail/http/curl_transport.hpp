// SPDX-License-Identifier: Apache-2.0
#pragma once

// The libcurl implementation of the HTTP transport. This header keeps libcurl
// out of view; only the transport (curl_transport.cpp, curl_support.*)
// includes <curl/curl.h>.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "detail/http/client_settings.hpp"
#include "detail/http/proxy.hpp"
#include "detail/http/transport.hpp"

namespace trelm::detail {

struct CurlTransportOptions {
  /// The client's settings (time-out, response limit, TLS, User-Agent
  /// suffix); the defaults are those of `ClientSettings`.
  explicit CurlTransportOptions(const ClientSettings& client = {});

  /// Whole-request time-out: connecting, sending, redirects and the body.
  std::chrono::milliseconds timeout;
  /// The most bytes of a (decompressed) response body held; a longer body
  /// fails the request as it arrives and its connection is dropped.
  std::size_t maxResponseBytes;
  /// TLS trust anchors in place of the system's, when not empty.
  std::string caFile;
  std::string caPath;
  /// A test hook, read only in trelm_internal (TRELM_TEST_HOOKS): stand-ins
  /// for libcurl's built-in trust store (its bundle file and directory),
  /// each set in place of libcurl's own before `caFile` and `caPath` are
  /// applied, for tests that need a trusting built-in store which those must
  /// replace; empty: libcurl's own. Always declared, so that the layout is
  /// one.
  std::string builtinCAFile;
  std::string builtinCAPath;
  /// The TLS client certificate and its key (PEM files), when not empty.
  std::string tlsClientCertFile;
  std::string tlsClientKeyFile;
  /// The whole `User-Agent` value: "trelm-cpp/<version>", then the suffix.
  std::string userAgent;
  /// Idle lanes (each with its own keep-alive connections) kept for reuse.
  std::size_t maxIdleLanes = 64;
  /// A lane idle this long is dropped with its connections instead of being
  /// reused: a server may close an idle connection just as a request goes
  /// out, and a request with a body is never sent again. Shorter than the
  /// keep-alive of common servers (5 s and more) and of trelm-devserver.
  std::chrono::milliseconds maxIdleReuse{2000};
  /// The clock that times how long lanes were idle; empty: the steady
  /// clock. Tests give their own to step over `maxIdleReuse` exactly.
  std::function<std::chrono::steady_clock::time_point()> clock;
  /// The proxy variables; empty: read from the environment once, when the
  /// transport is made.
  std::optional<ProxyEnvironment> proxyEnvironment;
};

/// One transport per `Client`. Requests run on lanes, each a libcurl multi
/// handle with one easy handle and its own connection cache. A lane is taken
/// from the idle list for one request and put back after it succeeded, so
/// sequential calls reuse one keep-alive connection; after a transport
/// failure, or once it has been idle for `maxIdleReuse`, the lane and its
/// connections are dropped. No background threads.
///
/// The proxy of a request comes from the environment's variables (see
/// detail/proxy.hpp), read once when the transport is made; loopback hosts
/// never go through one, and a failure names the proxy that was used.
///
/// The whole-request time-out and the context's deadline are enforced here,
/// whatever libcurl does: the transfer loop, and for a request through a
/// proxy libcurl's progress callback too, look at the earlier of the two,
/// so a transfer that libcurl would keep going (a proxy's endless answer to
/// CONNECT) ends at it too.
///
/// @par Thread Safety
/// `RoundTrip` may be called from any number of threads at once; the idle
/// list's mutex is held only to pop or push a lane.
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlTransportOptions options = CurlTransportOptions());
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  [[nodiscard]] TransportResult RoundTrip(const Context& ctx, const HttpRequest& request) override;

  /// The options it was made with.
  [[nodiscard]] const CurlTransportOptions& Options() const { return options; }

  /// Lanes waiting in the idle list.
  [[nodiscard]] std::size_t IdleLanes() const;

 private:
  struct Lane;
  [[nodiscard]] std::expected<std::unique_ptr<Lane>, TransportError> acquire();
  void release(std::unique_ptr<Lane> lane);
  [[nodiscard]] std::optional<TransportError> prepare(Lane& lane, const HttpRequest& request,
                                                      std::chrono::milliseconds limit) const;
  [[nodiscard]] std::chrono::steady_clock::time_point now() const;

  CurlTransportOptions options;
  ProxyEnvironment proxyEnv;  // never changed after construction
  std::string noProxy;        // the list handed to libcurl, from proxyEnv
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Lane>> idle;  // guarded by mu; in the order of release
};

}  // namespace trelm::detail
