// SPDX-License-Identifier: Apache-2.0
#include "errors.hpp"

#include <string>

namespace trelm::python {

// Turns a library error into a Python exception by handing its kind, message and any type-specific
// attributes to `_make` in `trelm._errors`, then raises the object that returns.
void raise(const Error& error) {
  py::dict attributes;
  if (const auto* v = error.As<ValidationError>()) {
    attributes["field"] = v->Field;
  }
  if (const auto* api = error.As<APIError>()) {
    attributes["status"] = api->StatusCode;
    attributes["code"] = api->Code;
    attributes["message"] = api->Message;
  }
  const std::string message = error.Message();
  py::object make = py::module_::import("trelm._errors").attr("_make");
  py::object exception =
      make(std::string(ErrorKindName(error.Kind())),
           py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
               message.data(), static_cast<Py_ssize_t>(message.size()), "replace")),
           attributes);
  // The error indicator is set first, because `error_already_set` takes over the pending Python
  // error when it is constructed.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

}  // namespace trelm::python
