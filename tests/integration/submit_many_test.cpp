// SPDX-License-Identifier: Apache-2.0
// Many submissions in flight from one thread: against the local service,
// against scripted servers that answer each item its own way or count the
// requests open at once, with cancellation mid-stream, and through nginx
// over HTTPS with HTTP/2, where the requests share one connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "detail/client/client_parts.hpp"
#include "detail/client/submit_many.hpp"
#include "detail/http/curl_transport.hpp"
#include "service/server.hpp"
#include "testing/matchers.hpp"
#include "testing/real_servers.hpp"
#include "testing/scripted_server.hpp"
#include "testing/waiting.hpp"
#include "trelm/trelm.hpp"

namespace trelm {
namespace {

using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The claims made here differ in their subject alone, which is why the scripted servers can tell
// one item from another by searching the request body for it.
Assertion claim(const std::string& subject) {
  return NewAssertion(subject, "has_revenue")
      .WithNumber(96.7)
      .WithConfidence(0.95)
      .WithSourceHash(std::string(64, '0'))
      .Build();
}

// The index is appended to the prefix, so the n subjects are distinct: claims("many_", 300) runs
// from many_0 to many_299. A test that wants a duplicate has to copy one over another.
std::vector<Assertion> claims(const std::string& prefix, std::size_t n) {
  std::vector<Assertion> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(claim(prefix + std::to_string(i)));
  return out;
}

// Port 0 lets the system choose a free port, so two services can run side by side in one test;
// callers ask the server for the address it got. A failed start comes back as null, which the
// callers assert on before using it.
std::unique_ptr<service::Server> startService() {
  service::ServerOptions options;
  options.Port = 0;
  options.Quiet = true;
  auto started = service::Server::Start(options);
  if (!started) return nullptr;
  return std::move(*started);
}

// What a scripted server answers to a submission: a created or exists body.
std::string createdAnswer(int status, const std::string& hash, const char* word) {
  // The hash and the word go into the JSON unescaped, so both must be plain text without quotes or
  // backslashes. createdAnswer(201, "h", "created") has the body {"hash":"h","status":"created"}.
  return testing::HttpResponseBytes(status,
                                    R"({"hash":")" + hash + R"(","status":")" + word + R"("})",
                                    "Content-Type: application/json\r\n");
}

// Two separate services are needed: if the loop posted to the one SubmitAll had filled, its claims
// would already be there. One signer serves both clients, so it cannot be the source of a
// difference between the hashes.
TEST(SubmitMany, SubmitAllAgainstTheLocalServiceMatchesASubmitLoop) {
  auto many = startService();
  auto oneByOne = startService();
  ASSERT_TRUE(many && oneByOne);
  auto signer = GenerateSigner().value();
  std::atomic<int> observed{0};
  // Counts answered submissions and leaves out other paths and failed attempts. The counter is
  // atomic, so it holds whichever thread the observer is called on.
  auto options = ClientOptions().WithObserver([&](const RequestEvent& e) {
    if (e.Path == "/v1/assert" && e.Outcome == RequestOutcome::Response) ++observed;
  });
  auto client = NewClient(many->BaseURL(), signer, options);
  auto loopClient = NewClient(oneByOne->BaseURL(), signer);

  auto input = claims("many_", 300);
  input[7] = input[3];  // the same claim twice: the second is "exists" or "created" once
  SubmitOptions submit;
  submit.MaxInFlight = 32;
  auto results = client->SubmitAll(Context::Background(), input, submit);
  ASSERT_EQ(results.size(), input.size());
  // One response per item, duplicate included: 300 shows that nothing was skipped and nothing was
  // answered twice.
  EXPECT_EQ(observed.load(), 300);
  int created = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    SCOPED_TRACE(i);
    // Compared by hash and not by status, because with 32 in flight either of the two equal
    // claims, 3 or 7, may reach the service first and be the one created.
    auto expected = loopClient->Submit(Context::Background(), input[i]);
    ASSERT_THAT(expected, IsOk());
    ASSERT_THAT(results[i], IsOk());
    EXPECT_EQ(results[i]->Hash, expected->Hash);
    created += results[i]->Status == "created";
  }
  // 300 items less the one duplicate. The sum holds whichever of the two equal claims came first.
  EXPECT_EQ(created, 299);
  EXPECT_EQ(results[3]->Hash, results[7]->Hash);

