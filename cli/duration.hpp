// SPDX-License-Identifier: Apache-2.0
#pragma once

// Durations as the program's options take them: Go's form, a sequence of
// numbers each with its unit ("500ms", "5s", "1.5h", "1m30s"; units ns, us,
// µs, ms, s, m and h), from 1 ms to 24 h.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace trelm::cli {

/// The duration `text` names, rounded to whole milliseconds; nothing when it
/// is not one in the range.
[[nodiscard]] std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

/// Why `text` is not a duration the program takes, in words for a usage
/// error; empty when it is one.
[[nodiscard]] std::string DurationProblem(std::string_view text);

}  // namespace trelm::cli
