// SPDX-License-Identifier: Apache-2.0
// Signers backed by ssh-agent.

#include "trelm/agent.hpp"

#include <sodium.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

#include "detail/hex.hpp"
#include "detail/keys/signer_access.hpp"
#include "detail/keys/sodium.hpp"
#include "detail/keys/ssh_agent.hpp"

namespace trelm {
namespace {

namespace agent = detail::agent;

// Lists the Ed25519 keys that an ssh-agent holds and makes signers that have the agent sign. Both
// public functions find the socket, fetch the identities and keep the Ed25519 ones;
// SignerFromAgent then picks one and hands socket, key and timeout to an AgentSigner. That signer
// asks the agent anew for each signing call and verifies a signature under the chosen key before
// giving it out. socketOf and listEd25519 return bare errors for their callers to wrap here, so an
// error is wrapped once.
Error agentError(const Error& cause) { return detail::signerError("ssh-agent", cause); }

// An explicit Socket wins over the environment, and an SSH_AUTH_SOCK that is set but empty counts
// as not set.
Result<std::string> socketOf(const AgentOptions& options) {
  if (!options.Socket.empty()) return options.Socket;
  const char* env = std::getenv("SSH_AUTH_SOCK");
  if (env == nullptr || *env == '\0') {
    return std::unexpected(Error::New(ErrorKind::Signer, "no agent: SSH_AUTH_SOCK is not set"));
  }
  return std::string(env);
}

// The blob names the key in requests to the agent, while the raw key verifies the answers, so the
// two must belong to the same identity.
struct Ed25519Identity {
  std::array<std::uint8_t, 32> key{};
  std::vector<std::uint8_t> blob;
  std::string comment;
};

// Identities from which ed25519Key gets no key are skipped without an error, so an agent with only
// other kinds of key gives an empty list, not a failure.
Result<std::vector<Ed25519Identity>> listEd25519(const Context& ctx, const std::string& socket,
                                                 std::chrono::milliseconds timeout) {
  auto answer = agent::exchange(ctx, socket, agent::identitiesRequest(), timeout);
  if (!answer) return std::unexpected(answer.error());
  auto all = agent::parseIdentities(*answer);
  if (!all) return std::unexpected(all.error());
  std::vector<Ed25519Identity> out;
  for (auto& id : *all) {
    if (auto key = agent::ed25519Key(id.blob)) {
      // The raw key was read from the blob in the condition above, before the blob is moved away
      // here.
      out.push_back({*key, std::move(id.blob), std::move(id.comment)});
    }
  }
  return out;
}

class AgentSigner final : public detail::SignerBackend {
 public:
  AgentSigner(std::string path, Ed25519Identity id, std::chrono::milliseconds limit)
      : socket(std::move(path)), identity(std::move(id)), timeout(limit) {}

  // On failure the caller's signature buffer is left as it was, because judge writes to it only
  // after verification.
  Result<void> sign(const Context& ctx, std::span<const std::uint8_t> message,
                    std::span<std::uint8_t, 64> signature) const override {
    auto body = agent::exchange(ctx, socket, agent::signRequest(identity.blob, message), timeout);
    if (!body) return std::unexpected(agentError(body.error()));
    return judge(*body, message, signature);
  }

  // All requests written on one connection before the first answer is read:
  // an agent that serves one request at a time is kept busy, and the caller
  // waits for one round trip rather than one for each.
  void signMany(const Context& ctx, std::span<const std::span<const std::uint8_t>> messages,
                std::span<std::array<std::uint8_t, 64>> signatures,
                std::span<Result<void>> results) const override {
    // Far below what a socket buffers, so the writing never waits for the
    // agent's answers to be read.
    constexpr std::size_t kMaxPipelined = 32 * 1024;
    // The three spans run in parallel: signatures and results need at least as many elements as
    // messages.
    std::size_t at = 0;
    while (at < messages.size()) {
      std::vector<std::uint8_t> requests;
      std::size_t end = at;
      // The size is tested before a request is added, so a batch may pass the limit by part of one
      // request: at 200 bytes each, the 164th is added at 32600 and the batch ends at 32800.
      // Without the test for end == at, the rule that a batch takes at least one message would not
      // be stated by the loop itself.
      while (end < messages.size() && (end == at || requests.size() < kMaxPipelined)) {
        const auto one = agent::signRequest(identity.blob, messages[end]);
        requests.insert(requests.end(), one.begin(), one.end());
        ++end;
      }
      std::vector<std::vector<std::uint8_t>> answers;
      auto r = agent::exchangeMany(ctx, socket, requests, end - at, timeout, answers);
      for (std::size_t i = at; i < end; ++i) {
        // Answers are matched to requests by position, and those that arrived before a failure
        // still count: with 5 requests and 2 answers, the first two are judged and the other three
        // get the error. This relies on exchangeMany failing whenever it gives fewer answers than
        // requests.
        if (i - at < answers.size()) {
          results[i] = judge(answers[i - at], messages[i], signatures[i]);
        } else {
          results[i] = std::unexpected(agentError(r.error()));
        }
      }
      // A failed batch does not end the loop; the next one is still tried, so every message gets a
      // result.
      at = end;
    }
  }
  std::string_view holder() const noexcept override { return "ssh-agent"; }

