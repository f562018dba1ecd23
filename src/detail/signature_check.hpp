// SPDX-License-Identifier: Apache-2.0
#pragma once

// A signature entry checked against a digest computed already, for a caller
// that needs the digest too (the service stores it as the claim's hash).

#include <array>
#include <cstdint>

#include "trelm/assertion.hpp"
#include "trelm/errors.hpp"

namespace trelm::detail {

/// What `VerifySignature` says of `entry` on a record whose digest is
/// `digest` (or whose digest failed so): the same checks in the same order,
/// with the same errors.
[[nodiscard]] Result<void> verifyOverDigest(const Result<std::array<std::uint8_t, 32>>& digest,
                                            const SignatureEntry& entry);

}  // namespace trelm::detail
