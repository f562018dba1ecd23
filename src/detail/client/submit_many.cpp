// SPDX-License-Identifier: Apache-2.0
#include "detail/client/submit_many.hpp"

#include <algorithm>
#include <map>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "detail/client/exchange.hpp"
#include "detail/http/multi_transport.hpp"
#include "detail/json/writer.hpp"

namespace trelm::detail {
namespace {

using Clock = Context::Clock;

constexpr std::string_view kAssertPath = "/v1/assert";
// The longest wait of the loop between two looks at the context.
constexpr std::chrono::milliseconds kMaxWait{1000};
// The most claims signed in one batch by a key held outside the process.
constexpr std::size_t kMaxSignedTogether = 64;

// The items taken and not yet told, and the telling, in either order.
class Teller {
 public:
  Teller(const SubmissionSink& sink, bool ordered) : done(sink), inOrder(ordered) {}

  void tell(std::size_t index, Result<CreateResponse> result) {
    if (!inOrder) {
      ++told;
      done(index, std::move(result));
      return;
    }
    ready.emplace(index, std::move(result));
    while (!ready.empty() && ready.begin()->first == told) {
      auto node = ready.extract(ready.begin());
      ++told;
      done(node.key(), std::move(node.mapped()));
    }
  }
  [[nodiscard]] std::size_t toldCount() const { return told; }

 private:
  const SubmissionSink& done;
  bool inOrder;
  std::size_t told = 0;
  std::map<std::size_t, Result<CreateResponse>> ready;  // ended early, waiting for those before
};

// An item between being taken and being told.
struct Item {
  std::string body;                           // the request body, kept for another attempt
  int attempts = 0;                           // made so far
  Clock::time_point started;                  // its first attempt
  std::chrono::nanoseconds lastWait{0};       // before the latest attempt
  std::optional<Clock::time_point> deadline;  // of all its attempts, with retries
};

struct Due {
  Clock::time_point when;
  std::size_t index;
  friend bool operator>(const Due& a, const Due& b) { return a.when > b.when; }
};

// The time one attempt may take: the client's time-out (or what the item's
// own deadline leaves, with retries), or what the context's deadline leaves
// when that is earlier; and whether the context's deadline is what binds.
std::pair<std::chrono::milliseconds, bool> attemptLimit(const CurlTransportOptions& o,
                                                        const SubmissionRetry& retry,
                                                        const Item& item, const Context& ctx,
                                                        Clock::time_point now) {
  auto limit = std::chrono::duration_cast<Clock::duration>(o.timeout);
  if (item.deadline) limit = std::max(*item.deadline - now, Clock::duration::zero());
  if (retry.attemptTimeout.count() > 0) {
    limit = std::min<Clock::duration>(limit, retry.attemptTimeout);
  }
  bool binds = false;
  if (auto d = ctx.Deadline(); d && *d - now <= limit) {
    limit = *d - now;
    binds = true;
  }
  return {std::chrono::ceil<std::chrono::milliseconds>(limit), binds};
}

// What `Submit` does before it sends: the signed copy's body, or the error.
Result<std::string> encodeSubmission(const Exchange& c, const Context& ctx, Assertion assertion) {
  if (auto r = signForSubmission(c, assertion, ctx); !r) return std::unexpected(r.error());
  std::string body;
  if (auto r = appendJSON(body, assertion); !r) {
    return std::unexpected(Error::Wrap("failed to marshal request", r.error()));
  }
  return body;
}

class Batch {
 public:
  Batch(const Exchange& client, const CurlTransportOptions& curlOptions, const Context& context,
        const SubmissionSink& done, const SubmitOptions& o, const SubmissionRetry& retryRule)
      : c(client),
        curl(curlOptions),
        ctx(context),
        teller(done, o.InOrder),
        retry(retryRule),
        maxInFlight(std::clamp<std::size_t>(o.MaxInFlight, 1, kMaxSubmissionsInFlight)),
        maxConnections(o.MaxConnections == 0 ? maxInFlight
                                             : std::min(o.MaxConnections, maxInFlight)),
        maxTaken(2 * maxInFlight) {}

