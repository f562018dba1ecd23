// SPDX-License-Identifier: Apache-2.0
#pragma once

// Numeric and duration options that refuse what is out of their range (a
// usage error, exit status 2) instead of wrapping it round or putting a
// default in its place.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace trelm::cli {

/// The decimal integer `text` when it lies in [min, max]; else nothing, with
/// the reason in `why`.
[[nodiscard]] std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t min,
                                                       std::int64_t max, std::string& why);

/// The number `text` when it is finite and lies in [min, max]; else nothing,
/// with the reason in `why`.
[[nodiscard]] std::optional<double> ParseNumber(std::string_view text, double min, double max,
                                                std::string& why);

/// The first whole number in the JSON text `json` (outside its strings) that
/// a 64-bit float cannot hold exactly, as the decoder reads every number;
/// empty when there is none.
[[nodiscard]] std::string InexactInteger(std::string_view json);

/// An option taking an integer from `min` to `max` into `target`.
CLI::Option* AddIntegerOption(CLI::App& app, const std::string& name, std::int64_t& target,
                              std::int64_t min, std::int64_t max, const std::string& description);

/// An option taking a number from `min` to `max` into `target`.
CLI::Option* AddNumberOption(CLI::App& app, const std::string& name, std::optional<double>& target,
                             double min, double max, const std::string& description);

/// An option taking a duration (see duration.hpp) into `target`.
CLI::Option* AddDurationOption(CLI::App& app, const std::string& name,
                               std::optional<std::chrono::milliseconds>& target,
                               const std::string& description);

}  // namespace trelm::cli
