// SPDX-License-Identifier: Apache-2.0
#pragma once

// The JSON-over-HTTP exchange that every operation of `Client` goes through:
// one request out, one whole response back, a status of 400 or more turned
// into an `APIError`. A `Client` owns one `Exchange`, made once with what
// every request needs (the base URL, the transport, the signer and its agent
// id, the observer). Each operation decodes a success body into its own
// record with `decodeReply`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "detail/http/transport.hpp"
#include "detail/json/reader.hpp"
#include "trelm/assertion.hpp"
#include "trelm/context.hpp"
#include "trelm/errors.hpp"
#include "trelm/observer.hpp"
#include "trelm/signer.hpp"

namespace trelm::detail {

/// @par Thread Safety
/// Never changed after it is made; any number of threads may send at once.
class Exchange {
 public:
  /// An exchange with the service at `baseURL` (kept exactly as given) over
  /// `transport`, naming `signer` (either may be null: every call then fails
  /// with "trelm: failed to create request: …").
  Exchange(std::string baseURL, std::shared_ptr<HttpTransport> transport,
           std::shared_ptr<const Signer> signer, RequestObserver observer = {});

  /// Why no request can be made ("trelm: failed to create request: signer is
  /// required", or "…: HTTP client is required"), or nothing. Checked once
  /// per call by the operation, before it signs anything.
  [[nodiscard]] const std::optional<Error>& unusable() const { return unusable_; }

  /// The signer; null when `unusable()` says so.
  [[nodiscard]] const Signer* signer() const { return signer_.get(); }
  /// The transport the exchange was made with.
  [[nodiscard]] const std::shared_ptr<HttpTransport>& transport() const { return transport_; }

  /// `method` to baseURL + `path` (plain concatenation), `body` (or none) as
  /// the JSON request document, `X-Agent-Id` naming the signer. Requires a
  /// usable exchange (`unusable()` empty). Errors: "trelm: failed to marshal
  /// request: …", "trelm: failed to create request: …", "trelm: request
  /// failed: …", "trelm: failed to read response: …" (each with the cause's
  /// kind), or an unwrapped `APIError` for a status of 400 or more.
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, HttpMethod method,
                                          std::string_view path, const Assertion* body) const;

 private:
  [[nodiscard]] TransportResult observedRoundTrip(const Context& ctx, HttpRequest& request,
                                                  std::string_view path) const;

  std::string baseURL_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<const Signer> signer_;
  std::string agentID_;  // the signer's public key, computed once
  RequestObserver observer_;
  std::optional<Error> unusable_;
};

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

}  // namespace trelm::detail
