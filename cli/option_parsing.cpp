// SPDX-License-Identifier: Apache-2.0
#include "option_parsing.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>

#include "duration.hpp"

namespace trelm::cli {
namespace {

std::string numberText(double d) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max,
                                         std::string& why) {
  const std::string range = " (from " + std::to_string(min) + " to " + std::to_string(max) + ")";
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || p != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    why = "'" + std::string(text) + "' is not a whole number" + range;
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range || value < min || value > max) {
    why = std::string(text) + " is out of range" + range;
    return std::nullopt;
  }
  return value;
}

std::optional<double> ParseNumber(std::string_view text, double min, double max, std::string& why) {
  const std::string range = " (from " + numberText(min) + " to " + numberText(max) + ")";
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || p != end || ec != std::errc() || std::isnan(value)) {
    why = "'" + std::string(text) + "' is not a number" + range;
    return std::nullopt;
  }
  if (!(value >= min && value <= max)) {
    why = std::string(text) + " is out of range" + range;
    return std::nullopt;
  }
  return value;
}

CLI::Option* AddIntegerOption(CLI::App& app, const std::string& name, std::int64_t& target,
                              std::int64_t min, std::int64_t max, const std::string& description) {
  return app
      .add_option_function<std::string>(
          name,
          [&target, min, max](const std::string& text) {
            std::string why;
            if (auto v = ParseInteger(text, min, max, why)) target = *v;
          },
          description)
      ->check(CLI::Validator(
          [min, max](const std::string& text) {
            std::string why;
            return ParseInteger(text, min, max, why) ? std::string() : why;
          },
          ""))
      ->type_name("N");
}

CLI::Option* AddNumberOption(CLI::App& app, const std::string& name, std::optional<double>& target,
                             double min, double max, const std::string& description) {
  return app
      .add_option_function<std::string>(
          name,
          [&target, min, max](const std::string& text) {
            std::string why;
            target = ParseNumber(text, min, max, why);
          },
          description)
      ->check(CLI::Validator(
          [min, max](const std::string& text) {
            std::string why;
            return ParseNumber(text, min, max, why) ? std::string() : why;
          },
          ""))
      ->type_name("NUMBER");
}

CLI::Option* AddDurationOption(CLI::App& app, const std::string& name,
                               std::optional<std::chrono::milliseconds>& target,
                               const std::string& description) {
  return app
      .add_option_function<std::string>(
          name, [&target](const std::string& text) { target = ParseDuration(text); }, description)
      ->check(CLI::Validator([](const std::string& text) { return DurationProblem(text); }, ""))
      ->type_name("DURATION");
}

}  // namespace trelm::cli
