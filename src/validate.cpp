// SPDX-License-Identifier: Apache-2.0
// Local checks an assertion must pass before it is signed and sent.

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "detail/hex.hpp"
#include "detail/json/utf8.hpp"
#include "trelm/assertion.hpp"

namespace trelm {
namespace {

std::unexpected<Error> fail(std::string field, std::string message) {
  return std::unexpected(Error(ValidationError{std::move(field), std::move(message)}));
}

// `%f` as printf writes it, with "+Inf" and "-Inf" for the infinities. A
// negative value keeps its minus sign even when it rounds to zero.
std::string sixDecimals(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const int n = std::snprintf(nullptr, 0, "%f", v);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%f", v);
  return out;
}

// Length first, then the hex form; the decoder's message names the first
// byte that is not a hex digit.
Result<void> checkHex(std::string_view field, std::string_view text, std::size_t bytes) {
  if (text.size() != 2 * bytes) {
    return fail(std::string(field), "must be " + std::to_string(2 * bytes) + " hex characters (" +
                                        std::to_string(bytes) + " bytes), got " +
                                        std::to_string(text.size()));
  }
  std::uint8_t scratch[32];
  if (detail::hexDecodeExact(text, std::span<std::uint8_t>(scratch, bytes))) return {};
  std::vector<std::uint8_t> ignored;
  auto r = detail::hexDecodeAppend(text, ignored);
  return fail(std::string(field),
              "invalid hex encoding: " + (r ? std::string("malformed") : r.error().Message()));
}

// The subject and predicate are signed as their raw bytes but sent with each
// malformed byte replaced by U+FFFD, so a text that is not well-formed UTF-8
// would carry a signature that no one could ever verify.
Result<void> checkUTF8(std::string_view field, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t len = detail::utf8SequenceLength(p + at, text.size() - at);
    if (len == 0) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(p[at]));
      return fail(std::string(field), "not well-formed UTF-8: byte " + std::string(byte) +
                                          " at offset " + std::to_string(at));
    }
    at += len;
  }
  return {};
}

}  // namespace

Result<void> Assertion::Validate() const {
  // NaN fails both comparisons and passes, as do the bounds and -0.
  if (Confidence < 0 || Confidence > 1) {
    return fail("confidence", "must be between 0.0 and 1.0, got " + sixDecimals(Confidence));
  }
  if (Object.Type.empty()) return fail("object", "object value must be set");
  if (SourceHash.empty()) return fail("source_hash", "source_hash is required");
  if (auto r = checkHex("source_hash", SourceHash, 32); !r) return r;
  if (ParentHash) {
    if (auto r = checkHex("parent_hash", *ParentHash, 32); !r) return r;
  }
  if (VisualHash) {
    if (auto r = checkHex("visual_hash", *VisualHash, 8); !r) return r;
  }
  if (Epoch) {
    if (auto r = checkHex("epoch", *Epoch, 32); !r) return r;
  }
  if (auto r = checkUTF8("subject", Subject); !r) return r;
  if (auto r = checkUTF8("predicate", Predicate); !r) return r;
  return {};
}

}  // namespace trelm
