// SPDX-License-Identifier: Apache-2.0
#pragma once

// Python values to the library's records and back.

#include <pybind11/pybind11.h>

#include <trelm/trelm.hpp>

#include <vector>

namespace trelm::python {

namespace py = pybind11;

/// A JSON-like Python value (None, bool, int, float, str, list, tuple, dict
/// with str keys) as a `json::Value`. Raises `TypeError` for anything else,
/// `ValueError` for an int that a float64 cannot hold exactly and for a
/// nesting deeper than the writer takes.
json::Value toValue(py::handle object);

/// A `json::Value` as a fresh Python value.
py::object fromValue(const json::Value& value);

/// A vector from a buffer of float32 (numpy's without a Python-level copy),
/// or from any sequence of numbers.
std::vector<float> toVector(py::handle object);

/// Bytes as a Python `bytes`.
py::bytes toBytes(const void* data, std::size_t size);

}  // namespace trelm::python
