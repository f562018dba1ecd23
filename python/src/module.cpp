// SPDX-License-Identifier: Apache-2.0
// The extension module trelm._trelm; the package trelm re-exports it.

#include <pybind11/pybind11.h>

#include <trelm/version.hpp>

#include "bindings.hpp"
#include "interrupt.hpp"

PYBIND11_MODULE(_trelm, m) {
  namespace python = trelm::python;
  m.doc() = "The trelm library: signed assertions, their exact JSON and digest, and the client.";
  python::initInterrupts();
  python::bindSigner(m);
  python::bindRecords(m);
  python::bindClient(m);
  m.attr("__version__") = trelm::kVersion;
}
