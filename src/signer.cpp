// SPDX-License-Identifier: Apache-2.0
#include "trelm/signer.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "detail/hex.hpp"
#include "detail/signer_access.hpp"
#include "detail/sodium.hpp"

namespace trelm {

namespace detail {

Result<void> systemRandom(std::span<std::uint8_t> out) {
  ssize_t got = 0;
  do {
    got = getrandom(out.data(), out.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return std::unexpected(Error::New(std::string("getrandom: ") + std::strerror(errno)));
  }
  if (static_cast<std::size_t>(got) != out.size()) {
    return std::unexpected(Error::New("getrandom: short read of " + std::to_string(got) + " of " +
                                      std::to_string(out.size()) + " bytes"));
  }
  return {};
}

std::shared_ptr<const Signer> SignerAccess::FromSeed(std::span<const std::uint8_t, 32> seed) {
  ensureSodium();
  // make_shared cannot reach the private constructor.
  std::shared_ptr<Signer> s(new Signer());
  crypto_sign_seed_keypair(s->publicKey.data(), s->privateKey.data(), seed.data());
  return s;
}

Result<std::shared_ptr<const Signer>> SignerAccess::Generate(const RandomSource& random) {
  std::array<std::uint8_t, 32> seed{};
  auto r = random(seed);
  if (!r) {
    sodium_memzero(seed.data(), seed.size());
    return std::unexpected(Error::Wrap("failed to generate keypair", r.error()));
  }
  auto signer = FromSeed(seed);
  sodium_memzero(seed.data(), seed.size());
  return signer;
}

}  // namespace detail

Signer::~Signer() {
  sodium_memzero(privateKey.data(), privateKey.size());
  sodium_memzero(publicKey.data(), publicKey.size());
}

std::string Signer::PublicKey() const { return detail::hexEncode(publicKey); }

std::array<std::uint8_t, 32> Signer::PublicKeyBytes() const { return publicKey; }

std::string Signer::Seed() const {
  return detail::hexEncode(std::span<const std::uint8_t>(privateKey).first(32));
}

std::string Signer::Sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), privateKey.data());
  return detail::hexEncode(sig);
}

std::string Signer::Sign(std::string_view message) const {
  return Sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

SignatureEntry Signer::CreateSignature(std::span<const std::uint8_t> message) const {
  // The wall clock, read before signing; the timestamp is not signed.
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  SignatureEntry entry;
  entry.Timestamp = static_cast<std::uint64_t>(seconds);
  entry.AgentID = PublicKey();
  entry.Signature = Sign(message);
  return entry;
}

Result<std::shared_ptr<const Signer>> GenerateSigner() {
  return detail::SignerAccess::Generate(detail::systemRandom);
}

Result<std::shared_ptr<const Signer>> SignerFromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) {
    return std::unexpected(Error::Wrap(
        "invalid seed", Error::New("must be 32 bytes, got " + std::to_string(seed.size()))));
  }
  return detail::SignerAccess::FromSeed(seed.first<32>());
}

Result<std::shared_ptr<const Signer>> SignerFromSeed(std::string_view seedHex) {
  if (seedHex.size() != 64) {
    return std::unexpected(Error::Wrap(
        "invalid seed",
        Error::New("must be 64 hex characters, got " + std::to_string(seedHex.size()))));
  }
  std::array<std::uint8_t, 32> seed{};
  if (!detail::hexDecodeExact(seedHex, seed)) {
    sodium_memzero(seed.data(), seed.size());
    // Only the position: the character itself is part of the secret.
    const std::size_t at = detail::firstNonHexDigit(seedHex);
    return std::unexpected(
        Error::Wrap("invalid seed", Error::New("not hex at offset " + std::to_string(at))));
  }
  auto signer = detail::SignerAccess::FromSeed(seed);
  sodium_memzero(seed.data(), seed.size());
  return signer;
}

}  // namespace trelm
