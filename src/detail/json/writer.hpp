// SPDX-License-Identifier: Apache-2.0
#pragma once

// The one JSON text writer of the library. Every function appends to `out`;
// on failure `out` is restored to the size it had on entry, so no partial
// text ever escapes.

#include <span>
#include <string>
#include <string_view>

#include "trelm/assertion.hpp"
#include "trelm/json.hpp"
#include "trelm/query.hpp"
#include "trelm/responses.hpp"

namespace trelm::detail {

[[nodiscard]] Result<void> appendJSON(std::string& out, const Assertion& v);
[[nodiscard]] Result<void> appendJSON(std::string& out, const ObjectValue& v);
[[nodiscard]] Result<void> appendJSON(std::string& out, const SignatureEntry& v);
[[nodiscard]] Result<void> appendJSON(std::string& out, const json::Value& v);
[[nodiscard]] Result<void> appendJSON(std::string& out, const AssertionResponse& v);
[[nodiscard]] Result<void> appendJSON(std::string& out, const QueryResult& v);
[[nodiscard]] Result<void> appendJSON(std::string& out, const CreateResponse& v);
[[nodiscard]] Result<void> appendJSON(std::string& out, const HealthResponse& v);
/// A 64-bit float by the float rules; fails on NaN and infinities.
[[nodiscard]] Result<void> appendJSON(std::string& out, double v);
/// A 32-bit float with the shortest digits of the 32-bit value.
[[nodiscard]] Result<void> appendFloat32(std::string& out, float v);
/// A list of 32-bit floats, written as a record's `Vector` is.
[[nodiscard]] Result<void> appendFloat32List(std::string& out, std::span<const float> v);
/// A JSON string literal with the library's escapes; never fails.
void appendString(std::string& out, std::string_view s);

}  // namespace trelm::detail
