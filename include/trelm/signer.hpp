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
///   auto entry = (*signer)->CreateSignature(trelm::Context::Background(), *digest);
///   if (!entry) return 1;
///   auto ok = trelm::VerifySignature(assertion, *entry);
///   std::puts(ok ? "valid" : ok.error().Message().c_str());
/// }
/// @endcode

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "trelm/assertion.hpp"
#include "trelm/context.hpp"
#include "trelm/errors.hpp"
#include "trelm/export.hpp"

namespace trelm {

struct AssertionResponse;

namespace detail {
struct SignerAccess;
class SignerBackend;
}  // namespace detail

/// Signs for `SignerFromCallback`: the pure Ed25519 signature (64 bytes) of
/// `message` under the signer's public key, or an error saying why not. May
/// be called from several threads at once. It is told of the caller's
/// deadline and cancellation through `ctx` and should end with it: a
/// signature returned after `ctx` ended is dropped and the signing fails with
/// the context's error (the library cannot cut a callback short). An
/// exception it throws is caught: the signing fails with a `Signer` error
/// "trelm: sign callback: threw an exception: …".
using SignCallback = std::function<Result<std::array<std::uint8_t, 64>>(
    const Context& ctx, std::span<const std::uint8_t> message)>;

/// An agent's Ed25519 identity. The key is held in one of three ways:
/// - in this process (`GenerateSigner`, `SignerFromSeed`, `LoadKeyFile`), in
///   libsodium's guarded memory: locked against swapping where the limit
///   allows, left out of core dumps, read-only, and wiped when the signer is
///   destroyed;
/// - by ssh-agent (`SignerFromAgent`), which signs each message for it;
/// - by anything else that signs for it (`SignerFromCallback`: an HSM, a KMS).
///
/// Everything that takes a signer works with each kind. Signing in this
/// process never fails; signing elsewhere can, so the forms that take a
/// `Context` return a `Result`. The signature is pure Ed25519 (RFC 8032, no
/// pre-hash, no context string) whichever way the key is held.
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
  /// Whether the key is held in this process, so that `Seed` can return it.
  [[nodiscard]] bool HasSeed() const;
  /// The secret 32-byte seed in lowercase hex (64 characters), from which
  /// `SignerFromSeed` makes the same identity again; the caller then holds a
  /// copy of the secret in ordinary memory. An error when the key is held
  /// outside this process: "trelm: no seed: the key is held by ssh-agent"
  /// (or "by a callback"). The library never calls it.
  [[nodiscard]] Result<std::string> Seed() const;

  /// The pure Ed25519 signature of `message` in lowercase hex (128
  /// characters). Through ssh-agent or a callback the exchange ends when `ctx`
  /// does; errors: "trelm: ssh-agent: …", "trelm: sign callback: …".
  [[nodiscard]] Result<std::string> Sign(const Context& ctx,
                                         std::span<const std::uint8_t> message) const;
  /// A signature entry for `message`: agent id, signature, and the wall
  /// clock in whole Unix seconds, read before signing. Errors as `Sign`.
  [[nodiscard]] Result<SignatureEntry> CreateSignature(const Context& ctx,
                                                       std::span<const std::uint8_t> message) const;

  /// Deprecated: `Sign` without a context, which cannot say why it failed:
  /// for a key held elsewhere a failure gives an empty text. Use
  /// `Sign(Context::Background(), message)`, whose `Result` says why.
  [[nodiscard, deprecated("use Sign(ctx, message), which returns a Result")]] std::string Sign(
      std::span<const std::uint8_t> message) const;
  /// @copydoc Sign(std::span<const std::uint8_t>) const
  [[nodiscard, deprecated("use Sign(ctx, message), which returns a Result")]] std::string Sign(
      std::string_view message) const;
  /// Deprecated: `CreateSignature` without a context; for a key held
  /// elsewhere a failure gives an entry with an empty `Signature`. Use
  /// `CreateSignature(Context::Background(), message)`, whose `Result` says why.
  [[nodiscard,
    deprecated("use CreateSignature(ctx, message), which returns a Result")]] SignatureEntry
  CreateSignature(std::span<const std::uint8_t> message) const;

 private:
  friend struct detail::SignerAccess;
  Signer() = default;
  std::array<std::uint8_t, 32> publicKey{};
  std::unique_ptr<const detail::SignerBackend> backend;
};

/// A new identity from the system's secure random source.
/// Error: "trelm: failed to generate keypair: …".
[[nodiscard]] TRELM_API Result<std::shared_ptr<const Signer>> GenerateSigner();

/// The identity whose seed is `seed`, derived as `GenerateSigner` derives a
/// new one, so `SignerFromSeed(*s->Seed())` gives back the key pair of `s`.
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

/// A signer whose signatures `sign` makes elsewhere (an HSM, a KMS, another
/// process), for the agent whose 32-byte Ed25519 public key is `publicKey`.
/// Each signature it returns is checked against `publicKey` before use.
/// Errors: "trelm: invalid public key: …" when `publicKey` is not 32 bytes,
/// "trelm: invalid sign callback: none given" when `sign` is empty.
[[nodiscard]] TRELM_API Result<std::shared_ptr<const Signer>> SignerFromCallback(
    std::span<const std::uint8_t> publicKey, SignCallback sign);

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
