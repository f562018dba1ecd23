// SPDX-License-Identifier: Apache-2.0
#include "trelm/client.hpp"

#include <chrono>
#include <utility>

#include "detail/client_access.hpp"
#include "detail/curl_transport.hpp"
#include "detail/digest.hpp"
#include "detail/json_reader.hpp"
#include "detail/json_writer.hpp"
#include "detail/query_string.hpp"

namespace trelm {
namespace detail {
namespace {

// Without a signer no request can name its agent.
Error signerRequired() {
  return Error::Wrap("failed to create request", Error::New("signer is required"));
}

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

}  // namespace

std::expected<HttpResponse, TransportError> ClientAccess::observedRoundTrip(const Client& c,
                                                                            const Context& ctx,
                                                                            HttpRequest& request,
                                                                            std::string_view path) {
  TransferStats stats;
  request.stats = &stats;
  const auto start = std::chrono::steady_clock::now();
  auto response = c.httpClient->RoundTrip(ctx, request);
  RequestEvent event;
  event.Duration = std::chrono::steady_clock::now() - start;
  event.Method = request.method;
  event.Path = path.substr(0, path.find('?'));
  if (response) {
    event.Outcome = RequestOutcome::Response;
    event.StatusCode = response->status;
  } else {
    event.Outcome = outcomeOf(response.error().phase);
  }
  event.BytesSent = stats.bytesSent;
  event.BytesReceived = stats.bytesReceived;
  c.observer(event);
  return response;
}

std::shared_ptr<const Client> ClientAccess::Make(std::string baseURL,
                                                 std::shared_ptr<HttpTransport> httpClient,
                                                 std::shared_ptr<const Signer> signer,
                                                 RequestObserver observer) {
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<const Client>(new Client(std::move(baseURL), std::move(httpClient),
                                                  std::move(signer), std::move(observer)));
}

Result<void> ClientAccess::doJSON(const Client& c, const Context& ctx, std::string_view method,
                                  std::string_view path, const Assertion* body,
                                  DecodeTarget result) {
  HttpRequest request;
  request.method = method;
  request.url.reserve(c.baseURL.size() + path.size());
  request.url += c.baseURL;  // plain concatenation, nothing normalised
  request.url += path;

  std::string encoded;
  if (body != nullptr) {
    if (auto r = appendJSON(encoded, *body); !r) {
      return std::unexpected(Error::Wrap("failed to marshal request", r.error()));
    }
    request.body = &encoded;
  }
  if (!c.signer) return std::unexpected(signerRequired());
  if (!c.httpClient) {
    return std::unexpected(
        Error::Wrap("failed to create request", Error::New("HTTP client is required")));
  }

  request.headers.reserve(2);
  if (body != nullptr) request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("X-Agent-Id", c.signer->PublicKey());

  auto response =
      c.observer ? observedRoundTrip(c, ctx, request, path) : c.httpClient->RoundTrip(ctx, request);
  if (!response) return std::unexpected(transportFailure(std::move(response.error())));

  const long status = response->status;
  if (status < 400) {
    if (result) {
      if (auto r = result(response->body); !r) {
        return std::unexpected(Error::Wrap("failed to decode response", r.error()));
      }
    }
    return {};
  }

  ErrorBody refusal;
  auto decoded = decodeJSON(response->body, refusal);
  if (!decoded || refusal.Error.empty()) {
    return std::unexpected(APIError{status, "UNKNOWN", std::move(response->body)});
  }
  return std::unexpected(APIError{status, std::move(refusal.Code), std::move(refusal.Error)});
}

Result<SignatureEntry> ClientAccess::signAssertion(const Client& c, const Assertion& a,
                                                   const Context& ctx) {
  auto digest = canonicalAssertionMessage(a);
  if (!digest) return std::unexpected(digest.error());
  if (!c.signer) return std::unexpected(Error::New("signer is required"));
  // A signer outside the process (ssh-agent, a callback) ends with `ctx`.
  return c.signer->CreateSignature(ctx, *digest);
}

}  // namespace detail

Client::Client(std::string url, std::shared_ptr<detail::HttpTransport> transport,
               std::shared_ptr<const Signer> agent, RequestObserver requestObserver)
    : baseURL(std::move(url)),
      httpClient(std::move(transport)),
      signer(std::move(agent)),
      observer(std::move(requestObserver)) {}

std::shared_ptr<const Client> NewClient(std::string baseURL, std::shared_ptr<const Signer> signer) {
  return NewClient(std::move(baseURL), std::move(signer), ClientOptions{});
}

std::shared_ptr<const Client> NewClient(std::string baseURL, std::shared_ptr<const Signer> signer,
                                        ClientOptions options) {
  detail::CurlTransportOptions transport;
  transport.timeout = options.Timeout;
  transport.maxResponseBytes = options.MaxResponseBytes;
  transport.caFile = std::move(options.CAFile);
  transport.caPath = std::move(options.CAPath);
  transport.userAgent = detail::CurlTransport::DefaultUserAgent();
  if (!options.UserAgentSuffix.empty()) {
    transport.userAgent += ' ';
    transport.userAgent += options.UserAgentSuffix;
  }
  return detail::ClientAccess::Make(std::move(baseURL),
                                    std::make_shared<detail::CurlTransport>(std::move(transport)),
                                    std::move(signer), std::move(options.Observer));
}

Result<std::string> Client::Assert(const Context& ctx, Assertion assertion) const {
  if (auto v = assertion.Validate(); !v) return std::unexpected(v.error());
  // Checked here so that the message is the one every operation gives
  // without a signer, not a signing failure.
  if (!signer) return std::unexpected(detail::signerRequired());
  auto entry = detail::ClientAccess::signAssertion(*this, assertion, ctx);
  if (!entry) return std::unexpected(Error::Wrap("failed to sign assertion", entry.error()));
  assertion.Signatures.clear();
  assertion.Signatures.push_back(std::move(*entry));

  CreateResponse created;
  auto r = detail::ClientAccess::doJSON(*this, ctx, "POST", "/v1/assert", &assertion,
                                        detail::DecodeTarget(created));
  if (!r) return std::unexpected(r.error());
  return std::move(created.Hash);
}

Result<std::shared_ptr<QueryResult>> Client::Query(const Context& ctx, QueryParams params) const {
  auto out = std::make_shared<QueryResult>();
  auto r = detail::ClientAccess::doJSON(*this, ctx, "GET", detail::queryPath(params), nullptr,
                                        detail::DecodeTarget(*out));
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::shared_ptr<HealthResponse>> Client::Health(const Context& ctx) const {
  auto out = std::make_shared<HealthResponse>();
  auto r = detail::ClientAccess::doJSON(*this, ctx, "GET", "/v1/health", nullptr,
                                        detail::DecodeTarget(*out));
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace trelm