 private:
  // The signature in the agent's answer `body`, refused unless it verifies.
  Result<void> judge(std::span<const std::uint8_t> body, std::span<const std::uint8_t> message,
                     std::span<std::uint8_t, 64> signature) const {
    auto answer = agent::parseSignAnswer(body);
    if (!answer) return std::unexpected(agentError(answer.error()));
    // A refusal is a well-formed answer, so it is told apart from one that does not parse and
    // names the key concerned.
    if (answer->refused) {
      return std::unexpected(agentError(Error::New(
          ErrorKind::Signer,
          "the agent refused to sign with " + agent::fingerprint(identity.blob) +
              " (a key added with ssh-add -c whose use was declined, or a locked agent)")));
    }
    // libsodium returns 0 only for a valid signature. Copying comes after this check, so a
    // signature that fails it never reaches the caller.
    if (crypto_sign_verify_detached(answer->sig.data(), message.data(), message.size(),
                                    identity.key.data()) != 0) {
      return std::unexpected(agentError(
          Error::New(ErrorKind::Signer, "the agent's signature does not verify under its key")));
    }
    std::copy(answer->sig.begin(), answer->sig.end(), signature.begin());
    return {};
  }

  std::string socket;
  Ed25519Identity identity;
  // Given whole to each exchange, so a signMany of several batches may take several times this
  // long.
  std::chrono::milliseconds timeout;
};

bool isHex64(std::string_view s) {
  std::array<std::uint8_t, 32> ignored{};
  return s.size() == 64 && detail::hexDecodeExact(s, ignored);
}

}  // namespace

Result<std::vector<AgentKey>> ListAgentKeys(const Context& ctx, const AgentOptions& options) {
  auto socket = socketOf(options);
  if (!socket) return std::unexpected(agentError(socket.error()));
  auto ids = listEd25519(ctx, *socket, options.Timeout);
  if (!ids) return std::unexpected(agentError(ids.error()));
  std::vector<AgentKey> keys;
  for (const auto& id : *ids) {
    keys.push_back({detail::hexEncode(id.key), agent::fingerprint(id.blob), id.comment});
  }
  return keys;
}

Result<std::shared_ptr<const Signer>> SignerFromAgent(const Context& ctx, std::string_view key,
                                                      AgentOptions options) {
  const bool byId = isHex64(key);
  // The form of the name is checked before the agent is contacted, so a malformed one fails
  // without any exchange.
  if (!key.empty() && !byId && !key.starts_with("SHA256:")) {
    return std::unexpected(agentError(
        Error::New(ErrorKind::Signer,
                   "name the key by its agent id (64 hex characters) or its SHA256: fingerprint")));
  }
  auto socket = socketOf(options);
  if (!socket) return std::unexpected(agentError(socket.error()));
  auto ids = listEd25519(ctx, *socket, options.Timeout);
  if (!ids) return std::unexpected(agentError(ids.error()));

  std::optional<Ed25519Identity> chosen;
  if (key.empty()) {
    // An empty name is accepted only when there is no choice to make: none or several Ed25519 keys
    // are an error.
    if (ids->size() != 1) {
      return std::unexpected(agentError(Error::New(
          ErrorKind::Signer,
          "the agent holds " + std::to_string(ids->size()) +
              " Ed25519 keys; name one by its fingerprint (trelm id --agent lists them)")));
    }
    chosen = std::move(ids->front());
  }
  std::string wanted(key);
  // Only the hex id is compared in lower case. A fingerprint is compared with the key as given,
  // since its base64 part is case-sensitive.
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& id : *ids) {
    // Stops the search before it reads an identity that was moved from, whether by the empty-name
    // case above or by a match.
    if (chosen) break;
    if (byId ? detail::hexEncode(id.key) == wanted : agent::fingerprint(id.blob) == key) {
      chosen = std::move(id);
    }
  }
  if (!chosen) {
    return std::unexpected(agentError(Error::New(
        ErrorKind::Signer, "key " + std::string(key) +
                               " is not loaded in the agent (ssh-add it; trelm id --agent "
                               "lists the Ed25519 keys it holds)")));
  }
  // Copied first, because the call below also moves from chosen and the order in which arguments
  // are evaluated is unspecified.
  const auto publicKey = chosen->key;
  return detail::SignerAccess::FromBackend(
      publicKey,
      std::make_unique<AgentSigner>(std::move(*socket), std::move(*chosen), options.Timeout));
}

// The listing of keys runs under the background context here; later signing calls take a context
// of their own.
Result<std::shared_ptr<const Signer>> SignerFromAgent(std::string_view key, AgentOptions options) {
  return SignerFromAgent(Context::Background(), key, std::move(options));
}

}  // namespace trelm
