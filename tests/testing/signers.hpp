// SPDX-License-Identifier: Apache-2.0
#pragma once

// Signers from known seeds, so that a test's agent is the same on every run.

#include <array>
#include <cstdint>
#include <memory>

#include "detail/keys/signer_access.hpp"
#include "trelm/signer.hpp"

namespace trelm::testing {

/// The signer whose seed is the 32 bytes `first`, `first` + 1, …
[[nodiscard]] inline std::shared_ptr<const Signer> SeededSigner(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return detail::SignerAccess::FromSeed(seed);
}

}  // namespace trelm::testing
