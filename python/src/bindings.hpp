// SPDX-License-Identifier: Apache-2.0
#pragma once

// The parts of the module, each binding one concern.

#include <pybind11/pybind11.h>

#include <trelm/trelm.hpp>

#include <memory>
#include <optional>

namespace trelm::python {

namespace py = pybind11;

/// A signer as Python holds it.
struct PySigner {
  std::shared_ptr<const Signer> signer;
};

void bindSigner(py::module_& m);
void bindRecords(py::module_& m);
void bindClient(py::module_& m);

/// A context from a per-call `timeout` (seconds) or `deadline` (a
/// `time.monotonic()` value); both None: no limit of the call's own.
Context callContext(const std::optional<double>& timeout, const std::optional<double>& deadline);

}  // namespace trelm::python
