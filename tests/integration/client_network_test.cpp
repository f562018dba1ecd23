// SPDX-License-Identifier: Apache-2.0
// The client against real servers from Debian packages, started here on
// loopback ports: nginx (TLS with a CA made now, HTTP/2) in front of the
// local service, and tinyproxy. The protocol is read from nginx's access
// log, and the use of the proxy from tinyproxy's log.
//
// A request to a loopback host never goes through a proxy, so the cases
// that must pass the proxy name the host 0.0.0.0: not a loopback address
// to the client, while Linux delivers a connection to it to 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "detail/client/client_parts.hpp"
#include "detail/http/curl_transport.hpp"
#include "service/server.hpp"
#include "testing/matchers.hpp"
#include "testing/real_servers.hpp"
#include "testing/scripted_server.hpp"
#include "testing/waiting.hpp"
#include "trelm/trelm.hpp"

namespace trelm {
namespace {

using testing::HasErrorMessage;
using ::testing::HasSubstr;
using testing::IsAPIError;
using testing::IsOk;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",   "no_proxy",
                                           "NO_PROXY",   "HTTP_PROXY"};

// The proxy variables of one case, and none of the caller's.
class ProxyEnvironment {
 public:
  ProxyEnvironment(const std::string& http, const std::string& https, const std::string& no) {
    for (const char* v : kProxyVariables) ::unsetenv(v);
    if (!http.empty()) ::setenv("http_proxy", http.c_str(), 1);
    if (!https.empty()) ::setenv("https_proxy", https.c_str(), 1);
    if (!no.empty()) ::setenv("no_proxy", no.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char* v : kProxyVariables) ::unsetenv(v);
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;
};

Assertion assertionAbout(const std::string& subject) {
  return NewAssertion(subject, "has_revenue")
      .WithNumber(96.7)
      .WithConfidence(0.95)
      .WithSourceHash(std::string(64, '0'))
      .Build();
}

std::vector<std::string> linesSince(const std::vector<std::string>& all, std::size_t from) {
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

TEST(RealServers, TLSHTTP2ProxiesAndClientCertificates) {
  testing::TempDir dir("trelm-network");
  ASSERT_FALSE(dir.Path().empty());
  auto pki = testing::TestPKI::Make(dir.Path());
  ASSERT_TRUE(pki) << "the openssl program could not make the test CA";

  service::ServerOptions serviceOptions;
  serviceOptions.Port = 0;
  serviceOptions.Quiet = true;
  auto service = service::Server::Start(serviceOptions);
  ASSERT_THAT(service, IsOk());
  const auto servicePort = static_cast<std::uint16_t>((*service)->Port());

  testing::Nginx nginx(dir.Path(), *pki, servicePort);
  ASSERT_TRUE(nginx.Started()) << nginx.StartupLog();
  testing::Tinyproxy proxy(dir.Path());
  ASSERT_TRUE(proxy.Started()) << proxy.Log();
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());

  const std::string tls = std::to_string(nginx.TLSPort());
  const std::string mtls = std::to_string(nginx.MutualTLSPort());
  const std::string plain = std::to_string(servicePort);
  enum Expect { AllThree, HealthOnly, MissingCertificate, DeadProxy };
  struct Case {
    const char* name;
    std::string url;
    std::string httpProxy, httpsProxy, noProxy;
    bool clientCertificate;
    Expect expect;
    std::string proxyLogHas;  // what tinyproxy must have logged; empty: nothing
  };
  const Case cases[] = {
      {"HTTPS with HTTP/2", "https://127.0.0.1:" + tls, "", "", "", false, AllThree, ""},
      {"HTTPS with HTTP/2 through the proxy (CONNECT)", "https://0.0.0.0:" + tls, "", proxy.URL(),
       "", false, AllThree, "CONNECT 0.0.0.0:" + tls},
      {"plain HTTP through the proxy", "http://0.0.0.0:" + plain, proxy.URL(), "", "", false,
       AllThree, "GET http://0.0.0.0:" + plain + "/v1/health"},
      {"127.0.0.1 bypasses the proxy", "https://127.0.0.1:" + tls, "", dead, "", false, HealthOnly,
       ""},
      {"localhost bypasses the proxy", "http://localhost:" + plain, dead, "", "", false, HealthOnly,
       ""},
      {"no_proxy is honoured", "https://0.0.0.0:" + tls, "", dead, "svc.example, 0.0.0.0/8", false,
       HealthOnly, ""},
      {"a dead proxy is named", "https://0.0.0.0:" + tls, "", dead, "", false, DeadProxy, ""},
      {"a client certificate, required and given", "https://127.0.0.1:" + mtls, "", "", "", true,
       AllThree, ""},
      {"a client certificate, required and missing", "https://127.0.0.1:" + mtls, "", "", "", false,
       MissingCertificate, ""},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnvironment env(c.httpProxy, c.httpsProxy, c.noProxy);
    auto options = ClientOptions().WithCAFile(pki->ca.string()).WithTimeout(10s);
    if (c.clientCertificate) {
      options.WithTLSClientCertFile(pki->clientCert.string())
          .WithTLSClientKeyFile(pki->clientKey.string());
    }
    auto client = NewClient(c.url, GenerateSigner().value(), options);
    const std::size_t logBefore = nginx.AccessLog().size();
    const std::string proxyLogBefore = proxy.Log();
    const std::string subject = "network_" + std::to_string(++row);

    switch (c.expect) {
      case AllThree: {
        auto hash = client->Assert(Context::Background(), assertionAbout(subject));
        ASSERT_THAT(hash, IsOk());
        auto found =
            client->Query(Context::Background(),
                          NewQuery()->WithSubject(subject).WithPredicate("has_revenue").Build());
        ASSERT_THAT(found, IsOk());
        ASSERT_EQ((*found)->Assertions.size(), 1u);
        EXPECT_EQ((*found)->Assertions[0].Hash, *hash);
        ASSERT_THAT(client->Health(Context::Background()), IsOk());
        break;
      }
      case HealthOnly:
        ASSERT_THAT(client->Health(Context::Background()), IsOk());
        break;
      case MissingCertificate: {
        // nginx answers the request itself, with its own page.
        auto r = client->Health(Context::Background());
        EXPECT_THAT(r, IsAPIError(400, "UNKNOWN"));
        EXPECT_THAT(r, HasErrorMessage(HasSubstr("No required SSL certificate was sent")));
        break;
      }
      case DeadProxy: {
        auto r = client->Health(Context::Background());
        EXPECT_THAT(r, HasErrorMessage(StartsWith("trelm: request failed: ")));
        EXPECT_THAT(r, HasErrorMessage(HasSubstr("(via proxy " + dead + ")")));
        break;
      }
    }

    const std::string proxyLog = proxy.Log().substr(proxyLogBefore.size());
    if (c.proxyLogHas.empty()) {
      EXPECT_THAT(proxyLog, Not(HasSubstr("Request"))) << "a request went through the proxy";
    } else {
      EXPECT_THAT(proxyLog, HasSubstr(c.proxyLogHas));
    }
    // nginx writes its line once the answer is out; give it a moment.
    std::vector<std::string> lines;
    const bool viaNginx = c.url.starts_with("https://") && c.expect != DeadProxy;
    const std::size_t want = c.expect == AllThree ? 3 : 1;
    for (int i = 0; viaNginx && i < 200 && lines.size() < want; ++i) {
      lines = linesSince(nginx.AccessLog(), logBefore);
      if (lines.size() < want) std::this_thread::sleep_for(10ms);
    }
    for (const auto& line : lines) std::printf("[ nginx ] %s: %s\n", c.name, line.c_str());
    if (!viaNginx) {
      EXPECT_TRUE(linesSince(nginx.AccessLog(), logBefore).empty());
    } else if (c.expect == AllThree) {
      EXPECT_THAT(lines, ::testing::ElementsAre(
                             StartsWith("POST /v1/assert HTTP/2.0 20"),
                             StartsWith("GET /v1/query?limit=100&predicate=has_revenue&subject=" +
                                        subject + " HTTP/2.0 200"),
                             "GET /v1/health HTTP/2.0 200"));
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], StartsWith("GET /v1/health HTTP/2.0 "));
    }
  }
  // The variables are read once, when a client is made: a client made
  // before a change keeps going direct, one made after it takes the proxy.
  {
    const auto makeClient = [&] {
      return NewClient("https://0.0.0.0:" + tls, GenerateSigner().value(),
                       ClientOptions().WithCAFile(pki->ca.string()));
    };
    std::shared_ptr<const Client> before;
    {
      ProxyEnvironment env("", "", "");
      before = makeClient();
    }
    ProxyEnvironment env("", proxy.URL(), "");
    const std::string proxyLogBefore = proxy.Log();
    ASSERT_THAT(before->Health(Context::Background()), IsOk());
    EXPECT_THAT(proxy.Log().substr(proxyLogBefore.size()), Not(HasSubstr("CONNECT")));
    ASSERT_THAT(makeClient()->Health(Context::Background()), IsOk());
    EXPECT_THAT(proxy.Log().substr(proxyLogBefore.size()), HasSubstr("CONNECT 0.0.0.0:" + tls));
  }
  (*service)->Stop();
}

