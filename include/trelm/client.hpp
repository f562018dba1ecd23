// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// The service client: submission, queries and health over JSON-over-HTTP.
///
/// @code
/// auto signer = trelm::GenerateSigner();
/// if (!signer) return 1;
/// auto client = trelm::NewClient("http://127.0.0.1:3000", *signer);
/// auto ctx = trelm::Context::Background().WithTimeout(std::chrono::seconds(5));
/// if (auto health = client->Health(ctx)) std::puts((*health)->Status.c_str());
/// @endcode

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trelm/assertion.hpp"
#include "trelm/context.hpp"
#include "trelm/errors.hpp"
#include "trelm/export.hpp"
#include "trelm/observer.hpp"
#include "trelm/query.hpp"
#include "trelm/responses.hpp"
#include "trelm/retry.hpp"
#include "trelm/signer.hpp"
#include "trelm/submit.hpp"

namespace trelm {

namespace detail {
class Exchange;
struct ClientAccess;
struct ClientSettings;
}  // namespace detail

/// Settings of a client that callers commonly ask for, set with chained
/// `With…` calls and read back with the getters of the same names. A
/// default-made `ClientOptions` changes nothing: it holds what
/// `NewClient(baseURL, signer)` uses.
///
/// @code
/// auto options = trelm::ClientOptions()
///                    .WithTimeout(std::chrono::seconds(5))
///                    .WithCAFile("/etc/trelm/ca.pem");
/// auto client = trelm::NewClient("https://trelm.example", signer, options);
/// @endcode
///
/// @par Compatibility
/// The object is one pointer to settings kept inside the library, and
/// callers reach them only through these member functions. A later release
/// adds a setting as a new pair of member functions and never changes the
/// object's size or layout, so a program built against this header keeps
/// working with every later library of the same soname.
///
/// @par Thread Safety
/// A plain value: one thread at a time may change it; copies are independent.
class TRELM_API ClientOptions {
 public:
  /// The defaults: 64 MiB, 30 s, the system's trust store, no client
  /// certificate, no User-Agent suffix, no observer.
  ClientOptions();
  ~ClientOptions();
  /// A copy with settings of its own.
  ClientOptions(const ClientOptions& other);
  /// Takes a copy of `other`'s settings.
  ClientOptions& operator=(const ClientOptions& other);

  /// The most bytes of a response body the client holds, counted after
  /// decompression as the bytes arrive (a `Content-Length` is never trusted).
  /// A longer body fails the call with "trelm: failed to read response: …"
  /// naming the limit, as soon as the limit is passed, and its connection is
  /// dropped; what a call holds stays within about twice the limit. No real
  /// answer comes near the default of 64 MiB: a full page of 1,000 records
  /// with 768-float vectors is about 10 MB.
  ClientOptions& WithMaxResponseBytes(std::size_t bytes);
  /// The whole-request time-out (default 30 s): connecting, sending,
  /// redirects and reading the body. A context's earlier deadline still wins.
  ClientOptions& WithTimeout(std::chrono::milliseconds timeout);
  /// A file of PEM certificates to trust for TLS in place of the system's
  /// store; empty (the default): the system's. With `CAPath` too, both are
  /// trusted, and nothing else.
  ClientOptions& WithCAFile(std::string path);
  /// A directory of hashed PEM certificates (as made by `openssl rehash`) to
  /// trust for TLS in place of the system's store; empty: the system's.
  ClientOptions& WithCAPath(std::string directory);
  /// A PEM file with the TLS client certificate (and any intermediates) that
  /// a TLS gateway asks for (mutual TLS); empty (the default): none is sent.
  ClientOptions& WithTLSClientCertFile(std::string path);
  /// The PEM file with the private key of the TLS client certificate, when
  /// it is not in the certificate's file; unencrypted. This key only opens
  /// TLS connections: it is not the agent key that signs assertions.
  ClientOptions& WithTLSClientKeyFile(std::string path);
  /// Appended after a space to the `User-Agent` ("trelm-cpp/<version>"),
  /// e.g. "my-indexer/2.1"; empty: nothing appended.
  ClientOptions& WithUserAgentSuffix(std::string suffix);
  /// Told about every request, e.g. for logs or metrics; empty: nothing is
  /// observed and nothing is measured for it.
  ClientOptions& WithObserver(RequestObserver observer);
  /// Sends a call again after a failure that may pass, as `policy` says
  /// (see `RetryPolicy`). Without it (the default), every request is sent
  /// exactly once. The whole-request time-out then bounds the whole call:
  /// every attempt and every wait between them.
  ClientOptions& WithRetry(RetryPolicy policy);