  // A second run holds nothing new: every answer says it was there.
  auto again = client->SubmitAll(Context::Background(), input, submit);
  for (std::size_t i = 0; i < again.size(); ++i) {
    ASSERT_THAT(again[i], IsOk());
    EXPECT_EQ(again[i]->Status, "exists");
    EXPECT_EQ(again[i]->StatusCode, 200);
    EXPECT_EQ(again[i]->Hash, results[i]->Hash);
  }

  // In order, one by one from a stream, as a program writing result lines
  // would take them.
  // An input line that does not parse stands in its place as an error.
  std::size_t at = 0;
  std::vector<std::size_t> order;
  // Set on the options used above, so up to 32 are still in flight; a result that comes back early
  // must wait until those before it have been told.
  submit.InOrder = true;
  const std::size_t taken = client->SubmitEach(
      Context::Background(),
      [&]() -> std::optional<Result<Assertion>> {
        // Counts the calls, which run one ahead of the input after the bad line: call 9 gives
        // input[9], call 10 the error, call 11 input[10], call 300 input[299]. Call 301 works out
        // to i = 300, the size of the input, and ends the stream.
        const std::size_t call = at++;
        if (call == 10) return std::unexpected(Error::New("line 11: not JSON"));
        const std::size_t i = call < 10 ? call : call - 1;
        if (i == input.size()) return std::nullopt;
        return input[i];
      },
      [&](std::size_t index, Result<CreateResponse> r) {
        // The index counts places in the stream, not claims, so the unparsed line has index 10 and
        // input[10] is told as 11.
        if (index == 10) {
          EXPECT_THAT(r, testing::HasErrorMessage("line 11: not JSON"));
        } else {
          EXPECT_THAT(r, IsOk());
        }
        order.push_back(index);
      },
      submit);
  // 300 claims and the line that did not parse: an error from the source counts as taken.
  EXPECT_EQ(taken, input.size() + 1);
  ASSERT_EQ(order.size(), input.size() + 1);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  many->Stop();
  oneByOne->Stop();
}

TEST(SubmitMany, EachItemGetsItsOwnOutcome) {
  std::mutex mu;
  // Guarded by mu, since with four items in flight several requests may be handled at the same
  // time.
  std::map<std::string, int> seen;  // requests per case
  testing::ScriptedServer server([&](const testing::ScriptedRequest& req,
                                     testing::ServerConnection& conn) {
    // Searches the whole body, so no case name may be part of another, or one request would match
    // two branches.
    auto is = [&](const char* name) { return req.body.find(name) != std::string::npos; };
    int count = 0;
    for (const char* name : {"case_created", "case_exists", "case_refused", "case_flaky",
                             "case_reset", "case_after"}) {
      if (is(name)) {
        std::lock_guard lock(mu);
        // The number of this attempt for its case, read in the same locked step that raises it.
        // The flaky case answers 503 at 1 and 201 at 2.
        count = ++seen[name];
      }
    }
    if (is("case_created")) {
      conn.Write(createdAnswer(201, "h-created", "created"));
    } else if (is("case_exists")) {
      conn.Write(createdAnswer(200, "h-exists", "exists"));
    } else if (is("case_refused")) {
      conn.Write(testing::HttpResponseBytes(400, R"({"error":"no such predicate","code":"BAD"})"));
    } else if (is("case_flaky")) {
      if (count == 1) {
        conn.Write(testing::HttpResponseBytes(503, R"({"error":"busy","code":"UNAVAILABLE"})"));
      } else {
        conn.Write(createdAnswer(201, "h-flaky", "created"));
      }
    } else if (is("case_reset")) {
      // The connection is cut with no HTTP answer, so the client has a transport failure to report
      // and not a status.
      conn.Reset();
    } else {
      conn.Write(createdAnswer(201, "h-after", "created"));
    }
  });

  // Retries on, quickly: a 503 and a reset are tried again, a 400 is not.
  RetryPolicy policy;
  policy.MaxAttempts = 3;
  policy.InitialBackoff = 5ms;
  policy.MaxBackoff = 20ms;
  // Left empty so that the exact attempt counts checked below rest on MaxAttempts: three for the
  // case that is reset each time.
  policy.Budget = std::nullopt;
  std::mutex eventsMu;
  std::vector<RequestEvent> events;
  auto client =
      NewClient(server.URL(), GenerateSigner().value(),
                ClientOptions().WithRetry(policy).WithObserver([&](const RequestEvent& e) {
                  std::lock_guard lock(eventsMu);
                  events.push_back(e);
                }));
  auto invalid = claim("case_invalid");
  // Changed on the finished assertion, so the refusal has to come from the submission. It sits
  // before case_after to show that a refused item does not stop the ones behind it.
  invalid.Confidence = 2;
  const std::vector<Assertion> input = {claim("case_created"), claim("case_exists"),
                                        claim("case_refused"), claim("case_flaky"),
                                        claim("case_reset"),   invalid,
                                        claim("case_after")};
  SubmitOptions options;
  options.MaxInFlight = 4;
  auto results = client->SubmitAll(Context::Background(), input, options);
  ASSERT_EQ(results.size(), input.size());

  // The rows stand in the order of the input and are matched by index, so a new item needs a row
  // at the same place. For a success hashOrMessage is the whole hash; for a failure it is a part
  // of the message, as the full text may hold more, such as the address.
  struct Want {
    const char* name;
    std::optional<ErrorKind> kind;  // nothing: success
    const char* hashOrMessage;
    std::int64_t status;
  };
  const Want want[] = {
      {"201 created", std::nullopt, "h-created", 201},
      {"200 exists", std::nullopt, "h-exists", 200},
      {"400 refused", ErrorKind::API, "no such predicate", 400},
      {"503, then 201", std::nullopt, "h-flaky", 201},
      {"reset, three times", ErrorKind::Transport, "trelm: after 3 attempts over ", 0},
      {"invalid, never sent", ErrorKind::Validation, "confidence", 0},
      {"201 after them", std::nullopt, "h-after", 201},
  };
  for (std::size_t i = 0; i < input.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const auto& r = results[i];
    if (!want[i].kind) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->Hash, want[i].hashOrMessage);
      EXPECT_EQ(r->StatusCode, want[i].status);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Kind(), *want[i].kind);
    EXPECT_THAT(r.error().Message(), HasSubstr(want[i].hashOrMessage));
    // Status 0 marks failures that had no HTTP answer, where there is no APIError to read; of the
    // failing rows just the 400 gets here.
    if (want[i].status != 0) {
      EXPECT_EQ(r.error().As<APIError>()->StatusCode, want[i].status);
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen["case_flaky"], 2);
  EXPECT_EQ(seen["case_refused"], 1);
  EXPECT_EQ(seen["case_reset"], 3);
  EXPECT_EQ(seen.count("case_invalid"), 0u);
  // The observer saw every attempt, the retries numbered, after their wait.
  std::lock_guard eventsLock(eventsMu);
  // Created, exists, refused and after take one attempt apiece, flaky two and reset three: 4 + 2 +
  // 3 = 9. The invalid item adds none because it fails before a request is made.
  EXPECT_EQ(events.size(), 9u);
  const auto retried = std::count_if(events.begin(), events.end(), [](const RequestEvent& e) {
    return e.Attempt > 1 && e.RetryWait > std::chrono::nanoseconds(0);
  });
  EXPECT_EQ(retried, 3);  // the 503's second attempt, the reset's second and third
}

