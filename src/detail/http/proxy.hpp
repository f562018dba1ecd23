// SPDX-License-Identifier: Apache-2.0
#pragma once

// Which proxy a request goes through, from the usual environment variables,
// with the loopback names never proxied. Text in, text out; the transport
// hands the result to libcurl, so that the choice is made once and the
// messages can name the proxy that was used.

#include <string>
#include <string_view>

namespace trelm::detail {

/// The proxy variables, read as libcurl reads them: `http_proxy` only in
/// lower case (a CGI program gets a request's `Proxy:` header as
/// `HTTP_PROXY`), the others in lower case first, then in upper case. A
/// variable that is set but empty means "none" and ends the search.
struct ProxyEnvironment {
  std::string httpProxy;   // http_proxy
  std::string httpsProxy;  // https_proxy, else HTTPS_PROXY
  std::string allProxy;    // all_proxy, else ALL_PROXY
  std::string noProxy;     // no_proxy, else NO_PROXY
  // Whether the scheme's own variable is set at all: even empty, it hides
  // all_proxy.
  bool httpProxySet = false;
  bool httpsProxySet = false;

  [[nodiscard]] static ProxyEnvironment FromProcess();
  friend bool operator==(const ProxyEnvironment&, const ProxyEnvironment&) = default;
};

/// The loopback names and ranges, never sent through a proxy; an IPv4 range
/// also holds the IPv4-mapped IPv6 forms of its addresses (::ffff:127.0.0.1).
inline constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

/// The no-proxy list for libcurl: the environment's and the loopback names,
/// or "*" alone when the environment says "*".
[[nodiscard]] std::string noProxyList(std::string_view fromEnvironment);

/// Whether `host` (a name, an IPv4 address, or an IPv6 address with or
/// without brackets) is matched by `list`: comma- or space-separated
/// entries, each a name that matches itself and its subdomains (a leading
/// dot is ignored), an address, or an address range such as 10.0.0.0/8,
/// which also matches an IPv4-mapped IPv6 host (::ffff:10.1.2.3); "*" alone
/// matches every host.
[[nodiscard]] bool bypassesProxy(std::string_view host, std::string_view list);

/// The proxy for a URL of `scheme` ("http" or "https") to `host`, or empty
/// for a direct connection.
[[nodiscard]] std::string proxyFor(std::string_view scheme, std::string_view host,
                                   const ProxyEnvironment& env);

/// `proxy` as a message may show it: with a scheme, without a user name or
/// password.
[[nodiscard]] std::string proxyForMessages(std::string_view proxy);

}  // namespace trelm::detail
