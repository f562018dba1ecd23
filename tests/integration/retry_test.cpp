// SPDX-License-Identifier: Apache-2.0
// Retries against the real local service behind a fault-injecting proxy:
// each fault of the proxy's table with a retry policy on (what arrived, what
// the call returned), cancelling and deadlines during a wait, the call's own
// time-out, the retry budget against a dead service, and the final error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/server.hpp"
#include "testing/fault_server.hpp"
#include "testing/matchers.hpp"
#include "testing/real_servers.hpp"
#include "testing/waiting.hpp"
#include "trelm/trelm.hpp"

namespace trelm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ContainsRegex;
using testing::Fault;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::MatchesRegex;

// Sends real client calls through a proxy that injects chosen faults in front of a real service,
// then compares what the call returned, how many requests reached the proxy and what the client's
// observer was told. The fixture starts the service, then the proxy on the service's port, and a
// test sets the proxy's faults before it makes its call. A separate client that goes around the
// proxy counts what was stored. The budget tests need neither proxy nor service: they call a
// loopback port where nothing listens, so an attempt there fails as a transport error.
Assertion claimAbout(const std::string& subject) {
  return NewAssertion(subject, "has_revenue")
      .WithNumber(96.7)
      .WithConfidence(0.95)
      .WithSourceHash(std::string(64, '0'))
      .Build();
}

// The observer's view of one attempt.
struct SeenAttempt {
  // Counted from 1 in the events; 0 only stands until an event fills it.
  int attempt = 0;
  std::chrono::nanoseconds wait{0};
  long status = 0;
};

class Recorder {
 public:
  // The callback captures this, so the Recorder must outlive the calls made through a client that
  // holds it. Declaring it before the client gives that order of destruction.
  RequestObserver Observer() {
    return [this](const RequestEvent& e) {
      std::lock_guard lock(mu);
      seen.push_back({e.Attempt, e.RetryWait, e.StatusCode});
    };
  }
  // Returns a copy taken under the lock, so the caller can walk it while further events may still
  // come in.
  std::vector<SeenAttempt> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

 private:
  std::mutex mu;
  std::vector<SeenAttempt> seen;
};

class Retries : public ::testing::Test {
 protected:
  void SetUp() override {
    service::ServerOptions options;
    // Port 0 lets the system pick a free port; the real number is read back from the running
    // server below.
    options.Port = 0;
    options.Quiet = true;
    auto started = service::Server::Start(options);
    // A failure here leaves SetUp with `server` null and no proxy, which is why TearDown checks
    // the pointer.
    ASSERT_THAT(started, IsOk());
    server = std::move(*started);
    proxy.emplace(static_cast<std::uint16_t>(server->Port()));
    signer = GenerateSigner().value();
  }
  void TearDown() override {
    // The proxy goes first, so that it is gone before the service it forwards to stops.
    proxy.reset();
    if (server) server->Stop();
  }

  // A client through the fault proxy with `policy`.
  std::shared_ptr<const Client> clientWith(std::optional<RetryPolicy> policy,
                                           RequestObserver observer = {},
                                           milliseconds timeout = milliseconds(30000)) {
    // `timeout` bounds the whole call, with its attempts and waits, unlike the policy's
    // AttemptTimeout, which bounds one attempt.
    auto options = ClientOptions().WithTimeout(timeout).WithObserver(std::move(observer));
    if (policy) options.WithRetry(*policy);
    return NewClient(proxy->URL(), signer, options);
  }

  // How many claims about `subject` the service holds, asked directly.
  std::int64_t storedAbout(const std::string& subject) {
    // Going around the proxy keeps this query out of RequestCount and away from the scripted
    // faults.
    auto direct = NewClient(server->BaseURL(), signer);
    auto r = direct->Query(Context::Background(), NewQuery()->WithSubject(subject).Build());
    EXPECT_THAT(r, IsOk());
    // -1 can equal neither 0 nor 1, so a failed query is not mistaken for an empty store.
    return r ? (*r)->TotalCount : -1;
  }

  std::unique_ptr<service::Server> server;
  // Optional because it can be built only once the service's port is known.
  std::optional<testing::FaultServer> proxy;
  std::shared_ptr<const Signer> signer;
};

