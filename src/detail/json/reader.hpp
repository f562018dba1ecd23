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
  /// The strict refusals (json::Refuse); none by default.
  json::Refuse refuse = json::Refuse::Nothing;

  [[nodiscard]] constexpr bool refuses(json::Refuse flag) const {
    return json::Refuses(refuse, flag);
  }
};

/// The records the decoder reads, as `X(Type)` each: written once here, for
/// the entry points below and the instantiations of both paths.
#define TRELM_JSON_DECODED(X) \
  X(Assertion)                \
  X(AssertionResponse)        \
  X(QueryResult)              \
  X(CreateResponse)           \
  X(HealthResponse)           \
  X(ErrorBody)                \
  X(json::Value)

/// Decodes `body` into `out` (which the caller passes all-zero). On a kind
/// mismatch the rest is still decoded but the failure is reported.
#define TRELM_JSON_DECLARE_DECODE(T) \
  [[nodiscard]] Result<void> decodeJSON(std::string_view body, T& out, DecodeOptions opts = {});
TRELM_JSON_DECODED(TRELM_JSON_DECLARE_DECODE)
#undef TRELM_JSON_DECLARE_DECODE

}  // namespace trelm::detail
