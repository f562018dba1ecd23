// SPDX-License-Identifier: Apache-2.0
#pragma once

// Hex text: lowercase on output, either case on input.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trelm/errors.hpp"

namespace trelm::detail {

/// The sixteen digits, lowercase.
inline constexpr char kHexDigits[] = "0123456789abcdef";

/// The value of one hex digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int hexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The offset of the first byte of `text` that is not a hex digit, or
/// text.size() when there is none.
constexpr std::size_t firstNonHexDigit(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && hexDigitValue(text[i]) >= 0) ++i;
  return i;
}

[[nodiscard]] std::string hexEncode(std::span<const std::uint8_t> bytes);

/// Appends the decoded bytes of `text` to `out`. Fails on an odd length or on
/// the first byte that is not one of 0-9, a-f, A-F, naming that byte and its
/// offset; `out` is then left as it was.
[[nodiscard]] Result<void> hexDecodeAppend(std::string_view text, std::vector<std::uint8_t>& out);

[[nodiscard]] Result<std::vector<std::uint8_t>> hexDecode(std::string_view text);

/// Decodes exactly `out.size()` bytes; false when `text` is not 2 * out.size()
/// hex characters.
[[nodiscard]] bool hexDecodeExact(std::string_view text, std::span<std::uint8_t> out) noexcept;

}  // namespace trelm::detail