// With CAFile or CAPath given, the built-in trust store is trusted no more:
// a server whose certificate only the built-in store trusts is refused.
// Stand-ins for the built-in bundle file and directory hold a test CA here,
// each taking libcurl's place as its default: a CA option that left either
// default in place would let the server through.
TEST(RealServers, ACAFileOrCAPathReplacesTheBuiltInTrustStore) {
  testing::TempDir dir("trelm-trust");
  ASSERT_FALSE(dir.Path().empty());
  auto builtin = testing::TestPKI::Make(dir.Path(), "builtin");
  auto mine = testing::TestPKI::Make(dir.Path(), "mine");
  ASSERT_TRUE(builtin && mine) << "the openssl program could not make the test CAs";
  // Hashed directories of each CA, as `openssl rehash` makes them.
  const auto hashed = [&](const testing::TestPKI& p, const char* name) {
    const auto d = dir.Path() / name;
    std::filesystem::create_directories(d);
    std::filesystem::copy_file(p.ca, d / "ca.pem");
    EXPECT_EQ(std::system(("openssl rehash '" + d.string() + "' >/dev/null 2>&1").c_str()), 0);
    return d.string();
  };
  const std::string builtinDir = hashed(*builtin, "builtin-certs");
  const std::string myDir = hashed(*mine, "my-certs");

  httplib::SSLServer server(builtin->serverCert.c_str(), builtin->serverKey.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","version":"tls","assertions_count":0})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  // Bounded, and without returning early: the serving thread is joined below.
  EXPECT_TRUE(testing::WaitUntil([&] { return server.is_running(); }, std::chrono::seconds(60)));

  struct Case {
    const char* name;
    ClientOptions options;
    bool trusted;
  };
  const Case cases[] = {
      {"the built-in store", ClientOptions(), true},
      {"a CAFile of another CA", ClientOptions().WithCAFile(mine->ca.string()), false},
      {"a CAPath of another CA", ClientOptions().WithCAPath(myDir), false},
      {"both of another CA", ClientOptions().WithCAFile(mine->ca.string()).WithCAPath(myDir),
       false},
      {"a CAFile of the server's CA", ClientOptions().WithCAFile(builtin->ca.string()), true},
      {"a CAPath of the server's CA", ClientOptions().WithCAPath(builtinDir), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::CurlTransportOptions transport(detail::ClientParts::settings(c.options));
    transport.builtinCAFile = builtin->ca.string();
    transport.builtinCAPath = builtinDir;
    auto client = detail::ClientParts::Make("https://127.0.0.1:" + std::to_string(port),
                                            std::make_shared<detail::CurlTransport>(transport),
                                            GenerateSigner().value());
    auto r = client->Health(Context::Background().WithTimeout(10s));
    if (c.trusted) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(
          r, HasErrorMessage(StartsWith(
                 "trelm: request failed: TLS handshake with 127.0.0.1:" + std::to_string(port) +
                 " failed: the server's certificate is not signed by a trusted CA (")));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Kind(), ErrorKind::TLS);
    }
  }
  // A CA file that cannot be read fails before anything is sent, as the
  // client's own file.
  auto unreadable = NewClient("https://127.0.0.1:" + std::to_string(port), GenerateSigner().value(),
                              ClientOptions().WithCAFile((dir.Path() / "no-such-ca.pem").string()))
                        ->Health(Context::Background().WithTimeout(10s));
  EXPECT_THAT(unreadable, HasErrorMessage(StartsWith(
                              "trelm: request failed: TLS with 127.0.0.1:" + std::to_string(port) +
                              " cannot start: the CA file or directory cannot be read (")));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Kind(), ErrorKind::LocalFile);
  server.stop();
  serving.join();
}