  std::size_t run(const SubmissionSource& next) {
    HttpRequest shape;
    std::string marker;
    if (auto r = c.buildRequest(HttpMethod::Post, kAssertPath, nullptr, shape, marker); !r) {
      return failEvery(next, r.error());
    }
    // The exchange's headers for a body, the body itself given per request.
    shape.headers.insert(shape.headers.begin(), {"Content-Type", "application/json"});
    shape.body = &marker;
    auto made = MultiTransport::Make(curl, shape, MultiLimits{maxInFlight, maxConnections});
    if (!made) {
      observe(TransportResult(std::unexpected(made.error())), {}, {});
      return failEvery(next, replyFrom(std::unexpected(std::move(made.error()))).error());
    }
    transport = std::move(*made);
    transport->wakeOn(ctx.StopTokens());

    std::vector<MultiEnded> ended;
    for (;;) {
      if (auto err = ctx.Err()) {
        endAll(*err);
        break;
      }
      fill(next);
      if (transport->running() == 0 && waiting.empty()) {
        if (inputEnded) break;
        continue;
      }
      auto wait = kMaxWait;
      const auto now = Clock::now();
      if (!waiting.empty()) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                  std::max(waiting.top().when - now, Clock::duration::zero())));
      }
      if (auto d = ctx.Deadline()) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                  std::max(*d - now, Clock::duration::zero())));
      }
      ended.clear();
      transport->run(wait, ended);
      for (auto& e : ended) {
        complete(e);
        // Each place taken again as soon as it is free, rather than all
        // after the whole batch of answers was read; signed in batches, the
        // places freed by these answers are taken together.
        if (!batched && !ctx.Done()) fill(next);
      }
      if (batched && !ctx.Done()) fill(next);
    }
    return taken;
  }

 private:
  // Takes the free places: first the items due for another attempt, then
  // new ones from `next`, each signed and handed to the connections at once.
  void fill(const SubmissionSource& next) {
    auto now = Clock::now();
    while (transport->running() < maxInFlight && !waiting.empty() && waiting.top().when <= now) {
      const std::size_t index = waiting.top().index;
      waiting.pop();
      launch(index, now);
      transport->kick();
    }
    if (batched) {
      fillSignedTogether(next);
      return;
    }
    while (transport->running() < maxInFlight && !inputEnded &&
           taken - teller.toldCount() < maxTaken) {
      auto a = next();
      if (!a) {
        inputEnded = true;
        break;
      }
      const std::size_t index = taken++;
      if (!*a) {  // the caller's own failure for this item, told in its place
        teller.tell(index, std::unexpected(std::move(a->error())));
        continue;
      }
      auto body = encodeSubmission(c, ctx, std::move(**a));
      if (!body) {
        teller.tell(index, std::unexpected(std::move(body.error())));
        continue;
      }
      items[index].body = std::move(*body);
      now = Clock::now();
      launch(index, now);
      // Out at once, rather than all after the whole round is signed:
      // answers then come back spread over time instead of in bursts that
      // the signing of the next round would trail.
      transport->kick();
    }
  }

  // The same for a key held outside the process: the free places taken a
  // batch at a time, the batch signed in one round trip to where the key is
  // (one signature at a time would leave the transfers without I/O for one
  // round trip each), then handed to the connections.
  void fillSignedTogether(const SubmissionSource& next) {
    std::vector<std::size_t> indexes;
    std::vector<Assertion> assertions;
    while (!inputEnded) {
      const std::size_t running = transport->running();
      const std::size_t open = taken - teller.toldCount();
      if (running >= maxInFlight || open >= maxTaken) break;
      const std::size_t room =
          std::min({kMaxSignedTogether, maxInFlight - running, maxTaken - open});
      indexes.clear();
      assertions.clear();
      while (assertions.size() < room) {
        auto a = next();
        if (!a) {
          inputEnded = true;
          break;
        }
        const std::size_t index = taken++;
        if (!*a) {  // the caller's own failure for this item, told in its place
          teller.tell(index, std::unexpected(std::move(a->error())));
          continue;
        }
        indexes.push_back(index);
        assertions.push_back(std::move(**a));
      }
      if (assertions.empty()) continue;
      auto signedOk = signForSubmissions(c, assertions, ctx);
      for (std::size_t k = 0; k < assertions.size(); ++k) {
        const std::size_t index = indexes[k];
        if (!signedOk[k]) {
          teller.tell(index, std::unexpected(std::move(signedOk[k].error())));
          continue;
        }
        std::string body;
        if (auto r = appendJSON(body, assertions[k]); !r) {
          teller.tell(index, std::unexpected(Error::Wrap("failed to marshal request", r.error())));
          continue;
        }
        items[index].body = std::move(body);
        launch(index, Clock::now());
      }
      transport->kick();
    }
  }

  // Every item `next` gives fails with `why`, as `Submit` would for each.
  std::size_t failEvery(const SubmissionSource& next, const Error& why) {
    while (!ctx.Done()) {
      auto a = next();
      if (!a) break;
      const std::size_t index = taken++;
      if (!*a) {
        teller.tell(index, std::unexpected(std::move(a->error())));
        continue;
      }
      auto body = encodeSubmission(c, ctx, std::move(**a));
      teller.tell(index, body ? Result<CreateResponse>(std::unexpected(why))
                              : Result<CreateResponse>(std::unexpected(body.error())));
    }
    return taken;
  }

  void observe(const TransportResult& r, std::chrono::nanoseconds duration,
               const TransferStats& stats, const AttemptNote* note = nullptr) const {
    if (c.observer()) {
      notifyObserver(c.observer(), HttpMethod::Post, kAssertPath, r, duration, stats, note);
    }
  }

  void launch(std::size_t index, Clock::time_point now) {
    Item& item = items[index];
    ++item.attempts;
    if (item.attempts == 1) {
      item.started = now;
      if (retry.after && retry.itemTimeout.count() > 0) item.deadline = now + retry.itemTimeout;
      if (retry.begin) retry.begin();
    }
    auto [limit, binds] = attemptLimit(curl, retry, item, ctx, now);
    if (auto err = transport->start(index, item.body, limit, binds)) {
      MultiEnded failed;
      failed.tag = index;
      failed.result = std::unexpected(std::move(*err));
      complete(failed);
    }
  }

  void complete(MultiEnded& e) {
    const auto index = static_cast<std::size_t>(e.tag);
    Item& item = items.find(index)->second;
    AttemptNote note;
    note.attempt = item.attempts;
    note.retryWait = item.lastWait;
    observe(e.result, e.duration, e.stats, &note);
    auto result = createdFrom(replyFrom(std::move(e.result), &note));
    if (!result && retry.after && !ctx.Done()) {
      // The one place a retry policy decides about an item.
      const auto now = Clock::now();
      std::optional<std::chrono::nanoseconds> remaining;
      if (item.deadline) remaining = *item.deadline - now;
      if (auto d = ctx.Deadline(); d && (!remaining || *d - now < *remaining)) remaining = *d - now;
      RetryStep step = retry.after(item.attempts, result.error(), note.retryAfter, remaining,
                                   now - item.started);
      if (step.wait) {
        item.lastWait = *step.wait;
        waiting.push(Due{now + *step.wait, index});
        return;
      }
      if (step.error) result = std::unexpected(std::move(*step.error));
    }
    items.erase(index);
    teller.tell(index, std::move(result));
  }

  // `ctx` ended: what is in flight ends with its error, what waits for
  // another attempt with the error of an item not sent.
  void endAll(const Error& why) {
    std::vector<MultiEnded> ended;
    transport->abortAll(why, ended);
    for (auto& e : ended) {
      const auto index = static_cast<std::size_t>(e.tag);
      AttemptNote note;
      note.attempt = items[index].attempts;
      note.retryWait = items[index].lastWait;
      observe(e.result, e.duration, e.stats, &note);
      items.erase(index);
      teller.tell(index, createdFrom(replyFrom(std::move(e.result))));
    }
    std::vector<std::size_t> left;
    while (!waiting.empty()) {
      left.push_back(waiting.top().index);
      waiting.pop();
    }
    std::sort(left.begin(), left.end());
    for (std::size_t index : left) {
      const Item& item = items[index];
      // It had failed before and waited for another attempt.
      Error gaveUp = afterAttempts(*ctx.Err(), item.attempts, Clock::now() - item.started,
                                   "while waiting to retry");
      items.erase(index);
      teller.tell(index, std::unexpected(std::move(gaveUp)));
    }
  }

  const Exchange& c;
  const CurlTransportOptions& curl;
  const Context& ctx;
  Teller teller;
  const SubmissionRetry& retry;
  const std::size_t maxInFlight;
  const std::size_t maxConnections;
  const std::size_t maxTaken;
  const bool batched = signsAway(c);
  std::unique_ptr<MultiTransport> transport;
  // References to the elements (and their bodies) stay valid while others
  // come and go.
  std::unordered_map<std::size_t, Item> items;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> waiting;
  std::size_t taken = 0;
  bool inputEnded = false;
};

}  // namespace