// An item told to wait before its next attempt holds up none of the others:
// they are all sent and told while it waits.
TEST(SubmitMany, AWaitingRetryHoldsUpNoOther) {
  std::atomic<int> firstSeen{0};
  testing::ScriptedServer server(
      [&](const testing::ScriptedRequest& req, testing::ServerConnection& conn) {
        // The counter moves only for the waiting item, because && stops at a body without its
        // name. Its first request finds 0 and gets the 503; the retry finds 1 and is answered like
        // the rest.
        if (req.body.find("wait_first") != std::string::npos && firstSeen++ == 0) {
          conn.Write(testing::HttpResponseBytes(503, R"({"error":"later","code":"UNAVAILABLE"})",
                                                "Retry-After: 1\r\n"));
        } else {
          conn.Write(createdAnswer(201, "h", "created"));
        }
      });
  RetryPolicy policy;
  policy.MaxBackoff = 3s;  // Retry-After: 1 is honoured
  policy.Budget = std::nullopt;
  auto client =
      NewClient(server.URL(), GenerateSigner().value(), ClientOptions().WithRetry(policy));
  auto input = claims("wait_", 40);
  // Put first so that it takes one of the four places from the start. The remaining 39 items then
  // have to get through while it waits.
  input[0] = claim("wait_first");
  std::vector<std::size_t> order;
  std::vector<std::size_t> requestsWhenTold;
  std::size_t at = 0;
  SubmitOptions options;
  options.MaxInFlight = 4;
  (void)client->SubmitEach(
      Context::Background(),
      [&]() -> std::optional<Assertion> {
        if (at == input.size()) return std::nullopt;
        return input[at++];
      },
      [&](std::size_t index, Result<CreateResponse> r) {
        EXPECT_THAT(r, IsOk());
        order.push_back(index);
        // Noted at the moment of telling, so the checks below can see how far the sending had come
        // when each result was handed over.
        requestsWhenTold.push_back(server.RequestCount());
      },
      options);
  ASSERT_EQ(order.size(), input.size());
  EXPECT_EQ(order.back(), 0u) << "the waiting item is told last";
  // With 40 items this is entry 38, the last one told before the waiting item. By then the server
  // has had 40 requests: 39 for the others and the first attempt of the one that waits. Its retry
  // makes the 41 checked next.
  EXPECT_EQ(requestsWhenTold[order.size() - 2], input.size())
      << "every other item was sent and told while the first waited";
  EXPECT_EQ(server.RequestCount(), input.size() + 1);
}

