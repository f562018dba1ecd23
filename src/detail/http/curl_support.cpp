// SPDX-License-Identifier: Apache-2.0
#include "detail/http/curl_support.hpp"

#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "detail/ascii.hpp"
#include "detail/http/proxy.hpp"
#include "detail/http/tls_failure.hpp"

namespace trelm::detail {
namespace {

// The TLS failures among libcurl's results; nothing for the others.
std::optional<TlsFailure> tlsFailureOf(CURLcode rc, std::string_view text) {
  // The result code alone decides, except for receive and send errors, where the text is searched
  // too. Both transferFailureText and transferFailureKind classify through this switch, so a new
  // case changes the message and the kind together.
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
      return TlsFailure::Handshake;
    case CURLE_PEER_FAILED_VERIFICATION:
      return TlsFailure::Verification;
    case CURLE_SSL_CERTPROBLEM:
      return TlsFailure::ClientCredential;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return TlsFailure::TrustStore;
    case CURLE_SSL_CLIENTCERT:
      return TlsFailure::Alert;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // TLS 1.3 servers judge a client certificate after the handshake, so
      // their refusal arrives as an alert on the first read.
      if (text.find("SSL") != std::string_view::npos &&
          text.find("alert") != std::string_view::npos) {
        return TlsFailure::Alert;
      }
      return std::nullopt;
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TlsFailure::Other;
    default:
      return std::nullopt;
  }
}

// "host:port" of the URL the transfer ended on.
std::string hostAndPort(CURL* easy) {
  // This string belongs to the easy handle and is not freed here, unlike host and port below.
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK ||
      effective == nullptr) {
    return "the server";
  }
  CurlUrl u(curl_url());
  char* host = nullptr;
  char* port = nullptr;
  std::string out = "the server";
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so an https URL for
  // host "a" gives "a:443". If any step fails, the generic wording stays.
  if (u && curl_url_set(u.get(), CURLUPART_URL, effective, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ':' + port;
  }
  // Reached on every path after parsing, since host may be set even when the port lookup failed;
  // curl_free accepts null.
  curl_free(host);
  curl_free(port);
  return out;
}

}  // namespace

CURLcode curlGlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  // Concurrent first callers wait here until rc is written. A failed set-up is not tried again:
  // later calls return the same code.
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

TransportError failure(TransportPhase phase, std::string text) {
  // A request that could not be made was never sent; every other failure is
  // one without a (whole) answer.
  return failure(
      phase, std::move(text),
      phase == TransportPhase::BuildingRequest ? ErrorKind::Other : ErrorKind::Transport);
}

TransportError failure(TransportPhase phase, std::string text, ErrorKind kind) {
  return TransportError{phase, Error::New(kind, std::move(text))};
}

// 1.2 ms becomes 2, and zero or a negative duration becomes 1, because libcurl takes a time-out of
// 0 as no limit at all. The upper clamp matters where long has 32 bits.
long ceilMillis(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms < 1) return 1;
  if (ms > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
  return static_cast<long>(ms);
}

std::optional<TransportError> OptionSetter::error() const {
  if (rc == CURLE_OK) return std::nullopt;
  // The lookup gives null for an option libcurl does not know, hence the "?" in the message.
  const curl_easyoption* o = curl_easy_option_by_id(refused);
  return failure(TransportPhase::BuildingRequest, std::string("libcurl refused the option ") +
                                                      (o != nullptr ? o->name : "?") + ": " +
                                                      curl_easy_strerror(rc));
}

// A token already stopped runs its Waker during registration, on this thread; libcurl remembers
// that wake-up, so the next curl_multi_poll returns at once.
StopWakers::StopWakers(std::span<const std::stop_token> tokens, CURLM* multi) {
  for (const auto& t : tokens) {
    if (!t.stop_possible()) continue;
    // The first four usable tokens need no allocation. Later ones go on the heap because a
    // stop_callback cannot be moved when the vector grows.
    if (used < inlineSlots.size()) {
      inlineSlots[used++].emplace(t, Waker{multi});
    } else {
      extra.push_back(std::make_unique<WakeCallback>(t, Waker{multi}));
    }
  }
}

std::string transferFailureText(CURLcode rc, std::string_view errorBuffer, CURL* easy,
                                std::string_view proxy) {
  // The buffer has a fixed size, so the search for its terminator is bounded by that size.
  const auto detail =
      ascii::trimEnd(errorBuffer.substr(0, ::strnlen(errorBuffer.data(), errorBuffer.size())),
                     ascii::isBlankOrLineEnd);
  std::string text = detail.empty() ? std::string(curl_easy_strerror(rc)) : std::string(detail);
  // Classification reads libcurl's own words, before the explanation replaces them and the proxy
  // note is added.
  if (auto tls = tlsFailureOf(rc, text)) text = explainTlsFailure(*tls, hostAndPort(easy), text);
  if (!proxy.empty()) text += " (via proxy " + proxyForMessages(proxy) + ")";
  return text;
}

ErrorKind transferFailureKind(CURLcode rc, std::string_view text) {
  if (rc == CURLE_OPERATION_TIMEDOUT) return ErrorKind::Timeout;
  if (auto tls = tlsFailureOf(rc, text)) {
    // Both cases concern files on this machine rather than the peer, so they are reported as
    // LocalFile.
    const bool local = *tls == TlsFailure::ClientCredential || *tls == TlsFailure::TrustStore;
    return local ? ErrorKind::LocalFile : ErrorKind::TLS;
  }
  return ErrorKind::Transport;
}

}  // namespace trelm::detail
