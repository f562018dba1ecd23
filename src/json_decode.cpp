// SPDX-License-Identifier: Apache-2.0
// The public face of the decoding layer: the library's decoding rules with
// the default options (numbers in any-values become 64-bit floats), with or
// without the strict refusals.

#include "detail/json/reader.hpp"
#include "trelm/json.hpp"

namespace trelm::json {

#define TRELM_UNMARSHAL(Record)                                                 \
  Result<void> Unmarshal(std::string_view text, Record& out) {                  \
    return detail::decodeJSON(text, out);                                       \
  }                                                                             \
  Result<void> Unmarshal(std::string_view text, Record& out, Refuse refuse) {   \
    return detail::decodeJSON(text, out, detail::DecodeOptions{false, refuse}); \
  }
TRELM_UNMARSHAL(Assertion)
TRELM_UNMARSHAL(AssertionResponse)
TRELM_UNMARSHAL(QueryResult)
TRELM_UNMARSHAL(CreateResponse)
TRELM_UNMARSHAL(HealthResponse)
TRELM_UNMARSHAL(Value)
#undef TRELM_UNMARSHAL

}  // namespace trelm::json
