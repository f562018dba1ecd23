// SPDX-License-Identifier: Apache-2.0
#include "detail/client/retry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <random>
#include <stop_token>
#include <system_error>
#include <vector>

namespace trelm::detail {
namespace {

using std::chrono::nanoseconds;
using Clock = Context::Clock;

// "0.1 s", "1.5 s", "120 s".
std::string secondsText(nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  std::array<char, 32> buf{};
  // From 100 s on, "%.3g" would drop digits or turn to exponents (1200 as "1.2e+03"), hence the
  // whole-number format.
  std::snprintf(buf.data(), buf.size(), s >= 100 ? "%.0f s" : "%.3g s", s);
  return buf.data();
}

// Checks each byte itself, so a sign or a space is refused, and leaves `out` alone on failure.
bool twoDigits(std::string_view s, int& out) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  out = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as a time point.
std::optional<std::chrono::system_clock::time_point> parseImfFixdate(std::string_view v) {
  // A name's position plus one is the month's number, so the order matters.
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, " day(2) ' ' month(3) ' ' year(4) ' ' hh:mm:ss ' GMT' = 29 bytes
  if (v.size() != 29 || v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
      v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT") {
    return std::nullopt;
  }
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // The length check above makes these fixed offsets valid.
  if (!twoDigits(v.substr(5, 2), day) || !twoDigits(v.substr(17, 2), hour) ||
      !twoDigits(v.substr(20, 2), minute) || !twoDigits(v.substr(23, 2), second)) {
    return std::nullopt;
  }
  const auto month = std::find(kMonths.begin(), kMonths.end(), v.substr(8, 3));
  if (month == kMonths.end()) return std::nullopt;
  int year = 0;
  const char* y = v.data() + 12;
  // All four bytes must be used, so a year such as "19x4" is refused.
  if (auto [p, ec] = std::from_chars(y, y + 4, year); ec != std::errc() || p != y + 4) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{
      std::chrono::year(year),
      std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
      std::chrono::day(static_cast<unsigned>(day))};
  // `ok()` refuses days the month does not have, such as 31 Feb. Second 60 is let through for a
  // leap second and counts as the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

double defaultRandom() {
  // One generator per thread, so concurrent calls draw without a lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

RetryPolicy normalised(RetryPolicy p) {
  using std::chrono::milliseconds;
  p.MaxAttempts = std::max(p.MaxAttempts, 1);
  p.InitialBackoff = std::max(p.InitialBackoff, milliseconds(0));
  p.MaxBackoff = std::max(p.MaxBackoff, milliseconds(0));
  p.AttemptTimeout = std::max(p.AttemptTimeout, milliseconds(0));
  if (!(p.Multiplier >= 1.0)) p.Multiplier = 1.0;  // also NaN
  if (p.Budget) {
    // Written as a negation so that NaN becomes 0 too.
    if (!(p.Budget->Ratio >= 0.0)) p.Budget->Ratio = 0.0;
    if (!(p.Budget->Burst >= 0.0)) p.Budget->Burst = 0.0;
  }
  return p;
}

// Whether `inner` holds every typed record that `outer` holds, so that
// dropping `outer`'s own node loses nothing but its text.
bool sameRecords(const Error& outer, const Error& inner) {
  // These are pointers: they match when both errors reach the same record or neither has one. A
  // record held by `outer` itself makes them differ.
  return outer.As<ValidationError>() == inner.As<ValidationError>() &&
         outer.As<APIError>() == inner.As<APIError>() &&
         outer.As<ContextError>() == inner.As<ContextError>() &&
         outer.As<SignatureError>() == inner.As<SignatureError>();
}

}  // namespace

// "trelm: after N attempts over T s[ (reason)]: <last cause>", the cause's
// own "trelm: " not repeated; the cause's kind and records kept.
Error afterAttempts(const Error& cause, int attempts, nanoseconds elapsed,
                    std::string_view reason) {
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), "after %d attempt%s over %.1f s", attempts,
                attempts == 1 ? "" : "s", std::chrono::duration<double>(elapsed).count());
  std::string what = buf.data();
  if (!reason.empty()) {
    what += " (";
    what += reason;
    what += ')';
  }
  constexpr std::string_view kPrefix = "trelm: ";
  // Lifts the cause's own words into the new text. With "trelm: request failed: X" around X,
  // `what` becomes "after 2 attempts over 0.7 s: request failed" and wraps X directly.
  if (const Error* inner = cause.Unwrap(); inner != nullptr && sameRecords(cause, *inner)) {
    const std::string text = cause.Message();
    const std::string rest = ": " + inner->Message();
    // The size test demands some text between prefix and tail, and keeps the subtraction below
    // from wrapping round.
    if (text.starts_with(kPrefix) && text.ends_with(rest) &&
        text.size() > kPrefix.size() + rest.size()) {
      what += ": ";
      what +=
          std::string_view(text).substr(kPrefix.size(), text.size() - kPrefix.size() - rest.size());
      return Error::Wrap(what, *inner);
    }
  }
  // Reached when the cause wraps nothing, has a record of its own or reads differently; wrapping
  // it whole keeps that record.
  return Error::Wrap(what, cause);
}

std::optional<nanoseconds> parseRetryAfter(std::string_view value,
                                           std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  // The first byte picks the form, so "-5" goes to the date parser, which refuses it by its
  // length.
  if (value.front() >= '0' && value.front() <= '9') {
    std::uint64_t seconds = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Tested before `ec` because `from_chars` passes over all the digits even on overflow. "12abc"
    // and "1.5" end here.
    if (p != value.data() + value.size()) return std::nullopt;
    // Anything past a day (or too large to hold) is "longer than any policy
    // waits", which a day says as well.
    constexpr std::uint64_t kDay = 86400;
    if (ec == std::errc::result_out_of_range || seconds > kDay)
      seconds = kDay;
    else if (ec != std::errc())
      return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  auto when = parseImfFixdate(value);
  if (!when) return std::nullopt;
  if (*when <= now) return nanoseconds(0);
  // Capped at a day, like the seconds form.
  return std::min<nanoseconds>(*when - now, std::chrono::hours(24));
}

// The policy is normalised once here, so the other methods can count on at least one attempt,
// waits that are not negative and a multiplier of at least 1.
RetryEngine::RetryEngine(RetryPolicy policy, Random r)
    : rules(normalised(std::move(policy))), random(r ? std::move(r) : Random(defaultRandom)) {}

nanoseconds RetryEngine::backoffBound(int retry) const {
  const double initial = std::chrono::duration<double, std::nano>(rules.InitialBackoff).count();
  const double cap = std::chrono::duration<double, std::nano>(rules.MaxBackoff).count();
  // With 100 ms, a multiplier of 2 and a cap of 5 s, retry 1 gives 100 ms, retry 3 400 ms, and
  // retry 7 is cut from 6.4 s to 5 s. The cap is applied before the cast because a large power can
  // exceed what 64-bit nanoseconds hold.
  const double bound = initial * std::pow(rules.Multiplier, std::max(retry - 1, 0));
  return nanoseconds(static_cast<std::int64_t>(std::min(bound, cap)));
}

RetryDecision RetryEngine::decide(int attempt, const Error& error,
                                  std::optional<nanoseconds> retryAfter,
                                  std::optional<nanoseconds> remaining) const {
  // The first attempt counts, so MaxAttempts 3 means two retries. The empty stop reason lets
  // `runAttempts` return a lone failure unchanged.
  if (attempt >= rules.MaxAttempts) return {};
  if (error.Kind() == ErrorKind::Canceled) return {};
  // A caller's RetryOn replaces `IsRetryable` altogether, but is not asked about cancellations.
  if (!(rules.RetryOn ? rules.RetryOn(error) : IsRetryable(error))) return {};
  if (retryAfter) {
    // A wait that is too long ends the call instead of being shortened, since retrying earlier
    // would ignore the service. A wait equal to MaxBackoff is still accepted.
    if (*retryAfter > rules.MaxBackoff) {
      return {false,
              {},
              "the service asked to wait " + secondsText(*retryAfter) +
                  ", longer than the longest wait of " + secondsText(rules.MaxBackoff)};
    }
    // Equality stops as well: the wait would use up the time the next attempt needs.
    if (remaining && *retryAfter >= *remaining) {
      return {false,
              {},
              "the service asked to wait " + secondsText(*retryAfter) +
                  ", more than the call has left (" +
                  secondsText(std::max(*remaining, nanoseconds(0))) + ")"};
    }
    return {true, *retryAfter, {}};
  }
  double draw = random();
  // An injected generator may return NaN or a value outside [0, 1); that counts as no wait.
  if (!(draw >= 0.0) || draw >= 1.0) draw = 0.0;
  // The failed attempt's number is also the number of the retry that follows it. With a bound of
  // 400 ms, a draw of 0.25 waits 100 ms.
  const auto wait = nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(backoffBound(attempt).count()) * draw));
  if (remaining && wait >= *remaining) return {false, {}, "no time left for another attempt"};
  return {true, wait, {}};
}

