// SPDX-License-Identifier: Apache-2.0
#include "detail/client/exchange.hpp"

#include <chrono>
#include <utility>

#include "detail/json/writer.hpp"

namespace trelm::detail {
namespace {

Error transportFailure(TransportError e) {
  switch (e.phase) {
    case TransportPhase::BuildingRequest:
      return Error::Wrap("failed to create request", std::move(e.cause));
    case TransportPhase::ReadingBody:
      return Error::Wrap("failed to read response", std::move(e.cause));
    case TransportPhase::BeforeResponse:
      break;
  }
  return Error::Wrap("request failed", std::move(e.cause));
}

RequestOutcome outcomeOf(TransportPhase phase) {
  switch (phase) {
    case TransportPhase::BuildingRequest:
      return RequestOutcome::CreatingRequest;
    case TransportPhase::ReadingBody:
      return RequestOutcome::ReadingBody;
    case TransportPhase::BeforeResponse:
      break;
  }
  return RequestOutcome::BeforeResponse;
}

// `RoundTrip` timed and counted for the client's observer, which is told how
// it ended. `path` is what was appended to the base URL.
TransportResult observedRoundTrip(const Endpoint& c, const Context& ctx, HttpRequest& request,
                                  std::string_view path, const AttemptNote* note) {
  TransferStats stats;
  request.stats = &stats;
  const auto start = std::chrono::steady_clock::now();
  auto response = c.httpClient->RoundTrip(ctx, request);
  notifyObserver(*c.observer, request.method, path, response,
                 std::chrono::steady_clock::now() - start, stats, note);
  return response;
}

}  // namespace

void notifyObserver(const RequestObserver& observer, HttpMethod method, std::string_view path,
                    const TransportResult& response, std::chrono::nanoseconds duration,
                    const TransferStats& stats, const AttemptNote* note) {
  if (!observer) return;
  RequestEvent event;
  event.Duration = duration;
  event.Method = methodName(method);
  event.Path = path.substr(0, path.find('?'));
  if (response) {
    event.Outcome = RequestOutcome::Response;
    event.StatusCode = response->status;
  } else {
    event.Outcome = outcomeOf(response.error().phase);
  }
  event.BytesSent = stats.bytesSent;
  event.BytesReceived = stats.bytesReceived;
  if (note != nullptr) {
    event.Attempt = note->attempt;
    event.RetryWait = note->retryWait;
  }
  observer(event);
}

Result<void> buildRequest(const Endpoint& c, HttpMethod method, std::string_view path,
                          const Assertion* body, HttpRequest& request, std::string& encoded) {
  request.method = method;
  request.url.reserve(c.baseURL.size() + path.size());
  request.url += c.baseURL;  // plain concatenation, nothing normalised
  request.url += path;

  if (body != nullptr) {
    if (auto r = appendJSON(encoded, *body); !r) {
      return std::unexpected(Error::Wrap("failed to marshal request", r.error()));
    }
    request.body = &encoded;
  }
  if (c.signer == nullptr) {
    return std::unexpected(
        Error::Wrap("failed to create request", Error::New("signer is required")));
  }
  if (c.httpClient == nullptr) {
    return std::unexpected(
        Error::Wrap("failed to create request", Error::New("HTTP client is required")));
  }

  request.headers.reserve(2);
  if (body != nullptr) request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("X-Agent-Id", c.signer->PublicKey());
  return {};
}

Result<Reply> replyFrom(TransportResult response, AttemptNote* note) {
  if (!response) return std::unexpected(transportFailure(std::move(response.error())));
  if (note != nullptr) note->retryAfter = std::move(response->retryAfter);

  const long status = response->status;
  if (status < 400) return Reply{status, std::move(response->body)};

  ErrorBody refusal;
  auto decoded = decodeJSON(response->body, refusal);
  if (!decoded || refusal.Error.empty()) {
    return std::unexpected(APIError{status, "UNKNOWN", std::move(response->body)});
  }
  return std::unexpected(APIError{status, std::move(refusal.Code), std::move(refusal.Error)});
}

Result<Reply> doJSON(const Endpoint& c, const Context& ctx, HttpMethod method,
                     std::string_view path, const Assertion* body, AttemptNote* note) {
  HttpRequest request;
  std::string encoded;
  if (auto r = buildRequest(c, method, path, body, request, encoded); !r) {
    return std::unexpected(r.error());
  }
  auto response = c.observer != nullptr && *c.observer
                      ? observedRoundTrip(c, ctx, request, path, note)
                      : c.httpClient->RoundTrip(ctx, request);
  return replyFrom(std::move(response), note);
}

}  // namespace trelm::detail
