// SPDX-License-Identifier: Apache-2.0
#include "detail/keys/sodium.hpp"

#include <sodium.h>

#include <atomic>
#include <utility>

namespace trelm::detail {
#ifdef TRELM_TEST_HOOKS
namespace {
// Wraps libsodium's guarded allocations in a move-only owner. Construction initialises the library
// before it allocates and zeroes; destruction and move assignment both give memory up through
// `release`, which wipes and frees it. A moved-from buffer holds null, so releasing it does
// nothing. The observer is one atomic for the whole process.
std::atomic<WipeObserver> wipeObserver{nullptr};
}  // namespace
#endif

bool ensureSodium() noexcept {
  // The static's initialiser runs once even when threads race here; sodium_init returns 1 if the
  // library was already initialised, so only a negative result is a failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

SecureBuffer::SecureBuffer(std::size_t size, const char* name) noexcept : tag(name) {
  if (!ensureSodium()) return;
  // sodium_malloc(0) still hands out a guarded page; keep one byte at least.
  void* p = sodium_malloc(size == 0 ? 1 : size);
  if (p == nullptr) return;
  bytes = static_cast<std::uint8_t*>(p);
  length = size;
  sodium_memzero(bytes, size == 0 ? 1 : size);
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : bytes(std::exchange(other.bytes, nullptr)),
      length(std::exchange(other.length, 0)),
      tag(other.tag),
      readOnly(std::exchange(other.readOnly, false)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    release();
    bytes = std::exchange(other.bytes, nullptr);
    length = std::exchange(other.length, 0);
    tag = other.tag;
    readOnly = std::exchange(other.readOnly, false);
  }
  return *this;
}

SecureBuffer::~SecureBuffer() { release(); }

void SecureBuffer::makeReadOnly() noexcept {
  if (bytes != nullptr && !readOnly) readOnly = sodium_mprotect_readonly(bytes) == 0;
}

void SecureBuffer::release() noexcept {
  if (bytes == nullptr) return;
  // The wipe below would fault on read-only pages, so write access comes back first.
  if (readOnly) sodium_mprotect_readwrite(bytes);
  sodium_memzero(bytes, length);
#ifdef TRELM_TEST_HOOKS
  if (auto observe = wipeObserver.load(std::memory_order_acquire)) observe(tag, bytes, length);
#endif
  sodium_free(bytes);  // wipes once more, then unmaps
  bytes = nullptr;
  length = 0;
  readOnly = false;
}

#ifdef TRELM_TEST_HOOKS
void setWipeObserver(WipeObserver observer) noexcept {
  wipeObserver.store(observer, std::memory_order_release);
}
#endif

}  // namespace trelm::detail
