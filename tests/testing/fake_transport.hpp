// SPDX-License-Identifier: Apache-2.0
#pragma once

// A transport with no sockets: each request is recorded and answered by a
// scripted function, so the exchange's mapping of transport outcomes to
// results and messages can be tested on its own.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "detail/http/transport.hpp"

namespace trelm::testing {

/// A request as the fake saw it, its body copied.
struct FakeRequest {
  detail::HttpMethod method = detail::HttpMethod::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hasBody = false;
  std::string body;
};

/// @par Thread Safety
/// `RoundTrip` and `Requests` may be called from any thread.
class FakeTransport final : public detail::HttpTransport {
 public:
  using Script = std::function<detail::TransportResult(const detail::HttpRequest&)>;
  explicit FakeTransport(Script script) : answer(std::move(script)) {}

  detail::TransportResult RoundTrip(const Context& ctx,
                                    const detail::HttpRequest& request) override;

  [[nodiscard]] std::vector<FakeRequest> Requests() const;

 private:
  Script answer;
  mutable std::mutex mu;
  std::vector<FakeRequest> seen;  // guarded by mu
};

/// A script that answers every request with `status` and `body`.
[[nodiscard]] FakeTransport::Script Respond(long status, std::string body);
/// A script that fails every request in `phase` with the cause `text`, of
/// `kind` (a transport's own failures are of kind `Transport`, `Timeout`,
/// `TLS` or `LocalFile`).
[[nodiscard]] FakeTransport::Script FailIn(detail::TransportPhase phase, std::string text,
                                           ErrorKind kind = ErrorKind::Transport);

}  // namespace trelm::testing
