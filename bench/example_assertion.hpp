// SPDX-License-Identifier: Apache-2.0
#pragma once

// The record every benchmark starts from: the example program's assertion.

#include <string>

#include <trelm/assertion.hpp>

namespace trelm_bench {

/// The example program's assertion: Tesla_Inc has_revenue 96.7, unsigned.
inline trelm::Assertion exampleAssertion() {
  return trelm::NewAssertion("Tesla_Inc", "has_revenue")
      .WithNumber(96.7)
      .WithConfidence(0.95)
      .WithSourceHash(std::string(64, '0'))
      .WithSourceClass("Clinical")
      .WithLifecycle("Approved")
      .Build();
}

}  // namespace trelm_bench
