// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// The assertion record, its parts, its builder, validation and the digest
/// that an agent signs.
///
/// @code
/// auto assertion = trelm::NewAssertion("Tesla_Inc", "has_revenue")
///                      .WithNumber(96.7)
///                      .WithConfidence(0.95)
///                      .WithSourceHash(std::string(64, '0'))
///                      .Build();
/// if (auto ok = assertion.Validate(); !ok) std::puts(ok.error().Message().c_str());
/// if (auto digest = trelm::Digest(assertion)) std::printf("%zu bytes to sign\n", digest->size());
/// @endcode

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trelm/errors.hpp"
#include "trelm/export.hpp"
#include "trelm/json.hpp"

namespace trelm {

/// A text type of its own. Each `Tag` makes a distinct type, so a
/// `SourceClass` is not accepted where a `LifecycleStage` is expected.
template <class Tag>
class TextType {
 public:
  TextType() = default;
  /// The text `s`, as given.
  TextType(std::string s) : text(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  /// @copydoc TextType(std::string)
  TextType(std::string_view s) : text(s) {}  // NOLINT(google-explicit-constructor)
  /// @copydoc TextType(std::string)
  TextType(const char* s) : text(s) {}  // NOLINT(google-explicit-constructor)

  /// The text.
  [[nodiscard]] const std::string& String() const { return text; }

  friend bool operator==(const TextType&, const TextType&) = default;
  friend auto operator<=>(const TextType&, const TextType&) = default;

 private:
  std::string text;
};

struct SourceClassTag;
struct LifecycleStageTag;
/// The class of an assertion's source, e.g. "Clinical". Not examined by the library.
using SourceClass = TextType<SourceClassTag>;
/// The lifecycle stage of an assertion, e.g. "Approved". Not examined by the library.
using LifecycleStage = TextType<LifecycleStageTag>;

/// The typed object of an assertion: a type name and any JSON value.
/// JSON: {"type":…,"value":…}, both always written (no value is `null`).
struct TRELM_API ObjectValue {
  std::string Type;   ///< the type name, e.g. "Number"
  json::Value Value;  ///< the value, of any JSON kind

  friend bool operator==(const ObjectValue&, const ObjectValue&) = default;
};

/// One agent's signature over an assertion digest.
/// JSON: {"agent_id":…,"signature":…,"timestamp":…}.
struct TRELM_API SignatureEntry {
  std::string AgentID;          ///< lowercase hex of the agent's Ed25519 public key
  std::string Signature;        ///< lowercase hex of the 64-byte signature
  std::uint64_t Timestamp = 0;  ///< whole seconds since the Unix epoch

  friend bool operator==(const SignatureEntry&, const SignatureEntry&) = default;
};

/// The assertion a client submits. JSON keys, in this order: subject,
/// predicate, object, confidence, signatures (an empty list is `null`),
/// parent_hash (when present), source_hash, source_class (when present),
/// visual_hash (when present), epoch (when present), lifecycle (when present),
/// vector (when it holds elements).
///
/// A plain value; the library never changes a caller's record.
struct TRELM_API Assertion {
  std::string Subject;                               ///< what the claim is about
  std::string Predicate;                             ///< the property claimed
  ObjectValue Object;                                ///< the claimed value
  double Confidence = 0;                             ///< in [0, 1]
  std::vector<SignatureEntry> Signatures;            ///< the agents' signatures
  std::optional<std::string> ParentHash;             ///< 64 hex characters, when present
  std::string SourceHash;                            ///< 64 hex characters
  std::optional<::trelm::SourceClass> SourceClass;   ///< the class of the source
  std::optional<std::string> VisualHash;             ///< 16 hex characters, when present
  std::optional<std::string> Epoch;                  ///< 64 hex characters, when present
  std::optional<::trelm::LifecycleStage> Lifecycle;  ///< the lifecycle stage
  std::vector<float> Vector;                         ///< an embedding, possibly empty

  /// Tests, in order: confidence in [0, 1] (NaN passes), object type name set,
  /// source hash present, 64 bytes and hex, then parent hash (64), visual hash
  /// (16) and epoch (64), each when present, for length and hex. The first
  /// failure comes back as a `ValidationError`. Reads only.
  [[nodiscard]] Result<void> Validate() const;

  friend bool operator==(const Assertion&, const Assertion&) = default;
};

/// Chained builder of an `Assertion`. Setters store their own copies, never
/// validate, and return the builder itself; `Build` returns a copy.
///
/// @par Thread Safety
/// One thread at a time.
class TRELM_API AssertionBuilder {
 public:
  /// Object = type "Number" with the 64-bit float `num`.
  AssertionBuilder& WithNumber(double num);
  /// Object = `object`, any type name and value.
  AssertionBuilder& WithObject(ObjectValue object);
  /// Confidence = `confidence`.
  AssertionBuilder& WithConfidence(double confidence);
  /// Source hash = `hashHex`.
  AssertionBuilder& WithSourceHash(std::string hashHex);
  /// Source class = `sc`.
  AssertionBuilder& WithSourceClass(SourceClass sc);
  /// Lifecycle stage = `lifecycle`.
  AssertionBuilder& WithLifecycle(LifecycleStage lifecycle);
  /// Parent hash = `hashHex`.
  AssertionBuilder& WithParentHash(std::string hashHex);
  /// Visual hash = `hashHex`.
  AssertionBuilder& WithVisualHash(std::string hashHex);
  /// Epoch = `epochHex`.
  AssertionBuilder& WithEpoch(std::string epochHex);
  /// Vector = `vector`.
  AssertionBuilder& WithVector(std::vector<float> vector);

  /// The record as assembled; later setter calls do not change it.
  [[nodiscard]] Assertion Build() const { return assertion; }

 private:
  /// @cond PRIVATE_FRIEND
  friend AssertionBuilder NewAssertion(std::string subject, std::string predicate);
  /// @endcond
  AssertionBuilder() = default;
  Assertion assertion;
};

/// A builder whose record holds `subject`, `predicate` and confidence 1.0;
/// every other field empty or absent.
[[nodiscard]] TRELM_API AssertionBuilder NewAssertion(std::string subject, std::string predicate);

/// The exact bytes an agent's signature covers the digest of: subject, 0x00,
/// predicate, 0x00, the object's JSON text, 0x00, the confidence's JSON text,
/// 0x00, the source hash decoded from hex. For comparing byte by byte with
/// another implementation.
[[nodiscard]] TRELM_API Result<std::vector<std::uint8_t>> DigestInput(const Assertion& a);

/// BLAKE2b-256 (32-byte digest, no key) of `DigestInput(a)`: what an agent signs.
/// Errors: "trelm: failed to serialize object: …", "trelm: failed to
/// serialize confidence: …", "trelm: invalid source_hash hex: …".
[[nodiscard]] TRELM_API Result<std::array<std::uint8_t, 32>> Digest(const Assertion& a);

}  // namespace trelm
