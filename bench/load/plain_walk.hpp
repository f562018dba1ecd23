// SPDX-License-Identifier: Apache-2.0
#pragma once

// The cost floor for decoding a query result: one simdjson DOM parse and a
// plain walk that copies every member into the library's records, with none
// of the library's decoding rules (exact key names only, no null handling, no
// range or kind checks beyond what simdjson does, no UTF-8 repair).

#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>
#include <trelm/trelm.hpp>

namespace trelm_bench {

namespace dom = simdjson::dom;

// Decodes the JSON text of a query result into a trelm::QueryResult. walkQueryResult parses the
// text and hands each element of the assertions array to walkAssertion, which picks members by key
// and passes nested parts to walkString, walkSignature and the recursive walkValue. Unknown keys
// are skipped and a member of the wrong type raises no error, so only text that does not parse, or
// a root that is not an object, gives false. The parsed elements refer to the parser's memory and
// last only until its next parse.
inline void walkValue(dom::element e, trelm::json::Value& out) {
  using trelm::json::Value;
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      Value::Object m;
      dom::object o;
      if (e.get_object().get(o) != simdjson::SUCCESS) break;
      for (auto field : o) {
        Value v;
        walkValue(field.value, v);
        // The DOM keeps duplicate keys, and the last one wins here: {"a":1,"a":2} ends with a = 2.
        m.insert_or_assign(std::string(field.key), std::move(v));
      }
      out = Value(std::move(m));
      break;
    }
    case dom::element_type::ARRAY: {
      Value::Array a;
      dom::array arr;
      if (e.get_array().get(arr) != simdjson::SUCCESS) break;
      for (dom::element x : arr) {
        // The element is added first and filled in place, which spares a move. The recursive call
        // builds its own containers, so the reference from back() stays valid.
        a.emplace_back();
        walkValue(x, a.back());
      }
      out = Value(std::move(a));
      break;
    }
    case dom::element_type::STRING: {
      std::string_view s;
      if (e.get_string().get(s) == simdjson::SUCCESS) out = Value(s);
      break;
    }
    case dom::element_type::BOOL: {
      bool b = false;
      if (e.get_bool().get(b) == simdjson::SUCCESS) out = Value(b);
      break;
    }
    case dom::element_type::NULL_VALUE:
      out = Value();
      break;
    // Signed, unsigned and floating-point numbers all land here and are stored as a double, so 7
    // becomes 7.0 and an integer beyond 2^53 may be rounded.
    default: {
      double d = 0;
      if (e.get_double().get(d) == simdjson::SUCCESS) out = Value(d);
      break;
    }
  }
}

inline void walkString(dom::element e, std::string& out) {
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) out.assign(s);
}

inline void walkSignature(dom::element e, trelm::SignatureEntry& out) {
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return;
  for (auto field : o) {
    if (field.key == "agent_id") {
      walkString(field.value, out.AgentID);
    } else if (field.key == "signature") {
      walkString(field.value, out.Signature);
    } else if (field.key == "timestamp") {
      std::uint64_t t = 0;
      // A negative or fractional number does not read as uint64, so -1 or 1.5 leaves Timestamp as
      // it was.
      if (field.value.get_uint64().get(t) == simdjson::SUCCESS) out.Timestamp = t;
    }
  }
}

inline void walkAssertion(dom::element e, trelm::AssertionResponse& out) {
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return;
  for (auto field : o) {
    const std::string_view k = field.key;
    dom::element v = field.value;
    if (k == "hash") {
      walkString(v, out.Hash);
    } else if (k == "subject") {
      walkString(v, out.Subject);
    } else if (k == "predicate") {
      walkString(v, out.Predicate);
    } else if (k == "object") {
      dom::object ov;
      if (v.get_object().get(ov) != simdjson::SUCCESS) continue;
      for (auto of : ov) {
        if (of.key == "type") {
          walkString(of.value, out.Object.Type);
        } else if (of.key == "value") {
          walkValue(of.value, out.Object.Value);
        }
      }
    } else if (k == "confidence") {
      double d = 0;
      if (v.get_double().get(d) == simdjson::SUCCESS) out.Confidence = d;
    } else if (k == "parent_hash") {
      // The optional is engaged before the value is read, so a JSON null leaves it holding an
      // empty string, while a missing key leaves it untouched.
      walkString(v, out.ParentHash.emplace());
    } else if (k == "source_hash") {
      walkString(v, out.SourceHash);
    } else if (k == "source_class") {
      std::string_view s;
      if (v.get_string().get(s) == simdjson::SUCCESS) out.SourceClass = s;
    } else if (k == "visual_hash") {
      walkString(v, out.VisualHash.emplace());
    } else if (k == "epoch") {
      walkString(v, out.Epoch.emplace());
    } else if (k == "lifecycle") {
      std::string_view s;
      if (v.get_string().get(s) == simdjson::SUCCESS) out.Lifecycle = s;
    } else if (k == "signatures") {
      dom::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS) continue;
      out.Signatures.reserve(a.size());
      // An entry is added before its element is looked at, so the list grows by one for each array
      // element, even one that is not an object.
      for (dom::element x : a) walkSignature(x, out.Signatures.emplace_back());
    } else if (k == "timestamp") {
      std::uint64_t t = 0;
      if (v.get_uint64().get(t) == simdjson::SUCCESS) out.Timestamp = t;
    } else if (k == "vector") {
      dom::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS) continue;
      out.Vector.reserve(a.size());
      for (dom::element x : a) {
        double d = 0;
        // Unlike the signatures, an element that is not a number adds nothing, so [1,"x",2] yields
        // two floats.
        if (x.get_double().get(d) == simdjson::SUCCESS) out.Vector.push_back(static_cast<float>(d));
      }
    }
  }
}

/// Parses `body` with `parser` and fills `out`; false when the text is not JSON.
inline bool walkQueryResult(dom::parser& parser, std::string_view body, trelm::QueryResult& out) {
  dom::element root;
  // simdjson copies the text into a padded buffer of its own when needed, so the caller does not
  // have to pad `body`.
  if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) return false;
  dom::object o;
  if (root.get_object().get(o) != simdjson::SUCCESS) return false;
  for (auto field : o) {
    if (field.key == "assertions") {
      dom::array a;
      if (field.value.get_array().get(a) != simdjson::SUCCESS) continue;
      out.Assertions.reserve(a.size());
      // Records are appended, never cleared first, so `out` has to start empty for its size to
      // match this response.
      for (dom::element x : a) walkAssertion(x, out.Assertions.emplace_back());
    } else if (field.key == "total_count") {
      std::int64_t n = 0;
      if (field.value.get_int64().get(n) == simdjson::SUCCESS) out.TotalCount = n;
    } else if (field.key == "has_more") {
      bool b = false;
      if (field.value.get_bool().get(b) == simdjson::SUCCESS) out.HasMore = b;
    }
  }
  return true;
}

}  // namespace trelm_bench
