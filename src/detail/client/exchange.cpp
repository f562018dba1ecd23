// SPDX-License-Identifier: Apache-2.0
#include "detail/client/exchange.hpp"

#include <chrono>
#include <utility>

#include "detail/digest.hpp"
#include "detail/json/writer.hpp"
#include "detail/keys/signer_access.hpp"

namespace trelm::detail {
namespace {

// Carries a client operation over HTTP and turns what comes back into a value or an Error.
// Exchange::send makes one attempt through sendOnce, or lets the Retrier make them; sendOnce
// builds the request, passes it to the transport and has replyFrom sort the answer. Submissions
// are signed beforehand by signForSubmission or signForSubmissions, and createdFrom reads their
// reply. The signing functions look at unusable() before they touch the signer, but send does not,
// so its callers must have done so.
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

// Follows the same phases as transportFailure, so a new phase needs a case in both, or it is
// reported as a failure before the response.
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

// With both missing, the signer is the one reported.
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

// Members are initialised in the order the class declares them, not the order written here.
// agentID_ and unusable_ read signer_ and transport_, whose parameters have been moved from, so
// those two must be declared earlier. A null signer gives an empty id here and is reported through
// unusable_.
Exchange::Exchange(std::string baseURL, std::shared_ptr<HttpTransport> transport,
                   std::shared_ptr<const Signer> signer, RequestObserver observer,
                   std::shared_ptr<const Retrier> retrier)
    : baseURL_(std::move(baseURL)),
      transport_(std::move(transport)),
      signer_(std::move(signer)),
      agentID_(signer_ ? signer_->PublicKey() : std::string()),
      observer_(std::move(observer)),
      retrier_(std::move(retrier)),
      unusable_(unusableWith(signer_.get(), transport_.get())) {}

// `RoundTrip` timed and counted for the observer, which is told how it
// ended. `path` is what was appended to the base URL.
TransportResult Exchange::observedRoundTrip(const Context& ctx, HttpRequest& request,
                                            std::string_view path, const AttemptNote* note) const {
  TransferStats stats;
  // The request points to a local from here on, so its stats must not be used after this function
  // returns.
  request.stats = &stats;
  const auto start = std::chrono::steady_clock::now();
  auto response = transport_->RoundTrip(ctx, request);
  // Runs once for each attempt and before replyFrom moves the body out, so the observer also hears
  // of attempts that are then retried.
  notifyObserver(observer_, request.method, path, response,
                 std::chrono::steady_clock::now() - start, stats, note);
  return response;
}

void notifyObserver(const RequestObserver& observer, HttpMethod method, std::string_view path,
                    const TransportResult& response, std::chrono::nanoseconds duration,
                    const TransferStats& stats, const AttemptNote* note) {
  if (!observer) return;
  RequestEvent event;
  event.Duration = duration;
  event.Method = methodName(method);
  // The query is left out of the event: "/v1/a?b=c" is reported as "/v1/a". Without a '?', find
  // gives npos and substr keeps the whole path.
  event.Path = path.substr(0, path.find('?'));
  // Any HTTP answer counts as a response, a 500 too; the other outcomes are for exchanges that the
  // transport could not finish.
  if (response) {
    event.Outcome = RequestOutcome::Response;
    event.StatusCode = response->status;
  } else {
    event.Outcome = outcomeOf(response.error().phase);
  }
  event.BytesSent = stats.bytesSent;
  event.BytesReceived = stats.bytesReceived;
  // Without a retrier there is no note, and the event keeps its default attempt and wait.
  if (note != nullptr) {
    event.Attempt = note->attempt;
    event.RetryWait = note->retryWait;
  }
  // Called on the thread that made the request, so a slow observer holds up the reply, though not
  // the duration, which was measured before.
  observer(event);
}

Result<void> Exchange::buildRequest(HttpMethod method, std::string_view path, const Assertion* body,
                                    HttpRequest& request, std::string& encoded) const {
  request.method = method;
  request.url.reserve(baseURL_.size() + path.size());
  request.url += baseURL_;  // plain concatenation, nothing normalised
  request.url += path;

  if (body != nullptr) {
    if (auto r = appendJSON(encoded, *body); !r) {
      return std::unexpected(Error::Wrap("failed to marshal request", r.error()));
    }
    // The request borrows the buffer, so encoded must outlive it; sendOnce keeps both as locals.
    request.body = &encoded;
  }

  request.headers.reserve(2);
  if (body != nullptr) request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("X-Agent-Id", agentID_);
  return {};
}

Result<HttpResponse> replyFrom(TransportResult response, AttemptNote* note) {
  if (!response) return std::unexpected(transportFailure(std::move(response.error())));
  // Taken before the status is looked at, so that the retrier gets the service's wait for a
  // refusal too.
  if (note != nullptr) note->retryAfter = std::move(response->retryAfter);

  const long status = response->status;
  // A 3xx passes as a success here; createdFrom is what turns it into an error for submissions.
  if (status < 400) return std::move(*response);

  ErrorBody refusal;
  auto decoded = decodeJSON(response->body, refusal);
  // A refusal that is not the expected JSON, such as a proxy's HTML page with a 502, still gives
  // an APIError: its code is UNKNOWN and its message the raw body.
  if (!decoded || refusal.Error.empty()) {
    return std::unexpected(APIError{status, "UNKNOWN", std::move(response->body)});
  }
  return std::unexpected(APIError{status, std::move(refusal.Code), std::move(refusal.Error)});
}

Result<HttpResponse> Exchange::sendOnce(const Context& ctx, HttpMethod method,
                                        std::string_view path, const Assertion* body,
                                        AttemptNote* note) const {
  // Request and buffer are made afresh for each attempt, so nothing of a failed one is left in the
  // next. The assertion is encoded again but not signed again.
  HttpRequest request;
  std::string encoded;
  if (auto r = buildRequest(method, path, body, request, encoded); !r) {
    return std::unexpected(r.error());
  }
  auto response =
      observer_ ? observedRoundTrip(ctx, request, path, note) : transport_->RoundTrip(ctx, request);
  return replyFrom(std::move(response), note);
}

Result<HttpResponse> Exchange::send(const Context& ctx, HttpMethod method, std::string_view path,
                                    const Assertion* body) const {
  if (retrier_ == nullptr) return sendOnce(ctx, method, path, body);
  // Each attempt gets the context and the note that the retrier made for it; through the note,
  // replyFrom hands back the service's wait.
  return retrier_->run(ctx, [&](const Context& attemptCtx, AttemptNote& note) {
    return sendOnce(attemptCtx, method, path, body, &note);
  });
}

Result<SignatureEntry> signAssertion(const Signer& signer, const Assertion& a, const Context& ctx) {
  auto digest = assertionDigest(a);
  if (!digest) return std::unexpected(digest.error());
  // A signer outside the process (ssh-agent, a callback) ends with `ctx`.
  return signer.CreateSignature(ctx, *digest);
}

Result<void> signForSubmission(const Exchange& exchange, Assertion& assertion, const Context& ctx) {
  // Validation comes first, so an invalid assertion is reported as such even when there is no
  // signer.
  if (auto v = assertion.Validate(); !v) return std::unexpected(v.error());
  // Checked once, before signing, so that the message is the one every
  // operation gives without a signer.
  if (const auto& e = exchange.unusable()) return std::unexpected(*e);
  auto entry = signAssertion(*exchange.signer(), assertion, ctx);
  if (!entry) return std::unexpected(Error::Wrap("failed to sign assertion", entry.error()));
  // Old signatures are dropped only once the new one exists, so a failed signing leaves the
  // assertion unchanged.
  assertion.Signatures.clear();
  assertion.Signatures.push_back(std::move(*entry));
  return {};
}

// True if the signer exposes no private key, as when the signing is done elsewhere. unusable() is
// tested first because the signer may be null.
bool signsAway(const Exchange& exchange) noexcept {
  return !exchange.unusable() && SignerAccess::PrivateKey(*exchange.signer()) == nullptr;
}

// Result i belongs to assertion i and starts as a success, so only failures are written. One bad
// assertion does not stop the others.
std::vector<Result<void>> signForSubmissions(const Exchange& exchange,
                                             std::span<Assertion> assertions, const Context& ctx) {
  std::vector<Result<void>> results(assertions.size());
  std::vector<std::array<std::uint8_t, 32>> digests;
  // Needed because failed assertions leave gaps: if the second of four is invalid, this holds 0,
  // 2, 3, and entry 1 belongs to assertion 2.
  std::vector<std::size_t> which;  // the assertion of each digest
  digests.reserve(assertions.size());
  which.reserve(assertions.size());
  for (std::size_t i = 0; i < assertions.size(); ++i) {
    if (auto v = assertions[i].Validate(); !v) {
      results[i] = std::unexpected(v.error());
    } else if (const auto& e = exchange.unusable()) {
      results[i] = std::unexpected(*e);
    } else if (auto digest = assertionDigest(assertions[i]); !digest) {
      results[i] = std::unexpected(Error::Wrap("failed to sign assertion", digest.error()));
    } else {
      digests.push_back(*digest);
      which.push_back(i);
    }
  }
  // Also covers an unusable exchange: each assertion has failed by then, so the signer, which may
  // be null, is not dereferenced below.
  if (digests.empty()) return results;
  // These are views into digests, which must not change until the signatures are made.
  std::vector<std::span<const std::uint8_t>> messages(digests.begin(), digests.end());
  // One call for the whole batch lets a backend such as the ssh-agent one send many requests
  // together. An entry is expected for each message, in the same order.
  auto entries = SignerAccess::CreateSignatures(*exchange.signer(), ctx, messages);
  for (std::size_t k = 0; k < which.size(); ++k) {
    const std::size_t i = which[k];
    if (!entries[k]) {
      results[i] = std::unexpected(Error::Wrap("failed to sign assertion", entries[k].error()));
      continue;
    }
    assertions[i].Signatures.clear();
    assertions[i].Signatures.push_back(std::move(*entries[k]));
  }
  return results;
}

Result<CreateResponse> createdFrom(Result<HttpResponse> reply) {
  if (!reply) return std::unexpected(reply.error());
  // Only a 2xx that names the stored assertion says that the service took
  // it. A final 3xx is a redirect that could not be followed (no Location,
  // or nothing usable in it), so the submission went nowhere: an answer
  // that is no use, as a body that does not decode is.
  if (reply->status < 200 || reply->status >= 300) {
    return std::unexpected(
        Error::Wrap("request failed",
                    Error::New(ErrorKind::Decode,
                               "the service answered " + std::to_string(reply->status) +
                                   " and no redirect target was usable; nothing was stored")));
  }
  CreateResponse created;
  if (auto r = decodeReply(reply->body, created); !r) return std::unexpected(r.error());
  // A body can decode and still leave the hash empty; without this check that would pass as a
  // stored assertion.
  if (created.Hash.empty()) {
    return std::unexpected(
        Error::Wrap("failed to decode response",
                    Error::New(ErrorKind::Decode, "the answer names no stored assertion")));
  }
  // Set after decoding, from the HTTP status and not from the body.
  created.StatusCode = reply->status;
  return created;
}

}  // namespace trelm::detail
