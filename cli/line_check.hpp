// SPDX-License-Identifier: Apache-2.0
#pragma once

// The strict reading of one bulk input line. The library's decoder is
// lenient by design (unknown members ignored, the last of two equal members
// kept, malformed UTF-8 replaced); a line that a person or a program wrote
// with a typo in a key or a member twice must not be signed as something
// else, so those are refused here first.

#include <string>
#include <string_view>

namespace trelm::cli {

/// Why `line` is not an assertion line in the strict sense, or empty: it
/// must be well-formed UTF-8, a JSON object without a member name given
/// twice at any depth, and use only the assertion's keys (and only "type"
/// and "value" inside "object"). Other faults of the JSON text are left to
/// the decoder.
[[nodiscard]] std::string LineProblem(std::string_view line);

}  // namespace trelm::cli
