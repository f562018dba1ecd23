// SPDX-License-Identifier: Apache-2.0
#include "detail/http/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "detail/ascii.hpp"

namespace trelm::detail {
namespace {

// Decides whether a request to a host goes direct or through a proxy, and which one. The
// environment is read once into a plain struct, and the rest works only on its arguments. The
// exclusion list, with the loopback entries put in front, is tested first, and only a host that
// matches no entry gets a proxy from its scheme's variable or the general one. A host that parses
// as an address is compared by bits, any other host by name suffix. An empty result means a direct
// connection.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The first of the two spellings that is set.
std::optional<std::string> env(const char* lower, const char* upper) {
  // A variable set to an empty string counts as found, so an empty lower-case one hides the
  // upper-case one.
  if (auto v = env(lower)) return v;
  return env(upper);
}

using ascii::equalNoCase;
using ascii::trim;

// An address as bytes: 4 for IPv4, 16 for IPv6.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int size = 0;
};

std::optional<Address> parseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  char buf[64];
  // inet_pton needs a terminated string, so the text must leave room in the buffer for the final
  // zero.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.size = 4;
  } else if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    a.size = 16;
  } else {
    return std::nullopt;
  }
  return a;
}

// Whether `host` lies in the range `entry` ("10.0.0.0/8", "::1", "::1/128").
bool inRange(const Address& host, std::string_view entry) {
  // Without a slash all bits are compared, so the entry matches just that one address.
  int bits = host.size * 8;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto digits = entry.substr(slash + 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (ec != std::errc() || p != digits.data() + digits.size() || bits < 0 ||
        bits > host.size * 8) {
      return false;
    }
    entry = entry.substr(0, slash);
  }
  auto net = parseAddress(entry);
  if (!net || net->size != host.size) return false;
  for (int i = 0; i < host.size && bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((host.bytes[static_cast<std::size_t>(i)] & mask) !=
        (net->bytes[static_cast<std::size_t>(i)] & mask)) {
      return false;
    }
  }
  return true;
}

// A name entry matches the name itself and every name below it.
bool nameMatches(std::string_view host, std::string_view entry) {
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (entry.empty()) return false;
  if (equalNoCase(host, entry)) return true;
  // The dot before the suffix keeps "notexample.com" from matching "example.com"; the size test
  // comes first so that the index cannot wrap below zero.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         equalNoCase(host.substr(host.size() - entry.size()), entry);
}

// The IPv4 address inside an IPv4-mapped IPv6 one (::ffff:a.b.c.d).
std::optional<Address> mappedIPv4(const std::optional<Address>& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!a || a->size != 16 || std::memcmp(a->bytes.data(), kPrefix, sizeof kPrefix) != 0) {
    return std::nullopt;
  }
  Address v4;
  std::memcpy(v4.bytes.data(), a->bytes.data() + 12, 4);
  v4.size = 4;
  return v4;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  ProxyEnvironment e;
  auto http = env("http_proxy");
  e.httpProxySet = http.has_value();
  e.httpProxy = http.value_or("");
  auto https = env("https_proxy", "HTTPS_PROXY");
  e.httpsProxySet = https.has_value();
  e.httpsProxy = https.value_or("");
  e.allProxy = env("all_proxy", "ALL_PROXY").value_or("");
  e.noProxy = env("no_proxy", "NO_PROXY").value_or("");
  return e;
}

std::string noProxyList(std::string_view fromEnvironment) {
  const auto given = trim(fromEnvironment);
  // The star must stay alone, because bypassesProxy honours it only as the whole list.
  if (given == "*") return "*";
  std::string list(kLoopbackNoProxy);
  if (!given.empty()) {
    list += ',';
    list += given;
  }
  return list;
}

bool bypassesProxy(std::string_view host, std::string_view list) {
  if (trim(list) == "*") return true;
  const auto address = parseAddress(host);
  // ::ffff:127.0.0.1 is 127.0.0.1: an IPv4 range holds its mapped forms.
  const auto v4 = mappedIPv4(address);
  while (!list.empty()) {
    const auto end = list.find_first_of(", \t");
    const auto entry = trim(list.substr(0, end));
    // At the last entry, npos + 1 would wrap to 0 and yield the same list again, so the loop would
    // not end.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    if (address ? inRange(*address, entry) || (v4 && inRange(*v4, entry))
                : nameMatches(host, entry)) {
      return true;
    }
  }
  return false;
}

std::string proxyFor(std::string_view scheme, std::string_view host, const ProxyEnvironment& env) {
  if (bypassesProxy(host, noProxyList(env.noProxy))) return {};
  if (scheme == "https") return env.httpsProxySet ? env.httpsProxy : env.allProxy;
  return env.httpProxySet ? env.httpProxy : env.allProxy;
}

std::string proxyForMessages(std::string_view proxy) {
  std::string out;
  auto rest = proxy;
  if (auto s = proxy.find("://"); s != std::string_view::npos) {
    out.assign(proxy.substr(0, s + 3));
    rest = proxy.substr(s + 3);
  } else {
    out = "http://";  // what libcurl takes a proxy without a scheme for
  }
  const auto authorityEnd = rest.find_first_of("/?#");
  // The last '@' ends the credentials, so "user:p@ss@proxy:8080" is cut to "proxy:8080" and no
  // part of the password stays.
  const auto at = rest.substr(0, authorityEnd).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  out += rest;
  return out;
}

}  // namespace trelm::detail