// Quick waits, and an attempt time-out so that a stalled answer is retried.
RetryPolicy quickPolicy() {
  // The longest wait of 5 s lies between the proxy's two kinds of Retry-After in seconds: 1 s is
  // waited out, 30 s ends the call. One policy thus covers both outcomes.
  return RetryPolicy{.MaxAttempts = 3,
                     .InitialBackoff = milliseconds(10),
                     .MaxBackoff = seconds(5),
                     .AttemptTimeout = seconds(2)};
}

enum class Call { Submit, Query, Health };

// Rows are filled by position, so the order of the fields matters. The defaults describe a
// submission that succeeds as newly created: the row for 429 gives only its name, fault, call and
// 2 arrivals, and so expects one retry and then the word created.
struct FaultCase {
  const char* name = "";
  std::vector<Fault> faults = {};  // met by the first requests, in order; then forwarded
  Call call = Call::Submit;
  std::size_t arrived = 0;             // requests that reached the proxy
  std::optional<ErrorKind> kind = {};  // nothing: the call succeeds
  long status = 0;                     // the APIError's status, for a failure of kind API
  const char* word = "created";        // a submission's status word on success
  bool retries = true;                 // false: the client has no policy
  const char* message = nullptr;       // a regex of the final error's text
};

// The rows share one service and one proxy, so each is kept apart by its own subject, script and
// request count. A failed ASSERT in a row also ends the rows after it.
TEST_F(Retries, EachFaultOfTheProxyWithRetriesOn) {
  const std::vector<FaultCase> cases = {
      {"reset before answering", {Fault::ResetBeforeAnswer}, Call::Submit, 2},
      {"reset after the claim was stored: the second answer is exists",
       {Fault::ResetAfterStoring},
       Call::Submit,
       2,
       {},
       0,
       "exists"},
      {"503 with Retry-After: 1", {Fault::RetryAfterSeconds}, Call::Submit, 2},
      {"503 with Retry-After as an HTTP date", {Fault::RetryAfterDate}, Call::Submit, 2},
      {"429", {Fault::TooManyRequests}, Call::Submit, 2},
      {"503 twice", {Fault::ServiceUnavailable, Fault::ServiceUnavailable}, Call::Submit, 3},
      {"a stalled answer, abandoned at the attempt's time-out", {Fault::Stall}, Call::Submit, 2},
      {"a query after a reset", {Fault::ResetBeforeAnswer}, Call::Query, 2},
      {"health after a 503", {Fault::ServiceUnavailable}, Call::Health, 2},
      {"400 is not retried", {Fault::BadRequest}, Call::Submit, 1, ErrorKind::API, 400},
      {"422 is not retried", {Fault::UnprocessableEntity}, Call::Submit, 1, ErrorKind::API, 422},
      {"503 at every attempt",
       {Fault::ServiceUnavailable, Fault::ServiceUnavailable, Fault::ServiceUnavailable},
       Call::Submit,
       3,
       ErrorKind::API,
       503,
       "",
       true,
       R"(^trelm: after 3 attempts over [0-9.]+ s: trelm API error \[503\]: UNAVAILABLE - overloaded$)"},
      {"a reset at every attempt",
       {Fault::ResetBeforeAnswer, Fault::ResetBeforeAnswer, Fault::ResetBeforeAnswer},
       Call::Submit,
       3,
       ErrorKind::Transport,
       0,
       "",
       true,
       R"(^trelm: after 3 attempts over [0-9.]+ s: request failed: .+$)"},
      {"a Retry-After longer than the policy's longest wait ends the call at once",
       {Fault::RetryAfterLong},
       Call::Health,
       1,
       ErrorKind::API,
       503,
       "",
       true,
       R"(^trelm: after 1 attempt over [0-9.]+ s \(the service asked to wait 30 s, longer than the longest wait of 5 s\): trelm API error \[503\]: .+$)"},
      {"without a policy, a reset is the call's end",
       {Fault::ResetBeforeAnswer},
       Call::Submit,
       1,
       ErrorKind::Transport,
       0,
       "",
       false,
       "^trelm: request failed: .+$"},
  };
  int n = 0;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh subject for each row, such as retry_case_1, makes the stored count at the end of the
    // row concern that row alone.
    const std::string subject = "retry_case_" + std::to_string(++n);
    proxy->Script(c.faults);
    // RequestCount keeps growing over the rows, so only the difference from this value belongs to
    // the current one.
    const std::size_t before = proxy->RequestCount();
    Recorder recorder;
    auto client =
        clientWith(c.retries ? std::optional(quickPolicy()) : std::nullopt, recorder.Observer());

    // Keeps the error beyond the switch, where the three calls' differently typed results go out
    // of scope.
    std::optional<Error> failure;
    switch (c.call) {
      case Call::Submit: {
        auto r = client->Submit(Context::Background(), claimAbout(subject));
        if (r) {
          EXPECT_EQ(r->Status, c.word);
          // 201 means newly stored and 200 already there. In the row that resets after storing,
          // the first attempt stores the claim and loses its answer, so the second attempt gets
          // exists and 200. The std::string makes this a comparison of text, not of two pointers.
          EXPECT_EQ(r->StatusCode, c.word == std::string("created") ? 201 : 200);
        } else {
          failure = r.error();
        }
        break;
      }
      case Call::Query: {
        auto r = client->Query(Context::Background(), NewQuery()->WithSubject(subject).Build());
        if (!r) failure = r.error();
        break;
      }
      case Call::Health: {
        auto r = client->Health(Context::Background());
        if (!r) failure = r.error();
        break;
      }
    }
    EXPECT_EQ(proxy->RequestCount() - before, c.arrived);
    if (c.kind) {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->Kind(), *c.kind) << failure->Message();
      // Transport rows leave status at 0, since no answer arrived and there is no APIError to look
      // for.
      if (c.status != 0) {
        ASSERT_NE(failure->As<APIError>(), nullptr) << failure->Message();
        EXPECT_EQ(failure->As<APIError>()->StatusCode, c.status);
      }
      if (c.message != nullptr) {
        EXPECT_THAT(failure->Message(), MatchesRegex(c.message));
      }
    } else {
      EXPECT_FALSE(failure.has_value()) << failure->Message();
    }
    if (c.call == Call::Submit) {
      // Stored once, however often it was sent; never when it was refused.
      const bool stored = !c.kind || c.faults.front() == Fault::ResetAfterStoring;
      // A row that expects an error wants 0 here: with 503 at every attempt, three requests arrive
      // and none is stored. A success wants exactly 1, even after two or three sends.
      EXPECT_EQ(storedAbout(subject), stored ? 1 : 0);
    }

    // The observer saw every attempt, numbered, with the wait before it.
    const auto seen = recorder.Seen();
    // Fatal, because the checks below index into `seen` by the number of arrivals.
    ASSERT_EQ(seen.size(), c.arrived);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].attempt, static_cast<int>(i + 1));
      if (i == 0) {
        EXPECT_EQ(seen[i].wait.count(), 0);
      }
    }
    if (c.faults.front() == Fault::RetryAfterSeconds) {
      // The service's 1 s replaces the policy's own backoff, which for the first retry is at most
      // 10 ms.
      EXPECT_EQ(seen.at(1).wait, seconds(1));
    } else if (c.faults.front() == Fault::RetryAfterDate) {
      // An HTTP date names a whole second, so the wait depends on when within a second the answer
      // comes; only a range can be checked.
      EXPECT_GT(seen.at(1).wait, milliseconds(0));
      EXPECT_LE(seen.at(1).wait, seconds(2));
    } else if (seen.size() > 1) {
      // Full jitter: within the policy's bound for that retry.
      EXPECT_LE(seen[1].wait, milliseconds(10));
    }
  }
}

