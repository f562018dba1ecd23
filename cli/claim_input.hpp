// SPDX-License-Identifier: Apache-2.0
#pragma once

// The one way from what a person gives (the flags of `assert`, or one line
// of `assert --input`) to the assertion that is signed and sent. Both take
// the same defaults and refuse the same values:
//
// - confidence is 1 when not given;
// - text must be well-formed UTF-8 (nothing is silently replaced);
// - a whole number that a 64-bit float cannot hold exactly (the service
//   reads every JSON number as one) is refused, not rounded;
// - a vector element is taken when it rounds to a finite 32-bit float, so
//   the largest float32 as trelm prints it, 3.4028235e+38, is accepted.
//
// A line is decoded by the library; the flags are put together with the
// assertion builder.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trelm/trelm.hpp"

namespace trelm::cli {

/// Why the JSON (or flag) text `text` cannot be taken as it is: malformed
/// UTF-8, or a whole number a 64-bit float cannot hold exactly; empty when
/// it can.
[[nodiscard]] std::string TextProblem(std::string_view text);

/// The 32-bit float that `d` rounds to, when that is finite.
[[nodiscard]] std::optional<float> Float32Of(double d);

/// The assertion of one input line, its signatures dropped (the client signs
/// anew); else why the line is not one, in words.
[[nodiscard]] std::expected<Assertion, std::string> ClaimFromLine(std::string_view line);

/// The values of the flags of `assert`, as given.
struct ClaimFlags {
  std::string subject;
  std::string predicate;
  std::optional<std::string> number;  // the text of --number
  std::optional<std::string> objectType;
  std::optional<std::string> objectJSON;
  std::optional<double> confidence;
  std::string sourceHash;
  std::optional<std::string> parentHash;
  std::optional<std::string> visualHash;
  std::optional<std::string> epoch;
  std::optional<std::string> lifecycle;
  std::optional<std::string> sourceClass;
  std::optional<std::vector<float>> vector;
};

/// The assertion the flags give; else the flag at fault and why
/// ("--object: ...").
[[nodiscard]] std::expected<Assertion, std::string> ClaimFromFlags(const ClaimFlags& flags);

}  // namespace trelm::cli