// A proxy that answers CONNECT with 407 and a body that never ends: libcurl
// reads it in a loop of its own, past its own time-out, so the call ends at
// its deadline only because the transport enforces it.
TEST(Proxies, AnEndlessAnswerToCONNECTEndsAtTheDeadline) {
  struct Case {
    const char* name;
    const char* head;      // of the 407 answer; its body is endless either way
    bool contextDeadline;  // else the client's whole-request time-out
  };
  const Case cases[] = {
      {"a Content-Length that never arrives, the context's deadline",
       "Content-Length: 1000000000000\r\n", true},
      {"chunks without end, the client's time-out", "Transfer-Encoding: chunked\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedServer proxy(
        [&](const testing::ScriptedRequest&, testing::ServerConnection& conn) {
          const bool chunked = std::string_view(c.head).starts_with("Transfer");
          if (!conn.Write(std::string("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                      "Proxy-Authenticate: Basic realm=\"x\"\r\n") +
                          c.head + "\r\n")) {
            return;
          }
          const std::string piece(16384, 'x');
          const std::string chunk = "4000\r\n" + piece + "\r\n";
          // Endless to the client; bounded here, so that a client which
          // does not stop fails the test instead of hanging it.
          const auto until = std::chrono::steady_clock::now() + 15s;
          while (std::chrono::steady_clock::now() < until && conn.Write(chunked ? chunk : piece)) {
          }
          conn.Close();
        });
    // 0.0.0.0 is not a loopback name to the client, so it takes the proxy.
    std::shared_ptr<const Client> client;
    {
      ProxyEnvironment env("", proxy.URL(), "");
      auto options = ClientOptions();
      if (!c.contextDeadline) options.WithTimeout(2s);
      client = NewClient("https://0.0.0.0:9", GenerateSigner().value(), options);
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = client->Health(c.contextDeadline ? Context::Background().WithTimeout(2s)
                                              : Context::Background());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Kind(), ErrorKind::Timeout) << r.error().Message();
    EXPECT_THAT(r, HasErrorMessage(StartsWith("trelm: request failed: ")));
    if (!c.contextDeadline) {
      EXPECT_THAT(r, HasErrorMessage(HasSubstr("(via proxy " + proxy.URL() + ")")));
    }
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 10s) << "the call ran far past its deadline";
    EXPECT_EQ(proxy.RequestCount(), 1u);
  }
}

}  // namespace
}  // namespace trelm
