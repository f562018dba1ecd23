// SPDX-License-Identifier: Apache-2.0
#include "detail/http/tls_failure.hpp"

#include <initializer_list>

#include "detail/ascii.hpp"

namespace trelm::detail {
namespace {

// Whether `text` holds one of `words` (lower case), in any letter case.
bool mentions(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    // A plain substring test, so a phrase matches wherever it stands in the text.
    if (ascii::containsNoCase(text, w)) return true;
  }
  return false;
}

// The words for what the server said about our certificate, if it said so.
std::string_view aboutClientCertificate(std::string_view text) {
  if (mentions(text, {"certificate required"})) {
    return "the server asks for a TLS client certificate and none was given";
  }
  if (mentions(text, {"unknown ca", "bad certificate", "certificate unknown",
                      "unsupported certificate", "certificate revoked", "certificate expired"})) {
    return "the server refused the TLS client certificate";
  }
  // Empty means no phrase matched; the callers test for that and go on to their own wording.
  return {};
}

std::string_view meaning(TlsFailure kind, std::string_view text) {
  switch (kind) {
    case TlsFailure::Handshake:
      // The first match wins, so the specific causes come before the broad ones: a text with both
      // "bad certificate" and "handshake failure" is reported as a refused client certificate.
      if (mentions(text, {"wrong version number", "packet length too long", "record layer failure",
                          "http request"})) {
        return "the server does not speak TLS";
      }
      if (auto words = aboutClientCertificate(text); !words.empty()) return words;
      if (mentions(text, {"handshake failure", "no protocols available", "no shared cipher",
                          "protocol version"})) {
        return "the server and the client share no TLS version or cipher, or the server wants a "
               "TLS client certificate";
      }
      if (mentions(text, {"unexpected eof", "ssl_error_syscall", "reset by peer"})) {
        return "the connection closed during the handshake";
      }
      return "the handshake did not complete";
    case TlsFailure::Verification:
      if (mentions(text, {"expired"})) return "the server's certificate has expired";
      if (mentions(text, {"not yet valid"})) return "the server's certificate is not valid yet";
      if (mentions(text, {"subject name", "host name", "hostname", "does not match"})) {
        return "the server's certificate is for another name";
      }
      // The fallback for every other verification text, "self-signed certificate" for example.
      return "the server's certificate is not signed by a trusted CA";
    case TlsFailure::ClientCredential:
      return "the TLS client certificate or its key cannot be used (a file that is missing, "
             "unreadable or not PEM, or a key that does not match the certificate)";
    case TlsFailure::TrustStore:
      return "the CA file or directory cannot be read";
    case TlsFailure::Alert:
      // In TLS 1.3 the client can finish its handshake before the server has judged the client
      // certificate, so a refusal may arrive only as a later alert.
      if (auto words = aboutClientCertificate(text); !words.empty()) return words;
      return "the server ended TLS with an alert";
    case TlsFailure::Other:
      break;
  }
  // Reached for Other, and for a value outside the enumerators, since the switch has no default.
  return "TLS failed";
}

}  // namespace

std::string explainTlsFailure(TlsFailure kind, std::string_view hostPort,
                              std::string_view libcurlText) {
  // The client's own files fail before any byte goes to the server.
  const bool local = kind == TlsFailure::ClientCredential || kind == TlsFailure::TrustStore;
  // For Verification, "h:443" and the text "certificate has expired", the result is "TLS handshake
  // with h:443 failed: the server's certificate has expired (certificate has expired)".
  std::string out = local ? "TLS with " : "TLS handshake with ";
  out += hostPort;
  out += local ? " cannot start: " : " failed: ";
  out += meaning(kind, libcurlText);
  out += " (";
  // The text is kept verbatim, so its detail survives even when a fallback wording was chosen.
  out += libcurlText;
  out += ')';
  return out;
}

}  // namespace trelm::detail
