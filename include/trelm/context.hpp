// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// The caller's context: cancellation and an optional deadline, handed as the
/// first argument to every operation that talks to the service.
///
/// @code
/// auto [ctx, cancel] = trelm::Context::Background().WithCancel();
/// std::jthread watchdog([cancel] { cancel(); });  // any thread may cancel
/// auto health = client->Health(ctx.WithTimeout(std::chrono::seconds(2)));
/// if (!health && health.error().As<trelm::ContextError>()) std::puts("cancelled or expired");
/// @endcode

#include <chrono>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "trelm/errors.hpp"
#include "trelm/export.hpp"

namespace trelm {

class CancelHandle;

/// A small value type: a set of stop tokens (its own and its parents') plus an
/// optional deadline on the steady clock. Deriving a context never changes
/// the parent; a derived context ends when its parent ends. The library never
/// cancels a context itself.
///
/// @par Thread Safety
/// A `Context` is immutable and may be shared by threads; its `CancelHandle`
/// may be used from any thread, also while a call is running.
class TRELM_API Context {
 public:
  /// The clock of deadlines.
  using Clock = std::chrono::steady_clock;

  /// Never cancelled, no deadline.
  [[nodiscard]] static Context Background();

  /// A child that also expires at `deadline` (the earlier deadline wins).
  [[nodiscard]] Context WithDeadline(Clock::time_point deadline) const;
  /// A child that expires `timeout` from now (the earlier deadline wins).
  [[nodiscard]] Context WithTimeout(Clock::duration timeout) const;
  /// A child that ends when the returned handle is cancelled.
  [[nodiscard]] std::pair<Context, CancelHandle> WithCancel() const;
  /// A child that also ends when `token` is stopped, e.g. a `std::jthread`'s.
  [[nodiscard]] Context WithStopToken(std::stop_token token) const;

  /// The effective deadline, if any.
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const { return deadline; }
  /// The stop tokens this context listens to (its own and its parents').
  [[nodiscard]] std::span<const std::stop_token> StopTokens() const { return tokens; }
  /// True once cancelled or past its deadline.
  [[nodiscard]] bool Done() const { return Err().has_value(); }
  /// Why the context ended (a `ContextError`), or nothing while it is live.
  /// Cancellation is reported before expiry when both hold.
  [[nodiscard]] std::optional<Error> Err() const;

 private:
  std::vector<std::stop_token> tokens;
  std::optional<Clock::time_point> deadline;
};

/// Cancels the context made with it by `Context::WithCancel`. Copies cancel
/// the same context; cancelling twice is harmless.
class TRELM_API CancelHandle {
 public:
  /// Ends the context; a running call returns a `ContextError` promptly.
  void Cancel() const noexcept;
  /// The same as `Cancel()`.
  void operator()() const noexcept { Cancel(); }

 private:
  friend class Context;
  explicit CancelHandle(std::stop_source s) : source(std::move(s)) {}
  std::stop_source source;
};

}  // namespace trelm
