// SPDX-License-Identifier: Apache-2.0
#pragma once

// Seams into `Signer` for the project's own tests: a signer from a known
// seed (test vectors) and key generation with a substitute random source.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "trelm/signer.hpp"

namespace trelm::detail {

/// Fills the whole span with secure random bytes, or fails.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

/// The operating system's secure random source (getrandom(2)); a short read fails.
[[nodiscard]] Result<void> systemRandom(std::span<std::uint8_t> out);

struct SignerAccess {
  [[nodiscard]] static std::shared_ptr<const Signer> FromSeed(
      std::span<const std::uint8_t, 32> seed);
  [[nodiscard]] static Result<std::shared_ptr<const Signer>> Generate(const RandomSource& random);
};

}  // namespace trelm::detail
