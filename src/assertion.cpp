// SPDX-License-Identifier: Apache-2.0
#include "trelm/assertion.hpp"

namespace trelm {

// Builds an `Assertion` by chained calls: `NewAssertion` sets the subject, the predicate and a
// confidence of 1.0, then each setter overwrites one field and returns the same builder. Values
// are stored as given, with no check here; `Client::Assert` validates the finished assertion
// before it signs.
AssertionBuilder NewAssertion(std::string subject, std::string predicate) {
  AssertionBuilder b;
  b.assertion.Subject = std::move(subject);
  b.assertion.Predicate = std::move(predicate);
  b.assertion.Confidence = 1.0;
  return b;
}

// Shares the `Object` field with `WithObject`, so the later call wins: after `WithNumber(3)` and
// then `WithObject(o)`, only `o` is left.
AssertionBuilder& AssertionBuilder::WithNumber(double num) {
  assertion.Object = ObjectValue{"Number", json::Value(num)};
  return *this;
}

AssertionBuilder& AssertionBuilder::WithObject(ObjectValue object) {
  assertion.Object = std::move(object);
  return *this;
}

// Replaces the 1.0 from `NewAssertion`; an out-of-range number is not refused at this point.
AssertionBuilder& AssertionBuilder::WithConfidence(double confidence) {
  assertion.Confidence = confidence;
  return *this;
}

AssertionBuilder& AssertionBuilder::WithSourceHash(std::string hashHex) {
  assertion.SourceHash = std::move(hashHex);
  return *this;
}

AssertionBuilder& AssertionBuilder::WithSourceClass(SourceClass sc) {
  assertion.SourceClass = std::move(sc);
  return *this;
}

AssertionBuilder& AssertionBuilder::WithLifecycle(LifecycleStage lifecycle) {
  assertion.Lifecycle = std::move(lifecycle);
  return *this;
}

AssertionBuilder& AssertionBuilder::WithParentHash(std::string hashHex) {
  assertion.ParentHash = std::move(hashHex);
  return *this;
}

AssertionBuilder& AssertionBuilder::WithVisualHash(std::string hashHex) {
  assertion.VisualHash = std::move(hashHex);
  return *this;
}

AssertionBuilder& AssertionBuilder::WithEpoch(std::string epochHex) {
  assertion.Epoch = std::move(epochHex);
  return *this;
}

AssertionBuilder& AssertionBuilder::WithVector(std::vector<float> vector) {
  assertion.Vector = std::move(vector);
  return *this;
}

}  // namespace trelm
