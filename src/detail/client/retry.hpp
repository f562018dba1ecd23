// SPDX-License-Identifier: Apache-2.0
#pragma once

// Retrying one exchange of a `Client`, as its `RetryPolicy` says. Two parts:
// `RetryEngine`, a pure rule that says whether a failed attempt is tried
// again and after how long (every input given, the random draw injected), and
// `Retrier`, which runs the attempts of one call on the caller's thread:
// the call's time limit, the waits (woken by cancellation), the client's
// shared retry budget and the final error.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "trelm/context.hpp"
#include "trelm/errors.hpp"
#include "trelm/retry.hpp"

namespace trelm::detail {

/// What one attempt is told, and what it tells back.
struct AttemptNote {
  int attempt = 1;                        // 1 for the first
  std::chrono::nanoseconds retryWait{0};  // waited before this attempt
  std::string retryAfter;                 // out: the answer's Retry-After value; empty: none
};

/// The wait that a `Retry-After` value asks for: delta-seconds, or an
/// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") taken against `now` (a
/// date in the past: no wait). Nothing when the value is neither.
[[nodiscard]] std::optional<std::chrono::nanoseconds> parseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

/// What to do after a failed attempt.
struct RetryDecision {
  bool retry = false;
  std::chrono::nanoseconds wait{0};
  // Why the call ends although its failure could pass (e.g. "the service
  // asked to wait 120 s, longer than the policy's longest wait of 5 s");
  // empty when it ends because the failure is not retryable.
  std::string stopReason;
};

/// The policy as a pure rule. Thread-safe (immutable).
class RetryEngine {
 public:
  /// A uniform draw from [0, 1).
  using Random = std::function<double()>;

  /// `policy` with its out-of-range values made valid.
  RetryEngine(RetryPolicy policy, Random random);

  /// After attempt number `attempt` (1-based) failed with `error`: whether to
  /// try again and after how long. `retryAfter`: the answer's Retry-After
  /// wait, if it had a valid one; `remaining`: what the call has left, if
  /// it is bounded. The caller's ended context is the driver's concern.
  [[nodiscard]] RetryDecision decide(int attempt, const Error& error,
                                     std::optional<std::chrono::nanoseconds> retryAfter,
                                     std::optional<std::chrono::nanoseconds> remaining) const;

  /// The upper bound of the random wait before retry `retry` (1 for the
  /// second attempt): min(MaxBackoff, InitialBackoff × Multiplier^(retry−1)).
  [[nodiscard]] std::chrono::nanoseconds backoffBound(int retry) const;

  [[nodiscard]] const RetryPolicy& policy() const { return rules; }

 private:
  RetryPolicy rules;
  Random random;
};

/// A client's retry budget: a token bucket shared by all its calls.
/// Thread-safe.
class RetryBudgetState {
 public:
  explicit RetryBudgetState(RetryBudget budget);
  /// A call began: adds `Ratio` of a token, up to `Burst`.
  void onCall();
  /// Takes one token for a retry; false (and nothing taken) when less than
  /// one is left.
  [[nodiscard]] bool tryRetry();
  [[nodiscard]] double tokens() const;

 private:
  RetryBudget budget;
  mutable std::mutex mu;
  double available;  // guarded by mu
};

/// "trelm: after N attempts over T s[ (reason)]: <last cause>", keeping the
/// cause's kind and records: the error of a call whose retries ended.
[[nodiscard]] Error afterAttempts(const Error& cause, int attempts,
                                  std::chrono::nanoseconds elapsed, std::string_view reason);

/// Waits `wait`, or less when `ctx` ends (cancellation wakes it at once,
/// through a stop callback; the deadline is waited for). True when the whole
/// wait passed with `ctx` live.
[[nodiscard]] bool waitUnlessDone(const Context& ctx, std::chrono::nanoseconds wait);

/// Runs the attempts of calls of one client. Thread-safe.
class Retrier {
 public:
  /// One attempt: the context bounds it (the call's limits included).
  using Attempt = std::function<std::optional<Error>(const Context&, AttemptNote&)>;

  /// `callTimeout`: the whole-call time-out, which bounds all attempts and
  /// waits together. `random`: empty for the library's own generator.
  Retrier(RetryPolicy policy, std::chrono::milliseconds callTimeout,
          RetryEngine::Random random = {});

  /// Runs `attempt` until it succeeds (nothing) or the policy ends the call
  /// (the final error).
  [[nodiscard]] std::optional<Error> runAttempts(const Context& ctx, const Attempt& attempt) const;

  /// `attempt` (a callable of `(const Context&, AttemptNote&)` returning a
  /// `Result`) retried; its last result.
  template <class F>
  [[nodiscard]] auto run(const Context& ctx, F&& attempt) const
      -> decltype(attempt(ctx, std::declval<AttemptNote&>())) {
    using R = decltype(attempt(ctx, std::declval<AttemptNote&>()));
    std::optional<typename R::value_type> out;
    auto failed =
        runAttempts(ctx, [&](const Context& c, AttemptNote& note) -> std::optional<Error> {
          auto r = attempt(c, note);
          if (!r) return std::move(r.error());
          out.emplace(std::move(*r));
          return std::nullopt;
        });
    if (failed) return std::unexpected(std::move(*failed));
    return std::move(*out);
  }

  [[nodiscard]] const RetryEngine& engine() const { return rules; }
  /// The budget; null when the policy has none.
  [[nodiscard]] RetryBudgetState* budget() const { return shared.get(); }

 private:
  RetryEngine rules;
  std::chrono::milliseconds callTimeout;
  std::unique_ptr<RetryBudgetState> shared;
};

}  // namespace trelm::detail
