// SPDX-License-Identifier: Apache-2.0
#pragma once

// The assertion digest: BLAKE2b-256 over subject, 0, predicate, 0, the
// object's JSON text, 0, the confidence's JSON text, 0, the decoded source hash.

#include <array>
#include <cstdint>
#include <vector>

#include "trelm/assertion.hpp"
#include "trelm/query.hpp"

namespace trelm::detail {

/// Appends the digest input bytes to `out` (restored on failure). Errors, in
/// this order of checks: "trelm: failed to serialize object: …", "trelm:
/// failed to serialize confidence: …", "trelm: invalid source_hash hex: …".
[[nodiscard]] Result<void> appendDigestInput(std::vector<std::uint8_t>& out, const Assertion& a);

/// The 32-byte digest; the one code path that signing and verification use.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> assertionDigest(const Assertion& a);

/// The same digest over the same five fields of a stored assertion.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> assertionDigest(const AssertionResponse& a);

}  // namespace trelm::detail
