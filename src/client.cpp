// SPDX-License-Identifier: Apache-2.0
#include "trelm/client.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "detail/client/client_parts.hpp"
#include "detail/client/exchange.hpp"
#include "detail/client/query_string.hpp"
#include "detail/client/submit_many.hpp"
#include "detail/digest.hpp"
#include "detail/http/curl_transport.hpp"

namespace trelm {
namespace detail {

std::shared_ptr<const Client> ClientParts::Make(std::string baseURL,
                                                std::shared_ptr<HttpTransport> httpClient,
                                                std::shared_ptr<const Signer> signer,
                                                RequestObserver observer,
                                                std::shared_ptr<const Retrier> retrier) {
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<const Client>(new Client(std::move(baseURL), std::move(httpClient),
                                                  std::move(signer), std::move(observer),
                                                  std::move(retrier)));
}

Result<SignatureEntry> signAssertion(const Signer& signer, const Assertion& a, const Context& ctx) {
  auto digest = canonicalAssertionMessage(a);
  if (!digest) return std::unexpected(digest.error());
  // A signer outside the process (ssh-agent, a callback) ends with `ctx`.
  return signer.CreateSignature(ctx, *digest);
}

Result<void> signForSubmission(const Signer* signer, Assertion& assertion, const Context& ctx) {
  if (auto v = assertion.Validate(); !v) return std::unexpected(v.error());
  // Checked before signing, so that the message is the one every operation
  // gives without a signer.
  if (signer == nullptr) {
    return std::unexpected(
        Error::Wrap("failed to create request", Error::New("signer is required")));
  }
  auto entry = signAssertion(*signer, assertion, ctx);
  if (!entry) return std::unexpected(Error::Wrap("failed to sign assertion", entry.error()));
  assertion.Signatures.clear();
  assertion.Signatures.push_back(std::move(*entry));
  return {};
}

Result<CreateResponse> createdFrom(Result<Reply> reply) {
  if (!reply) return std::unexpected(reply.error());
  // Only a 2xx that names the stored assertion says that the service took
  // it. A final 3xx is a redirect that could not be followed (no Location,
  // or nothing usable in it), so the submission went nowhere.
  if (reply->status < 200 || reply->status >= 300) {
    return std::unexpected(Error::Wrap(
        "request failed", Error::New("the service answered " + std::to_string(reply->status) +
                                     " and no redirect target was usable; nothing was stored")));
  }
  CreateResponse created;
  if (auto r = decodeReply(reply->body, created); !r) return std::unexpected(r.error());
  if (created.Hash.empty()) {
    return std::unexpected(Error::Wrap("failed to decode response",
                                       Error::New("the answer names no stored assertion")));
  }
  created.StatusCode = reply->status;
  return created;
}

namespace {

// One exchange, sent again as the client's retry policy says (once without
// one).
Result<Reply> exchange(const Client& c, const Context& ctx, HttpMethod method,
                       std::string_view path, const Assertion* body) {
  const Endpoint endpoint = ClientParts::endpoint(c);
  const Retrier* retrier = ClientParts::retrier(c);
  if (retrier == nullptr) return doJSON(endpoint, ctx, method, path, body);
  return retrier->run(ctx, [&](const Context& attemptCtx, AttemptNote& note) {
    return doJSON(endpoint, attemptCtx, method, path, body, &note);
  });
}

// A GET whose success body decodes into a fresh record of its own.
template <class Record>
Result<std::shared_ptr<Record>> getRecord(const Client& c, const Context& ctx,
                                          std::string_view path) {
  auto reply = exchange(c, ctx, HttpMethod::Get, path, nullptr);
  if (!reply) return std::unexpected(reply.error());
  auto out = std::make_shared<Record>();
  if (auto r = decodeReply(reply->body, *out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace
}  // namespace detail

Client::Client(std::string url, std::shared_ptr<detail::HttpTransport> transport,
               std::shared_ptr<const Signer> agent, RequestObserver requestObserver,
               std::shared_ptr<const detail::Retrier> retries)
    : baseURL(std::move(url)),
      httpClient(std::move(transport)),
      signer(std::move(agent)),
      observer(std::move(requestObserver)),
      retrier(std::move(retries)) {}

std::shared_ptr<const Client> NewClient(std::string baseURL, std::shared_ptr<const Signer> signer) {
  return NewClient(std::move(baseURL), std::move(signer), ClientOptions{});
}

std::shared_ptr<const Client> NewClient(std::string baseURL, std::shared_ptr<const Signer> signer,
                                        const ClientOptions& options) {
  const detail::ClientSettings& settings = detail::ClientParts::settings(options);
  auto transport = std::make_shared<detail::CurlTransport>(detail::CurlTransportOptions(settings));
  std::shared_ptr<const detail::Retrier> retrier;
  if (settings.retry) {
    retrier = std::make_shared<const detail::Retrier>(*settings.retry, settings.timeout);
  }
  return detail::ClientParts::Make(std::move(baseURL), std::move(transport), std::move(signer),
                                   settings.observer, std::move(retrier));
}

Result<std::string> Client::Assert(const Context& ctx, Assertion assertion) const {
  auto created = Submit(ctx, std::move(assertion));
  if (!created) return std::unexpected(created.error());
  return std::move(created->Hash);
}

Result<CreateResponse> Client::Submit(const Context& ctx, Assertion assertion) const {
  if (auto r = detail::signForSubmission(signer.get(), assertion, ctx); !r) {
    return std::unexpected(r.error());
  }
  // Sent again, if at all, exactly as signed: the service keys a claim by
  // the hash of its signed fields, so a second copy is stored once and
  // answered "exists", which succeeds as "created" does.
  return detail::createdFrom(
      detail::exchange(*this, ctx, detail::HttpMethod::Post, "/v1/assert", &assertion));
}

std::size_t Client::SubmitEach(const Context& ctx, const SubmissionSource& next,
                               const SubmissionSink& done, const SubmitOptions& options) const {
  const auto* curl = dynamic_cast<const detail::CurlTransport*>(httpClient.get());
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
  if (retrier) retry = detail::retryOf(*retrier, curl->Options().timeout);
  return detail::submitEach(detail::ClientParts::endpoint(*this), curl->Options(), ctx, next, done,
                            options, retry);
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
  return detail::getRecord<QueryResult>(*this, ctx, detail::queryPath(params));
}

Result<std::shared_ptr<HealthResponse>> Client::Health(const Context& ctx) const {
  return detail::getRecord<HealthResponse>(*this, ctx, "/v1/health");
}

}  // namespace trelm
