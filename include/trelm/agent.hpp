// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// Signing through ssh-agent: the key stays in the agent (or on the hardware
/// token behind it), and this process never sees it. An Ed25519 key in
/// ssh-agent signs any bytes with pure Ed25519, so its signatures are the
/// ones `GenerateSigner`'s key of the same seed makes.
///
/// @code
/// auto keys = trelm::ListAgentKeys(trelm::Context::Background());
/// if (!keys) return 1;
/// for (const auto& k : *keys) std::printf("%s %s\n", k.AgentID.c_str(), k.Fingerprint.c_str());
/// auto agent = trelm::SignerFromAgent("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
/// if (!agent) {
///   std::fprintf(stderr, "%s\n", agent.error().Message().c_str());
///   return 1;
/// }
/// auto client = trelm::NewClient("http://127.0.0.1:3000", *agent);
/// @endcode

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "trelm/context.hpp"
#include "trelm/errors.hpp"
#include "trelm/export.hpp"
#include "trelm/signer.hpp"

namespace trelm {

/// Where the agent is and how long one exchange with it may take.
struct TRELM_API AgentOptions {
  /// The agent's socket; empty: the one `SSH_AUTH_SOCK` names.
  std::string Socket;
  /// The longest one exchange (connect, request, answer) may take, as the
  /// client's whole-request time-out; the caller's context may end it sooner.
  std::chrono::milliseconds Timeout{30000};
};

/// An Ed25519 key that the agent holds.
struct TRELM_API AgentKey {
  std::string AgentID;      ///< lowercase hex of the public key, as `Signer::PublicKey`
  std::string Fingerprint;  ///< "SHA256:…", as `ssh-add -l` shows it
  std::string Comment;      ///< the agent's comment, as it gave it (outside text)
};

/// The Ed25519 keys the agent holds, in its order; keys of other types are
/// left out. Errors: "trelm: ssh-agent: …" (no agent, no answer, a malformed
/// answer, or the context ended, with the `ContextError` as cause).
[[nodiscard]] TRELM_API Result<std::vector<AgentKey>> ListAgentKeys(
    const Context& ctx, const AgentOptions& options = {});

/// A signer whose signatures the agent makes with the Ed25519 key named by
/// `key`: its agent id (64 hex characters), its fingerprint ("SHA256:…"), or
/// an empty text for the agent's only Ed25519 key. Each signing is one
/// exchange with the agent, ended by the signing call's context or the
/// time-out, and each signature is checked before use. Errors: "trelm:
/// ssh-agent: …": no agent (`SSH_AUTH_SOCK` unset, or nothing listening),
/// the key not loaded, several Ed25519 keys and none named; signing later
/// fails when the agent refuses (a key added with `ssh-add -c` whose use was
/// declined, a locked agent) or is gone.
[[nodiscard]] TRELM_API Result<std::shared_ptr<const Signer>> SignerFromAgent(
    const Context& ctx, std::string_view key, AgentOptions options = {});
/// The same with `Context::Background()`.
[[nodiscard]] TRELM_API Result<std::shared_ptr<const Signer>> SignerFromAgent(
    std::string_view key, AgentOptions options = {});

}  // namespace trelm
