// SPDX-License-Identifier: Apache-2.0
#include "detail/keys/secret_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trelm::detail {

// Fills the buffer by looping on read(2), since one call may return fewer bytes than asked; a
// result equal to the buffer's size leaves open whether more input follows.
Result<std::size_t> readAllInto(int fd, SecureBuffer& into) {
  std::size_t size = 0;
  while (size < into.size()) {
    const ssize_t n = ::read(fd, into.data() + size, into.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::New(std::strerror(errno)));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  return size;
}

}  // namespace trelm::detail
