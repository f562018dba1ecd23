// SPDX-License-Identifier: Apache-2.0
#pragma once

// A `Client` from its parts, and its parts back: the library makes every
// client here, over the libcurl transport or (in the project's tests) another
// one; the exchange reads the parts it needs through `endpoint`.

#include <memory>
#include <string>

#include "detail/client/exchange.hpp"
#include "detail/http/client_settings.hpp"
#include "detail/http/transport.hpp"
#include "trelm/client.hpp"

namespace trelm::detail {

struct ClientParts {
  /// A client over `httpClient`.
  [[nodiscard]] static std::shared_ptr<const Client> Make(
      std::string baseURL, std::shared_ptr<HttpTransport> httpClient,
      std::shared_ptr<const Signer> signer, RequestObserver observer = {},
      std::shared_ptr<const Retrier> retrier = {});

  /// What an exchange of `c` reads; valid while `c` lives.
  [[nodiscard]] static Endpoint endpoint(const Client& c) {
    return Endpoint{c.baseURL, c.httpClient.get(), c.signer.get(), &c.observer};
  }

  /// The settings inside `options`.
  [[nodiscard]] static const ClientSettings& settings(const ClientOptions& options) {
    return *options.settings;
  }

  /// The client's retrier; null: every request is sent once.
  [[nodiscard]] static const Retrier* retrier(const Client& c) { return c.retrier.get(); }

  /// The transport the client was made with.
  [[nodiscard]] static const std::shared_ptr<HttpTransport>& httpClient(const Client& c) {
    return c.httpClient;
  }
};

/// The signer's entry over the digest of `a`; the digest's error unchanged
/// on failure.
[[nodiscard]] Result<SignatureEntry> signAssertion(const Signer& signer, const Assertion& a,
                                                   const Context& ctx = Context::Background());

/// What `Submit` does before sending: `assertion` validated, then signed,
/// its signature list replaced by the signer's one entry. Errors as
/// `Submit`'s.
[[nodiscard]] Result<void> signForSubmission(const Signer* signer, Assertion& assertion,
                                             const Context& ctx);

/// `Submit`'s result from the exchange's reply: a 2xx naming the stored
/// assertion, with its status; anything else an error.
[[nodiscard]] Result<CreateResponse> createdFrom(Result<Reply> reply);

}  // namespace trelm::detail