// The scheduler's state of thread `tid` of this process ('R', 'S', ...).
char threadState(pid_t tid) {
  const std::string stat = testing::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The thread's name stands in parentheses and may itself hold spaces or a closing parenthesis,
  // so the last one is searched for. In "12 (a) b) S 1" the state is the S two characters after
  // it.
  const auto close = stat.rfind(')');
  // '?' matches no state a caller waits for, so a text without the expected form just makes the
  // caller poll again.
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

TEST_F(Retries, CancellingDuringAWaitEndsTheCallAtOnce) {
  proxy->Always(Fault::RetryAfterLong);
  testing::Notification answered;
  // The 60 s longest wait and the 120 s time-out both exceed the 30 s the service asks for. With a
  // smaller bound the call would end at once and never enter the wait to be cancelled.
  auto client = clientWith(
      RetryPolicy{.MaxBackoff = seconds(60)}, [&](const RequestEvent&) { answered.Notify(); },
      seconds(120));
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Set before Health starts, so it holds the real id by the time the observer has reported an
  // answer.
  std::atomic<pid_t> callerTid{0};
  // The caller thread writes this and `returned` before it notifies `done`; the test reads them
  // only after that and the join.
  std::optional<Result<std::shared_ptr<HealthResponse>>> result;
  Context::Clock::time_point returned;
  testing::Notification done;
  // Declared after everything it refers to, so if an ASSERT leaves the test early, its destructor
  // joins the thread before those objects go.
  std::jthread caller([&, ctx = ctx] {
    callerTid = ::gettid();
    result = client->Health(ctx);
    // Taken on the caller's thread, so the time until the test thread wakes is not counted.
    returned = Context::Clock::now();
    done.Notify();
  });
  // Once the first answer (Retry-After: 30) came, the caller's next block is
  // the wait for the retry: cancel when it sleeps there.
  ASSERT_TRUE(answered.WaitFor(seconds(30)));
  ASSERT_TRUE(testing::WaitUntil([&] { return threadState(callerTid) == 'S'; }, seconds(10)));
  const auto cancelledAt = Context::Clock::now();
  cancel();
  ASSERT_TRUE(done.WaitFor(seconds(20)));
  caller.join();
  const auto woke = returned - cancelledAt;
  std::printf("cancel to return during a 30 s wait: %.2f ms\n",
              std::chrono::duration<double, std::milli>(woke).count());
  EXPECT_LT(woke, seconds(5));  // woken, not waited out (30 s); typically under 1 ms
  ASSERT_TRUE(result.has_value());
  const auto& r = *result;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), ErrorKind::Canceled);
  // The caller's own context ended the call, so its error can be found in the result; a client
  // time-out carries none.
  EXPECT_NE(r.error().As<ContextError>(), nullptr);
  EXPECT_THAT(
      r.error().Message(),
      MatchesRegex(
          R"(^trelm: after 1 attempt over [0-9.]+ s \(while waiting to retry\): context canceled$)"));
  // Cancelling must not let one more attempt out.
  EXPECT_EQ(proxy->RequestCount(), 1u);
}

