// SPDX-License-Identifier: Apache-2.0
#pragma once

// libsodium set-up, and guarded memory for secrets: every seed, private key,
// passphrase and decrypted or hex copy of a seed lives in a `SecureBuffer`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace trelm::detail {

/// Initialises libsodium once per process; safe from any thread. Returns
/// false if the library could not be initialised.
bool ensureSodium() noexcept;

/// Bytes in libsodium's guarded memory (sodium_malloc): pages of their own
/// between guard pages, locked against swapping where the limit allows and
/// left out of core dumps (MADV_DONTDUMP). Zeroed when made and wiped when
/// released. Empty (`data() == nullptr`) when the memory could not be had.
class SecureBuffer {
 public:
  SecureBuffer() = default;
  /// `tag` names the buffer for the wipe observer; a string literal.
  SecureBuffer(std::size_t size, const char* tag) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  ~SecureBuffer();

  [[nodiscard]] bool ok() const noexcept { return bytes != nullptr; }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes; }
  [[nodiscard]] char* chars() noexcept { return reinterpret_cast<char*>(bytes); }
  [[nodiscard]] std::size_t size() const noexcept { return length; }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {bytes, length}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {bytes, length}; }
  /// The first `n` bytes as text.
  [[nodiscard]] std::string_view text(std::size_t n) const noexcept {
    return {reinterpret_cast<const char*>(bytes), n};
  }
  /// From now on the bytes can be read but not written.
  void makeReadOnly() noexcept;

 private:
  void release() noexcept;
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  const char* tag = "";
  bool readOnly = false;
};

#ifdef TRELM_TEST_HOOKS
/// A test hook, in trelm_internal only: called as each `SecureBuffer` is
/// released, after the wipe and before its memory goes back, with its tag
/// and its bytes as they are then.
using WipeObserver = void (*)(const char* tag, const std::uint8_t* data, std::size_t size);
void setWipeObserver(WipeObserver observer) noexcept;
#endif

}  // namespace trelm::detail
