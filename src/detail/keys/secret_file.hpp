// SPDX-License-Identifier: Apache-2.0
#pragma once

// Files that hold secrets (key files, passphrase files): a descriptor that
// closes itself, and reading a whole small file into guarded memory.

#include <unistd.h>

#include <cstddef>

#include "detail/keys/sodium.hpp"
#include "trelm/errors.hpp"

namespace trelm::detail {

/// Owns a file descriptor; closes it when it goes.
class Fd {
 public:
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  [[nodiscard]] int get() const { return fd; }
  /// Closes now, returning what close(2) returns.
  [[nodiscard]] int closeNow() {
    const int rc = ::close(fd);
    fd = -1;
    return rc;
  }

 private:
  int fd;
};

/// Reads from `fd` until the end or until `into` is full; the number of
/// bytes read, or the error of read(2) as its text.
[[nodiscard]] Result<std::size_t> readAllInto(int fd, SecureBuffer& into);

}  // namespace trelm::detail
