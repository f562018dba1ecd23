// SPDX-License-Identifier: Apache-2.0
#pragma once

// Library errors as Python exceptions (trelm._errors).

#include <pybind11/pybind11.h>

#include <trelm/errors.hpp>

#include <utility>

namespace trelm::python {

namespace py = pybind11;

/// Raises the exception of `error`: sets the Python error and throws
/// `py::error_already_set`. Takes the GIL's being held for granted.
[[noreturn]] void raise(const Error& error);

/// The value of `result`, or the exception of its error.
template <class T>
T take(Result<T> result) {
  if (!result) raise(result.error());
  return std::move(*result);
}

inline void take(Result<void> result) {
  if (!result) raise(result.error());
}

}  // namespace trelm::python
