// SPDX-License-Identifier: Apache-2.0
#include "detail/sodium.hpp"

#include <sodium.h>

namespace trelm::detail {

// Caches the first sodium_init result; 1, meaning already initialised, also counts as success.
bool ensureSodium() noexcept {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace trelm::detail