// Of the three bounds, the 20 s deadline is below the 30 s asked for and the policy's 60 s is
// above it, so the message must blame the time the call has left and not the policy.
TEST_F(Retries, ADeadlineShorterThanRetryAfterEndsTheCallAtOnce) {
  proxy->Always(Fault::RetryAfterLong);
  auto client = clientWith(RetryPolicy{.MaxBackoff = seconds(60)});
  const auto start = Context::Clock::now();
  auto r = client->Submit(Context::Background().WithTimeout(seconds(20)), claimAbout("deadline"));
  const auto took = Context::Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(took, seconds(10));  // not at the deadline, and never after the 30 s asked for
  // The deadline has not passed yet, so the error stays the service's 503 and is not a time-out.
  EXPECT_EQ(r.error().Kind(), ErrorKind::API);
  ASSERT_NE(r.error().As<APIError>(), nullptr);
  EXPECT_EQ(r.error().As<APIError>()->StatusCode, 503);
  EXPECT_THAT(
      r.error().Message(),
      ContainsRegex(
          R"(\(the service asked to wait 30 s, more than the call has left \([0-9.]+ s\)\): trelm API error \[503\])"));
  EXPECT_EQ(proxy->RequestCount(), 1u);
}

TEST_F(Retries, TheWholeCallTimeOutBoundsAllAttemptsAndWaits) {
  proxy->Always(Fault::Stall);
  // Unbounded, ten attempts of 1 s each would take over 10 s.
  auto client = clientWith(
      RetryPolicy{
          .MaxAttempts = 10, .InitialBackoff = milliseconds(10), .AttemptTimeout = seconds(1)},
      {}, milliseconds(2500));
  const auto start = Context::Clock::now();
  auto r = client->Health(Context::Background());
  const auto took = Context::Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(took, seconds(8));
  // 100 ms of slack below the 2.5 s time-out; returning earlier would mean that something else
  // ended the call.
  EXPECT_GE(took, milliseconds(2400));
  EXPECT_EQ(r.error().Kind(), ErrorKind::Timeout);
  EXPECT_EQ(r.error().As<ContextError>(), nullptr);  // not the caller's context
  EXPECT_THAT(r.error().Message(), HasSubstr("the whole-call time-out of 2.5 s passed"));
  // Attempts start at about 0, 1 and 2 s, and the time-out at 2.5 s cuts the third, so 3 is the
  // usual count; one either way is allowed for timing.
  EXPECT_THAT(proxy->RequestCount(), ::testing::AllOf(::testing::Ge(2u), ::testing::Le(4u)));
}

