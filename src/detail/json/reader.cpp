// SPDX-License-Identifier: Apache-2.0
// The decoding layer: simdjson checks the syntax, everything here binds the
// values to the records by the library's rules. Two paths share the rules
// (the record tables below):
//
// - The fast path parses with simdjson's DOM, which validates the whole text
//   with the SIMD kernels of the running CPU, and walks the tape. It takes a
//   body only when it can decode it exactly as the exact path would, and
//   declines everything else: syntax errors, values of the wrong kind, and
//   the few numbers whose text says more than the DOM's value.
// - The exact path uses simdjson's On-Demand front end for the structure and
//   reads every scalar from its own text: integers exactly, vector elements
//   rounded once, straight to 32 bits, a number out of range as a failure of
//   that field alone. It visits every value, unknown members and mismatched
//   values included, so a text passes only when all of it is well-formed. A
//   body that simdjson refuses for malformed UTF-8 or a lone surrogate escape
//   is repaired (detail/utf8.hpp) and parsed once more.
//
// The parts: number texts (json_number.hpp), member names (json_keys.hpp),
// the record bindings (json_records.hpp), the per-thread state
// (json_state.hpp), and the two paths (json_fast_path.cpp,
// json_exact_path.cpp). This file holds the entry points.

#include "detail/json/reader.hpp"

#include <string_view>

#include "detail/json/decoders.hpp"
#include "detail/json/path_choice.hpp"
#include "detail/json/state.hpp"

namespace trelm::detail {
namespace {

template <class T>
Result<void> decodeBody(std::string_view body, T& out, DecodeOptions opts) {
  ThreadState& st = threadState();
  const std::string_view text = st.load(body);
  if (st.path != DecodePath::ExactOnly && body.size() <= kFastPathMaxBytes && st.domReady()) {
    if (decodeFast(st, text, out, opts)) return {};
    if (st.path == DecodePath::FastOnly) {
      return std::unexpected(Error::New("json: the fast path declined this body"));
    }
  }
  return decodeExact(st, body, text, out, opts);
}

}  // namespace

#ifdef TRELM_TEST_HOOKS
DecodePath setDecodePath(DecodePath path) {
  ThreadState& st = threadState();
  const DecodePath old = st.path;
  st.path = path;
  return old;
}
#endif

Result<void> decodeJSON(std::string_view body, Assertion& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}
Result<void> decodeJSON(std::string_view body, AssertionResponse& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}
Result<void> decodeJSON(std::string_view body, QueryResult& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}
Result<void> decodeJSON(std::string_view body, CreateResponse& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}
Result<void> decodeJSON(std::string_view body, HealthResponse& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}
Result<void> decodeJSON(std::string_view body, ErrorBody& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}
Result<void> decodeJSON(std::string_view body, json::Value& out, DecodeOptions opts) {
  return decodeBody(body, out, opts);
}

}  // namespace trelm::detail
