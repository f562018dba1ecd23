// SPDX-License-Identifier: Apache-2.0
#include "values.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace trelm::python {
namespace {

// As deep as any real claim goes, and far below what the C stack holds.
constexpr int kMaxDepth = 512;

// Checks exactness first, then stores the int as int64 if it fits, else as uint64, else as a
// double. 2**53 is stored as int64, 2**53 + 1 is refused because it rounds to 2**53, and 2**70
// ends as a double.
json::Value integer(py::handle object) {
  // Python compares an int with a float exactly, so this is true only when
  // the float64 holds the integer without rounding.
  const double asDouble = PyLong_AsDouble(object.ptr());
  // -1.0 is also a valid result, so the error indicator decides whether the conversion failed.
  if (asDouble == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    throw py::value_error("integer " + py::str(object).cast<std::string>() +
                          " is too large for a float64");
  }
  if (!py::float_(asDouble).equal(object)) {
    throw py::value_error("integer " + py::str(object).cast<std::string>() +
                          " cannot be held exactly by a float64");
  }
  int overflow = 0;
  const long long asLong = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
  if (overflow == 0) return json::Value(static_cast<std::int64_t>(asLong));
  // Only a positive overflow can still fit uint64, as 2**63 does; below -2**63 the double is what
  // remains.
  if (overflow > 0) {
    const unsigned long long asUnsigned = PyLong_AsUnsignedLongLong(object.ptr());
    if (PyErr_Occurred() == nullptr) return json::Value(static_cast<std::uint64_t>(asUnsigned));
    PyErr_Clear();
  }
  return json::Value(asDouble);
}

// Recurses once per container level, with `depth` 0 at the root, so a list that contains itself
// ends in a ValueError instead of exhausting the stack.
json::Value convert(py::handle object, int depth) {
  if (depth > kMaxDepth) throw py::value_error("value nested deeper than 512 levels");
  if (object.is_none()) return json::Value(nullptr);
  // bool is a subclass of int in Python, so it is tested before the int branch; otherwise True
  // would become 1.
  if (PyBool_Check(object.ptr())) return json::Value(object.ptr() == Py_True);
  if (PyLong_Check(object.ptr())) return integer(object);
  if (PyFloat_Check(object.ptr())) return json::Value(PyFloat_AS_DOUBLE(object.ptr()));
  if (PyUnicode_Check(object.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
    // Reached for a str with lone surrogates, which UTF-8 cannot encode.
    if (text == nullptr) throw py::error_already_set();
    return json::Value(std::string(text, static_cast<std::size_t>(size)));
  }
  if (PyDict_Check(object.ptr())) {
    json::Value::Object out;
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(object)) {
      if (!PyUnicode_Check(key.ptr())) {
        throw py::type_error("object keys must be str, not " +
                             py::str(py::type::of(key).attr("__name__")).cast<std::string>());
      }
      out.insert_or_assign(key.cast<std::string>(), convert(item, depth + 1));
    }
    return json::Value(std::move(out));
  }
  if (PyList_Check(object.ptr()) || PyTuple_Check(object.ptr())) {
    json::Value::Array out;
    auto sequence = py::reinterpret_borrow<py::sequence>(object);
    out.reserve(sequence.size());
    for (auto item : sequence) out.push_back(convert(item, depth + 1));
    return json::Value(std::move(out));
  }
  throw py::type_error("not a JSON value: " +
                       py::str(py::type::of(object).attr("__name__")).cast<std::string>());
}

}  // namespace

json::Value toValue(py::handle object) { return convert(object, 0); }

// Picks the branch at compile time from the type the variant holds. Arrays and objects call back
// into this function for their elements, so the result shares no containers with `value`.
py::object fromValue(const json::Value& value) {
  return std::visit(
      [](const auto& v) -> py::object {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          return py::none();
        } else if constexpr (std::is_same_v<V, bool>) {
          return py::bool_(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return py::float_(v);
        } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) {
          return py::int_(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          // Texts from a service may hold malformed UTF-8; keep every byte.
          PyObject* s =
              PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "surrogateescape");
          if (s == nullptr) throw py::error_already_set();
          return py::reinterpret_steal<py::object>(s);
        } else if constexpr (std::is_same_v<V, json::Value::Array>) {
          py::list out(v.size());
          for (std::size_t i = 0; i < v.size(); ++i) out[i] = fromValue(v[i]);
          return out;
        } else {
          py::dict out;
          for (const auto& [key, item] : v) out[py::str(key)] = fromValue(item);
          return out;
        }
      },
      value.Variant());
}

// A one-dimensional float32 buffer is copied straight into the result; a buffer of another shape
// or item type falls through to the item-by-item loop, which narrows each number to float.
std::vector<float> toVector(py::handle object) {
  if (PyObject_CheckBuffer(object.ptr()) && !PyBytes_Check(object.ptr())) {
    auto buffer = py::reinterpret_borrow<py::buffer>(object);
    py::buffer_info info = buffer.request();
    if (info.ndim == 1 && info.itemsize == sizeof(float) &&
        info.format == py::format_descriptor<float>::format()) {
      std::vector<float> out(static_cast<std::size_t>(info.shape[0]));
      if (info.strides[0] == static_cast<py::ssize_t>(sizeof(float))) {
        // Contiguous items go in one copy; an empty vector skips it, as its data pointer may be
        // null.
        if (!out.empty()) std::memcpy(out.data(), info.ptr, out.size() * sizeof(float));
      } else {
        const auto* base = static_cast<const char*>(info.ptr);
        for (std::size_t i = 0; i < out.size(); ++i) {
          // Strides are in bytes and may be negative, as in a reversed numpy view: with -4, item 2
          // lies 8 bytes before `base`. Copying bytes also asks no alignment of the source.
          std::memcpy(&out[i], base + static_cast<py::ssize_t>(i) * info.strides[0], sizeof(float));
        }
      }
      return out;
    }
  }
  // Both are iterable, and bytes yield ints that would pass as numbers: two bytes would become a
  // vector of two floats.
  if (PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr())) {
    throw py::type_error("vector must be a sequence of floats or a float32 buffer");
  }
  std::vector<float> out;
  for (auto item : py::iter(object)) {
    if (!PyFloat_Check(item.ptr()) && !PyLong_Check(item.ptr())) {
      // numpy scalars and other numbers convert through __float__.
      if (!PyNumber_Check(item.ptr()) || PyBool_Check(item.ptr())) {
        throw py::type_error("vector items must be numbers");
      }
    }
    const double d = PyFloat_AsDouble(item.ptr());
    // An item may really be -1.0; it is a failure only with an error set, as for an int too large
    // for a double.
    if (d == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    out.push_back(static_cast<float>(d));
  }
  return out;
}

py::bytes toBytes(const void* data, std::size_t size) {
  return py::bytes(static_cast<const char*>(data), size);
}

}  // namespace trelm::python
