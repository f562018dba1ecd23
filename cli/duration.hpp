// SPDX-License-Identifier: Apache-2.0
#pragma once

// Durations as the program's options take them.

#include <chrono>
#include <optional>
#include <string_view>

namespace trelm::cli {

/// "500ms", "5s", "1.5s", "2m", "1h"; nothing when the text is not a positive duration.
[[nodiscard]] std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace trelm::cli
