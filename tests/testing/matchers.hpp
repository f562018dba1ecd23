// SPDX-License-Identifier: Apache-2.0
#pragma once

// gMock matchers for trelm::Result and trelm::Error that print the error's
// message on a mismatch.

#include <gmock/gmock.h>

#include <string>

#include "trelm/errors.hpp"

namespace trelm {
inline void PrintTo(const Error& e, std::ostream* os) { *os << "Error(\"" << e.Message() << "\")"; }
inline void PrintTo(ErrorKind k, std::ostream* os) { *os << ErrorKindName(k); }
}  // namespace trelm

namespace trelm::testing {

/// The result holds a value.
MATCHER(IsOk, "") {
  if (arg.has_value()) return true;
  *result_listener << "error: " << arg.error().Message();
  return false;
}

/// The result failed with an error whose message matches `m`.
MATCHER_P(HasErrorMessage, m, "") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  return ::testing::ExplainMatchResult(m, arg.error().Message(), result_listener);
}

/// The result failed with a ValidationError (unwrapped) with this field and message.
MATCHER_P2(IsValidationError, field, message, "") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  const Error& e = arg.error();
  if (e.Unwrap() != nullptr || e.template As<ValidationError>() == nullptr) {
    *result_listener << "not a bare ValidationError: " << e.Message();
    return false;
  }
  const auto* v = e.template As<ValidationError>();
  *result_listener << "field \"" << v->Field << "\", message \"" << v->Message << "\"";
  return v->Field == std::string(field) && v->Message == std::string(message);
}

/// The result failed with an APIError (unwrapped) with this status and code.
MATCHER_P2(IsAPIError, status, code, "") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  const Error& e = arg.error();
  const auto* a = e.template As<APIError>();
  if (e.Unwrap() != nullptr || a == nullptr) {
    *result_listener << "not a bare APIError: " << e.Message();
    return false;
  }
  *result_listener << e.Message();
  return a->StatusCode == static_cast<std::int64_t>(status) && a->Code == std::string(code);
}

/// The result failed with an error of kind `kind` (an `ErrorKind`).
MATCHER_P(IsKind, kind, "") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  const ErrorKind got = arg.error().Kind();
  *result_listener << "kind " << ErrorKindName(got) << ": " << arg.error().Message();
  return got == kind;
}

}  // namespace trelm::testing
