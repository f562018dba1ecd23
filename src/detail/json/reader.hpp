// SPDX-License-Identifier: Apache-2.0
#pragma once

// The decoding layer: a well-kept parser for the syntax, and the binding of
// members to the library's records by the library's decoding rules.

#include <string>
#include <string_view>

#include "trelm/assertion.hpp"
#include "trelm/json.hpp"
#include "trelm/query.hpp"
#include "trelm/responses.hpp"

namespace trelm::detail {

/// The error body of a refusal: {"error":…,"code":…}.
struct ErrorBody {
  std::string Error;
  std::string Code;
};

struct DecodeOptions {
  /// Keep integer number texts inside any-values as integers (int64, or
  /// uint64 above its range) instead of 64-bit floats. The library's own
  /// decoding keeps this off; the local service turns it on so that a text the
  /// encoder wrote survives a decode and re-encode byte for byte.
  bool preserveIntegers = false;
};

/// Decodes `body` into `out` (which the caller passes all-zero). On a kind
/// mismatch the rest is still decoded but the failure is reported.
[[nodiscard]] Result<void> decodeJSON(std::string_view body, Assertion& out,
                                      DecodeOptions opts = {});
[[nodiscard]] Result<void> decodeJSON(std::string_view body, AssertionResponse& out,
                                      DecodeOptions opts = {});
[[nodiscard]] Result<void> decodeJSON(std::string_view body, QueryResult& out,
                                      DecodeOptions opts = {});
[[nodiscard]] Result<void> decodeJSON(std::string_view body, CreateResponse& out,
                                      DecodeOptions opts = {});
[[nodiscard]] Result<void> decodeJSON(std::string_view body, HealthResponse& out,
                                      DecodeOptions opts = {});
[[nodiscard]] Result<void> decodeJSON(std::string_view body, ErrorBody& out,
                                      DecodeOptions opts = {});
[[nodiscard]] Result<void> decodeJSON(std::string_view body, json::Value& out,
                                      DecodeOptions opts = {});

}  // namespace trelm::detail
