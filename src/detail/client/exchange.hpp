// SPDX-License-Identifier: Apache-2.0
#pragma once

// The JSON-over-HTTP exchange that every operation of `Client` goes through:
// one request out, one whole response back, a status of 400 or more turned
// into an `APIError`. Each operation decodes a success body into its own
// record with `decodeReply`.

#include <chrono>
#include <string>
#include <string_view>

#include "detail/client/retry.hpp"
#include "detail/http/transport.hpp"
#include "detail/json/reader.hpp"
#include "trelm/assertion.hpp"
#include "trelm/client.hpp"
#include "trelm/context.hpp"
#include "trelm/errors.hpp"

namespace trelm::detail {

/// What an exchange reads from its client.
struct Endpoint {
  std::string_view baseURL;
  HttpTransport* httpClient = nullptr;
  const Signer* signer = nullptr;
  const RequestObserver* observer = nullptr;  // null or empty: not observed
};

/// A whole response with a status below 400.
struct Reply {
  long status = 0;
  std::string body;
};

/// `method` to baseURL + `path` (plain concatenation), `body` (or none) as
/// the JSON request document, `X-Agent-Id` naming the signer. Errors:
/// "trelm: failed to marshal request: …", "trelm: failed to create request:
/// …", "trelm: request failed: …", "trelm: failed to read response: …", or an
/// unwrapped `APIError` for a status of 400 or more. `note`, when given,
/// names the attempt for the observer and receives the answer's Retry-After.
[[nodiscard]] Result<Reply> doJSON(const Endpoint& client, const Context& ctx, HttpMethod method,
                                   std::string_view path, const Assertion* body,
                                   AttemptNote* note = nullptr);

/// The request `doJSON` sends, without sending it: `encoded` receives the
/// body and must outlive `request`. Errors as `doJSON`'s before anything is
/// sent.
[[nodiscard]] Result<void> buildRequest(const Endpoint& client, HttpMethod method,
                                        std::string_view path, const Assertion* body,
                                        HttpRequest& request, std::string& encoded);

/// The outcome of a round trip as `doJSON` returns it; `note`, when given,
/// receives the answer's Retry-After.
[[nodiscard]] Result<Reply> replyFrom(TransportResult response, AttemptNote* note = nullptr);

/// Tells `observer` (when not empty) how the request of `method` to `path`
/// ended; `note`, when given, names the attempt.
void notifyObserver(const RequestObserver& observer, HttpMethod method, std::string_view path,
                    const TransportResult& response, std::chrono::nanoseconds duration,
                    const TransferStats& stats, const AttemptNote* note = nullptr);

/// A success body decoded into `record`; "trelm: failed to decode response:
/// …" when it does not decode.
template <class Record>
[[nodiscard]] Result<void> decodeReply(std::string_view body, Record& record) {
  if (auto r = decodeJSON(body, record); !r) {
    return std::unexpected(Error::Wrap("failed to decode response", r.error()));
  }
  return {};
}

}  // namespace trelm::detail