// Sends one assertion both ways through the same client and compares what arrived. Submit returns
// before SubmitAll starts, so requests[0] is surely the single one and requests[1] the batched
// one.
TEST(SubmitMany, TheRequestIsTheOneSubmitSends) {
  testing::ScriptedServer server(testing::Always(createdAnswer(201, "h", "created")));
  auto signer = GenerateSigner().value();
  auto client = NewClient(server.URL(), signer);
  auto a = claim("same_bytes");
  // Quotes, an accented letter and U+2028 are characters a JSON writer must escape or may write in
  // more than one way, so two differing encoders would show up here.
  a.Object = ObjectValue{"String", json::Value("a \"quoted\" caf\u00e9 \u2028 line")};
  ASSERT_THAT(client->Submit(Context::Background(), a), IsOk());
  auto results = client->SubmitAll(Context::Background(), std::vector<Assertion>{a});
  ASSERT_THAT(results.at(0), IsOk());
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The signature's timestamp is the second it was made in; all else is equal.
  auto unstamped = [](std::string body) {
    // The key with its quotes and colon is 12 characters long, so the search for the end starts at
    // the first digit. "timestamp":1234 becomes "timestamp":T, and the bytes on both sides stay as
    // they were sent.
    const auto at = body.find("\"timestamp\":");
    const auto end = body.find_first_not_of("0123456789", at + 12);
    return body.replace(at, end - at, "\"timestamp\":T");
  };
  EXPECT_EQ(requests[1].target, requests[0].target);
  EXPECT_EQ(requests[1].headers, requests[0].headers);
  EXPECT_EQ(unstamped(requests[1].body), unstamped(requests[0].body));
}

// Counts the requests that are open at once: each waits, bounded, until
// `limit` are open or all have come, so that the client's limit is reached
// whenever it allows it.
class OpenRequestCounter {
 public:
  // limitToReach must be what the client is expected to reach: set higher, requests would sit out
  // the full wait. total must equal the number of requests to come, or the last ones are not let
  // go early.
  OpenRequestCounter(std::size_t limitToReach, std::size_t total)
      : limit(limitToReach), all(total) {}

