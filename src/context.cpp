// SPDX-License-Identifier: Apache-2.0
#include "trelm/context.hpp"

#include <algorithm>

namespace trelm {

// Carries a deadline and stop tokens that tell work when to end. Deriving copies the parent and
// adds a limit to the copy, so a parent's limits reach its children but not the reverse.
Context Context::Background() { return Context{}; }

Context Context::WithDeadline(Clock::time_point d) const {
  Context child = *this;
  // A child can only shorten the deadline: with 2 s left, asking for 5 s keeps the 2 s.
  child.deadline = deadline ? std::min(*deadline, d) : d;
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

std::pair<Context, CancelHandle> Context::WithCancel() const {
  std::stop_source source;
  Context child = WithStopToken(source.get_token());
  return {std::move(child), CancelHandle(std::move(source))};
}

Context Context::WithStopToken(std::stop_token token) const {
  Context child = *this;
  child.tokens.push_back(std::move(token));
  return child;
}

std::optional<Error> Context::Err() const {
  // Tokens come first, so a cancelled context reports `Canceled` even after its deadline.
  for (const auto& t : tokens) {
    if (t.stop_requested()) return Error(ContextError{ContextError::Kind::Canceled});
  }
  if (deadline && Clock::now() >= *deadline) {
    return Error(ContextError{ContextError::Kind::DeadlineExceeded});
  }
  return std::nullopt;
}

void CancelHandle::Cancel() const noexcept {
  // request_stop is const-callable only on a copy; stop_source copies share state.
  std::stop_source s = source;
  s.request_stop();
}

}  // namespace trelm
