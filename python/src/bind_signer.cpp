// SPDX-License-Identifier: Apache-2.0
// trelm.Signer: an agent's Ed25519 identity. The seed never becomes a
// Python object: a signer is made from bytes, a key file or an ssh-agent,
// and is neither shown by repr nor pickled.

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "bindings.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "values.hpp"

namespace trelm::python {
namespace {

// Bytes of a bytes-like object (bytes, bytearray, memoryview); str refused.
std::string bytesOf(py::handle object, const char* what) {
  // A str offers no buffer, so the next check would refuse it too; testing it first gives the
  // clearer message.
  if (PyUnicode_Check(object.ptr())) {
    throw py::type_error(std::string(what) + " must be bytes, not str");
  }
  if (!PyObject_CheckBuffer(object.ptr())) {
    throw py::type_error(std::string(what) + " must be a bytes-like object");
  }
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(object).request();
  // size counts elements, not bytes: a float32 array of 10 items has size 10 but holds 40 bytes,
  // so wider elements are refused rather than cut short.
  if (info.ndim > 1 || info.itemsize != 1)
    throw py::type_error(std::string(what) + " must be bytes");
  // A copy, so callers can use the bytes after the buffer is released and without the GIL.
  return std::string(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size));
}

// The passphrase as the library asks for it; a str is taken as UTF-8.
PassphraseSource passphraseOf(const py::object& passphrase) {
  // Anything that is not a str goes through bytesOf, so an unsuitable type raises TypeError here,
  // before a key file is touched.
  std::string secret = PyUnicode_Check(passphrase.ptr()) ? passphrase.cast<std::string>()
                                                         : bytesOf(passphrase, "passphrase");
  // Shared, so that the returned callback owns the passphrase after this function has ended and
  // copies of the callback use one string between them.
  auto held = std::make_shared<std::string>(std::move(secret));
  return [held](PassphraseUse, std::span<char> buffer) -> Result<std::size_t> {
    // Checked before the copy, as std::copy knows no limit; a passphrase that does not fit is an
    // error and is not cut. The value returned on success is the count of bytes written, with no
    // terminator.
    if (held->size() > buffer.size()) {
      return std::unexpected(Error::New(ErrorKind::LocalFile, "passphrase is too long"));
    }
    std::copy(held->begin(), held->end(), buffer.begin());
    return held->size();
  };
}

// Turns two hex digits into one byte: "a3" gives 10 * 16 + 3 = 163. digit() checks nothing, so the
// text must be valid hex of even length.
py::bytes hexToBytes(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  }
  return py::bytes(out);
}

}  // namespace

