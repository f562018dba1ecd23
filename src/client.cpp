// SPDX-License-Identifier: Apache-2.0
#include "trelm/client.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "detail/client/client_access.hpp"
#include "detail/client/exchange.hpp"
#include "detail/client/query_string.hpp"
#include "detail/client/submit_many.hpp"
#include "detail/http/curl_transport.hpp"

namespace trelm {
namespace detail {

std::shared_ptr<const Client> ClientAccess::make(std::string baseURL,
                                                 std::shared_ptr<HttpTransport> transport,
                                                 std::shared_ptr<const Signer> signer,
                                                 RequestObserver observer,
                                                 std::shared_ptr<const Retrier> retrier) {
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<const Client>(new Client(
      std::make_shared<const Exchange>(std::move(baseURL), std::move(transport), std::move(signer),
                                       std::move(observer), std::move(retrier))));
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
  std::shared_ptr<const detail::Retrier> retrier;
  if (settings.retry) {
    retrier = std::make_shared<const detail::Retrier>(*settings.retry, settings.timeout);
  }
  return detail::ClientAccess::make(std::move(baseURL), std::move(transport), std::move(signer),
                                    settings.observer, std::move(retrier));
}

Result<std::string> Client::Assert(const Context& ctx, Assertion assertion) const {
  auto created = Submit(ctx, std::move(assertion));
  if (!created) return std::unexpected(created.error());
  return std::move(created->Hash);
}

Result<CreateResponse> Client::Submit(const Context& ctx, Assertion assertion) const {
  if (auto r = detail::signForSubmission(*exchange, assertion, ctx); !r) {
    return std::unexpected(r.error());
  }
  // Sent again, if at all, exactly as signed: the service keys a claim by
  // the hash of its signed fields, so a second copy is stored once and
  // answered "exists", which succeeds as "created" does.
  return detail::createdFrom(
      exchange->send(ctx, detail::HttpMethod::Post, "/v1/assert", &assertion));
}

std::size_t Client::SubmitEach(const Context& ctx, const SubmissionSource& next,
                               const SubmissionSink& done, const SubmitOptions& options) const {
  const auto* curl = dynamic_cast<const detail::CurlTransport*>(exchange->transport().get());
  if (curl == nullptr) {
    // A transport without libcurl's multi interface: one after another,
    // each exactly as `Submit` (and its retries) makes it.
    std::size_t taken = 0;
    while (!ctx.Done()) {
      auto a = next();
      if (!a) break;
      const std::size_t index = taken++;
      done(index, *a ? Submit(ctx, std::move(**a))
                     : Result<CreateResponse>(std::unexpected(std::move(a->error()))));
    }
    return taken;
  }
  detail::SubmissionRetry retry;
  if (const auto* retrier = exchange->retrier()) {
    retry = detail::retryOf(*retrier, curl->Options().timeout);
  }
  return detail::submitEach(*exchange, curl->Options(), ctx, next, done, options, retry);
}

std::vector<Result<CreateResponse>> Client::SubmitAll(const Context& ctx,
                                                      std::span<const Assertion> assertions,
                                                      const SubmitOptions& options) const {
  std::vector<std::optional<Result<CreateResponse>>> slots(assertions.size());
  std::size_t at = 0;
  SubmitOptions unordered = options;
  unordered.InOrder = false;  // each result has its place anyway
  (void)SubmitEach(
      ctx,
      [&]() -> std::optional<Assertion> {
        if (at == assertions.size()) return std::nullopt;
        return assertions[at++];
      },
      [&](std::size_t index, Result<CreateResponse> r) { slots[index] = std::move(r); }, unordered);
  std::vector<Result<CreateResponse>> out;
  out.reserve(slots.size());
  for (auto& r : slots) {
    // Never taken, because the context ended first.
    out.push_back(r ? std::move(*r)
                    : Result<CreateResponse>(std::unexpected(detail::notSent(ctx))));
  }
  return out;
}

Result<std::shared_ptr<QueryResult>> Client::Query(const Context& ctx, QueryParams params) const {
  return detail::getRecord<QueryResult>(*exchange, ctx, detail::queryPath(params));
}

Result<std::shared_ptr<HealthResponse>> Client::Health(const Context& ctx) const {
  return detail::getRecord<HealthResponse>(*exchange, ctx, "/v1/health");
}

}  // namespace trelm
