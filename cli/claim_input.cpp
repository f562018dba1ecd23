// SPDX-License-Identifier: Apache-2.0
#include "claim_input.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "option_parsing.hpp"
#include "text.hpp"

namespace trelm::cli {
namespace {

// Halfway between the largest float and the next power of two: a double at
// or above it rounds to infinity as a float (the tie goes to the even
// neighbour, which is infinity).
constexpr double kFloat32Overflow = 0x1.ffffffp127;

// Whether the line gives a confidence of its own (null counts as none).
// Asked only when the decoded confidence is 0, so most lines are read once.
bool givesConfidence(std::string_view line) {
  json::Value v;
  if (!json::Unmarshal(line, v) || v.Map() == nullptr) return false;
  const auto it = v.Map()->find("confidence");
  return it != v.Map()->end() && !it->second.IsNull();
}

}  // namespace

std::string TextProblem(std::string_view text) {
  if (std::size_t bad = 0; !IsUTF8(text, &bad)) {
    return "not well-formed UTF-8 (byte " + std::to_string(bad + 1) + ")";
  }
  if (auto lost = InexactInteger(text); !lost.empty()) {
    return "the number " + lost +
           " cannot be held exactly (JSON numbers are read as 64-bit floats); give it as a text";
  }
  return {};
}

std::optional<float> Float32Of(double d) {
  if (std::isnan(d) || !(std::fabs(d) < kFloat32Overflow)) return std::nullopt;
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(d));
  }
  return static_cast<float>(d);
}

std::expected<Assertion, std::string> ClaimFromLine(std::string_view line) {
  if (auto problem = TextProblem(line); !problem.empty()) return std::unexpected(problem);
  Assertion a;
  // Strictly: a line with a typo in a key, a member twice or malformed
  // UTF-8 must not be signed as something else.
  if (auto r = json::Unmarshal(line, a, json::Refuse::All); !r) {
    return std::unexpected(r.error().Message());
  }
  if (a.Confidence == 0 && !givesConfidence(line)) a.Confidence = 1;  // as with the flags
  a.Signatures.clear();
  return a;
}

std::expected<Assertion, std::string> ClaimFromFlags(const ClaimFlags& f) {
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"--number", &f.number},          {"--object", &f.objectJSON},
      {"--object", &f.objectType},      {"--parent-hash", &f.parentHash},
      {"--visual-hash", &f.visualHash}, {"--epoch", &f.epoch},
      {"--lifecycle", &f.lifecycle},    {"--source-class", &f.sourceClass},
  };
  const std::pair<const char*, const std::string*> required[] = {
      {"--subject", &f.subject}, {"--predicate", &f.predicate}, {"--source-hash", &f.sourceHash}};
  for (const auto& [flag, text] : required) {
    if (auto problem = TextProblem(*text); !problem.empty()) {
      return std::unexpected(std::string(flag) + ": " + problem);
    }
  }
  for (const auto& [flag, text] : texts) {
    if (!text->has_value()) continue;
    if (auto problem = TextProblem(**text); !problem.empty()) {
      return std::unexpected(std::string(flag) + ": " + problem);
    }
  }
  auto b = NewAssertion(f.subject, f.predicate);
  if (f.number) {
    double d = 0;
    const char* end = f.number->data() + f.number->size();
    const auto [p, ec] = std::from_chars(f.number->data(), end, d);
    if (ec != std::errc() || p != end || !std::isfinite(d)) {
      return std::unexpected("--number: '" + ShowText(*f.number) + "' is not a number");
    }
    b.WithNumber(d);
  }
  if (f.objectJSON && f.objectType) {
    json::Value value;
    if (auto r = json::Unmarshal(*f.objectJSON, value); !r) {
      return std::unexpected(
          std::string("--object: the value is not JSON (a text needs quotes: '\"Berlin\"')"));
    }
    b.WithObject(ObjectValue{*f.objectType, std::move(value)});
  }
  if (f.confidence) b.WithConfidence(*f.confidence);
  b.WithSourceHash(f.sourceHash);
  if (f.parentHash) b.WithParentHash(*f.parentHash);
  if (f.visualHash) b.WithVisualHash(*f.visualHash);
  if (f.epoch) b.WithEpoch(*f.epoch);
  if (f.lifecycle) b.WithLifecycle(LifecycleStage(*f.lifecycle));
  if (f.sourceClass) b.WithSourceClass(SourceClass(*f.sourceClass));
  if (f.vector) b.WithVector(*f.vector);
  return b.Build();
}

}  // namespace trelm::cli
