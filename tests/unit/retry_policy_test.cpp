// SPDX-License-Identifier: Apache-2.0
// The retry rule on its own: which failures are retried, the waits it picks
// (random draw injected), Retry-After in both forms, the budget's bucket,
// and the driver's attempts and final error over a scripted attempt.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "detail/client/retry.hpp"
#include "testing/matchers.hpp"
#include "testing/waiting.hpp"
#include "trelm/retry.hpp"

namespace trelm::detail {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::MatchesRegex;

// The Transport kind sits on the wrapped cause, not on the outer text. The tests rely on it being
// found through the wrapping, both by the retry rule and by Kind() on the driver's final error.
Error transportError() {
  return Error::Wrap("request failed", Error::New(ErrorKind::Transport, "Connection refused"));
}
// Only the status varies, so the outcome of a case hangs on that number. The fixed code and
// message reappear in the texts the driver test expects, such as "trelm API error [400]: CODE -
// message".
Error apiError(long status) { return APIError{status, "CODE", "message"}; }

// Asks IsRetryable and an engine with the default policy about the same error, so the two cannot
// drift apart unnoticed.
TEST(RetryPolicy, WhichFailuresAreRetriedByDefault) {
  struct Case {
    const char* name;
    Error error;
    bool retried;
  };
  // The TLS error has the same outer text as the transport error but is refused, so the choice
  // follows the kind and not the words. Among the statuses the 5xx range is not retried as a
  // whole: 501 is refused.
  const std::vector<Case> cases = {
      {"no answer", transportError(), true},
      {"an attempt's time-out", Error::New(ErrorKind::Timeout, "timed out"), true},
      {"408", apiError(408), true},
      {"429", apiError(429), true},
      {"500", apiError(500), true},
      {"502", apiError(502), true},
      {"503", apiError(503), true},
      {"504", apiError(504), true},
      {"400", apiError(400), false},
      {"404", apiError(404), false},
      {"409", apiError(409), false},
      {"413", apiError(413), false},
      {"422", apiError(422), false},
      {"501", apiError(501), false},
      {"validation", ValidationError{"subject", "is required"}, false},
      {"decode", Error::Wrap("failed to decode response", Error::New(ErrorKind::Decode, "x")),
       false},
      {"TLS", Error::Wrap("request failed", Error::New(ErrorKind::TLS, "certificate")), false},
      {"signer", Error::New(ErrorKind::Signer, "agent gone"), false},
      {"local file", Error::New(ErrorKind::LocalFile, "unreadable CA"), false},
      {"cancelled", ContextError{ContextError::Kind::Canceled}, false},
      {"other", Error::New("something"), false},
  };
  const RetryEngine engine(RetryPolicy{}, [] { return 0.0; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRetryable(c.error), c.retried);
    // Attempt 1, with no Retry-After and no time limit, leaves the error itself as the only ground
    // for refusing.
    EXPECT_EQ(engine.decide(1, c.error, std::nullopt, std::nullopt).retry, c.retried);
  }
}

// Covers one decision at a time, with the random draw fixed so that the wait is an exact number.
// Without Retry-After the wait is the draw times the backoff bound; with it, the service's figure
// is used as it stands or the call ends.
TEST(RetryPolicy, Decisions) {
  struct Case {
    const char* name;
    RetryPolicy policy;
    // The share of the bound that is waited: 0.5 of the first bound of 100 ms gives 50 ms.
    double draw;
    // The number of the attempt that has just failed, counted from 1. Attempt 3 is refused under
    // the defaults because three attempts are all they allow.
    int attempt;
    Error error;
    std::optional<nanoseconds> retryAfter;
    // What is left of the whole call; nothing means no limit. With a draw of 0.99 the wait would
    // be 99 ms, more than the 50 ms left, so the call ends instead of sleeping into its deadline.
    std::optional<nanoseconds> remaining;
    bool retry;
    // Compared only when a retry is expected.
    nanoseconds wait;
    const char* reason;  // a regex of the stop reason; "" when none
  };
  const RetryPolicy defaults{};
  // After attempt 4 the bound is 100 ms doubled three times, 800 ms, and half of it is 400 ms.
  // After attempt 15 the doubling would be far past MaxBackoff, so the bound is 5 s and the wait
  // 2500 ms. A multiplier of 0.25 is taken as 1, which keeps the bound at 100 ms even after
  // attempt 5.
  const std::vector<Case> cases = {
      {"first retry: full jitter below the initial backoff",
       defaults,
       0.5,
       1,
       transportError(),
       {},
       {},
       true,
       milliseconds(50),
       ""},
      {"second retry: the bound doubled",
       defaults,
       0.5,
       2,
       transportError(),
       {},
       {},
       true,
       milliseconds(100),
       ""},
      {"the third attempt was the last by default",
       defaults,
       0.5,
       3,
       transportError(),
       {},
       {},
       false,
       {},
       ""},
      {"the bound grows by the multiplier",
       RetryPolicy{.MaxAttempts = 10},
       0.5,
       4,
       transportError(),
       {},
       {},
       true,
       milliseconds(400),
       ""},
      {"the bound stops at MaxBackoff",
       RetryPolicy{.MaxAttempts = 20},
       0.5,
       15,
       transportError(),
       {},
       {},
       true,
       milliseconds(2500),
       ""},
      {"a draw of zero waits nothing",
       defaults,
       0.0,
       1,
       transportError(),
       {},
       {},
       true,
       nanoseconds(0),
       ""},
      {"Retry-After is taken exactly",
       defaults,
       0.5,
       1,
       apiError(503),
       seconds(2),
       {},
       true,
       seconds(2),
       ""},
      {"Retry-After up to MaxBackoff",
       defaults,
       0.5,
       1,
       apiError(429),
       seconds(5),
       {},
       true,
       seconds(5),
       ""},
      {"Retry-After past MaxBackoff ends the call",
       defaults,
       0.5,
       1,
       apiError(503),
       seconds(6),
       {},
       false,
       {},
       "the service asked to wait 6 s, longer than the longest wait of 5 s"},
      {"Retry-After past what the call has left ends it",
       defaults,
       0.5,
       1,
       apiError(503),
       seconds(2),
       milliseconds(1500),
       false,
       {},
       R"(the service asked to wait 2 s, more than the call has left \(1.5 s\))"},
      {"no time left for the drawn wait",
       defaults,
       0.99,
       1,
       transportError(),
       {},
       milliseconds(50),
       false,
       {},
       "no time left for another attempt"},
      {"Retry-After on a 400 changes nothing",
       defaults,
       0.5,
       1,
       apiError(400),
       seconds(1),
       {},
       false,
       {},
       ""},
      {"one attempt in all",
       RetryPolicy{.MaxAttempts = 1},
       0.5,
       1,
       transportError(),
       {},
       {},
       false,
       {},
       ""},
      {"RetryOn decides",
       RetryPolicy{.RetryOn =
                       [](const Error& e) {
                         // As gives null for an error that holds no APIError, so it is tested
                         // before the status is read.
                         return e.As<APIError>() != nullptr && e.As<APIError>()->StatusCode == 409;
                       }},
       0.0,
       1,
       apiError(409),
       {},
       {},
       true,
       nanoseconds(0),
       ""},
      {"RetryOn can refuse what the default retries",
       RetryPolicy{.RetryOn = [](const Error&) { return false; }},
       0.0,
       1,
       transportError(),
       {},
       {},
       false,
       {},
       ""},
      {"a cancelled context is never retried, whatever RetryOn says",
       RetryPolicy{.RetryOn = [](const Error&) { return true; }},
       0.0,
       1,
       ContextError{ContextError::Kind::Canceled},
       {},
       {},
       false,
       {},
       ""},
      {"out-of-range values: no attempts means one",
       RetryPolicy{.MaxAttempts = 0},
       0.0,
       1,
       transportError(),
       {},
       {},
       false,
       {},
       ""},
      {"out-of-range values: a multiplier below 1 is 1",
       RetryPolicy{.MaxAttempts = 10, .Multiplier = 0.25},
       0.5,
       5,
       transportError(),
       {},
       {},
       true,
       milliseconds(50),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RetryEngine engine(c.policy, [&] { return c.draw; });
    const RetryDecision d = engine.decide(c.attempt, c.error, c.retryAfter, c.remaining);
    EXPECT_EQ(d.retry, c.retry);
    if (c.retry) {
      EXPECT_EQ(d.wait, c.wait);
    }
    // A refused error or a spent number of attempts leaves no reason; in these cases a reason
    // appears only when the wait does not fit the time allowed.
    if (*c.reason == '\0') {
      EXPECT_EQ(d.stopReason, "");
    } else {
      // The regex must match the whole text, which is why the parentheses around 1.5 s are
      // escaped.
      EXPECT_THAT(d.stopReason, MatchesRegex(c.reason));
    }
  }
}

// Checks the ceiling of the wait apart from the draw. With a multiplier of 3 the bounds run 100,
// 300 and 900 ms; the next would be 2700 ms and is held at 1000.
TEST(RetryPolicy, BackoffBounds) {
  const RetryEngine engine(
      RetryPolicy{
          .InitialBackoff = milliseconds(100), .MaxBackoff = milliseconds(1000), .Multiplier = 3.0},
      {});
  const std::vector<milliseconds> expected = {milliseconds(100), milliseconds(300),
                                              milliseconds(900), milliseconds(1000),
                                              milliseconds(1000)};
  for (int retry = 1; retry <= 5; ++retry) {
    // Retries are counted from 1 and the vector from 0, hence the shift by one.
    EXPECT_EQ(engine.backoffBound(retry), expected[static_cast<std::size_t>(retry - 1)]);
  }
  // A huge retry number neither overflows nor passes the cap.
  EXPECT_EQ(engine.backoffBound(100000), milliseconds(1000));
  // The library's own draws stay within the bound.
  const RetryEngine drawn(RetryPolicy{.MaxAttempts = 2}, {});
  // The draws are random here, so many are taken to give a value outside the range a chance to
  // appear.
  for (int i = 0; i < 1000; ++i) {
    const auto d = drawn.decide(1, transportError(), std::nullopt, std::nullopt);
    ASSERT_TRUE(d.retry);
    ASSERT_GE(d.wait, nanoseconds(0));
    // The bound itself is excluded: a draw stays below 1, so the wait stays below the first bound
    // of 100 ms.
    ASSERT_LT(d.wait, milliseconds(100));
  }
}

// The current time is passed in, so the dates have fixed answers: 08:49:39 against a now of
// 08:49:37 is a wait of 2 s.
TEST(RetryPolicy, RetryAfterValues) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + hours(8) +
                   std::chrono::minutes(49) + seconds(37);
  struct Case {
    const char* value;
    // Nothing means the value could not be read. That differs from zero, which a date in the past
    // gives.
    std::optional<nanoseconds> wait;
  };
  // The long row of digits does not fit a 64-bit integer, so it must be capped and neither wrap
  // round nor be refused. A number has to fill the whole value: a sign, a fraction or a unit after
  // it makes the value unreadable.
  const std::vector<Case> cases = {
      {"0", seconds(0)},
      {"1", seconds(1)},
      {"120", seconds(120)},
      {"99999999999999999999999", hours(24)},  // past a day: a day
      {"Sun, 06 Nov 1994 08:49:39 GMT", seconds(2)},
      {"Sun, 06 Nov 1994 09:49:37 GMT", hours(1)},
      {"Mon, 07 Nov 1994 08:49:37 GMT", hours(24)},
      {"Sun, 06 Nov 1994 08:49:30 GMT", seconds(0)},  // in the past
      {"Thu, 01 Jan 1970 00:00:00 GMT", seconds(0)},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"1s", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:39 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:39 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:39 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:49:39 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // the obsolete forms are not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRetryAfter(c.value, now), c.wait);
  }
}

// The bucket starts full with 2 tokens, a retry takes one and each call puts back 0.5. After the
// two granted retries it is empty, one call brings it to 0.5, which is too little, and the second
// to 1.0, which pays for one retry.
TEST(RetryPolicy, TheBudgetBucket) {
  RetryBudgetState budget(RetryBudget{.Ratio = 0.5, .Burst = 2.0});
  EXPECT_TRUE(budget.tryRetry());
  EXPECT_TRUE(budget.tryRetry());
  EXPECT_FALSE(budget.tryRetry());  // the burst is spent
  budget.onCall();
  EXPECT_FALSE(budget.tryRetry());  // half a token
  budget.onCall();
  EXPECT_TRUE(budget.tryRetry());
  // These calls would add 50 tokens if nothing held the bucket at its burst.
  for (int i = 0; i < 100; ++i) budget.onCall();
  EXPECT_DOUBLE_EQ(budget.tokens(), 2.0);  // never above the burst

  // Shared by threads: never more retries than tokens.
  RetryBudgetState shared(RetryBudget{.Ratio = 0.0, .Burst = 50.0});
  // With a ratio of 0 nothing is put back, so of the 800 tries made by the threads exactly 50 must
  // succeed.
  std::atomic<int> granted{0};
  {
    // The threads join when this vector leaves its block, so the count read afterwards is final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) granted += shared.tryRetry() ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(granted.load(), 50);
}

// Covers the ways a wait can finish: cancelled, ended before it began, run to its full length, or
// cut by a deadline. The result is true only for the full length.
TEST(RetryPolicy, AWaitEndsWhenTheContextIsCancelled) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  testing::Notification waiting;
  std::atomic<std::int64_t> cancelledAt{0};
  // Holds its own copy of cancel. The wait for the notification has a limit, so this thread cannot
  // hang for good.
  std::jthread canceller([&, cancel = cancel] {
    (void)waiting.WaitFor(seconds(30));
    // The time is stored before cancel() is called. The other way round, the waiting thread could
    // wake and read the value while it is still 0.
    cancelledAt = Context::Clock::now().time_since_epoch().count();
    cancel();
  });
  // Sent just before the wait starts, so the cancellation may land shortly before or during it;
  // both must give false.
  waiting.Notify();
  EXPECT_FALSE(waitUnlessDone(ctx, seconds(60)));
  const auto woke =
      Context::Clock::now().time_since_epoch() - Context::Clock::duration(cancelledAt.load());
  // The bound is generous so that a slow machine passes, yet far enough below 60 s to show that
  // the wait was cut short.
  EXPECT_LT(woke, seconds(10));  // not the 60 s
  // An ended context does not wait at all; a live one waits the whole wait.
  EXPECT_FALSE(waitUnlessDone(ctx, seconds(60)));
  EXPECT_TRUE(waitUnlessDone(Context::Background(), milliseconds(1)));
  // A deadline before the wait's end ends it there.
  EXPECT_FALSE(waitUnlessDone(Context::Background().WithTimeout(milliseconds(20)), seconds(60)));
}

// Runs the whole attempt loop over scripted outcomes and checks three things: how many attempts
// were made, how they were numbered and what error is left. The count and duration are put before
// the message only when more than one attempt was made.
TEST(RetryPolicy, TheDriverRetriesAndSaysWhatHappened) {
  struct Case {
    const char* name;
    // Read with at(), so an attempt beyond the script throws and cannot pass unseen.
    std::vector<std::optional<Error>> outcomes;  // per attempt; nothing: success
    int attempts;
    // Nothing means that the call should succeed.
    std::optional<ErrorKind> kind;
    const char* message;
  };
  // In the last case the statuses of the first two attempts are dropped: the final error has the
  // kind and text of the third, with a single prefix in front.
  const std::vector<Case> cases = {
      {"success at once", {std::nullopt}, 1, {}, ""},
      {"success on the third attempt", {transportError(), apiError(503), std::nullopt}, 3, {}, ""},
      {"a refusal ends it, unchanged",
       {apiError(400)},
       1,
       ErrorKind::API,
       R"(^trelm API error \[400\]: CODE - message$)"},
      {"a refusal after a retry says how many attempts",
       {apiError(503), apiError(422)},
       2,
       ErrorKind::API,
       R"(^trelm: after 2 attempts over [0-9.]+ s: trelm API error \[422\]: CODE - message$)"},
      {"every attempt fails: the last cause, once prefixed",
       {apiError(503), apiError(503), transportError()},
       3,
       ErrorKind::Transport,
       R"(^trelm: after 3 attempts over [0-9.]+ s: request failed: Connection refused$)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a budget only the policy and the errors decide, and a draw of 0 makes every backoff
    // zero, so the test does not sleep.
    const Retrier retrier(RetryPolicy{.Budget = std::nullopt}, seconds(30), [] { return 0.0; });
    std::vector<int> numbers;
    auto result =
        retrier.runAttempts(Context::Background(), [&](const Context&, AttemptNote& note) {
          numbers.push_back(note.attempt);
          // The number was pushed just before, so the first attempt reads index 0.
          return c.outcomes.at(numbers.size() - 1);
        });
    EXPECT_EQ(static_cast<int>(numbers.size()), c.attempts);
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i + 1));
    if (!c.kind) {
      EXPECT_FALSE(result.has_value()) << result->Message();
      // A success leaves no error to look into.
      continue;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Kind(), *c.kind);
    EXPECT_THAT(result->Message(), MatchesRegex(c.message));
    // The typed error must still be reachable beneath the "after 2 attempts" prefix, since callers
    // read the status from it.
    if (*c.kind == ErrorKind::API) {
      EXPECT_NE(result->As<APIError>(), nullptr);
    }
  }
}

