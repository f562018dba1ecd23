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
#include "detail/http/curl_transport.hpp"
#include "trelm/context.hpp"
#include "trelm/errors.hpp"
#include "trelm/submit.hpp"

namespace trelm::detail {

/// Where a retry policy plugs into many submissions: after attempt number
/// `attempt` (1 for the first) of one item failed with `error`, the wait
/// before its next attempt, or nothing to end the item with `error`.
/// `retryAfter` is the answer's Retry-After value (empty: none),
/// `remaining` what the caller's deadline leaves (nothing: no deadline).
using SubmissionRetry = std::function<std::optional<std::chrono::nanoseconds>(
    int attempt, const Error& error, std::string_view retryAfter,
    std::optional<std::chrono::nanoseconds> remaining)>;

/// `Client::SubmitEach` for the client read through `client`: over
/// libcurl's multi interface when `curl` (the client's transport settings)
/// is given, else one request after another through `client.httpClient`.
/// `retry` empty: every item is sent once.
std::size_t submitEach(const Endpoint& client, const CurlTransportOptions* curl, const Context& ctx,
                       const SubmissionSource& next, const SubmissionSink& done,
                       const SubmitOptions& options, const SubmissionRetry& retry = {});

/// The error of an item that was taken and never sent because `ctx` ended.
[[nodiscard]] Error notSent(const Context& ctx);

}  // namespace trelm::detail
