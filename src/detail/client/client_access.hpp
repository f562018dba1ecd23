// SPDX-License-Identifier: Apache-2.0
#pragma once

// The library's way into `Client` and `ClientOptions`: a client made over
// an exchange of any transport (the libcurl one in `NewClient`, a fake one
// in the project's tests), the settings a `ClientOptions` holds, and the
// exchange a client owns. Defined in client.cpp, which sees both classes.

#include <memory>
#include <string>

#include "detail/client/exchange.hpp"
#include "detail/http/client_settings.hpp"

namespace trelm {
class Client;
class ClientOptions;
}  // namespace trelm

namespace trelm::detail {

struct ClientAccess {
  /// A client over `transport`, naming `signer`.
  [[nodiscard]] static std::shared_ptr<const Client> make(std::string baseURL,
                                                          std::shared_ptr<HttpTransport> transport,
                                                          std::shared_ptr<const Signer> signer,
                                                          RequestObserver observer = {});
  /// The settings inside `options`.
  [[nodiscard]] static const ClientSettings& settings(const ClientOptions& options);
  /// The exchange `c` owns; valid while `c` lives.
  [[nodiscard]] static const Exchange& exchange(const Client& c);
};

}  // namespace trelm::detail
