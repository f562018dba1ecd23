// SPDX-License-Identifier: Apache-2.0
#pragma once

// Signers from known seeds, so that a test's agent is the same on every run.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "detail/keys/signer_access.hpp"
#include "trelm/signer.hpp"

namespace trelm::testing {

/// The signer whose seed is the 32 bytes `first`, `first` + 1, …
[[nodiscard]] inline std::shared_ptr<const Signer> SeededSigner(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return detail::SignerAccess::FromSeed(seed);
}

/// The signature of `message` in hex, by the form with a context; a failure
/// throws (and so fails the test).
[[nodiscard]] inline std::string SignHex(const Signer& signer,
                                         std::span<const std::uint8_t> message) {
  return signer.Sign(Context::Background(), message).value();
}
[[nodiscard]] inline std::string SignHex(const Signer& signer, std::string_view message) {
  return SignHex(signer,
                 std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}
/// A signature entry for `message`, by the form with a context; a failure throws.
[[nodiscard]] inline SignatureEntry SignEntry(const Signer& signer,
                                              std::span<const std::uint8_t> message) {
  return signer.CreateSignature(Context::Background(), message).value();
}

}  // namespace trelm::testing