// Attempts made by `calls` health calls from `threads` threads against a port
// where nothing listens.
std::size_t attemptsAgainstADeadService(std::optional<RetryBudget> budget, int calls, int threads) {
  // Atomic because the workers share one client and its observer may run on several threads at
  // once.
  std::atomic<std::size_t> attempts{0};
  auto options = ClientOptions()
                     .WithRetry(RetryPolicy{.MaxAttempts = 3,
                                            .InitialBackoff = milliseconds(1),
                                            .MaxBackoff = milliseconds(2),
                                            .Budget = budget})
                     .WithObserver([&](const RequestEvent&) { ++attempts; });
  // One client for all threads, so that they draw on the same budget.
  auto client = NewClient("http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()),
                          GenerateSigner().value(), options);
  std::vector<std::jthread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // Integer division: `calls` must be a multiple of `threads`, as with 200 and 4, or the
      // remainder is never made.
      for (int i = 0; i < calls / threads; ++i) {
        auto r = client->Health(Context::Background());
        EXPECT_FALSE(r.has_value());
        if (!r) {
          EXPECT_EQ(r.error().Kind(), ErrorKind::Transport) << r.error().Message();
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final before it is read.
  workers.clear();
  return attempts.load();
}

TEST_F(Retries, TheBudgetKeepsADeadServiceFromReceivingEveryRetry) {
  constexpr int kCalls = 200;
  // The same bounds must hold for one thread and for four, so sharing the budget may not let extra
  // retries through.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const std::size_t without = attemptsAgainstADeadService(std::nullopt, kCalls, threads);
    const std::size_t with = attemptsAgainstADeadService(RetryBudget{}, kCalls, threads);
    std::printf(
        "dead service, %d calls on %d thread(s), 3 attempts each at most: %zu attempts "
        "without a budget (%.2f per call), %zu with the default budget (%.2f per call)\n",
        kCalls, threads, without, static_cast<double>(without) / kCalls, with,
        static_cast<double>(with) / kCalls);
    // With no budget, each call uses its 3 attempts: 600 in all.
    EXPECT_EQ(without, 3u * kCalls);
    // Each call once, plus the burst of 10 and a tenth of the calls.
    EXPECT_GE(with, kCalls + 10u);
    // 200 + 10 + 20 + 1 = 231 at most, where the last 1 is slack for rounding.
    EXPECT_LE(with, kCalls + 10u + kCalls / 10u + 1u);
  }
}

// Ratio 0 earns nothing back and Burst 1 allows a single retry for the client's life. The first
// call spends it and stops after 2 attempts; the second finds nothing left and stops after 1.
TEST_F(Retries, ASpentBudgetSaysSoAndKeepsTheCause) {
  auto client = NewClient(
      "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()), signer,
      ClientOptions().WithRetry(RetryPolicy{.InitialBackoff = milliseconds(1),
                                            .Budget = RetryBudget{.Ratio = 0.0, .Burst = 1.0}}));
  auto first = client->Health(Context::Background());
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(
      first.error().Message(),
      MatchesRegex(
          R"(^trelm: after 2 attempts over [0-9.]+ s \(the client's retry budget is spent\): request failed: .+$)"));
  // Must go through the same client, since the budget carries over from one call to the next.
  auto second = client->Health(Context::Background());
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(
      second.error().Message(),
      MatchesRegex(
          R"(^trelm: after 1 attempt over [0-9.]+ s \(the client's retry budget is spent\): request failed: .+$)"));
  // The spent budget is named in the text only; the kind is still that of the failed request.
  EXPECT_EQ(second.error().Kind(), ErrorKind::Transport);
}

}  // namespace
}  // namespace trelm
