// SPDX-License-Identifier: Apache-2.0
#pragma once

// Many submissions in flight from the calling thread: each item validated,
// signed and encoded as its turn comes, sent through a `MultiTransport`,
// its answer read as `Submit` reads one, and told to the caller, in the
// order the items end or in their own order. An item whose attempt failed
// may be queued again with a due time; while it waits, the others go on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "detail/client/exchange.hpp"
#include "detail/client/retry.hpp"
#include "detail/http/curl_transport.hpp"
#include "trelm/context.hpp"
#include "trelm/errors.hpp"
#include "trelm/submit.hpp"

namespace trelm::detail {

/// What comes after an item's failed attempt: another one after `wait`,
/// or (no wait) the item ends with `error`, or with the attempt's own error
/// when that is empty.
struct RetryStep {
  std::optional<std::chrono::nanoseconds> wait;
  std::optional<Error> error;
};

/// Where a retry policy plugs into many submissions. `begin` is told of
/// every item taken (a call, for a retry budget); `after` decides after
/// attempt number `attempt` (1 for the first) of one item failed with
/// `error`: `retryAfter` is the answer's Retry-After value (empty: none),
/// `remaining` what the item has left (nothing: unbounded), `elapsed` the
/// time since its first attempt began. Empty `after`: every item is sent
/// once.
struct SubmissionRetry {
  std::function<void()> begin;
  std::function<RetryStep(int attempt, const Error& error, std::string_view retryAfter,
                          std::optional<std::chrono::nanoseconds> remaining,
                          std::chrono::nanoseconds elapsed)>
      after;
  /// The most one item may take, all attempts and waits (0: the client's
  /// time-out for each attempt alone), and for one attempt (0: no limit
  /// of its own).
  std::chrono::milliseconds itemTimeout{0};
  std::chrono::milliseconds attemptTimeout{0};
};

/// The client's retry policy for many submissions: each item is a call of
/// `retrier`'s budget and policy, its attempts and waits bounded together
/// by the client's time-out.
[[nodiscard]] SubmissionRetry retryOf(const Retrier& retrier,
                                      std::chrono::milliseconds callTimeout);

/// `Client::SubmitEach` for the client read through `client`, over
/// libcurl's multi interface with the client's transport settings `curl`.
/// `retry.after` empty: every item is sent once.
std::size_t submitEach(const Endpoint& client, const CurlTransportOptions& curl, const Context& ctx,
                       const SubmissionSource& next, const SubmissionSink& done,
                       const SubmitOptions& options, const SubmissionRetry& retry = {});

/// The error of an item that was taken and never sent because `ctx` ended.
[[nodiscard]] Error notSent(const Context& ctx);

}  // namespace trelm::detail
