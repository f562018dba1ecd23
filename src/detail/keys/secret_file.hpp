// SPDX-License-Identifier: Apache-2.0
#pragma once

// Files that hold secrets (key files, passphrase files): reading a whole
// small file into guarded memory.

#include <cstddef>

#include "detail/keys/sodium.hpp"
#include "detail/unique_fd.hpp"
#include "trelm/errors.hpp"

namespace trelm::detail {

/// Reads from `fd` until the end or until `into` is full; the number of
/// bytes read, or the error of read(2) as its text.
[[nodiscard]] Result<std::size_t> readAllInto(int fd, SecureBuffer& into);

}  // namespace trelm::detail
