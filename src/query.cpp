// SPDX-License-Identifier: Apache-2.0
#include "trelm/query.hpp"

namespace trelm {

// Collects query parameters through chained calls on one shared builder. NewQuery presets a limit
// of 100; each With call overwrites its field in place and returns the same builder, so the last
// call for a field wins.
std::shared_ptr<QueryBuilder> NewQuery() {
  auto b = std::make_shared<QueryBuilder>();
  b->params.Limit = 100;
  return b;
}

QueryBuilder& QueryBuilder::WithSubject(std::string subject) {
  params.Subject = std::move(subject);
  return *this;
}

QueryBuilder& QueryBuilder::WithPredicate(std::string predicate) {
  params.Predicate = std::move(predicate);
  return *this;
}

QueryBuilder& QueryBuilder::WithLens(::trelm::Lens lens) {
  params.Lens = std::move(lens);
  return *this;
}

QueryBuilder& QueryBuilder::WithLifecycle(LifecycleStage lifecycle) {
  params.Lifecycle = std::move(lifecycle);
  return *this;
}

QueryBuilder& QueryBuilder::WithEpoch(std::string epoch) {
  params.Epoch = std::move(epoch);
  return *this;
}

// Stored as given, zero and negative numbers included.
QueryBuilder& QueryBuilder::WithLimit(std::int64_t limit) {
  params.Limit = limit;
  return *this;
}

}  // namespace trelm
