// SPDX-License-Identifier: Apache-2.0
// One client shared by many threads: every call gets its own answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include "detail/json/reader.hpp"
#include "detail/keys/signer_access.hpp"
#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "trelm/client.hpp"

namespace trelm {
namespace {

using testing::ScriptedRequest;
using testing::ScriptedServer;
using testing::ServerConnection;

constexpr int kThreads = 16;
constexpr int kRounds = 40;

// The subject a request names: from the body of a submission, from the query
// string of a query ("subject=t3-r7", which needs no unescaping).
std::string subjectOf(const ScriptedRequest& r) {
  if (r.method == "POST") {
    Assertion a;
    if (!detail::decodeJSON(r.body, a)) return "?";
    return a.Subject;
  }
  auto at = r.target.find("subject=");
  if (at == std::string::npos) return "?";
  auto end = r.target.find('&', at);
  return r.target.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
}

TEST(Concurrency, SixteenThreadsShareOneClient) {
  ScriptedServer server([](const ScriptedRequest& r, ServerConnection& c) {
    const std::string subject = subjectOf(r);
    if (r.target == "/v1/assert") {
      c.Write(testing::HttpResponseBytes(200, R"({"hash":"hash-of-)" + subject + R"("})"));
    } else {
      c.Write(testing::HttpResponseBytes(
          200, R"({"assertions":[{"subject":")" + subject + R"("}],"total_count":)" +
                   std::to_string(r.body.size() + subject.size()) + "}"));
    }
  });
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  auto client = NewClient(server.URL(), detail::SignerAccess::FromSeed(seed));
  const Assertion base =
      NewAssertion("", "p").WithNumber(1).WithSourceHash(std::string(64, 'a')).Build();

  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string subject = "t" + std::to_string(t) + "-r" + std::to_string(i);
        Assertion a = base;
        a.Subject = subject;
        auto hash = client->Assert(Context::Background(), a);
        if (!hash) {
          ++failed;
        } else if (*hash != "hash-of-" + subject) {
          ++wrong;
        }
        QueryParams q;
        q.Subject = subject;
        auto result = client->Query(Context::Background(), q);
        if (!result) {
          ++failed;
        } else if ((*result)->Assertions.size() != 1 ||
                   (*result)->Assertions[0].Subject != subject ||
                   (*result)->TotalCount != static_cast<std::int64_t>(subject.size())) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.RequestCount(), static_cast<std::size_t>(2 * kThreads * kRounds));
  // Connections come from the pool: at most one per concurrent caller.
  EXPECT_LE(server.AcceptedConnections(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace trelm
