// SPDX-License-Identifier: Apache-2.0
#pragma once

// The 32-bit float text against std::to_chars, one bit pattern at a time:
// the digit generator's digits and exponent against std::to_chars's, and
// the writer's whole text against the float rules laid out over
// std::to_chars's digits with plain loops. Used by the unit tests on a
// sample and by trelm-float-sweep (scripts/float-sweep) on every pattern.

#include <cstdint>
#include <functional>

namespace trelm::testing {

struct SweepResult {
  std::uint64_t checked = 0;
  std::uint64_t mismatches = 0;
  std::uint32_t firstBad = 0;
};

/// Whether the pattern `bits` is written right; NaN and the infinities must
/// fail.
bool float32PatternOk(std::uint32_t bits);

/// Checks patterns(i) for i in [0, count) on `threads` threads.
SweepResult sweepFloat32(std::uint64_t count, unsigned threads,
                         const std::function<std::uint32_t(std::uint64_t)>& patterns);

}  // namespace trelm::testing