  void Serve(testing::ServerConnection& conn) {
    {
      std::unique_lock lock(mu);
      ++open;
      ++arrived;
      most = std::max(most, open);
      cv.notify_all();
      // The arrival that reaches the limit passes at once and lowers the count, so those already
      // waiting tend to stay until later arrivals. With a limit of 8 and 64 in all, the 8th goes
      // on, its answer makes room for the 9th, and the 64th frees the rest. The 5 seconds keep a
      // client that opens too few from hanging the test; Most() then falls short.
      cv.wait_for(lock, 5s, [&] { return open >= limit || arrived >= all; });
      --open;  // before the answer goes out, so the next request cannot be counted early
    }
    // Written after the lock is released, so a slow write does not keep other requests from being
    // counted.
    conn.Write(createdAnswer(201, "h", "created"));
  }
  [[nodiscard]] std::size_t Most() {
    std::lock_guard lock(mu);
    return most;
  }

 private:
  std::size_t limit, all;
  std::mutex mu;
  std::condition_variable cv;
  // All three are read and written under mu. most is the highest value open has had and does not
  // go down, so it can be read after the run.
  std::size_t open = 0, arrived = 0, most = 0;
};

TEST(SubmitMany, MaxInFlightAndMaxConnectionsAreHonoured) {
  // A connections value of 0 sets no limit of its own, so inFlight decides: {8, 0} should reach 8.
  // In {8, 2} the two connections hold the eight down to 2, as each carries one request at a time
  // here.
  struct Case {
    std::size_t inFlight, connections, expectOpen;
  };
  for (const Case c : {Case{8, 0, 8}, Case{8, 2, 2}, Case{1, 0, 1}}) {
    SCOPED_TRACE(std::to_string(c.inFlight) + " in flight, " + std::to_string(c.connections) +
                 " connections");
    constexpr std::size_t kItems = 64;
    // Declared before the server so that it is destroyed after it; the handler holds a reference
    // to it.
    OpenRequestCounter counter(c.expectOpen, kItems);
    testing::ScriptedServer server([&](const testing::ScriptedRequest&,
                                       testing::ServerConnection& conn) { counter.Serve(conn); });
    auto client = NewClient(server.URL(), GenerateSigner().value());
    SubmitOptions options;
    options.MaxInFlight = c.inFlight;
    options.MaxConnections = c.connections;
    auto results = client->SubmitAll(Context::Background(), claims("open_", kItems), options);
    for (const auto& r : results) ASSERT_THAT(r, IsOk());
    EXPECT_EQ(counter.Most(), c.expectOpen);
    // 64 requests over no more connections than may be open at once means that connections are
    // used again.
    EXPECT_LE(server.AcceptedConnections(), c.expectOpen);
    EXPECT_EQ(server.RequestCount(), kItems);
  }
}