// The bucket starts full.
RetryBudgetState::RetryBudgetState(RetryBudget b) : budget(b), available(b.Burst) {}

void RetryBudgetState::onCall() {
  std::lock_guard lock(mu);
  // With Ratio 0.1, ten calls earn one retry. A Burst below 1 never lets the bucket reach a whole
  // token, so `tryRetry` then refuses every time.
  available = std::min(budget.Burst, available + budget.Ratio);
}

bool RetryBudgetState::tryRetry() {
  std::lock_guard lock(mu);
  if (available < 1.0) return false;
  available -= 1.0;
  return true;
}

double RetryBudgetState::tokens() const {
  std::lock_guard lock(mu);
  return available;
}

bool waitUnlessDone(const Context& ctx, nanoseconds wait) {
  // Comes before the zero-wait shortcut, so an ended context gives false even when there is
  // nothing to wait for.
  if (ctx.Done()) return false;
  if (wait <= nanoseconds(0)) return true;
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;  // guarded by mu
    void wake() {
      {
        // Setting the flag under the lock keeps a stop from falling between the waiter's test and
        // its sleep, where the notification would be lost.
        std::lock_guard lock(mu);
        stopped = true;
      }
      cv.notify_all();
    }
  } waker;
  using Callback = std::stop_callback<std::function<void()>>;
  // After `waker`, so that they are gone (and no callback runs) before it is.
  std::vector<std::unique_ptr<Callback>> callbacks;
  // If a token has already been stopped, its callback runs inside the constructor on this thread
  // and locks `mu`. The lock for waiting must therefore be taken only after this loop.
  for (const std::stop_token& token : ctx.StopTokens()) {
    if (!token.stop_possible()) continue;
    callbacks.push_back(std::make_unique<Callback>(token, [&waker] { waker.wake(); }));
  }
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  {
    std::unique_lock lock(waker.mu);
    // The predicate covers spurious wake-ups and a stop that came before the wait began.
    waker.cv.wait_until(lock, until, [&] { return waker.stopped; });
  }
  // Destroying a stop callback waits for one still running on another thread, so nothing touches
  // `waker` afterwards.
  callbacks.clear();
  // Asks the context rather than the wait, because a deadline may have cut the wait short without
  // setting `stopped`.
  return !ctx.Done();
}

