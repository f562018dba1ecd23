// SPDX-License-Identifier: Apache-2.0
#pragma once

// The records the decoder binds: their keys, and which decoder call fills
// which field.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "detail/json_keys.hpp"
#include "detail/json_reader.hpp"
#include "trelm/json.hpp"

namespace trelm::detail {

/// Where a value goes, for error messages: a field of a record or a whole
/// value (no record).
struct Where {
  // The three pointers own nothing. Each Where built below points at string literals, which last
  // for the whole run. They are filled by position as record, key, type, and since all three have
  // the same type, a swapped pair would still compile.
  const char* record;
  const char* key;
  // For a list this names the element, not the list: "signatures" carries "SignatureEntry" and
  // "vector" carries "float32".
  const char* type;
};

// ---------------------------------------------------------------------------
// The records: their keys, and which decoder call fills which field. Shared
// by both decoders below; `R` is the decoder and `V` its value type.

template <class Rec>
struct RecordInfo;

// A field's index is its place in kKeys, and the case numbers in bind and reset repeat that order
// by hand. Adding or moving a key means changing all three together. A mismatch still compiles as
// long as the field types suit the calls, and then fills the wrong field.
template <>
struct RecordInfo<SignatureEntry> {
  static constexpr const char* kName = "SignatureEntry";
  // The count appears twice and must equal the number of keys. Too many keys fail to compile, but
  // too few leave empty string views at the end of the array.
  static constexpr KeyTable<3> kKeys{
      std::array<std::string_view, 3>{"agent_id", "signature", "timestamp"}};

  // The decoder's method is picked by the field's type, and its bool goes back to the caller
  // unchanged. R and V are deduced, so one mapping serves any decoder that offers these methods.
  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, SignatureEntry& s) {
    switch (i) {
      case 0:
        return r.str(v, s.AgentID, {kName, "agent_id", "string"});
      case 1:
        return r.str(v, s.Signature, {kName, "signature", "string"});
      // The last key has no case of its own. Index 2 lands here, but so would any larger one, so
      // the caller must keep i below the key count.
      default:
        return r.u64(v, s.Timestamp, {kName, "timestamp", "uint64"});
    }
  }

  // Empties one field by the same index as bind and leaves the others as they were.
  static void reset(SignatureEntry& s, std::size_t i) {
    switch (i) {
      case 0:
        s.AgentID.clear();
        break;
      case 1:
        s.Signature.clear();
        break;
      default:
        // Afterwards the field looks the same as one decoded from an input of 0.
        s.Timestamp = 0;
        break;
    }
  }
};

