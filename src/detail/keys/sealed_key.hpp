// SPDX-License-Identifier: Apache-2.0
#pragma once

// The encrypted key line: a seed sealed with a passphrase (Argon2id, then
// XChaCha20-Poly1305 with everything before " sealed=" as associated data),
// and OpenSSH's private key format for handing a key to ssh-add.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "detail/keys/sodium.hpp"
#include "trelm/errors.hpp"

namespace trelm::detail {

/// The first word of an encrypted key line.
inline constexpr std::string_view kSealedMagic = "trelm-encrypted-key";

/// The fields of an encrypted key line, decoded and checked for form.
struct SealedKey {
  std::uint32_t iterations = 0;
  std::uint32_t memoryKiB = 0;
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 16> check{};
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 32> agent{};
  std::array<std::uint8_t, 48> sealed{};
  std::string associated;  // the line up to " sealed="
};

/// Argon2id bounds of a file this library reads or writes.
inline constexpr std::uint32_t kMaxIterations = 32;
inline constexpr std::uint32_t kMinMemoryKiB = 8;
inline constexpr std::uint32_t kMaxMemoryKiB = 1024 * 1024;

/// The key line of an encrypted key file (without its newline). Errors name
/// the field that is wrong, never its content; a version other than v1 says
/// so.
[[nodiscard]] Result<SealedKey> parseSealedKey(std::string_view line);

/// Opens the seal: the 32-byte seed in guarded memory. Errors: "wrong
/// passphrase …" when the check differs, "the file was altered …" when the
/// check matches but the seal does not open or holds another agent's seed.
[[nodiscard]] Result<SecureBuffer> openSealedKey(const SealedKey& key, std::string_view passphrase);

/// The key line (without newline) sealing `privateKey` (seed, then public key).
[[nodiscard]] Result<std::string> sealKey(std::span<const std::uint8_t, 64> privateKey,
                                          std::string_view passphrase, std::uint32_t iterations,
                                          std::uint32_t memoryKiB);

/// The whole text of an unencrypted OpenSSH private key file for `privateKey`.
[[nodiscard]] Result<SecureBuffer> openSSHPrivateKey(std::span<const std::uint8_t, 64> privateKey,
                                                     std::string_view comment, std::size_t& length);

}  // namespace trelm::detail
