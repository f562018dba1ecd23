// SPDX-License-Identifier: Apache-2.0
// The public face of the decoding layer: the library's decoding rules with
// the default options (numbers in any-values become 64-bit floats).

#include "detail/json/reader.hpp"
#include "trelm/json.hpp"

namespace trelm::json {

Result<void> Unmarshal(std::string_view text, Assertion& out) {
  return detail::decodeJSON(text, out);
}
Result<void> Unmarshal(std::string_view text, AssertionResponse& out) {
  return detail::decodeJSON(text, out);
}
Result<void> Unmarshal(std::string_view text, QueryResult& out) {
  return detail::decodeJSON(text, out);
}
Result<void> Unmarshal(std::string_view text, CreateResponse& out) {
  return detail::decodeJSON(text, out);
}
Result<void> Unmarshal(std::string_view text, HealthResponse& out) {
  return detail::decodeJSON(text, out);
}
Result<void> Unmarshal(std::string_view text, Value& out) { return detail::decodeJSON(text, out); }

}  // namespace trelm::json
