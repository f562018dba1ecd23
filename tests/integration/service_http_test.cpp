// SPDX-License-Identifier: Apache-2.0
// The service's own reading of a complete request and writing of an answer,
// without sockets: what the routes see, which requests are refused before
// routing, and when the connection closes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/handlers.hpp"
#include "service/http_messages.hpp"

namespace trelm::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ServiceHttp, RequestsAsTheRoutesSeeThem) {
  struct Case {
    const char* name;
    std::string bytes;
    int refusal;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> params;
    std::string body;
    bool wantsClose, unreadBody;
  };
  const std::string post = "POST /v1/assert HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  const Case cases[] = {
      {"a submission", post, 0, "POST", "/v1/assert", {}, "{}", false, false},
      {"a query, its parameters decoded",
       "GET /v1/query?subject=a%20b+c&lens=%22x%22&limit=5 HTTP/1.1\r\nHost: x\r\n\r\n",
       0,
       "GET",
       "/v1/query",
       {{"lens", "\"x\""}, {"limit", "5"}, {"subject", "a b c"}},
       "",
       false,
       false},
      {"a path decoded, + kept",
       "GET /v1/a%2Fb+c HTTP/1.1\r\n\r\n",
       0,
       "GET",
       "/v1/a/b+c",
       {},
       "",
       false,
       false},
      {"escapes that are none are kept, a name without = has an empty value",
       "GET /q?s=%zz%2&t&=x&&u=%u0041 HTTP/1.1\r\n\r\n",
       0,
       "GET",
       "/q",
       {{"s", "%zz%2"}, {"t", ""}, {"u", "%u0041"}},
       "",
       false,
       false},
      {"Connection: close",
       "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n",
       0,
       "GET",
       "/",
       {},
       "",
       true,
       false},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", 0, "GET", "/", {}, "", true, false},
      {"HTTP/1.0 with keep-alive",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       0,
       "GET",
       "/",
       {},
       "",
       false,
       false},
      {"a body on a GET is not read",
       "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       0,
       "GET",
       "/",
       {},
       "",
       false,
       true},
      {"an unknown method", "BOGUS / HTTP/1.1\r\n\r\n", 400, "", "", {}, "", false, false},
      {"no request line", "BOGUS\r\n\r\n", 400, "", "", {}, "", false, false},
      {"another version", "GET / HTTP/2.0\r\n\r\n", 400, "", "", {}, "", false, false},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400, "", "", {}, "", false, false},
      {"a header line without a colon",
       "GET / HTTP/1.1\r\nHost x\r\n\r\n",
       400,
       "GET",
       "/",
       {},
       "",
       false,
       false},
      {"a request line over the limit",
       "GET /" + std::string(kMaxRequestLineBytes, 'a') + " HTTP/1.1\r\n\r\n",
       414,
       "",
       "",
       {},
       "",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    const ParsedRequest parsed = parseRequest(c.bytes, req);
    EXPECT_EQ(parsed.refusal, c.refusal);
    if (c.refusal != 0) continue;
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    std::vector<std::pair<std::string, std::string>> params(req.params.begin(), req.params.end());
    EXPECT_EQ(params, c.params);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(parsed.wantsClose, c.wantsClose);
    EXPECT_EQ(parsed.unreadBody, c.unreadBody);
  }
  httplib::Request req;
  ASSERT_EQ(
      parseRequest("GET / HTTP/1.1\r\nX-Agent-Id:  ab \r\nx-agent-id: cd\r\n\r\n", req).refusal, 0);
  EXPECT_EQ(req.get_header_value_count("X-Agent-Id"), 2u);
  EXPECT_EQ(req.get_header_value("X-AGENT-ID"), "ab");
}

TEST(ServiceHttp, AnswersSayHowTheConnectionGoesOnAndAHeadHasNoBody) {
  httplib::Request get;
  get.method = "GET";
  httplib::Response res;
  res.status = 201;
  res.set_content("{\"a\":1}", "application/json");
  EXPECT_EQ(answerBytes(get, res, false, 15, 1000),
            "HTTP/1.1 201 Created\r\nKeep-Alive: timeout=15, "
            "max=1000\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  httplib::Request head;
  head.method = "HEAD";
  const std::string closing = answerBytes(head, res, true, 15, 1000);
  EXPECT_THAT(closing, StartsWith("HTTP/1.1 201 Created\r\nConnection: close\r\n"));
  EXPECT_THAT(closing, HasSubstr("Content-Length: 7\r\n\r\n"));
  EXPECT_THAT(closing, Not(HasSubstr("{\"a\":1}")));
}

TEST(ServiceHttp, RoutesByMethodAndExactPath) {
  Routes routes;
  int served = 0;
  routes.Add("GET", "/v1/health", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.status = 200;
  });
  routes.Add("POST", "/v1/boom",
             [](const httplib::Request&, httplib::Response&) { throw std::runtime_error("boom"); });
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/v1/health", 200},  {"HEAD", "/v1/health", 200},  {"GET", "/v1/health/", 404},
      {"POST", "/v1/health", 404}, {"TRACE", "/v1/health", 400}, {"POST", "/v1/boom", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    httplib::Response res;
    routes.Dispatch(req, res);
    EXPECT_EQ(res.status, c.status);
  }
  EXPECT_EQ(served, 2);
}

}  // namespace
}  // namespace trelm::service
