// SPDX-License-Identifier: Apache-2.0
// Proxy choice from the environment's variables, and TLS failures in words.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "detail/http/proxy.hpp"
#include "detail/http/tls_failure.hpp"

namespace trelm::detail {
namespace {

TEST(Proxy, NoProxyListsMatchNamesSuffixesAddressesAndRanges) {
  struct Case {
    const char* host;
    const char* list;
    bool bypass;
  };
  const Case cases[] = {
      {"svc.example", "svc.example", true},
      {"SVC.Example.", "svc.example", true},
      {"api.svc.example", "svc.example", true},
      {"api.svc.example", ".svc.example", true},
      {"badsvc.example", "svc.example", false},
      {"svc.example", "other.example, svc.example", true},
      {"svc.example", "other.example svc.example", true},
      {"svc.example", "", false},
      {"svc.example", "*", true},
      {"svc.example", " * ", true},
      {"svc.example", "*,other", false},  // "*" counts only alone, as for libcurl
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"192.168.7.9", "192.168.7.0/25", true},
      {"192.168.7.200", "192.168.7.0/25", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2", false},
      {"[fd00::5]", "fd00::/8", true},
      {"fd00::5", "fd00::/8", true},
      {"fe80::1", "fd00::/8", false},
      {"10.1.2.3", "10.0.0.0/33", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in \"" + c.list + "\"");
    EXPECT_EQ(bypassesProxy(c.host, c.list), c.bypass);
  }
}

TEST(Proxy, TheProxyOfEachSchemeAndLoopbackNever) {
  ProxyEnvironment env;
  env.httpProxy = "http://p:3128";
  env.httpProxySet = true;
  env.httpsProxy = "http://s:3128";
  env.httpsProxySet = true;
  env.allProxy = "http://all:1";
  env.noProxy = ".corp.example,10.0.0.0/8";
  struct Case {
    const char* scheme;
    const char* host;
    std::string proxy;
  };
  const Case cases[] = {
      {"http", "svc.example", "http://p:3128"},
      {"https", "svc.example", "http://s:3128"},
      {"http", "db.corp.example", ""},
      {"https", "10.9.9.9", ""},
      {"http", "localhost", ""},
      {"http", "api.localhost", ""},
      {"http", "127.0.0.1", ""},
      {"http", "127.5.6.7", ""},
      {"https", "[::1]", ""},
      {"http", "[::ffff:127.0.0.1]", ""},
      {"http", "::ffff:127.9.0.1", ""},
      {"https", "[::ffff:10.1.2.3]", ""},
      {"http", "[::ffff:128.0.0.1]", "http://p:3128"},
      {"http", "128.0.0.1", "http://p:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host);
    EXPECT_EQ(proxyFor(c.scheme, c.host, env), c.proxy);
  }
  // all_proxy stands in for a scheme whose variable is not set; a variable
  // that is set but empty means no proxy.
  ProxyEnvironment onlyAll;
  onlyAll.allProxy = "http://all:1";
  EXPECT_EQ(proxyFor("https", "svc.example", onlyAll), "http://all:1");
  onlyAll.httpsProxySet = true;
  EXPECT_EQ(proxyFor("https", "svc.example", onlyAll), "");
  // "*" in no_proxy stays alone, so that it keeps meaning every host.
  EXPECT_EQ(noProxyList(" * "), "*");
  EXPECT_EQ(noProxyList(""), std::string(kLoopbackNoProxy));
  EXPECT_EQ(noProxyList("a.example"), std::string(kLoopbackNoProxy) + ",a.example");
}

// The proxy variables of one case, set in this process, and the caller's
// own restored afterwards.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::vector<std::pair<const char*, const char*>>& set) {
    for (const char* name : kNames) {
      const char* v = ::getenv(name);
      saved.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) ::setenv(name, value, 1);
  }
  ~ProxyVariables() {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ProxyVariables(const ProxyVariables&) = delete;
  ProxyVariables& operator=(const ProxyVariables&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

// Each spelling of each variable, read from the process's environment: the
// proxy (or none) an http and an https request to svc.example then take.
TEST(Proxy, EachSpellingOfTheVariablesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    std::string http, https;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", "http://h:1"}}, "http://h:1", ""},
      // A CGI program gets a request's Proxy: header as HTTP_PROXY.
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "http://evil:1"}}, "", ""},
      {"https_proxy", {{"https_proxy", "http://s:1"}}, "", "http://s:1"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://S:1"}}, "", "http://S:1"},
      {"https_proxy before HTTPS_PROXY",
       {{"https_proxy", "http://s:1"}, {"HTTPS_PROXY", "http://S:1"}},
       "",
       "http://s:1"},
      {"all_proxy", {{"all_proxy", "http://a:1"}}, "http://a:1", "http://a:1"},
      {"ALL_PROXY", {{"ALL_PROXY", "http://A:1"}}, "http://A:1", "http://A:1"},
      {"all_proxy before ALL_PROXY",
       {{"all_proxy", "http://a:1"}, {"ALL_PROXY", "http://A:1"}},
       "http://a:1",
       "http://a:1"},
      {"an empty https_proxy hides all_proxy",
       {{"https_proxy", ""}, {"all_proxy", "http://a:1"}},
       "http://a:1",
       ""},
      {"no_proxy", {{"all_proxy", "http://a:1"}, {"no_proxy", "svc.example"}}, "", ""},
      {"NO_PROXY", {{"all_proxy", "http://a:1"}, {"NO_PROXY", "svc.example"}}, "", ""},
      {"no_proxy before NO_PROXY",
       {{"all_proxy", "http://a:1"}, {"no_proxy", "other.example"}, {"NO_PROXY", "svc.example"}},
       "http://a:1",
       "http://a:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyVariables vars(c.variables);
    const auto env = ProxyEnvironment::FromProcess();
    EXPECT_EQ(proxyFor("http", "svc.example", env), c.http);
    EXPECT_EQ(proxyFor("https", "svc.example", env), c.https);
  }
}

TEST(Proxy, MessagesShowTheProxyWithoutCredentials) {
  EXPECT_EQ(proxyForMessages("http://127.0.0.1:42109"), "http://127.0.0.1:42109");
  EXPECT_EQ(proxyForMessages("http://user:s3cret@proxy:3128/"), "http://proxy:3128/");
  EXPECT_EQ(proxyForMessages("a:b@proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(proxyForMessages("socks5h://u@p:1080"), "socks5h://p:1080");
}

TEST(TlsFailure, WordsFirstThenLibcurlsText) {
  struct Case {
    TlsFailure kind;
    const char* libcurl;
    const char* words;
  };
  const Case cases[] = {
      {TlsFailure::Handshake, "error:0A00010B:SSL routines::wrong version number",
       "the server does not speak TLS"},
      {TlsFailure::Handshake, "error:0A000410:SSL routines::sslv3 alert handshake failure",
       "the server and the client share no TLS version or cipher, or the server wants a TLS "
       "client certificate"},
      {TlsFailure::Verification, "SSL certificate problem: self-signed certificate",
       "the server's certificate is not signed by a trusted CA"},
      {TlsFailure::Verification, "SSL certificate problem: certificate has expired",
       "the server's certificate has expired"},
      {TlsFailure::Verification,
       "SSL: no alternative certificate subject name matches target host name 'x'",
       "the server's certificate is for another name"},
      {TlsFailure::Alert,
       "OpenSSL SSL_read: error:0A00045C:SSL routines::tlsv13 alert certificate "
       "required, errno 0",
       "the server asks for a TLS client certificate and none was given"},
      {TlsFailure::Alert, "OpenSSL SSL_read: error:0A000418:SSL routines::tlsv1 alert unknown ca",
       "the server refused the TLS client certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.libcurl);
    EXPECT_EQ(explainTlsFailure(c.kind, "127.0.0.1:42064", c.libcurl),
              std::string("TLS handshake with 127.0.0.1:42064 failed: ") + c.words + " (" +
                  c.libcurl + ")");
  }
  EXPECT_EQ(explainTlsFailure(TlsFailure::TrustStore, "h:443", "error setting certificate file"),
            "TLS with h:443 cannot start: the CA file or directory cannot be read (error setting "
            "certificate file)");
}

}  // namespace
}  // namespace trelm::detail