template <>
struct RecordInfo<ObjectValue> {
  static constexpr const char* kName = "ObjectValue";
  static constexpr KeyTable<2> kKeys{std::array<std::string_view, 2>{"type", "value"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, ObjectValue& o) {
    if (i == 0) return r.str(v, o.Type, {kName, "type", "string"});
    // The target is a json::Value, which can hold any kind of JSON value, so "float64" here is
    // only the label for messages and does not limit what the field can store.
    return r.anyValue(v, o.Value, {kName, "value", "float64"});
  }

  static void reset(ObjectValue& o, std::size_t i) {
    if (i == 0) {
      o.Type.clear();
    } else {
      // A default-built value replaces whatever was held, including a whole nested list or map.
      o.Value = json::Value();
    }
  }
};

template <>
struct RecordInfo<AssertionResponse> {
  static constexpr const char* kName = "AssertionResponse";
  // The order is also the one in which the writer emits this record. For example, "parent_hash" is
  // sixth, so it has index 5 in both switches below.
  static constexpr KeyTable<14> kKeys{std::array<std::string_view, 14>{
      "hash", "subject", "predicate", "object", "confidence", "parent_hash", "source_hash",
      "source_class", "visual_hash", "epoch", "lifecycle", "signatures", "timestamp", "vector"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, AssertionResponse& a) {
    switch (i) {
      case 0:
        return r.str(v, a.Hash, {kName, "hash", "string"});
      case 1:
        return r.str(v, a.Subject, {kName, "subject", "string"});
      case 2:
        return r.str(v, a.Predicate, {kName, "predicate", "string"});
      // A nested record: its own keys are numbered from 0 by RecordInfo<ObjectValue>, independent
      // of the index used here.
      case 3:
        return r.record(v, a.Object, {kName, "object", "ObjectValue"});
      case 4:
        return r.f64(v, a.Confidence, {kName, "confidence", "float64"});
      // The optional keeps an absent hash apart from an empty one: the writer leaves the key out
      // for the first and writes an empty string for the second.
      case 5:
        return r.optStr(v, a.ParentHash, {kName, "parent_hash", "string"});
      case 6:
        return r.str(v, a.SourceHash, {kName, "source_hash", "string"});
      // Not optional in this record, unlike in Assertion, so the field always holds a value and
      // the writer always emits the key.
      case 7:
        return r.text(v, a.SourceClass, {kName, "source_class", "string"});
      case 8:
        return r.optStr(v, a.VisualHash, {kName, "visual_hash", "string"});
      case 9:
        return r.optStr(v, a.Epoch, {kName, "epoch", "string"});
      case 10:
        return r.text(v, a.Lifecycle, {kName, "lifecycle", "string"});
      case 11:
        return r.records(v, a.Signatures, {kName, "signatures", "SignatureEntry"});
      case 12:
        return r.u64(v, a.Timestamp, {kName, "timestamp", "uint64"});
      default:
        return r.floats(v, a.Vector, {kName, "vector", "float32"});
    }
  }

  static void reset(AssertionResponse& a, std::size_t i) {
    switch (i) {
      case 0:
        a.Hash.clear();
        break;
      case 1:
        a.Subject.clear();
        break;
      case 2:
        a.Predicate.clear();
        break;
      case 3:
        // Clears both the type and the value of the nested object at once, where
        // RecordInfo<ObjectValue>::reset clears one of them.
        a.Object = ObjectValue{};
        break;
      case 4:
        a.Confidence = 0;
        break;
      case 5:
        a.ParentHash.reset();
        break;
      case 6:
        a.SourceHash.clear();
        break;
      case 7:
        a.SourceClass = SourceClass{};
        break;
      case 8:
        a.VisualHash.reset();
        break;
      case 9:
        a.Epoch.reset();
        break;
      case 10:
        a.Lifecycle = LifecycleStage{};
        break;
      case 11:
        // The writer turns an empty list here into `null`, not `[]`.
        a.Signatures.clear();
        break;
      case 12:
        a.Timestamp = 0;
        break;
      default:
        a.Vector.clear();
        break;
    }
  }
};

// Shares most keys with AssertionResponse but numbers them differently: "confidence" is 3 here and
// 4 there, "signatures" 4 here and 11 there. Cases can't be copied between the two without
// renumbering.
template <>
struct RecordInfo<Assertion> {
  static constexpr const char* kName = "Assertion";
  static constexpr KeyTable<12> kKeys{std::array<std::string_view, 12>{
      "subject", "predicate", "object", "confidence", "signatures", "parent_hash", "source_hash",
      "source_class", "visual_hash", "epoch", "lifecycle", "vector"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, Assertion& a) {
    switch (i) {
      case 0:
        return r.str(v, a.Subject, {kName, "subject", "string"});
      case 1:
        return r.str(v, a.Predicate, {kName, "predicate", "string"});
      case 2:
        return r.record(v, a.Object, {kName, "object", "ObjectValue"});
      case 3:
        return r.f64(v, a.Confidence, {kName, "confidence", "float64"});
      case 4:
        return r.records(v, a.Signatures, {kName, "signatures", "SignatureEntry"});
      case 5:
        return r.optStr(v, a.ParentHash, {kName, "parent_hash", "string"});
      case 6:
        return r.str(v, a.SourceHash, {kName, "source_hash", "string"});
      case 7:
        // Optional in this record, so it needs optText and, below, reset() in place of assigning a
        // default. An unset value makes the writer drop the key.
        return r.optText(v, a.SourceClass, {kName, "source_class", "string"});
      case 8:
        return r.optStr(v, a.VisualHash, {kName, "visual_hash", "string"});
      case 9:
        return r.optStr(v, a.Epoch, {kName, "epoch", "string"});
      case 10:
        return r.optText(v, a.Lifecycle, {kName, "lifecycle", "string"});
      default:
        return r.floats(v, a.Vector, {kName, "vector", "float32"});
    }
  }

  static void reset(Assertion& a, std::size_t i) {
    switch (i) {
      case 0:
        a.Subject.clear();
        break;
      case 1:
        a.Predicate.clear();
        break;
      case 2:
        a.Object = ObjectValue{};
        break;
      case 3:
        a.Confidence = 0;
        break;
      case 4:
        a.Signatures.clear();
        break;
      case 5:
        a.ParentHash.reset();
        break;
      case 6:
        a.SourceHash.clear();
        break;
      case 7:
        a.SourceClass.reset();
        break;
      case 8:
        a.VisualHash.reset();
        break;
      case 9:
        a.Epoch.reset();
        break;
      case 10:
        a.Lifecycle.reset();
        break;
      default:
        a.Vector.clear();
        break;
    }
  }
};

template <>
struct RecordInfo<QueryResult> {
  static constexpr const char* kName = "QueryResult";
  static constexpr KeyTable<3> kKeys{
      std::array<std::string_view, 3>{"assertions", "total_count", "has_more"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, QueryResult& q) {
    switch (i) {
      case 0:
        // Each element is bound through RecordInfo<AssertionResponse>, whose "signatures" and
        // "object" fields lead on to further records.
        return r.records(v, q.Assertions, {kName, "assertions", "AssertionResponse"});
      case 1:
        // Signed, unlike the count in HealthResponse, so the call must stay i64 to match the
        // field.
        return r.i64(v, q.TotalCount, {kName, "total_count", "int64"});
      default:
        return r.boolean(v, q.HasMore, {kName, "has_more", "bool"});
    }
  }

  static void reset(QueryResult& q, std::size_t i) {
    switch (i) {
      case 0:
        // Unlike an empty signature list, an empty list here is written as `[]`.
        q.Assertions.clear();
        break;
      case 1:
        q.TotalCount = 0;
        break;
      default:
        q.HasMore = false;
        break;
    }
  }
};

template <>
struct RecordInfo<CreateResponse> {
  static constexpr const char* kName = "CreateResponse";
  static constexpr KeyTable<2> kKeys{std::array<std::string_view, 2>{"hash", "status"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, CreateResponse& c) {
    // With two keys a single test is enough: 0 is the hash and any other index falls through to
    // the status.
    if (i == 0) return r.str(v, c.Hash, {kName, "hash", "string"});
    return r.str(v, c.Status, {kName, "status", "string"});
  }

  static void reset(CreateResponse& c, std::size_t i) {
    if (i == 0) {
      c.Hash.clear();
    } else {
      c.Status.clear();
    }
  }
};

template <>
struct RecordInfo<HealthResponse> {
  static constexpr const char* kName = "HealthResponse";
  static constexpr KeyTable<3> kKeys{
      std::array<std::string_view, 3>{"status", "version", "assertions_count"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, HealthResponse& h) {
    switch (i) {
      case 0:
        return r.str(v, h.Status, {kName, "status", "string"});
      case 1:
        return r.str(v, h.Version, {kName, "version", "string"});
      default:
        // The only number among this record's fields; it is read as unsigned 64-bit.
        return r.u64(v, h.AssertionsCount, {kName, "assertions_count", "uint64"});
    }
  }

  static void reset(HealthResponse& h, std::size_t i) {
    switch (i) {
      case 0:
        h.Status.clear();
        break;
      case 1:
        h.Version.clear();
        break;
      default:
        h.AssertionsCount = 0;
        break;
    }
  }
};

template <>
struct RecordInfo<ErrorBody> {
  static constexpr const char* kName = "ErrorBody";
  static constexpr KeyTable<2> kKeys{std::array<std::string_view, 2>{"error", "code"}};

  template <class R, class V>
  static bool bind(R& r, V& v, std::size_t i, ErrorBody& e) {
    // Both fields are plain strings, so swapping the two lines would compile and silently exchange
    // message and code.
    if (i == 0) return r.str(v, e.Error, {kName, "error", "string"});
    return r.str(v, e.Code, {kName, "code", "string"});
  }

  static void reset(ErrorBody& e, std::size_t i) {
    if (i == 0) {
      e.Error.clear();
    } else {
      e.Code.clear();
    }
  }
};

// Gives the label for a type decoded as a whole. T must be json::Value or have a RecordInfo
// specialization; the primary template is only declared, so any other type fails to compile.
template <class T>
constexpr const char* typeName() {
  // The test must be `if constexpr`: json::Value has no RecordInfo, and an ordinary `if` would
  // still compile the other branch and fail.
  if constexpr (std::is_same_v<T, json::Value>) {
    return "value";
  } else {
    return RecordInfo<T>::kName;
  }
}

}  // namespace trelm::detail
