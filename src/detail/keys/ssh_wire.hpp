// SPDX-License-Identifier: Apache-2.0
#pragma once

// SSH's wire types (RFC 4251, section 5), as ssh-agent's messages and
// OpenSSH's key files use them: uint32 big-endian, and strings as a uint32
// length and that many bytes. One writer and one reader for both.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace trelm::detail::ssh {

/// The bytes of `text`.
[[nodiscard]] inline std::span<const std::uint8_t> bytesOf(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The size a string of `n` bytes takes on the wire.
[[nodiscard]] constexpr std::size_t stringSize(std::size_t n) noexcept { return 4 + n; }

/// Writes into memory sized in advance (a vector, guarded memory). Never past
/// its end: what does not fit is dropped, and `complete` is false (a bug in
/// the caller's sizes, not an input error).
class WireWriter {
 public:
  explicit WireWriter(std::span<std::uint8_t> into) noexcept : out(into) {}
  void u8(std::uint8_t v) noexcept { raw(std::span(&v, 1)); }
  void u32(std::uint32_t v) noexcept {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    raw(b);
  }
  void raw(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() > out.size() - at) {
      overflow = true;
      return;
    }
    if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
    at += bytes.size();
  }
  void string(std::span<const std::uint8_t> bytes) noexcept {
    u32(static_cast<std::uint32_t>(bytes.size()));
    raw(bytes);
  }
  void string(std::string_view text) noexcept { string(bytesOf(text)); }
  /// Bytes written so far.
  [[nodiscard]] std::size_t size() const noexcept { return at; }
  /// Whether everything written fitted and the memory is full.
  [[nodiscard]] bool complete() const noexcept { return !overflow && at == out.size(); }

 private:
  std::span<std::uint8_t> out;
  std::size_t at = 0;
  bool overflow = false;
};

/// Reads from outside input, never past its end: each read says whether
/// the bytes were there.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) noexcept : rest(bytes) {}
  [[nodiscard]] bool u8(std::uint8_t& v) noexcept {
    if (rest.empty()) return false;
    v = rest[0];
    rest = rest.subspan(1);
    return true;
  }
  [[nodiscard]] bool u32(std::uint32_t& v) noexcept {
    if (rest.size() < 4) return false;
    v = (std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
        (std::uint32_t{rest[2]} << 8) | std::uint32_t{rest[3]};
    rest = rest.subspan(4);
    return true;
  }
  [[nodiscard]] bool string(std::span<const std::uint8_t>& s) noexcept {
    std::uint32_t n = 0;
    if (!u32(n) || n > rest.size()) return false;
    s = rest.first(n);
    rest = rest.subspan(n);
    return true;
  }
  /// Bytes not read yet.
  [[nodiscard]] std::size_t left() const noexcept { return rest.size(); }

 private:
  std::span<const std::uint8_t> rest;
};

/// Whether `bytes` are the characters of `text`.
[[nodiscard]] inline bool equals(std::span<const std::uint8_t> bytes,
                                 std::string_view text) noexcept {
  return bytes.size() == text.size() &&
         std::equal(bytes.begin(), bytes.end(), text.begin(),
                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

}  // namespace trelm::detail::ssh
