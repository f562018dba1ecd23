// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// Settings and callbacks of `Client::SubmitAll` and `Client::SubmitEach`,
/// which keep many submissions in flight from one thread.

#include <cstddef>
#include <functional>
#include <optional>

#include "trelm/assertion.hpp"
#include "trelm/errors.hpp"
#include "trelm/responses.hpp"

namespace trelm {

/// The most submissions `SubmitOptions::MaxInFlight` may keep in flight.
inline constexpr std::size_t kMaxSubmissionsInFlight = 4096;

/// How `Client::SubmitAll` and `Client::SubmitEach` spread their requests.
/// A plain value with public fields; the defaults suit a service a few
/// milliseconds away or more.
///
/// @code
/// trelm::SubmitOptions options;
/// options.MaxInFlight = 256;  // enough to hide 20 ms at 12,800 claims/s
/// @endcode
///
/// @par Thread Safety
/// A plain value.
struct SubmitOptions {
  /// How many requests are open at once: the service's round trip divided
  /// by this is the shortest time per claim. Taken into [1, 4096]
  /// (`kMaxSubmissionsInFlight`); 0 is taken as 1.
  std::size_t MaxInFlight = 64;
  /// The most connections to the host over HTTP/1.1; 0 (the default):
  /// `MaxInFlight`. Where the TLS handshake agrees on HTTP/2 the requests
  /// share one connection as streams, and more connections are opened only
  /// when the server allows fewer streams per connection than `MaxInFlight`.
  std::size_t MaxConnections = 0;
  /// `SubmitEach` only: `done` is called in the order of the items (each
  /// still once), so that results can be written as they come; an item that
  /// ended early waits for those before it, and no new item is taken while
  /// 2 × `MaxInFlight` items are taken and not yet told.
  bool InOrder = false;
};

/// The next item for `Client::SubmitEach`: an assertion, or an error that
/// stands for one (e.g. an input line that does not parse), told to `done`
/// in that item's place as it is; or nothing at the end of the input. A
/// function returning `std::optional<Assertion>` fits as well. Called on
/// the calling thread, never again after it returned nothing or after the
/// context ended. It must not throw.
using SubmissionSource = std::function<std::optional<Result<Assertion>>()>;

/// Told how the submission of item `index` ended (0 for the first item
/// `next` gave, and so on): exactly once for every item taken, on the
/// calling thread, as each ends (or in order, with
/// `SubmitOptions::InOrder`). It must not throw.
using SubmissionSink = std::function<void(std::size_t index, Result<CreateResponse> result)>;

}  // namespace trelm