SubmissionRetry retryOf(const Retrier& retrier, std::chrono::milliseconds callTimeout) {
  SubmissionRetry out;
  RetryBudgetState* budget = retrier.budget();
  if (budget != nullptr) out.begin = [budget] { budget->onCall(); };
  const Retrier* r = &retrier;
  out.after = [r, budget](int attempt, const Error& error, std::string_view retryAfterText,
                          std::optional<std::chrono::nanoseconds> remaining,
                          std::chrono::nanoseconds elapsed) -> RetryStep {
    std::optional<std::chrono::nanoseconds> retryAfter;
    if (!retryAfterText.empty()) {
      retryAfter = parseRetryAfter(retryAfterText, std::chrono::system_clock::now());
    }
    RetryDecision decision = r->engine().decide(attempt, error, retryAfter, remaining);
    if (!decision.retry) {
      if (attempt == 1 && decision.stopReason.empty()) return {};
      return {std::nullopt, afterAttempts(error, attempt, elapsed, decision.stopReason)};
    }
    if (budget != nullptr && !budget->tryRetry()) {
      return {std::nullopt,
              afterAttempts(error, attempt, elapsed, "the client's retry budget is spent")};
    }
    return {decision.wait, std::nullopt};
  };
  out.itemTimeout = callTimeout;
  out.attemptTimeout = r->engine().policy().AttemptTimeout;
  return out;
}

Error notSent(const Context& ctx) {
  auto err = ctx.Err();
  return Error::Wrap("request failed",
                     err ? *err : Error(ContextError{ContextError::Kind::Canceled}));
}

std::size_t submitEach(const Exchange& client, const CurlTransportOptions& curl, const Context& ctx,
                       const SubmissionSource& next, const SubmissionSink& done,
                       const SubmitOptions& options, const SubmissionRetry& retry) {
  Batch batch(client, curl, ctx, done, options, retry);
  return batch.run(next);
}

}  // namespace trelm::detail
