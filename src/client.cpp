// SPDX-License-Identifier: Apache-2.0
#include "trelm/client.hpp"

#include <string>
#include <utility>

#include "detail/client/client_access.hpp"
#include "detail/client/exchange.hpp"
#include "detail/client/query_string.hpp"
#include "detail/http/curl_transport.hpp"

namespace trelm {
namespace detail {

std::shared_ptr<const Client> ClientAccess::make(std::string baseURL,
                                                 std::shared_ptr<HttpTransport> transport,
                                                 std::shared_ptr<const Signer> signer,
                                                 RequestObserver observer) {
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<const Client>(new Client(std::make_shared<const Exchange>(
      std::move(baseURL), std::move(transport), std::move(signer), std::move(observer))));
}

const ClientSettings& ClientAccess::settings(const ClientOptions& options) {
  return *options.settings;
}

const Exchange& ClientAccess::exchange(const Client& c) { return *c.exchange; }

namespace {

// A GET whose success body decodes into a fresh record of its own.
template <class Record>
Result<std::shared_ptr<Record>> getRecord(const Exchange& exchange, const Context& ctx,
                                          std::string_view path) {
  if (const auto& e = exchange.unusable()) return std::unexpected(*e);
  auto reply = exchange.send(ctx, HttpMethod::Get, path, nullptr);
  if (!reply) return std::unexpected(reply.error());
  auto out = std::make_shared<Record>();
  if (auto r = decodeReply(reply->body, *out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace
}  // namespace detail

Client::Client(std::shared_ptr<const detail::Exchange> e) : exchange(std::move(e)) {}

std::shared_ptr<const Client> NewClient(std::string baseURL, std::shared_ptr<const Signer> signer) {
  return NewClient(std::move(baseURL), std::move(signer), ClientOptions{});
}

std::shared_ptr<const Client> NewClient(std::string baseURL, std::shared_ptr<const Signer> signer,
                                        const ClientOptions& options) {
  const detail::ClientSettings& settings = detail::ClientAccess::settings(options);
  auto transport = std::make_shared<detail::CurlTransport>(detail::CurlTransportOptions(settings));
  return detail::ClientAccess::make(std::move(baseURL), std::move(transport), std::move(signer),
                                    settings.observer);
}

Result<std::string> Client::Assert(const Context& ctx, Assertion assertion) const {
  auto created = Submit(ctx, std::move(assertion));
  if (!created) return std::unexpected(created.error());
  return std::move(created->Hash);
}

Result<CreateResponse> Client::Submit(const Context& ctx, Assertion assertion) const {
  if (auto v = assertion.Validate(); !v) return std::unexpected(v.error());
  // Checked once, before signing, so that the message is the one every
  // operation gives without a signer.
  if (const auto& e = exchange->unusable()) return std::unexpected(*e);
  auto entry = detail::signAssertion(*exchange->signer(), assertion, ctx);
  if (!entry) return std::unexpected(Error::Wrap("failed to sign assertion", entry.error()));
  assertion.Signatures.clear();
  assertion.Signatures.push_back(std::move(*entry));

  auto reply = exchange->send(ctx, detail::HttpMethod::Post, "/v1/assert", &assertion);
  if (!reply) return std::unexpected(reply.error());
  // Only a 2xx that names the stored assertion says that the service took
  // it. A final 3xx is a redirect that could not be followed (no Location,
  // or nothing usable in it), so the submission went nowhere.
  if (reply->status < 200 || reply->status >= 300) {
    return std::unexpected(
        Error::Wrap("request failed",
                    Error::New(ErrorKind::Transport,
                               "the service answered " + std::to_string(reply->status) +
                                   " and no redirect target was usable; nothing was stored")));
  }
  CreateResponse created;
  if (auto r = detail::decodeReply(reply->body, created); !r) return std::unexpected(r.error());
  if (created.Hash.empty()) {
    return std::unexpected(
        Error::Wrap("failed to decode response",
                    Error::New(ErrorKind::Decode, "the answer names no stored assertion")));
  }
  created.StatusCode = reply->status;
  return created;
}

Result<std::shared_ptr<QueryResult>> Client::Query(const Context& ctx, QueryParams params) const {
  return detail::getRecord<QueryResult>(*exchange, ctx, detail::queryPath(params));
}

Result<std::shared_ptr<HealthResponse>> Client::Health(const Context& ctx) const {
  return detail::getRecord<HealthResponse>(*exchange, ctx, "/v1/health");
}

}  // namespace trelm