Retrier::Retrier(RetryPolicy policy, std::chrono::milliseconds timeout, RetryEngine::Random random)
    : rules(std::move(policy), std::move(random)), callTimeout(timeout) {
  // Reads the normalised policy kept in `rules`; the parameter has been moved from.
  if (rules.policy().Budget) shared = std::make_unique<RetryBudgetState>(*rules.policy().Budget);
}

// Each round runs one attempt under its deadlines, sorts out whose deadline ended it, lets
// `RetryEngine::decide` judge the failure, pays from the budget and waits. Success returns
// nothing; every other way out returns an error.
std::optional<Error> Retrier::runAttempts(const Context& ctx, const Attempt& attempt) const {
  const RetryPolicy& policy = rules.policy();
  const auto start = Clock::now();
  std::optional<Clock::time_point> callDeadline;
  if (callTimeout > std::chrono::milliseconds(0)) callDeadline = start + callTimeout;
  // The earlier of the call's time-out and the caller's deadline holds for all attempts.
  if (auto d = ctx.Deadline(); d && (!callDeadline || *d < *callDeadline)) callDeadline = *d;
  // Once per call, not per attempt, so retries earn no tokens.
  if (shared) shared->onCall();

  AttemptNote note;
  for (int n = 1;; ++n) {
    note.attempt = n;
    // `note` lives through all rounds; an old Retry-After left in it would steer the next
    // failure's wait.
    note.retryAfter.clear();
    // Built from `ctx` each round, so the previous attempt's deadline does not carry over.
    Context bounded = callDeadline ? ctx.WithDeadline(*callDeadline) : ctx;
    std::optional<Clock::time_point> attemptDeadline;
    if (policy.AttemptTimeout > std::chrono::milliseconds(0)) {
      const auto d = Clock::now() + policy.AttemptTimeout;
      // Set only when the attempt's limit comes first. With 10 s for the call and 4 s per attempt,
      // an attempt begun at 8 s is bound by the call, and its expiry ends the call.
      if (!callDeadline || d < *callDeadline) {
        attemptDeadline = d;
        bounded = bounded.WithDeadline(d);
      }
    }
    auto failed = attempt(bounded, note);
    if (!failed) return std::nullopt;
    Error error = std::move(*failed);
    const auto now = Clock::now();
    const auto elapsed = now - start;
    if (error.As<ContextError>() != nullptr) {
      // The caller's context ended the attempt: nothing more is tried.
      if (ctx.Done()) return n == 1 ? error : afterAttempts(error, n, elapsed, {});
      // Otherwise the deadline that ended the attempt was this call's own.
      if (attemptDeadline && (!callDeadline || now < *callDeadline)) {
        // Replaces the context error with a Timeout, which `decide` then judges like any other
        // failure.
        error = Error::Wrap(
            "request failed",
            Error::New(ErrorKind::Timeout, "the attempt's time-out of " +
                                               secondsText(policy.AttemptTimeout) + " passed"));
      } else {
        error = Error::Wrap("request failed", Error::New(ErrorKind::Timeout,
                                                         "the whole-call time-out of " +
                                                             secondsText(callTimeout) + " passed"));
        return afterAttempts(error, n, elapsed, {});
      }
    }
    // Stays empty for an unreadable value, which makes `decide` fall back to the random backoff.
    std::optional<nanoseconds> retryAfter;
    if (!note.retryAfter.empty()) {
      retryAfter = parseRetryAfter(note.retryAfter, std::chrono::system_clock::now());
    }
    std::optional<nanoseconds> remaining;
    if (callDeadline) remaining = *callDeadline - now;
    RetryDecision decision = rules.decide(n, error, retryAfter, remaining);
    if (!decision.retry) {
      if (n == 1 && decision.stopReason.empty()) return error;
      return afterAttempts(error, n, elapsed, decision.stopReason);
    }
    // Asked last, so a retry that `decide` refuses costs no token.
    if (shared && !shared->tryRetry()) {
      return afterAttempts(error, n, elapsed, "the client's retry budget is spent");
    }
    // Waits on `ctx` rather than `bounded`, whose attempt deadline may have passed; `decide` has
    // already checked that the wait fits the call. False means `ctx` has ended, and its error then
    // takes the place of the last failure.
    if (!waitUnlessDone(ctx, decision.wait)) {
      return afterAttempts(*ctx.Err(), n, Clock::now() - start, "while waiting to retry");
    }
    note.retryWait = decision.wait;
  }
}

}  // namespace trelm::detail
