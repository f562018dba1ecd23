// SPDX-License-Identifier: Apache-2.0
// trelm.Assertion and the records the service answers with, and the free
// functions over them (validate, digest, canonical_json, verify_signature).

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>

#include "bindings.hpp"
#include "errors.hpp"
#include "values.hpp"

namespace trelm::python {
namespace {

// Text from the service as Python str, every byte kept (surrogateescape).
py::str text(const std::string& s) {
  // Bytes that are not valid UTF-8 become lone surrogates instead of an error: 0xFF reads as
  // U+DCFF, and encoding with surrogateescape gives the byte back. Passing the size keeps embedded
  // NUL characters.
  PyObject* o =
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (o == nullptr) throw py::error_already_set();
  // The decoder returned a new reference, so it is stolen here; borrowing it would leak one
  // reference per string.
  return py::reinterpret_steal<py::str>(o);
}

// None stands only for an absent value; one that is present but empty comes back as an empty str.
// Both arms are made py::object because the conditional needs one type.
py::object optionalText(const std::optional<std::string>& s) {
  return s ? py::object(text(*s)) : py::object(py::none());
}

// Python's repr escapes quotes and also the lone surrogates that text() can produce, so the cast
// to UTF-8 works even for service text that was not valid UTF-8.
std::string reprOf(const py::object& o) { return py::repr(o).cast<std::string>(); }

// Builds a new list of copies at each read, so changing the list in Python leaves the record as it
// was.
py::list signaturesOf(const std::vector<SignatureEntry>& entries) {
  py::list out;
  for (const auto& e : entries) out.append(py::cast(e));
  return out;
}

// Widening float to double is exact, so Python shows the float32 value and not the decimal first
// written: 0.1 reads back as 0.10000000149011612. The list is made at full length with unset
// slots, so the loop must fill every one.
py::list vectorOf(const std::vector<float>& v) {
  py::list out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::float_(static_cast<double>(v[i]));
  return out;
}

// The constructor behind trelm.Assertion. It converts types but does not call Validate, so a
// record that breaks the field rules can still be built and is refused by validate() or on
// submission. None for an optional argument leaves its field unset. The order of parameters must
// match the py::arg list in bindRecords, which pairs with them by position.
Assertion makeAssertion(std::string subject, std::string predicate, std::string objectType,
                        const py::object& objectValue, double confidence, std::string sourceHash,
                        const std::optional<std::string>& sourceClass,
                        const std::optional<std::string>& lifecycleStage, const py::object& vector,
                        std::optional<std::string> parentHash,
                        std::optional<std::string> visualHash, std::optional<std::string> epoch,
                        const py::object& signatures) {
  Assertion a;
  a.Subject = std::move(subject);
  a.Predicate = std::move(predicate);
  a.Object = ObjectValue{std::move(objectType), toValue(objectValue)};
  a.Confidence = confidence;
  a.SourceHash = std::move(sourceHash);
  if (sourceClass) a.SourceClass = SourceClass(*sourceClass);
  if (lifecycleStage) a.Lifecycle = LifecycleStage(*lifecycleStage);
  // Vector is not an optional, so None leaves it empty, and the vector property then gives []
  // rather than None.
  if (!vector.is_none()) a.Vector = toVector(vector);
  a.ParentHash = std::move(parentHash);
  a.VisualHash = std::move(visualHash);
  a.Epoch = std::move(epoch);
  // Needs trelm.Signature items; the cast copies them, so the record does not share them with the
  // caller's list.
  if (!signatures.is_none()) a.Signatures = signatures.cast<std::vector<SignatureEntry>>();
  return a;
}

// Writes the required fields first and an optional one only when it is set. Strings pass through
// text() and reprOf for quoting and escaping. vector and signatures appear as counts, such as
// vector=<384 floats>, so output with either of them is not Python source that can be evaluated
// again.
std::string assertionRepr(const Assertion& a) {
  std::ostringstream out;
  out << "trelm.Assertion(subject=" << reprOf(text(a.Subject))
      << ", predicate=" << reprOf(text(a.Predicate))
      << ", object_type=" << reprOf(text(a.Object.Type))
      << ", object_value=" << reprOf(fromValue(a.Object.Value))
      << ", confidence=" << reprOf(py::float_(a.Confidence))
      << ", source_hash=" << reprOf(text(a.SourceHash));
  if (a.SourceClass) out << ", source_class=" << reprOf(text(a.SourceClass->String()));
  if (a.Lifecycle) out << ", lifecycle_stage=" << reprOf(text(a.Lifecycle->String()));
  if (a.ParentHash) out << ", parent_hash=" << reprOf(text(*a.ParentHash));
  if (a.VisualHash) out << ", visual_hash=" << reprOf(text(*a.VisualHash));
  if (a.Epoch) out << ", epoch=" << reprOf(text(*a.Epoch));
  if (!a.Vector.empty()) out << ", vector=<" << a.Vector.size() << " floats>";
  if (!a.Signatures.empty()) out << ", signatures=<" << a.Signatures.size() << ">";
  out << ")";
  return out.str();
}

// Brings a signature to the hex text that SignatureEntry holds. A str is passed on as it stands,
// with no check of length or digits, which leaves VerifySignature to judge it. A bytes-like object
// becomes two lowercase digits per byte, so 64 bytes give 128 characters.
std::string hexOf(py::handle signature) {
  if (PyUnicode_Check(signature.ptr())) return signature.cast<std::string>();
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(signature).request();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(info.ptr);
  for (py::ssize_t i = 0; i < info.size; ++i) {
    // High half first: the byte 0xAF gives 10 and 15, written as "af".
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Returns bytes and not str, so the caller gets the library's output with no decoding in between;
// an error from Marshal is raised by take.
py::bytes marshalled(Result<std::string> text) { return py::bytes(take(std::move(text))); }

}  // namespace

void bindRecords(py::module_& m) {
  // A Signature can be made in Python with nothing checked here, neither lengths nor hex digits.
  // Because == is defined without a hash, pybind11 makes the type unhashable; the same holds for
  // Assertion, SubmitResult and StoredAssertion.
  py::class_<SignatureEntry>(m, "Signature", "One agent's signature of an assertion.")
      .def(py::init([](std::string agentID, std::string signature, std::uint64_t timestamp) {
             return SignatureEntry{std::move(agentID), std::move(signature), timestamp};
           }),
           py::arg("agent_id"), py::arg("signature"), py::arg("timestamp") = 0)
      .def_property_readonly(
          "agent_id", [](const SignatureEntry& e) { return text(e.AgentID); },
          "The agent id (64 hex characters).")
      .def_property_readonly(
          "signature", [](const SignatureEntry& e) { return text(e.Signature); },
          "The signature (128 hex characters).")
      .def_readonly("timestamp", &SignatureEntry::Timestamp, "Unix time in whole seconds.")
      .def(py::self == py::self)  // NOLINT(misc-redundant-expression)
      .def("__repr__", [](const SignatureEntry& e) {
        return "trelm.Signature(agent_id=" + reprOf(text(e.AgentID)) +
               ", signature=" + reprOf(text(e.Signature)) +
               ", timestamp=" + std::to_string(e.Timestamp) + ")";
      });

  // The properties have no setters, so Python code cannot change an Assertion after construction.
  // Getters such as vector convert on each read, so a loop should read a long vector once and keep
  // it. source_hash has no default although it follows confidence, which works because both are
  // keyword-only.
  py::class_<Assertion>(m, "Assertion", R"doc(
A claim: subject – predicate – object, with its confidence and the hex hash
of its source. ``object_value`` is any JSON-like value (None, bool, int,
float, str, list, dict); an int that a float64 cannot hold exactly is
refused. ``vector`` takes a sequence of floats or a float32 buffer (a numpy
``float32`` array is read without a Python-level copy).

Plain value: compare with ``==``; ``repr`` shows every field.
)doc")
      .def(py::init(&makeAssertion), py::arg("subject"), py::arg("predicate"),
           py::arg("object_type"), py::arg("object_value"), py::kw_only(),
           py::arg("confidence") = 1.0, py::arg("source_hash"),
           py::arg("source_class") = py::none(), py::arg("lifecycle_stage") = py::none(),
           py::arg("vector") = py::none(), py::arg("parent_hash") = py::none(),
           py::arg("visual_hash") = py::none(), py::arg("epoch") = py::none(),
           py::arg("signatures") = py::none())
      .def_property_readonly("subject", [](const Assertion& a) { return text(a.Subject); })
      .def_property_readonly("predicate", [](const Assertion& a) { return text(a.Predicate); })
      .def_property_readonly("object_type", [](const Assertion& a) { return text(a.Object.Type); })
      .def_property_readonly("object_value",
                             [](const Assertion& a) { return fromValue(a.Object.Value); })
      .def_readonly("confidence", &Assertion::Confidence)
      .def_property_readonly("source_hash", [](const Assertion& a) { return text(a.SourceHash); })
      .def_property_readonly("source_class",
                             [](const Assertion& a) {
                               return a.SourceClass ? py::object(text(a.SourceClass->String()))
                                                    : py::object(py::none());
                             })
      .def_property_readonly("lifecycle_stage",
                             [](const Assertion& a) {
                               return a.Lifecycle ? py::object(text(a.Lifecycle->String()))
                                                  : py::object(py::none());
                             })
      .def_property_readonly("parent_hash",
                             [](const Assertion& a) { return optionalText(a.ParentHash); })
      .def_property_readonly("visual_hash",
                             [](const Assertion& a) { return optionalText(a.VisualHash); })
      .def_property_readonly("epoch", [](const Assertion& a) { return optionalText(a.Epoch); })
      .def_property_readonly("vector", [](const Assertion& a) { return vectorOf(a.Vector); })
      .def_property_readonly("signatures",
                             [](const Assertion& a) { return signaturesOf(a.Signatures); })
      .def(py::self == py::self)  // NOLINT(misc-redundant-expression)
      .def("__repr__", &assertionRepr);

  // SubmitResult, StoredAssertion, QueryResult and Health have no constructor for Python, so a
  // script gets them from client calls and cannot make its own.
  py::class_<CreateResponse>(m, "SubmitResult", "The service's answer to a submission.")
      .def_property_readonly(
          "hash", [](const CreateResponse& r) { return text(r.Hash); },
          "The stored assertion's hash.")
      .def_property_readonly(
          "status", [](const CreateResponse& r) { return text(r.Status); },
          "\"created\" for a new claim, \"exists\" for one the service held.")
      .def_readonly("status_code", &CreateResponse::StatusCode, "The HTTP status.")
      .def(py::self == py::self)  // NOLINT(misc-redundant-expression)
      .def("__repr__", [](const CreateResponse& r) {
        return "trelm.SubmitResult(hash=" + reprOf(text(r.Hash)) +
               ", status=" + reprOf(text(r.Status)) +
               ", status_code=" + std::to_string(r.StatusCode) + ")";
      });

  // Unlike in Assertion, source_class and lifecycle_stage are not optional here, so they read as
  // str and never as None; parent_hash, visual_hash and epoch can still be None.
  py::class_<AssertionResponse>(m, "StoredAssertion", "An assertion as the service stores it.")
      .def_property_readonly("hash", [](const AssertionResponse& a) { return text(a.Hash); })
      .def_property_readonly("subject", [](const AssertionResponse& a) { return text(a.Subject); })
      .def_property_readonly("predicate",
                             [](const AssertionResponse& a) { return text(a.Predicate); })
      .def_property_readonly("object_type",
                             [](const AssertionResponse& a) { return text(a.Object.Type); })
      .def_property_readonly("object_value",
                             [](const AssertionResponse& a) { return fromValue(a.Object.Value); })
      .def_readonly("confidence", &AssertionResponse::Confidence)
      .def_property_readonly("source_hash",
                             [](const AssertionResponse& a) { return text(a.SourceHash); })
      .def_property_readonly(
          "source_class", [](const AssertionResponse& a) { return text(a.SourceClass.String()); })
      .def_property_readonly("lifecycle_stage",
                             [](const AssertionResponse& a) { return text(a.Lifecycle.String()); })
      .def_property_readonly("parent_hash",
                             [](const AssertionResponse& a) { return optionalText(a.ParentHash); })
      .def_property_readonly("visual_hash",
                             [](const AssertionResponse& a) { return optionalText(a.VisualHash); })
      .def_property_readonly("epoch",
                             [](const AssertionResponse& a) { return optionalText(a.Epoch); })
      .def_property_readonly("signatures",
                             [](const AssertionResponse& a) { return signaturesOf(a.Signatures); })
      .def_readonly("timestamp", &AssertionResponse::Timestamp)
      .def_property_readonly("vector",
                             [](const AssertionResponse& a) { return vectorOf(a.Vector); })
      .def(py::self == py::self)  // NOLINT(misc-redundant-expression)
      .def("__repr__", [](const AssertionResponse& a) {
        return "trelm.StoredAssertion(hash=" + reprOf(text(a.Hash)) +
               ", subject=" + reprOf(text(a.Subject)) + ", predicate=" + reprOf(text(a.Predicate)) +
               ", object_value=" + reprOf(fromValue(a.Object.Value)) + ")";
      });

  // len() counts the assertions on this page, not total_count: a page of 2 with a total of 10 has
  // length 2. An empty page is therefore false in a condition. The object itself defines no
  // iteration, so loops go over assertions.
  py::class_<QueryResult>(m, "QueryResult", "One page of a query's answer.")
      .def_readonly("assertions", &QueryResult::Assertions)
      .def_readonly("total_count", &QueryResult::TotalCount)
      .def_readonly("has_more", &QueryResult::HasMore)
      .def("__len__", [](const QueryResult& r) { return r.Assertions.size(); })
      .def("__repr__", [](const QueryResult& r) {
        return "trelm.QueryResult(<" + std::to_string(r.Assertions.size()) +
               " assertions>, total_count=" + std::to_string(r.TotalCount) +
               ", has_more=" + (r.HasMore ? "True" : "False") + ")";
      });

  py::class_<HealthResponse>(m, "Health", "The service's health.")
      .def_property_readonly("status", [](const HealthResponse& h) { return text(h.Status); })
      .def_property_readonly("version", [](const HealthResponse& h) { return text(h.Version); })
      .def_readonly("assertions_count", &HealthResponse::AssertionsCount)
      .def("__repr__", [](const HealthResponse& h) {
        return "trelm.Health(status=" + reprOf(text(h.Status)) +
               ", version=" + reprOf(text(h.Version)) +
               ", assertions_count=" + std::to_string(h.AssertionsCount) + ")";
      });

  // take has no value to hand back here; it serves to raise the error, and Python gets None on
  // success.
  m.def(
      "validate", [](const Assertion& a) { take(a.Validate()); }, py::arg("assertion"),
      "Checks the record as a submission would; raises ``ValidationError`` (with ``field``).");
  m.def(
      "digest",
      [](const Assertion& a) {
        std::array<std::uint8_t, 32> d = take(Digest(a));
        return toBytes(d.data(), d.size());
      },
      py::arg("assertion"), "The 32-byte BLAKE2b-256 digest that an agent signs.");
  m.def(
      "digest_input",
      [](const Assertion& a) {
        std::vector<std::uint8_t> in = take(DigestInput(a));
        return toBytes(in.data(), in.size());
      },
      py::arg("assertion"), "The bytes the digest hashes, for reproducing it elsewhere.");
  m.def(
      "canonical_json",
      [](const py::object& value) {
        // The Assertion test must come first, because everything else goes through toValue as a
        // JSON-like value. The cast gives a reference, so the record is not copied.
        if (py::isinstance<Assertion>(value))
          return marshalled(json::Marshal(value.cast<const Assertion&>()));
        return marshalled(json::Marshal(toValue(value)));
      },
      py::arg("value"),
      "The exact JSON text the library writes for a JSON-like value, or for an Assertion "
      "(the request body, less the signature it gets when submitted).");
  m.def(
      "verify_signature",
      [](const Assertion& a, std::string agentID, const py::object& signature) {
        // The entry is made for this one check, with 0 in the timestamp field, which the caller
        // has no way to give.
        auto ok = VerifySignature(a, SignatureEntry{std::move(agentID), hexOf(signature), 0});
        if (ok) return true;
        // Three outcomes are kept apart: a signature that does not match is an answer and gives
        // False, a SignatureError with any other reason becomes ValueError, and an error of
        // another type goes to raise.
        if (const auto* refused = ok.error().As<SignatureError>()) {
          if (refused->Reason == SignatureError::Kind::Mismatch) return false;
          throw py::value_error(refused->Message);
        }
        // raise must not return: the lambda gives a bool and has no return after this line.
        raise(ok.error());
      },
      py::arg("assertion"), py::arg("agent_id"), py::arg("signature"),
      "Whether ``signature`` (64 bytes, or 128 hex characters) is the agent's signature of "
      "the assertion's digest. A malformed agent id or signature raises ValueError.");
}

}  // namespace trelm::python
