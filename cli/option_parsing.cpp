// SPDX-License-Identifier: Apache-2.0
#include "option_parsing.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>

#include "duration.hpp"

namespace trelm::cli {
namespace {

// 'text', built up, not by operator+ (GCC 12's -Wrestrict at -O3).
std::string quoted(std::string_view text) {
  std::string out = "'";
  out.append(text);
  out += '\'';
  return out;
}

// Without a precision, to_chars writes the shortest text that reads back as the same double, so
// 0.1 shows as 0.1. That text fits in 32 characters, and since no terminating zero is written,
// r.ptr marks its end.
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
  // A number too large for 64 bits still has all its digits consumed, so it passes this test and
  // is reported below as out of range. "12x" stops early at x, and " 5" or "+5" do not parse at
  // all, because from_chars skips neither spaces nor a plus sign.
  if (text.empty() || p != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    why = quoted(text) + " is not a whole number" + range;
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
    why = quoted(text) + " is not a number" + range;
    return std::nullopt;
  }
  // from_chars also accepts "inf"; with finite bounds it is refused here.
  if (!(value >= min && value <= max)) {
    why = std::string(text) + " is out of range" + range;
    return std::nullopt;
  }
  return value;
}

// Scans the text once without parsing its structure: strings are skipped whole, and each run of
// number characters outside them is tested as one token. The first that fails is returned as it
// was written.
std::string InexactInteger(std::string_view json) {
  std::size_t at = 0;
  while (at < json.size()) {
    const char c = json[at];
    if (c == '"') {
      for (++at; at < json.size() && json[at] != '"'; ++at) {
        // Steps over the escaped character, so that \" does not end the string. In an unclosed
        // string `at` can pass the end of the text, which the loop conditions allow for.
        if (json[at] == '\\') ++at;
      }
      ++at;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < json.size() &&
           std::string_view("0123456789+-.eE").find(json[at]) != std::string_view::npos) {
      ++at;
    }
    const std::string_view token = json.substr(start, at - start);
    // A token with a fraction or an exponent is not judged here, so 0.1 and 1e5 both pass.
    if (token.find_first_of(".eE") != std::string_view::npos) continue;
    // Exact when the digits without their trailing zeros (m), times 5 to
    // the power of those zeros, fit the 53 bits of a float's mantissa:
    // m * 10^z = (m * 5^z) * 2^z.
    std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
    while (digits.size() > 1 && digits.back() == '0') digits.remove_suffix(1);
    std::uint64_t mantissa = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mantissa);
    const std::size_t zeros =
        (token.starts_with('-') ? token.size() - 1 : token.size()) - digits.size();
    constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
    // 9007199254740993 is 2^53 + 1 and has no trailing zeros, so it fails here at once. A mantissa
    // too long for 64 bits fails through ec.
    bool exact = ec == std::errc() && p == digits.data() + digits.size() && mantissa <= kExact;
    for (std::size_t i = 0; exact && i < zeros; ++i) {
      // Testing against kExact / 5 before multiplying keeps the product far below the 64-bit
      // limit. A 1 with 22 zeros passes, since 5^22 is below 2^53; with 23 zeros the last round
      // finds 5^22 above kExact / 5 and fails.
      exact = mantissa <= kExact / 5;
      mantissa *= 5;
    }
    if (!exact) return std::string(token);
  }
  return {};
}

// The value is taken as text, so ParseInteger rather than the parser's own conversion decides what
// is valid. The check runs before the function that stores the value, and its non-empty result
// becomes the usage error. `target` is held by reference and must outlive parsing; when the option
// is absent it keeps its default.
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

// Works like AddIntegerOption, but an absent option leaves `target` empty, so the caller can tell
// "not given" from every number.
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

// DurationProblem alone decides whether the text is accepted: an empty string accepts it, anything
// else is the error shown.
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
