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
#include <memory>
#include <string>

#include "trelm/assertion.hpp"
#include "trelm/context.hpp"
#include "trelm/errors.hpp"
#include "trelm/export.hpp"
#include "trelm/query.hpp"
#include "trelm/signer.hpp"

namespace trelm {

/// The success body of a submission.
struct TRELM_API CreateResponse {
  std::string Hash;    ///< the stored assertion's hash
  std::string Status;  ///< the service's word for the outcome

  friend bool operator==(const CreateResponse&, const CreateResponse&) = default;
};

/// The success body of a health request.
struct TRELM_API HealthResponse {
  std::string Status;                 ///< the service's state
  std::string Version;                ///< the service's version
  std::uint64_t AssertionsCount = 0;  ///< how many assertions it stores

  friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
};

/// Settings of a client that callers commonly ask for. Every member's
/// default is what `NewClient(baseURL, signer)` uses, so a default-made
/// `ClientOptions` changes nothing.
struct ClientOptions {
  /// The most bytes of a response body the client holds, counted after
  /// decompression as the bytes arrive (a `Content-Length` is never trusted).
  /// A longer body fails the call with "trelm: failed to read response: …"
  /// naming the limit, as soon as the limit is passed, and its connection is
  /// dropped; what a call holds stays within about twice the limit. No real
  /// answer comes near the default: a full page of 1,000 records with
  /// 768-float vectors is about 10 MB.
  std::size_t MaxResponseBytes = std::size_t{64} << 20;
  /// The whole-request time-out: connecting, sending, redirects and reading
  /// the body. A context's earlier deadline still wins.
  std::chrono::milliseconds Timeout{30000};
  /// A file of PEM certificates to trust for TLS in place of the system's
  /// store; empty: the system's. With `CAPath` too, both are trusted.
  std::string CAFile;
  /// A directory of hashed PEM certificates (as made by `openssl rehash`) to
  /// trust for TLS in place of the system's store; empty: the system's.
  std::string CAPath;
  /// Appended after a space to the `User-Agent` ("trelm-cpp/<version>"),
  /// e.g. "my-indexer/2.1"; empty: nothing appended.
  std::string UserAgentSuffix;
};

namespace detail {
class HttpTransport;
struct ClientAccess;
}  // namespace detail

/// A client of one assertion service, signing with one agent identity.
///
/// Every call is synchronous: it blocks until the whole response has been
/// read, the whole-request time-out (`ClientOptions::Timeout`, 30 s) expires,
/// or `ctx` ends. Nothing is ever retried. Errors: a `ValidationError` or an
/// `APIError` as they are, everything else wrapped as "trelm: <what
/// failed>: <cause>".
///
/// Redirects are followed, ten requests in all: a 301, 302, 307 or 308 keeps
/// the method and the body, a 303 is followed with a GET. A pooled
/// connection that has been idle for 2 s is not reused, so that a server
/// closing it cannot meet a submission on its way.
///
/// @par Thread Safety
/// Never changed after `NewClient`; one client may serve any number of
/// threads at once, sharing its pool of keep-alive connections.
class TRELM_API Client {
 public:
  /// Validates and signs a copy of `assertion` (its signature list replaced
  /// by this agent's one entry) and submits it; returns the stored
  /// assertion's hash as the service reports it.
  [[nodiscard]] Result<std::string> Assert(const Context& ctx, Assertion assertion) const;

  /// `GET /v1/query` with the present filters and a positive limit.
  [[nodiscard]] Result<std::shared_ptr<QueryResult>> Query(const Context& ctx,
                                                           QueryParams params) const;

  /// `GET /v1/health`.
  [[nodiscard]] Result<std::shared_ptr<HealthResponse>> Health(const Context& ctx) const;

 private:
  friend struct detail::ClientAccess;
  Client(std::string baseURL, std::shared_ptr<detail::HttpTransport> httpClient,
         std::shared_ptr<const Signer> signer);

  std::string baseURL;
  std::shared_ptr<detail::HttpTransport> httpClient;
  std::shared_ptr<const Signer> signer;
};

/// A client for the service at `baseURL` (kept exactly as given, e.g.
/// "http://127.0.0.1:3000"), signing with `signer`. Sends nothing and cannot
/// fail; a bad URL shows up on the first call.
[[nodiscard]] TRELM_API std::shared_ptr<const Client> NewClient(
    std::string baseURL, std::shared_ptr<const Signer> signer);

/// As `NewClient(baseURL, signer)`, with `options` in place of the defaults.
/// Sends nothing and cannot fail; an unreadable CA file shows up on the
/// first call.
[[nodiscard]] TRELM_API std::shared_ptr<const Client> NewClient(
    std::string baseURL, std::shared_ptr<const Signer> signer, ClientOptions options);

}  // namespace trelm
