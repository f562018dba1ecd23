// SPDX-License-Identifier: Apache-2.0
#include "detail/client/exchange.hpp"

#include <chrono>
#include <utility>

#include "detail/digest.hpp"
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

std::optional<Error> unusableWith(const Signer* signer, const HttpTransport* transport) {
  if (signer == nullptr) {
    return Error::Wrap("failed to create request",
                       Error::New(ErrorKind::Signer, "signer is required"));
  }
  if (transport == nullptr) {
    return Error::Wrap("failed to create request",
                       Error::New(ErrorKind::Transport, "HTTP client is required"));
  }
  return std::nullopt;
}

}  // namespace

Exchange::Exchange(std::string baseURL, std::shared_ptr<HttpTransport> transport,
                   std::shared_ptr<const Signer> signer, RequestObserver observer)
    : baseURL_(std::move(baseURL)),
      transport_(std::move(transport)),
      signer_(std::move(signer)),
      agentID_(signer_ ? signer_->PublicKey() : std::string()),
      observer_(std::move(observer)),
      unusable_(unusableWith(signer_.get(), transport_.get())) {}

// `RoundTrip` timed and counted for the observer, which is told how it
// ended. `path` is what was appended to the base URL.
TransportResult Exchange::observedRoundTrip(const Context& ctx, HttpRequest& request,
                                            std::string_view path) const {
  TransferStats stats;
  request.stats = &stats;
  const auto start = std::chrono::steady_clock::now();
  auto response = transport_->RoundTrip(ctx, request);
  RequestEvent event;
  event.Duration = std::chrono::steady_clock::now() - start;
  event.Method = methodName(request.method);
  event.Path = path.substr(0, path.find('?'));
  if (response) {
    event.Outcome = RequestOutcome::Response;
    event.StatusCode = response->status;
  } else {
    event.Outcome = outcomeOf(response.error().phase);
  }
  event.BytesSent = stats.bytesSent;
  event.BytesReceived = stats.bytesReceived;
  observer_(event);
  return response;
}

Result<HttpResponse> Exchange::send(const Context& ctx, HttpMethod method, std::string_view path,
                                    const Assertion* body) const {
  HttpRequest request;
  request.method = method;
  request.url.reserve(baseURL_.size() + path.size());
  request.url += baseURL_;  // plain concatenation, nothing normalised
  request.url += path;

  std::string encoded;
  if (body != nullptr) {
    if (auto r = appendJSON(encoded, *body); !r) {
      return std::unexpected(Error::Wrap("failed to marshal request", r.error()));
    }
    request.body = &encoded;
  }

  request.headers.reserve(2);
  if (body != nullptr) request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("X-Agent-Id", agentID_);

  auto response =
      observer_ ? observedRoundTrip(ctx, request, path) : transport_->RoundTrip(ctx, request);
  if (!response) return std::unexpected(transportFailure(std::move(response.error())));

  const long status = response->status;
  if (status < 400) return std::move(*response);

  ErrorBody refusal;
  auto decoded = decodeJSON(response->body, refusal);
  if (!decoded || refusal.Error.empty()) {
    return std::unexpected(APIError{status, "UNKNOWN", std::move(response->body)});
  }
  return std::unexpected(APIError{status, std::move(refusal.Code), std::move(refusal.Error)});
}

Result<SignatureEntry> signAssertion(const Signer& signer, const Assertion& a, const Context& ctx) {
  auto digest = assertionDigest(a);
  if (!digest) return std::unexpected(digest.error());
  // A signer outside the process (ssh-agent, a callback) ends with `ctx`.
  return signer.CreateSignature(ctx, *digest);
}

}  // namespace trelm::detail
