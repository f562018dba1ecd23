// SPDX-License-Identifier: Apache-2.0
#pragma once

// A TLS failure told in words a user understands, before libcurl's own text.

#include <string>
#include <string_view>

namespace trelm::detail {

/// What kind of TLS failure libcurl reported, by its result code.
enum class TlsFailure {
  Handshake,         // the handshake failed
  Verification,      // the server's certificate did not verify
  ClientCredential,  // the TLS client certificate or its key could not be used
  TrustStore,        // the CA file or directory could not be read
  Alert,             // the server ended the connection with a TLS alert after the handshake
  Other,             // any other TLS failure
};

/// "TLS handshake with <hostPort> failed: <what it means> (<libcurlText>)";
/// for a fault in the client's own TLS files "TLS with <hostPort> cannot
/// start: …".
[[nodiscard]] std::string explainTlsFailure(TlsFailure kind, std::string_view hostPort,
                                            std::string_view libcurlText);

}  // namespace trelm::detail
