// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace trelm::detail {

/// Initialises libsodium once per process; safe from any thread. Returns
/// false if the library could not be initialised.
bool ensureSodium() noexcept;

}  // namespace trelm::detail