TEST(SubmitMany, CancellingEndsEverythingAndTellsEachItemOnce) {
  constexpr std::size_t kAnswered = 20;
  constexpr std::size_t kInFlight = 16;
  // Shared by both parts below and by all handlers: requests 1 to 20 are answered, and from the
  // 21st on they are held open.
  std::atomic<std::size_t> arrived{0};
  testing::ScriptedServer server(
      [&](const testing::ScriptedRequest&, testing::ServerConnection& conn) {
        if (++arrived <= kAnswered) {
          conn.Write(createdAnswer(201, "h", "created"));
        } else {
          conn.WaitForPeerClose(20s);  // held until the client gives up
          conn.Close();
        }
      });
  auto client = NewClient(server.URL(), GenerateSigner().value());
  SubmitOptions options;
  options.MaxInFlight = kInFlight;

  // From a stream that never ends.
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    // Written by the cancelling thread and read by this one, so the time is kept as a plain tick
    // count in an atomic and turned back into a time point later.
    std::atomic<Context::Clock::time_point::rep> cancelledAt{0};
    std::jthread canceller([&, cancel = cancel] {
      // Every place is taken by a held request: cancel then.
      (void)testing::WaitUntil([&] { return arrived.load() >= kAnswered + kInFlight; }, 20s);
      // Taken before cancel() is called, so the time measured includes the call itself.
      cancelledAt = Context::Clock::now().time_since_epoch().count();
      cancel();
    });
    std::size_t n = 0;
    std::map<std::size_t, int> told;
    std::size_t ok = 0, canceled = 0;
    const std::size_t taken = client->SubmitEach(
        ctx, [&]() -> std::optional<Assertion> { return claim("endless_" + std::to_string(n++)); },
        [&](std::size_t index, Result<CreateResponse> r) {
          ++told[index];
          if (r) {
            ++ok;
          } else {
            EXPECT_EQ(r.error().Kind(), ErrorKind::Canceled) << r.error().Message();
            ++canceled;
          }
        },
        options);
    const auto returned = Context::Clock::now();
    // Joined before cancelledAt is read, so the stored time is surely there.
    canceller.join();
    EXPECT_EQ(ok, kAnswered);
    EXPECT_EQ(canceled, kInFlight);
    // 20 answered and 16 held make 36. The stream has no end of its own, so this also shows that
    // it is not read ahead of the free places, nor again after the cancel.
    EXPECT_EQ(taken, kAnswered + kInFlight);
    // 36 different indexes, all below 36 and each told once, can only be 0 to 35 with no gap.
    ASSERT_EQ(told.size(), taken);
    for (const auto& [index, times] : told) {
      EXPECT_LT(index, taken);
      EXPECT_EQ(times, 1) << index;
    }
    // Generous for a loaded machine; the figure is measured in ./scripts/bench.
    const auto cancelled = Context::Clock::time_point(Context::Clock::duration(cancelledAt.load()));
    EXPECT_LT(returned - cancelled, 5s);
    std::printf("[ cancel ] SubmitEach returned %.2f ms after the context was cancelled\n",
                std::chrono::duration<double, std::milli>(returned - cancelled).count());
  }

  // A list: what was never sent is canceled too, each in its place.
  {
    // The next request raises it to 21, past kAnswered, and so is held. The canceller again waits
    // for 36, which now means 16 new requests.
    arrived = kAnswered;  // every request is held now
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::jthread canceller([&, cancel = cancel] {
      (void)testing::WaitUntil([&] { return arrived.load() >= kAnswered + kInFlight; }, 20s);
      cancel();
    });
    // 16 of the 100 are open when the cancel comes and 84 have not been sent. Both sorts must give
    // the same kind of error and the same opening of the message.
    auto results = client->SubmitAll(ctx, claims("listed_", 100), options);
    ASSERT_EQ(results.size(), 100u);
    for (const auto& r : results) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Kind(), ErrorKind::Canceled);
      EXPECT_THAT(r.error().Message(), StartsWith("trelm: request failed: "));
    }
  }
}

TEST(SubmitMany, HTTP2MultiplexesOnOneConnectionThroughNginx) {
  // Declared first so that it outlives nginx, which is given this directory.
  testing::TempDir dir("trelm-submit-many");
  ASSERT_FALSE(dir.Path().empty());
  auto pki = testing::TestPKI::Make(dir.Path());
  ASSERT_TRUE(pki) << "the openssl program could not make the test CA";
  auto service = startService();
  ASSERT_TRUE(service);
  testing::Nginx nginx(dir.Path(), *pki, static_cast<std::uint16_t>(service->Port()));
  ASSERT_TRUE(nginx.Started()) << nginx.StartupLog();

  // nginx takes the HTTPS side and passes requests on to the local service. The client has to be
  // given the test CA, as the system's own list of authorities does not hold it.
  auto client = NewClient("https://127.0.0.1:" + std::to_string(nginx.TLSPort()),
                          GenerateSigner().value(), ClientOptions().WithCAFile(pki->ca.string()));
  SubmitOptions options;
  options.MaxInFlight = 32;
  constexpr std::size_t kItems = 200;
  auto results = client->SubmitAll(Context::Background(), claims("h2_", kItems), options);
  for (const auto& r : results) ASSERT_THAT(r, IsOk());

  // nginx writes a line once its answer is out.
  ASSERT_TRUE(testing::WaitUntil([&] { return nginx.AccessLog().size() >= kItems; }, 10s));
  const auto lines = nginx.AccessLog();
  // The line holds the protocol and the status, so 200 matches show that no request fell back to
  // HTTP/1.1 and that each claim was new to the service.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /v1/assert HTTP/2.0 201"),
            static_cast<std::ptrdiff_t>(kItems));
  const auto connections = nginx.ConnectionLog();
  // The set drops repeated entries; one left over means that a single connection carried the whole
  // run.
  EXPECT_EQ(std::set<std::string>(connections.begin(), connections.end()).size(), 1u);
  service->Stop();
}

}  // namespace
}  // namespace trelm
