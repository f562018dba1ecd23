// SPDX-License-Identifier: Apache-2.0
#pragma once

// The HTTP transport seam under `Client`: one request in, one whole response
// out, bound to the caller's context. The libcurl implementation is the only
// code that includes <curl/curl.h>; tests inject a fake (tests/testing).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trelm/context.hpp"
#include "trelm/errors.hpp"

namespace trelm::detail {

/// The two methods the service is spoken to with.
enum class HttpMethod { Get, Post };

[[nodiscard]] constexpr std::string_view methodName(HttpMethod m) {
  return m == HttpMethod::Post ? "POST" : "GET";
}

/// Body bytes that crossed the wire in one request.
struct TransferStats {
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;  // of the final response, before decompression
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // set, one value each
  const std::string* body = nullptr;  // a POST's body, sent with its exact length; a GET has none
  TransferStats* stats = nullptr;     // filled in when the request ends; null: not counted
};

struct HttpResponse {
  long status = 0;
  std::string body;             // decompressed, read whole
  std::string retryAfter = {};  // the final answer's Retry-After value; empty: none
};

/// Where a transport failure happened, which decides the caller's message.
enum class TransportPhase {
  BeforeResponse,   // no response obtained: "trelm: request failed: …"
  ReadingBody,      // headers came, the body failed: "trelm: failed to read response: …"
  BuildingRequest,  // the request could not be made: "trelm: failed to create request: …"
};

struct TransportError {
  TransportPhase phase;
  Error cause;
};

using TransportResult = std::expected<HttpResponse, TransportError>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  /// Safe to call from many threads at once.
  [[nodiscard]] virtual TransportResult RoundTrip(const Context& ctx,
                                                  const HttpRequest& request) = 0;
};

}  // namespace trelm::detail
