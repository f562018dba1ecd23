// SPDX-License-Identifier: Apache-2.0
#pragma once

// The ssh-agent protocol (draft-miller-ssh-agent), as far as listing keys and
// signing with an Ed25519 one. Every message is a uint32 length, then a type
// byte and its contents; strings are a uint32 length and that many bytes.
//
//   client                                agent
//   11 REQUEST_IDENTITIES           ->
//                                   <-    12 IDENTITIES_ANSWER
//                                           uint32 n, n x (string key blob, string comment)
//   13 SIGN_REQUEST                 ->
//     string key blob, string data, uint32 flags (0)
//                                   <-    14 SIGN_RESPONSE
//                                           string (string "ssh-ed25519", string 64 bytes)
//                                   <-    or 5 FAILURE
//
// The encoders and parsers here are pure; the agent's answers are outside
// input, so the parsers check every length against what is there.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trelm/context.hpp"
#include "trelm/errors.hpp"

namespace trelm::detail::agent {

inline constexpr std::uint8_t kFailure = 5;
inline constexpr std::uint8_t kRequestIdentities = 11;
inline constexpr std::uint8_t kIdentitiesAnswer = 12;
inline constexpr std::uint8_t kSignRequest = 13;
inline constexpr std::uint8_t kSignResponse = 14;

/// The longest message read from an agent, as OpenSSH's own limit.
inline constexpr std::size_t kMaxMessage = 256 * 1024;

/// One key the agent holds, as it listed it.
struct Identity {
  std::vector<std::uint8_t> blob;  // the public key in SSH wire form
  std::string comment;
};

/// What the agent answered to a sign request.
struct SignAnswer {
  bool refused = false;                // FAILURE
  std::array<std::uint8_t, 64> sig{};  // when not refused
};

/// A message body (type and contents) with its length in front.
[[nodiscard]] std::vector<std::uint8_t> frame(std::span<const std::uint8_t> body);
[[nodiscard]] std::vector<std::uint8_t> identitiesRequest();
[[nodiscard]] std::vector<std::uint8_t> signRequest(std::span<const std::uint8_t> blob,
                                                    std::span<const std::uint8_t> data);

/// The body of an IDENTITIES_ANSWER (type byte first). Errors say what is wrong.
[[nodiscard]] Result<std::vector<Identity>> parseIdentities(std::span<const std::uint8_t> body);
/// The body of a SIGN_RESPONSE or FAILURE (type byte first).
[[nodiscard]] Result<SignAnswer> parseSignAnswer(std::span<const std::uint8_t> body);

/// The Ed25519 key of a key blob ("ssh-ed25519" and 32 bytes, nothing
/// more); nothing for any other key type.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> ed25519Key(
    std::span<const std::uint8_t> blob);
/// The key blob of an Ed25519 public key.
[[nodiscard]] std::vector<std::uint8_t> ed25519Blob(std::span<const std::uint8_t, 32> key);
/// "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-add -l shows it.
[[nodiscard]] std::string fingerprint(std::span<const std::uint8_t> blob);

/// Sends one framed request to the agent at `socket` and reads one answer,
/// returning its body. Ends when `ctx` ends or after `timeout`.
[[nodiscard]] Result<std::vector<std::uint8_t>> exchange(const Context& ctx,
                                                         const std::string& socket,
                                                         std::span<const std::uint8_t> request,
                                                         std::chrono::milliseconds timeout);
/// Sends `count` framed requests, back to back in `requests`, on one
/// connection, then reads their answers in order into `answers` (bodies),
/// each within `timeout` of the one before. On failure `answers` holds those
/// read before it; the error is that of the rest.
[[nodiscard]] Result<void> exchangeMany(const Context& ctx, const std::string& socket,
                                        std::span<const std::uint8_t> requests, std::size_t count,
                                        std::chrono::milliseconds timeout,
                                        std::vector<std::vector<std::uint8_t>>& answers);

}  // namespace trelm::detail::agent
