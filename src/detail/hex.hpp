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
