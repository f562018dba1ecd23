// SPDX-License-Identifier: Apache-2.0
#include "detail/hex.hpp"

#include <cstdio>

namespace trelm::detail {
// Turns bytes into hex text and back, with the digit rules taken from the header's constexpr
// helpers. The appending decoder checks the whole text before it touches its output, and the
// vector-returning one is built on it. The fixed-size decoder checks pair by pair instead and
// reports failure without a reason.
std::string hexEncode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  hexEncodeTo(out.data(), bytes);
  return out;
}

Result<void> hexDecodeAppend(std::string_view text, std::vector<std::uint8_t>& out) {
  if (const std::size_t i = firstNonHexDigit(text); i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    char buf[64];
    if (byte >= 0x20 && byte < 0x7f) {
      std::snprintf(buf, sizeof buf, "invalid byte U+%04X '%c' at offset %zu", byte, byte, i);
    } else {
      std::snprintf(buf, sizeof buf, "invalid byte 0x%02X at offset %zu", byte, i);
    }
    return std::unexpected(Error::New(ErrorKind::Validation, buf));
  }
  // Digits are checked first, so "abz" is reported as a bad byte at offset 2, not as an odd
  // length.
  if (text.size() % 2 != 0) {
    return std::unexpected(Error::New(ErrorKind::Validation, "odd length hex string"));
  }
  out.reserve(out.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>((hexDigitValue(text[i]) << 4) | hexDigitValue(text[i + 1])));
  }
  return {};
}

Result<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (auto r = hexDecodeAppend(text, out); !r) return std::unexpected(r.error());
  return out;
}

bool hexDecodeExact(std::string_view text, std::span<std::uint8_t> out) noexcept {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigitValue(text[2 * i]);
    int lo = hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Pairs before a bad one are already written when false is returned: "12zz" into two bytes
    // leaves out[0] as 0x12.
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

}  // namespace trelm::detail
