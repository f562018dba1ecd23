// SPDX-License-Identifier: Apache-2.0
#pragma once

// The one owner of a file descriptor, for the library, the service and the
// program alike: header-only, so that code outside the library's objects can
// use it too.

#include <unistd.h>

#include <utility>

namespace trelm::detail {

/// Owns a file descriptor (or none: a negative value) and closes it when it
/// goes. Movable, not copyable. Not thread-safe: one owner at a time.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int descriptor) noexcept : fd(descriptor) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd; }
  [[nodiscard]] bool valid() const noexcept { return fd >= 0; }
  /// Closes the descriptor held, if any, and holds `descriptor` instead.
  void reset(int descriptor = -1) noexcept {
    if (fd >= 0) ::close(fd);
    fd = descriptor;
  }
  /// Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd, -1); }
  /// Closes now, returning what close(2) returns (0 when none was held), so
  /// that a failed close of a file just written can be told.
  [[nodiscard]] int closeNow() noexcept {
    if (fd < 0) return 0;
    return ::close(std::exchange(fd, -1));
  }

 private:
  int fd = -1;
};

}  // namespace trelm::detail
