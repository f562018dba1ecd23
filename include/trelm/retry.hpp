// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// Retrying a call that failed for a reason that may pass: a policy set with
/// `ClientOptions::WithRetry`. Without one (the default), every request is
/// sent exactly once.
///
/// @code
/// auto options = trelm::ClientOptions().WithRetry(trelm::RetryPolicy{
///     .MaxAttempts = 5,
///     .InitialBackoff = std::chrono::milliseconds(200),
///     .MaxBackoff = std::chrono::seconds(10),
/// });
/// auto client = trelm::NewClient("http://127.0.0.1:3000", signer, options);
/// @endcode

#include <chrono>
#include <functional>
#include <optional>

#include "trelm/errors.hpp"
#include "trelm/export.hpp"

namespace trelm {

/// How many retries one `Client` may make, shared by all its calls and
/// threads, so that a service that is down receives about one request per
/// call rather than `MaxAttempts` of them. A token bucket: it starts full
/// with `Burst` tokens, every call's first attempt adds `Ratio` of a token
/// (never above `Burst`), and every retry takes one whole token; a retry that
/// finds less than one token left is not made, and the call ends with its
/// last failure. With the defaults, retries are at most 10 % of recent calls
/// plus a burst of 10.
struct RetryBudget {
  /// The share of a token each call adds; 0.1: one retry per ten calls.
  double Ratio = 0.1;
  /// The bucket's size and its content at the start; 10 retries.
  double Burst = 10.0;
};

/// When and how often a failed call is sent again. A plain aggregate: set
/// the fields you need by name, e.g. `trelm::RetryPolicy{.MaxAttempts = 5}`.
///
/// A retry is made only when all of these hold: `MaxAttempts` is not yet
/// reached; the failure is retryable (`RetryOn`, by default
/// `IsRetryable`); the caller's context has not ended; the wait before the
/// retry fits in what the call has left of the whole-call time-out
/// (`ClientOptions::WithTimeout`) and the context's deadline; and the
/// client's `Budget` has a token left.
///
/// The wait before retry n (n = 1 for the second attempt) is drawn
/// uniformly from [0, min(MaxBackoff, InitialBackoff × Multiplier^(n−1))]
/// ("full jitter"). An answer with a `Retry-After` header (seconds, or an
/// HTTP date) sets the wait instead, exactly; when it asks for longer than
/// `MaxBackoff`, or than the call has left, the call ends at once with that
/// reason and the answer's error.
///
/// Every call of the service is safe to send again: a claim is keyed by the
/// hash of its signed fields, so a submission that was stored before its
/// answer was lost is answered `exists` the second time, which is a success;
/// queries and health are reads.
///
/// Out-of-range values are taken as the nearest valid one: `MaxAttempts`
/// below 1 as 1, negative durations as 0, `Multiplier` below 1 as 1.
struct RetryPolicy {
  /// Attempts in all, the first one included; 1 never retries.
  int MaxAttempts = 3;
  /// The upper bound of the first retry's random wait.
  std::chrono::milliseconds InitialBackoff{100};
  /// The longest wait before any retry, and the longest `Retry-After` that
  /// is honoured.
  std::chrono::milliseconds MaxBackoff{5000};
  /// How much the bound of the wait grows from one retry to the next.
  double Multiplier = 2.0;
  /// The time-out of one attempt, after which it is abandoned and (as a
  /// `Timeout` failure) retried; 0 (the default): an attempt may use all that
  /// the call has left.
  std::chrono::milliseconds AttemptTimeout{0};
  /// Decides whether a failed attempt is retried; empty (the default):
  /// `IsRetryable`. Called on the calling thread; it must not throw. A
  /// cancelled or expired context is never retried, whatever it says.
  std::function<bool(const Error&)> RetryOn = {};
  /// The client's retry budget; `std::nullopt`: retries are limited only by
  /// `MaxAttempts` and the time the call has.
  std::optional<RetryBudget> Budget = RetryBudget{};
};

/// The default rule of `RetryPolicy::RetryOn`: true for a failure with no
/// answer at all (`ErrorKind::Transport`: connection refused or reset, also
/// after the request's body was sent), a single attempt's time-out
/// (`ErrorKind::Timeout`), and an `APIError` with status 408, 429, 500, 502,
/// 503 or 504. False for everything else, among them validation errors,
/// other 4xx statuses, decode errors, TLS failures and signer errors.
/// Thread-safe.
[[nodiscard]] TRELM_API bool IsRetryable(const Error& error);

}  // namespace trelm
