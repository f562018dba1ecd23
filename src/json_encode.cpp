// SPDX-License-Identifier: Apache-2.0
// The public face of the JSON text writer: each call writes one value into a
// fresh string, whole or not at all.

#include "detail/json/writer.hpp"
#include "trelm/json.hpp"

namespace trelm::json {
namespace {

template <class T>
Result<std::string> marshal(const T& v) {
  std::string out;
  if (auto r = detail::appendJSON(out, v); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

Result<std::string> Marshal(const Assertion& a) { return marshal(a); }
Result<std::string> Marshal(const ObjectValue& o) { return marshal(o); }
Result<std::string> Marshal(const SignatureEntry& s) { return marshal(s); }
Result<std::string> Marshal(const Value& v) { return marshal(v); }
Result<std::string> Marshal(const AssertionResponse& r) { return marshal(r); }
Result<std::string> Marshal(const QueryResult& r) { return marshal(r); }
Result<std::string> Marshal(const CreateResponse& r) { return marshal(r); }
Result<std::string> Marshal(const HealthResponse& r) { return marshal(r); }
Result<std::string> Marshal(double d) { return marshal(d); }

Result<std::string> MarshalFloat32(float f) {
  std::string out;
  if (auto r = detail::appendFloat32(out, f); !r) return std::unexpected(r.error());
  return out;
}

std::string MarshalString(std::string_view s) {
  std::string out;
  detail::appendString(out, s);
  return out;
}

}  // namespace trelm::json
