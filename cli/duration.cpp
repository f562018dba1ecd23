// SPDX-License-Identifier: Apache-2.0
#include "duration.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace trelm::cli {
namespace {

// Adds up a duration text as a double of milliseconds and tests the sum against the range from 1
// ms to this limit, 86400e3 ms or 24 h. ParseDuration and DurationProblem both start from totalMs
// and apply the same bounds, so one returns a value exactly when the other has no complaint. The
// 24h in the messages must follow any change of the limit.
constexpr double kMaxMs = 86400e3;

// The total in milliseconds, or NaN when `text` is not in Go's form.
double totalMs(std::string_view text) {
  if (text == "0") return 0;
  if (text.empty()) return std::nan("");
  double total = 0;
  while (!text.empty()) {
    const auto unitAt = text.find_first_not_of("0123456789.");
    // A number without a unit, such as 30, and a leading sign both end here; only the bare 0 above
    // needs no unit.
    if (unitAt == 0 || unitAt == std::string_view::npos) return std::nan("");
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + unitAt, value);
    // For 1.2.3s the conversion succeeds with 1.2 but stops before the unit, which the second test
    // catches.
    if (ec != std::errc() || end != text.data() + unitAt) return std::nan("");
    text.remove_prefix(unitAt);
    const auto unitEnd = text.find_first_of("0123456789.");
    const std::string_view unit = text.substr(0, unitEnd);
    text.remove_prefix(unit.size());
    double scale = 0;
    if (unit == "ns") {
      scale = 1e-6;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      scale = 1e-3;
    } else if (unit == "ms") {
      scale = 1;
    } else if (unit == "s") {
      scale = 1e3;
    } else if (unit == "m") {
      scale = 60e3;
    } else if (unit == "h") {
      scale = 3600e3;
    } else {
      return std::nan("");
    }
    // 1m30s adds 1 * 60e3, then 30 * 1e3, giving 90000.
    total += value * scale;
  }
  return total;
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const double ms = totalMs(text);
  // Negated so that NaN fails as well. The test precedes the rounding, so 0.9ms is refused, not
  // rounded up to 1.
  if (!(ms >= 1 && ms <= kMaxMs)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

std::string DurationProblem(std::string_view text) {
  const double ms = totalMs(text);
  std::string quoted = "'";  // built up, not by operator+ (GCC 12 -Wrestrict)
  quoted.append(text);
  quoted += '\'';
  if (std::isnan(ms)) return quoted + " is not a duration such as 500ms, 30s, 2m or 1m30s";
  if (ms == 0) {
    return "0 would mean waiting for ever, which is not offered; give a time such as 30s "
           "(at most 24h)";
  }
  if (ms < 1) return quoted + " is shorter than the least, 1ms";
  if (ms > kMaxMs) return quoted + " is longer than the most, 24h";
  return {};
}

}  // namespace trelm::cli
