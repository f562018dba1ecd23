// SPDX-License-Identifier: Apache-2.0
#pragma once

// How a `Signer` holds its key (`SignerBackend`), and seams into `Signer` for
// the library and the project's own tests: a signer from a known seed (test
// vectors), key generation with a substitute random source, and where a
// signer keeps its key.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "trelm/signer.hpp"

namespace trelm::detail {

/// Fills the whole span with secure random bytes, or fails.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

/// The operating system's secure random source (getrandom(2)); a short read fails.
[[nodiscard]] Result<void> systemRandom(std::span<std::uint8_t> out);

/// Makes the signatures of one signer. Immutable once made; `sign` may run
/// on several threads at once.
class SignerBackend {
 public:
  SignerBackend() = default;
  SignerBackend(const SignerBackend&) = delete;
  SignerBackend& operator=(const SignerBackend&) = delete;
  virtual ~SignerBackend() = default;
  /// The pure Ed25519 signature of `message` into `signature`.
  [[nodiscard]] virtual Result<void> sign(const Context& ctx, std::span<const std::uint8_t> message,
                                          std::span<std::uint8_t, 64> signature) const = 0;
  /// The signatures of several messages, `signatures[i]` of `messages[i]`
  /// when `results[i]` holds no error; all three spans are as long. Each
  /// fails alone, as `sign` would. By default one `sign` after another.
  virtual void signMany(const Context& ctx, std::span<const std::span<const std::uint8_t>> messages,
                        std::span<std::array<std::uint8_t, 64>> signatures,
                        std::span<Result<void>> results) const {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      results[i] = sign(ctx, messages[i], signatures[i]);
    }
  }
  /// The 64-byte private key (seed, then public key) for a key held in this
  /// process; null for one held elsewhere.
  [[nodiscard]] virtual const std::uint8_t* privateKey() const noexcept { return nullptr; }
  /// Who holds the key, for messages: "ssh-agent", "a callback".
  [[nodiscard]] virtual std::string_view holder() const noexcept = 0;
};

/// "trelm: <what>: " and the cause, of kind `ErrorKind::Signer` unless the
/// cause has a kind of its own (a context's end stays `Canceled` or
/// `Timeout`).
[[nodiscard]] Error signerError(std::string_view what, const Error& cause);

struct SignerAccess {
  /// A signer holding `seed`'s key pair in guarded memory; null only when no
  /// guarded memory could be had.
  [[nodiscard]] static std::shared_ptr<const Signer> FromSeed(
      std::span<const std::uint8_t, 32> seed);
  /// The same with the failure as an error.
  [[nodiscard]] static Result<std::shared_ptr<const Signer>> MakeFromSeed(
      std::span<const std::uint8_t, 32> seed);
  [[nodiscard]] static Result<std::shared_ptr<const Signer>> Generate(const RandomSource& random);
  /// A signer whose signatures `backend` makes, under `publicKey`.
  [[nodiscard]] static std::shared_ptr<const Signer> FromBackend(
      const std::array<std::uint8_t, 32>& publicKey, std::unique_ptr<const SignerBackend> backend);
  /// The 64-byte private key of a signer holding it, else null: for writing
  /// a key file without a copy of the seed in ordinary memory, and for tests
  /// that look at where the key lives.
  [[nodiscard]] static const std::uint8_t* PrivateKey(const Signer& s) noexcept;
  /// `Signer::CreateSignature` of each message, made by the backend's
  /// `signMany`: one round trip for a key held elsewhere. Each fails alone.
  [[nodiscard]] static std::vector<Result<SignatureEntry>> CreateSignatures(
      const Signer& s, const Context& ctx, std::span<const std::span<const std::uint8_t>> messages);
};

}  // namespace trelm::detail