void bindSigner(py::module_& m) {
  py::class_<PySigner>(m, "Signer", R"doc(
An agent's Ed25519 signing identity.

Make one with ``Signer.generate()``, ``Signer.from_seed(seed)``,
``Signer.from_key_file(path)`` or ``Signer.from_ssh_agent()``. The private key
stays inside the library: it is never a Python ``str``, is not shown by
``repr`` and a signer cannot be pickled. To use one identity on several
processes or machines, save it once with ``save_key_file`` and load it on
each with ``from_key_file``.

A signer is immutable and may be shared by any number of threads.
)doc")
      .def_static(
          "generate", [] { return PySigner{take(GenerateSigner())}; },
          "A new identity from 32 bytes of the system's secure random source.")
      .def_static(
          "from_seed",
          [](const py::object& seed) {
            std::string bytes = bytesOf(seed, "seed");
            if (bytes.size() != 32) {
              throw py::value_error("seed must be 32 bytes, not " + std::to_string(bytes.size()));
            }
            auto signer = SignerFromSeed(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            // Comes after SignerFromSeed has read the span and before take, which can throw, so
            // the fill also runs when making the signer failed. The caller's own object is not
            // changed.
            std::fill(bytes.begin(), bytes.end(), '\0');
            return PySigner{take(std::move(signer))};
          },
          py::arg("seed"), "The identity of a 32-byte Ed25519 seed (bytes-like).")
      .def_static(
          "from_key_file",
          [](const std::filesystem::path& path, const py::object& passphrase) {
            Result<std::shared_ptr<const Signer>> signer =
                passphrase.is_none() ? LoadKeyFile(path)
                                     : LoadKeyFile(path, passphraseOf(passphrase));
            return PySigner{take(std::move(signer))};
          },
          py::arg("path"), py::arg("passphrase") = py::none(),
          "The identity in a key file made by ``trelm keygen`` or ``save_key_file``, plain or "
          "encrypted (then ``passphrase``, str or bytes, opens it).")
      .def_static(
          "from_ssh_agent",
          [](const std::optional<std::string>& fingerprint,
             const std::optional<std::string>& socket, double timeout) {
            AgentOptions options;
            if (socket) options.Socket = *socket;
            options.Timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000));
            // The same order as waitFor in the client bindings: make the scope with the GIL held,
            // release it while the ssh-agent is asked, take it back, then check for Ctrl-C before
            // take.
            InterruptibleCall call(Context::Background());
            Result<std::shared_ptr<const Signer>> signer = std::unexpected(Error::New(""));
            {
              py::gil_scoped_release release;
              signer = SignerFromAgent(call.context(), fingerprint.value_or(""), options);
            }
            call.raiseIfInterrupted();
            return PySigner{take(std::move(signer))};
          },
          py::arg("fingerprint") = py::none(), py::kw_only(), py::arg("socket") = py::none(),
          py::arg("timeout") = 30.0,
          "An identity whose key an ssh-agent holds (``SSH_AUTH_SOCK``, or ``socket``): the "
          "Ed25519 key with that fingerprint (\"SHA256:…\") or agent id, or the agent's only "
          "Ed25519 key when None.")
      .def_property_readonly(
          "agent_id", [](const PySigner& s) { return s.signer->PublicKey(); },
          "The agent id: the public key as 64 lowercase hex characters.")
      .def(
          "sign",
          [](const PySigner& s, const py::object& message) {
            // Copied while the GIL is held: once it is released, another thread could change a
            // bytearray, and the signature would then cover other bytes than were passed in.
            std::string bytes = bytesOf(message, "message");
            InterruptibleCall call(Context::Background());
            Result<std::string> signature = std::unexpected(Error::New(""));
            {
              py::gil_scoped_release release;
              signature = s.signer->Sign(
                  call.context(),
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size()));
            }
            call.raiseIfInterrupted();
            // Sign gives hex text, so its 128 characters become the 64 bytes that Python gets;
            // take raises an error before any conversion.
            return hexToBytes(take(std::move(signature)));
          },
          py::arg("message"), "The 64-byte Ed25519 signature of ``message`` (pure Ed25519).")
      .def(
          "save_key_file",
          [](const PySigner& s, const std::filesystem::path& path, const py::object& passphrase) {
            if (passphrase.is_none()) {
              take(SaveKeyFile(path, *s.signer));
            } else {
              take(SaveKeyFile(path, *s.signer, passphraseOf(passphrase)));
            }
          },
          py::arg("path"), py::arg("passphrase") = py::none(),
          "Writes the identity to a new key file (mode 0600; an existing file is never "
          "overwritten), encrypted with ``passphrase`` when given.")
      .def("__repr__",
           [](const PySigner& s) {
             return "trelm.Signer(agent_id='" + s.signer->PublicKey() + "')";
           })
      .def("__eq__",
           [](const PySigner& a, const py::object& b) {
             // Tested before the cast below, which would throw for another type; such a comparison
             // is simply False.
             if (!py::isinstance<PySigner>(b)) return false;
             // Two signers are equal when they have the same public key, however each was loaded.
             // __hash__ is built from the same text, so equal signers act as one dict key; the two
             // must change together.
             return a.signer->PublicKey() == b.cast<const PySigner&>().signer->PublicKey();
           })
      .def("__hash__", [](const PySigner& s) { return py::hash(py::str(s.signer->PublicKey())); })
      .def("__reduce__", [](const PySigner&) -> py::object {
        // Python's copy module goes through __reduce__ too, so copy.copy of a signer is refused in
        // the same way.
        throw py::type_error(
            "a trelm.Signer holds a private key and cannot be pickled; save it with "
            "save_key_file() and load it with Signer.from_key_file() where it is needed");
      });
}

}  // namespace trelm::python