  /// The response body limit in bytes.
  [[nodiscard]] std::size_t MaxResponseBytes() const;
  /// The whole-request time-out.
  [[nodiscard]] std::chrono::milliseconds Timeout() const;
  /// The CA file; empty: none.
  [[nodiscard]] const std::string& CAFile() const;
  /// The CA directory; empty: none.
  [[nodiscard]] const std::string& CAPath() const;
  /// The TLS client certificate's file; empty: none.
  [[nodiscard]] const std::string& TLSClientCertFile() const;
  /// The TLS client certificate's key file; empty: none.
  [[nodiscard]] const std::string& TLSClientKeyFile() const;
  /// The User-Agent suffix; empty: none.
  [[nodiscard]] const std::string& UserAgentSuffix() const;
  /// The request observer; empty: none.
  [[nodiscard]] const RequestObserver& Observer() const;
  /// The retry policy; `std::nullopt` (the default): no retries.
  [[nodiscard]] const std::optional<RetryPolicy>& Retry() const;

 private:
  friend struct detail::ClientAccess;
  std::unique_ptr<detail::ClientSettings> settings;
};

/// A client of one assertion service, signing with one agent identity.
///
/// Every call is synchronous: it blocks until the whole response has been
/// read, the whole-request time-out (`ClientOptions::WithTimeout`, 30 s) expires,
/// or `ctx` ends. Nothing is retried unless a `RetryPolicy` was given
/// (`ClientOptions::WithRetry`). Errors: a `ValidationError` or an
/// `APIError` as they are, everything else wrapped as "trelm: <what
/// failed>: <cause>"; each has its `Kind()` (`Validation`, `API`,
/// `Transport`, `Timeout`, `Canceled`, `Decode`, `Signer`, `TLS` or
/// `LocalFile`), which says whether trying again can help.
///
/// Redirects are followed, ten requests in all: a 301, 302, 307 or 308 keeps
/// the method and the body, a 303 is followed with a GET. A pooled
/// connection that has been idle for 2 s is not reused, so that a server
/// closing it cannot meet a submission on its way.
///
/// A proxy is taken from `http_proxy` (for http), `https_proxy` or
/// `HTTPS_PROXY` (for https), then `all_proxy` or `ALL_PROXY`, with
/// `no_proxy` or `NO_PROXY` listing hosts to reach directly; the upper-case
/// `HTTP_PROXY` is not read. The variables are read once, when `NewClient`
/// makes the client: a client made before they change keeps the proxy it
/// chose, and a new client sees the new values. Loopback hosts
/// (`localhost`, 127.0.0.0/8, also written as an IPv4-mapped IPv6 address, and `::1`) are never
/// proxied, and a failure through a proxy names it. HTTPS is
/// verified; HTTP/2 is used where the TLS handshake agrees on it.
///
/// @par Thread Safety
/// Never changed after `NewClient`; one client may serve any number of
/// threads at once, sharing its pool of keep-alive connections.
class TRELM_API Client {
 public:
  /// Validates and signs a copy of `assertion` (its signature list replaced
  /// by this agent's one entry) and submits it; returns the service's
  /// answer: the stored assertion's hash, the service's word for the
  /// outcome ("created" for a new claim, "exists" for one it already held)
  /// and the HTTP status.
  ///
  /// Succeeds only when the final answer has a 2xx status and a non-empty
  /// string `hash`. A 2xx without one fails with "trelm: failed to decode
  /// response: the answer names no stored assertion"; a final 3xx (a redirect
  /// with no usable target) fails with "trelm: request failed: …" giving the
  /// status; both are of kind `Decode`: an answer came, and it was no use.
  [[nodiscard]] Result<CreateResponse> Submit(const Context& ctx, Assertion assertion) const;

