// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// The agent's Ed25519 signing identity, and verification of signature entries.
///
/// @code
/// auto signer = trelm::GenerateSigner();
/// if (!signer) return 1;
/// std::puts((*signer)->PublicKey().c_str());  // the agent id
/// if (auto digest = trelm::Digest(assertion)) {
///   auto entry = (*signer)->CreateSignature(*digest);
///   auto ok = trelm::VerifySignature(assertion, entry);
///   std::puts(ok ? "valid" : ok.error().Message().c_str());
/// }
/// @endcode

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "trelm/assertion.hpp"
#include "trelm/errors.hpp"
#include "trelm/export.hpp"

namespace trelm {

struct AssertionResponse;

namespace detail {
struct SignerAccess;
}

/// An Ed25519 key pair made from a 32-byte seed: fresh random bytes
/// (`GenerateSigner`) or a seed kept from an earlier run (`SignerFromSeed`,
/// `LoadKeyFile`). Never changed afterwards; the key material is wiped when
/// the signer is destroyed and appears in no message of the library.
///
/// @par Thread Safety
/// Immutable: every operation may run on any number of threads at once.
class TRELM_API Signer {
 public:
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  ~Signer();

  /// The agent id: lowercase hex of the 32-byte public key (64 characters).
  [[nodiscard]] std::string PublicKey() const;
  /// The 32 bytes of the public key.
  [[nodiscard]] std::array<std::uint8_t, 32> PublicKeyBytes() const;
  /// The secret 32-byte seed in lowercase hex (64 characters), from which
  /// `SignerFromSeed` makes the same identity again. The library calls it
  /// only to write a key file (`SaveKeyFile`).
  [[nodiscard]] std::string Seed() const;
  /// The pure Ed25519 signature of `message` in lowercase hex (128 characters).
  [[nodiscard]] std::string Sign(std::span<const std::uint8_t> message) const;
  /// @copydoc Sign(std::span<const std::uint8_t>) const
  [[nodiscard]] std::string Sign(std::string_view message) const;
  /// A signature entry for `message`: agent id, signature, and the wall
  /// clock in whole Unix seconds, read before signing.
  [[nodiscard]] SignatureEntry CreateSignature(std::span<const std::uint8_t> message) const;

 private:
  friend struct detail::SignerAccess;
  Signer() = default;
  std::array<std::uint8_t, 64> privateKey{};  // seed, then public key
  std::array<std::uint8_t, 32> publicKey{};
};

/// A new identity from the system's secure random source.
/// Error: "trelm: failed to generate keypair: …".
[[nodiscard]] TRELM_API Result<std::shared_ptr<const Signer>> GenerateSigner();

/// The identity whose seed is `seed`, derived as `GenerateSigner` derives a
/// new one, so `SignerFromSeed(s->Seed())` gives back the key pair of `s`.
/// Error: "trelm: invalid seed: …" when `seed` is not 32 bytes; the message
/// gives the length, never the bytes. The caller's buffer is left as it is.
[[nodiscard]] TRELM_API Result<std::shared_ptr<const Signer>> SignerFromSeed(
    std::span<const std::uint8_t> seed);
/// The same from the seed's 64 hex characters, in either case (the text
/// `Signer::Seed` returns). The decoded bytes are wiped before returning.
/// Error: "trelm: invalid seed: …" naming a wrong length or the offset of
/// the first character that is not hex, never the text itself.
[[nodiscard]] TRELM_API Result<std::shared_ptr<const Signer>> SignerFromSeed(
    std::string_view seedHex);

/// Whether `entry` is a valid Ed25519 signature, by the agent it names, of the
/// digest of `assertion` (its signature list is not looked at). On failure the
/// error is a `SignatureError` saying why: a malformed agent id or signature
/// text, a digest that cannot be computed (with the digest's own error as the
/// cause), or a mismatch.
[[nodiscard]] TRELM_API Result<void> VerifySignature(const Assertion& assertion,
                                                     const SignatureEntry& entry);
/// The same for a stored assertion returned by a query.
[[nodiscard]] TRELM_API Result<void> VerifySignature(const AssertionResponse& assertion,
                                                     const SignatureEntry& entry);

}  // namespace trelm
