// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// What a client tells a `RequestObserver` about each request it makes.
///
/// @code
/// auto options = trelm::ClientOptions().WithObserver([](const trelm::RequestEvent& event) {
///   std::fprintf(stderr, "%s %ld (attempt %d)\n", std::string(event.Path).c_str(),
///                event.StatusCode, event.Attempt);
/// });
/// auto observed = trelm::NewClient("http://127.0.0.1:3000", signer, options);
/// @endcode

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace trelm {

/// How a request ended, as a `RequestObserver` is told.
enum class RequestOutcome {
  Response,         ///< a whole response came, of any status
  CreatingRequest,  ///< the request could not be made (e.g. a malformed URL); nothing was sent
  BeforeResponse,   ///< no response: connecting, sending or waiting failed, or the context ended
  ReadingBody,      ///< the response's headers came, then reading its body failed
};

/// One request after it ended. Holds no header value, no body and no key
/// material; `Method` and `Path` are valid only during the observer's call.
struct RequestEvent {
  /// "GET" or "POST".
  std::string_view Method;
  /// The path after the base URL without its query string, e.g. "/v1/query".
  std::string_view Path;
  /// How the request ended.
  RequestOutcome Outcome = RequestOutcome::Response;
  /// The final HTTP status when `Outcome` is `Response`, else 0.
  long StatusCode = 0;
  /// From handing the request to the HTTP layer until it returned.
  std::chrono::nanoseconds Duration{0};
  /// Request body bytes sent (0 for a request without a body).
  std::uint64_t BytesSent = 0;
  /// Response body bytes received, as they came over the wire (before any
  /// decompression), of the final response.
  std::uint64_t BytesReceived = 0;
  /// Which attempt of its call this request was: 1 for the first, 2 for the
  /// first retry (`ClientOptions::WithRetry`), and so on.
  int Attempt = 1;
  /// How long the call waited before this attempt (0 for the first).
  std::chrono::nanoseconds RetryWait{0};
};

/// Called once for every request a client makes (every attempt of a call
/// that is retried), on the calling thread right
/// after the request ended and before the operation returns, so calls on
/// several threads call it concurrently. It must not throw. A call that
/// fails before any request is made (validation, a missing signer) makes no
/// event.
using RequestObserver = std::function<void(const RequestEvent&)>;

}  // namespace trelm