  /// Submits every one of `assertions` as `Submit` would, keeping up to
  /// `options.MaxInFlight` requests open at once, all from the calling
  /// thread; returns one result per assertion, in their order. See
  /// `SubmitEach`, which this is with `next` walking `assertions`.
  ///
  /// @code
  /// std::vector<trelm::Assertion> claims(3, assertion);
  /// trelm::SubmitOptions options;
  /// options.MaxInFlight = 256;
  /// auto results = client->SubmitAll(ctx, claims, options);
  /// for (std::size_t i = 0; i < results.size(); ++i)
  ///   if (!results[i]) std::fprintf(stderr, "%zu: %s\n", i, results[i].error().Message().c_str());
  /// @endcode
  [[nodiscard]] std::vector<Result<CreateResponse>> SubmitAll(
      const Context& ctx, std::span<const Assertion> assertions,
      const SubmitOptions& options = {}) const;

  /// Submits the assertions that `next` yields until it yields nothing,
  /// with up to `options.MaxInFlight` requests open at once, and tells
  /// `done` how each one ended (an error that `next` yields in place of an
  /// assertion is told as it is, in its place); returns how many items were taken from
  /// `next` (and told to `done`). Everything runs on the calling thread,
  /// through one libcurl multi handle: no thread is started.
  ///
  /// Each item is validated and signed as its turn comes, and its request is
  /// byte for byte the one `Submit` sends; its result is the one `Submit`
  /// would return for the same answer, with the same errors and kinds. An
  /// item's failure is its own: the others go on. The observer sees every
  /// request (every attempt). Memory is bounded by `MaxInFlight`, not by
  /// the input: `next` is called only when a place is free. With a retry
  /// policy (`ClientOptions::WithRetry`) each item is retried as `Submit`
  /// would be, and while it waits for its next attempt the others go on.
  ///
  /// The requests use connections of their own, closed when the call
  /// returns; the proxy is chosen once, at the start, from the environment.
  /// Every request ends within the client's time-out and `ctx`'s deadline.
  /// When `ctx` ends, the call returns within about 50 ms: the requests in
  /// flight end with the context's error, the items taken but not yet sent
  /// with a `ErrorKind::Canceled` (or `Timeout`) error, and `next` is not
  /// called again.
  ///
  /// @par Thread Safety
  /// As every call of `Client`: any number of threads may call it at once,
  /// each with its own requests and connections. `next` and `done` are
  /// called on the calling thread only.
  std::size_t SubmitEach(const Context& ctx, const SubmissionSource& next,
                         const SubmissionSink& done, const SubmitOptions& options = {}) const;

  /// `Submit`'s hash: the same request, the same success rule and the same
  /// errors. `Query` and `Health` take any status below 400 as an answer.
  [[nodiscard]] Result<std::string> Assert(const Context& ctx, Assertion assertion) const;

  /// `GET /v1/query` with the present filters and a positive limit.
  [[nodiscard]] Result<std::shared_ptr<QueryResult>> Query(const Context& ctx,
                                                           QueryParams params) const;

  /// `GET /v1/health`.
  [[nodiscard]] Result<std::shared_ptr<HealthResponse>> Health(const Context& ctx) const;

 private:
  friend struct detail::ClientAccess;
  // Made only inside the library (NewClient); TRELM_NO_EXPORT keeps this
  // constructor, which names an internal type, out of the shared library's ABI.
  TRELM_NO_EXPORT explicit Client(std::shared_ptr<const detail::Exchange> exchange);

  // Everything a request needs, made once: the base URL, the transport, the
  // signer and its agent id, the observer.
  std::shared_ptr<const detail::Exchange> exchange;
};

/// A client for the service at `baseURL` (kept exactly as given, e.g.
/// "http://127.0.0.1:3000"), signing with `signer`. Sends nothing and cannot
/// fail; a bad URL shows up on the first call.
[[nodiscard]] TRELM_API std::shared_ptr<const Client> NewClient(
    std::string baseURL, std::shared_ptr<const Signer> signer);

/// As `NewClient(baseURL, signer)`, with `options` in place of the defaults.
/// Sends nothing and cannot fail; an unreadable CA or certificate file shows
/// up on the first call.
[[nodiscard]] TRELM_API std::shared_ptr<const Client> NewClient(
    std::string baseURL, std::shared_ptr<const Signer> signer, const ClientOptions& options);

}  // namespace trelm
