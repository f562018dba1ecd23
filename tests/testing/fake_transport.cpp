// SPDX-License-Identifier: Apache-2.0
#include "testing/fake_transport.hpp"

namespace trelm::testing {

// Answers requests from a script, with no network involved. RoundTrip copies each request into the
// shared list under the lock, runs the script, then fills in the caller's byte counts if it asked
// for them. Respond and FailIn build scripts for it.
detail::TransportResult FakeTransport::RoundTrip(const Context&,
                                                 const detail::HttpRequest& request) {
  {
    std::lock_guard lock(mu);
    seen.push_back(FakeRequest{request.method, request.url, request.headers,
                               request.body != nullptr,
                               request.body != nullptr ? *request.body : std::string()});
  }
  // Runs with the lock released, so a script may itself call Requests().
  auto result = answer(request);
  if (request.stats != nullptr) {
    request.stats->bytesSent = request.body != nullptr ? request.body->size() : 0;
    // A failed result has no body to measure and counts as 0 bytes received.
    request.stats->bytesReceived = result ? result->body.size() : 0;
  }
  return result;
}

std::vector<FakeRequest> FakeTransport::Requests() const {
  std::lock_guard lock(mu);
  return seen;
}

FakeTransport::Script Respond(long status, std::string body) {
  return [status, body = std::move(body)](const detail::HttpRequest&) -> detail::TransportResult {
    return detail::HttpResponse{status, body};
  };
}

FakeTransport::Script FailIn(detail::TransportPhase phase, std::string text, ErrorKind kind) {
  return
      [phase, text = std::move(text), kind](const detail::HttpRequest&) -> detail::TransportResult {
        return std::unexpected(detail::TransportError{phase, Error::New(kind, text)});
      };
}

}  // namespace trelm::testing