// Each attempt fails at once with the error a passed deadline would give, so five attempts can be
// checked without waiting out their 200 ms.
TEST(RetryPolicy, TheDriverSetsEachAttemptsDeadline) {
  // The attempt's time-out bounds each attempt; the call's, all of them.
  const Retrier retrier(
      RetryPolicy{.MaxAttempts = 5, .AttemptTimeout = milliseconds(200), .Budget = std::nullopt},
      seconds(30), [] { return 0.0; });
  std::vector<nanoseconds> limits;
  const auto start = Context::Clock::now();
  auto result = retrier.runAttempts(
      Context::Background(), [&](const Context& ctx, AttemptNote&) -> std::optional<Error> {
        // Taken inside the attempt, from the context the driver made for it. The limit of the call
        // alone would show close to 30 s here.
        limits.push_back(*ctx.Deadline() - Context::Clock::now());
        // The transport reports its own context's deadline so.
        return Error::Wrap("request failed", ContextError{ContextError::Kind::DeadlineExceeded});
      });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(limits.size(), 5u);
  // Less than or equal, because a little time passes between setting the deadline and reading it.
  for (auto l : limits) EXPECT_LE(l, milliseconds(200));
  EXPECT_LT(Context::Clock::now() - start, seconds(10));
  // The deadline belonged to the attempt and not to the caller, so the driver turns the context
  // error into a Timeout. That kind is retried by default, which is how all five attempts come
  // about.
  EXPECT_EQ(result->Kind(), ErrorKind::Timeout);
  EXPECT_EQ(result->As<ContextError>(), nullptr);  // the caller's context never ended
  EXPECT_THAT(
      result->Message(),
      MatchesRegex(
          R"(^trelm: after 5 attempts over [0-9.]+ s: request failed: the attempt's time-out of 0.2 s passed$)"));
}

}  // namespace
}  // namespace trelm::detail
