// SPDX-License-Identifier: Apache-2.0
#include "duration.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace trelm::cli {

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const auto unitAt = text.find_first_not_of("0123456789.");
  if (unitAt == 0 || unitAt == std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + unitAt, value);
  if (ec != std::errc() || end != text.data() + unitAt) return std::nullopt;
  const std::string_view unit = text.substr(unitAt);
  double ms = 0;
  if (unit == "ms") {
    ms = value;
  } else if (unit == "s") {
    ms = value * 1e3;
  } else if (unit == "m") {
    ms = value * 60e3;
  } else if (unit == "h") {
    ms = value * 3600e3;
  } else {
    return std::nullopt;
  }
  // At least a millisecond, at most a day.
  if (!(ms >= 1 && ms <= 86400e3)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

}  // namespace trelm::cli
