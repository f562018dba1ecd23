// SPDX-License-Identifier: Apache-2.0
#pragma once

// The JSON-over-HTTP exchange that every operation of `Client` goes through:
// one request out, one whole response back, a status of 400 or more turned
// into an `APIError`. A `Client` owns one `Exchange`, made once with what
// every request needs (the base URL, the transport, the signer and its agent
// id, the observer, the retry policy's state). Each operation decodes a
// success body into its own record with `decodeReply`.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detail/client/retry.hpp"
#include "detail/http/transport.hpp"
#include "detail/json/reader.hpp"
#include "trelm/assertion.hpp"
#include "trelm/context.hpp"
#include "trelm/errors.hpp"
#include "trelm/observer.hpp"
#include "trelm/responses.hpp"
#include "trelm/signer.hpp"

namespace trelm::detail {

/// @par Thread Safety
/// Never changed after it is made; any number of threads may send at once.
class Exchange {
 public:
  /// An exchange with the service at `baseURL` (kept exactly as given) over
  /// `transport`, naming `signer` (either may be null: every call then fails
  /// with "trelm: failed to create request: …"), retrying as `retrier` says
  /// (null: every request is sent once).
  Exchange(std::string baseURL, std::shared_ptr<HttpTransport> transport,
           std::shared_ptr<const Signer> signer, RequestObserver observer = {},
           std::shared_ptr<const Retrier> retrier = {});

  /// Why no request can be made ("trelm: failed to create request: signer is
  /// required", or "…: HTTP client is required"), or nothing. Checked once
  /// per call by the operation, before it signs anything.
  [[nodiscard]] const std::optional<Error>& unusable() const { return unusable_; }

  /// The signer; null when `unusable()` says so.
  [[nodiscard]] const Signer* signer() const { return signer_.get(); }
  /// The transport the exchange was made with.
  [[nodiscard]] const std::shared_ptr<HttpTransport>& transport() const { return transport_; }
  /// The retry policy's state; null: every request is sent once.
  [[nodiscard]] const Retrier* retrier() const { return retrier_.get(); }
  /// The observer; may be empty.
  [[nodiscard]] const RequestObserver& observer() const { return observer_; }

  /// `method` to baseURL + `path` (plain concatenation), `body` (or none) as
  /// the JSON request document, `X-Agent-Id` naming the signer, sent again
  /// as the retry policy says (once without one). Requires a usable
  /// exchange (`unusable()` empty). Errors: "trelm: failed to marshal
  /// request: …", "trelm: failed to create request: …", "trelm: request
  /// failed: …", "trelm: failed to read response: …" (each with the cause's
  /// kind), or an unwrapped `APIError` for a status of 400 or more; after
  /// retries, "trelm: after N attempts over T s: …" around the last of them.
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, HttpMethod method,
                                          std::string_view path, const Assertion* body) const;

  /// One attempt of `send`; `note`, when given, names the attempt for the
  /// observer and receives the answer's Retry-After.
  [[nodiscard]] Result<HttpResponse> sendOnce(const Context& ctx, HttpMethod method,
                                              std::string_view path, const Assertion* body,
                                              AttemptNote* note = nullptr) const;

  /// The request `sendOnce` sends, without sending it: `encoded` receives
  /// the body and must outlive `request`. Errors as `send`'s before anything
  /// is sent.
  [[nodiscard]] Result<void> buildRequest(HttpMethod method, std::string_view path,
                                          const Assertion* body, HttpRequest& request,
                                          std::string& encoded) const;

 private:
  [[nodiscard]] TransportResult observedRoundTrip(const Context& ctx, HttpRequest& request,
                                                  std::string_view path,
                                                  const AttemptNote* note) const;

  std::string baseURL_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<const Signer> signer_;
  std::string agentID_;  // the signer's public key, computed once
  RequestObserver observer_;
  std::shared_ptr<const Retrier> retrier_;
  std::optional<Error> unusable_;
};

/// The outcome of a round trip as `send` returns it; `note`, when given,
/// receives the answer's Retry-After.
[[nodiscard]] Result<HttpResponse> replyFrom(TransportResult response, AttemptNote* note = nullptr);

/// Tells `observer` (when not empty) how the request of `method` to `path`
/// ended; `note`, when given, names the attempt.
void notifyObserver(const RequestObserver& observer, HttpMethod method, std::string_view path,
                    const TransportResult& response, std::chrono::nanoseconds duration,
                    const TransferStats& stats, const AttemptNote* note = nullptr);

/// A success body decoded into `record`; "trelm: failed to decode response:
/// …" (kind `Decode`) when it does not decode.
template <class Record>
[[nodiscard]] Result<void> decodeReply(std::string_view body, Record& record) {
  if (auto r = decodeJSON(body, record); !r) {
    return std::unexpected(Error::Wrap("failed to decode response", r.error()));
  }
  return {};
}

/// The signer's entry over the digest of `a`; the digest's error unchanged
/// on failure.
[[nodiscard]] Result<SignatureEntry> signAssertion(const Signer& signer, const Assertion& a,
                                                   const Context& ctx = Context::Background());

/// What `Submit` does before sending: `assertion` validated, then signed by
/// the exchange's signer, its signature list replaced by that one entry.
/// Errors as `Submit`'s.
[[nodiscard]] Result<void> signForSubmission(const Exchange& exchange, Assertion& assertion,
                                             const Context& ctx);

/// Whether `signForSubmissions` saves round trips with the exchange's
/// signer: a key held outside the process (ssh-agent, a callback).
[[nodiscard]] bool signsAway(const Exchange& exchange) noexcept;

/// `signForSubmission` of each assertion, the signatures made in one batch
/// of the signer's; `results[i]` is that of `assertions[i]`. Each fails alone,
/// with the error `signForSubmission` would give.
[[nodiscard]] std::vector<Result<void>> signForSubmissions(const Exchange& exchange,
                                                           std::span<Assertion> assertions,
                                                           const Context& ctx);

/// `Submit`'s result from the exchange's reply: a 2xx naming the stored
/// assertion, with its status; anything else an error.
[[nodiscard]] Result<CreateResponse> createdFrom(Result<HttpResponse> reply);

}  // namespace trelm::detail
