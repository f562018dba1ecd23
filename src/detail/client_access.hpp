// SPDX-License-Identifier: Apache-2.0
#pragma once

// Seams into `Client` for the library itself and the project's own tests: a
// client over any transport, and the exchange and signing steps on their own.

#include <memory>
#include <string>
#include <string_view>

#include "detail/json_reader.hpp"
#include "detail/transport.hpp"
#include "trelm/client.hpp"

namespace trelm::detail {

/// Where the exchange puts a success body: a record that `decodeJSON` can
/// fill, or nowhere (the body is then not looked at).
class DecodeTarget {
 public:
  DecodeTarget() = default;
  template <class T>
  explicit DecodeTarget(T& record)
      : target(&record), decode([](std::string_view body, void* p) -> Result<void> {
          return decodeJSON(body, *static_cast<T*>(p));
        }) {}

  [[nodiscard]] explicit operator bool() const { return target != nullptr; }
  [[nodiscard]] Result<void> operator()(std::string_view body) const {
    return decode(body, target);
  }

 private:
  void* target = nullptr;
  Result<void> (*decode)(std::string_view, void*) = nullptr;
};

struct ClientAccess {
  /// A client over `httpClient` in place of the libcurl transport.
  [[nodiscard]] static std::shared_ptr<const Client> Make(std::string baseURL,
                                                          std::shared_ptr<HttpTransport> httpClient,
                                                          std::shared_ptr<const Signer> signer,
                                                          RequestObserver observer = {});

  /// The transport the client was made with.
  [[nodiscard]] static const std::shared_ptr<HttpTransport>& httpClient(const Client& c) {
    return c.httpClient;
  }

  /// One JSON-over-HTTP exchange: `method` to baseURL + `path`, `body` (or
  /// none) as the JSON request document, a success body decoded into
  /// `result`. Errors: "trelm: failed to marshal request: …", "trelm: failed
  /// to create request: …", "trelm: request failed: …", "trelm: failed to
  /// read response: …", "trelm: failed to decode response: …", or an
  /// unwrapped `APIError` for a status of 400 or more.
  [[nodiscard]] static Result<void> doJSON(const Client& c, const Context& ctx,
                                           std::string_view method, std::string_view path,
                                           const Assertion* body, DecodeTarget result);

  /// `RoundTrip` timed and counted for the client's observer, which is
  /// told how it ended. `path` is what was appended to the base URL.
  [[nodiscard]] static std::expected<HttpResponse, TransportError> observedRoundTrip(
      const Client& c, const Context& ctx, HttpRequest& request, std::string_view path);

  /// The client signer's entry over the digest of `a`; the digest's error
  /// unchanged on failure.
  [[nodiscard]] static Result<SignatureEntry> signAssertion(
      const Client& c, const Assertion& a, const Context& ctx = Context::Background());
};

}  // namespace trelm::detail
