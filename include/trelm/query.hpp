#pragma once

/// @file
/// Query parameters, their builder, and the records a query returns.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trelm/assertion.hpp"
#include "trelm/export.hpp"

namespace trelm {

struct LensTag;
/// The lens a query applies, e.g. "Consensus". Not examined by the library.
using Lens = TextType<LensTag>;

/// What to ask for. Present filters are sent even when empty; `Limit` is sent
/// only when greater than 0. A plain value.
struct TRELM_API QueryParams {
  std::optional<std::string> Subject;
  std::optional<std::string> Predicate;
  std::optional<LifecycleStage> Lifecycle;
  std::optional<std::string> Epoch;
  std::optional<::trelm::Lens> Lens;
  std::int64_t Limit = 0;

  friend bool operator==(const QueryParams&, const QueryParams&) = default;
};

/// Chained builder of `QueryParams`; every setter stores its own copy and
/// returns the builder. `Build` returns a copy, unaffected by later calls.
///
/// @par Thread Safety
/// One thread at a time.
class TRELM_API QueryBuilder {
 public:
  QueryBuilder& WithSubject(std::string subject);
  QueryBuilder& WithPredicate(std::string predicate);
  QueryBuilder& WithLens(::trelm::Lens lens);
  QueryBuilder& WithLifecycle(LifecycleStage lifecycle);
  QueryBuilder& WithEpoch(std::string epoch);
  QueryBuilder& WithLimit(std::int64_t limit);
  [[nodiscard]] QueryParams Build() const { return params; }

 private:
  friend std::shared_ptr<QueryBuilder> NewQuery();
  QueryParams params;
};

/// A builder with every filter absent and `Limit` 100.
[[nodiscard]] TRELM_API std::shared_ptr<QueryBuilder> NewQuery();

/// One stored assertion as the service returns it.
struct TRELM_API AssertionResponse {
  std::string Hash;
  std::string Subject;
  std::string Predicate;
  ObjectValue Object;
  double Confidence = 0;
  std::optional<std::string> ParentHash;
  std::string SourceHash;
  ::trelm::SourceClass SourceClass;
  std::optional<std::string> VisualHash;
  std::optional<std::string> Epoch;
  LifecycleStage Lifecycle;
  std::vector<SignatureEntry> Signatures;
  std::uint64_t Timestamp = 0;
  std::vector<float> Vector;

  friend bool operator==(const AssertionResponse&, const AssertionResponse&) = default;
};

/// The success body of a query: a page of stored assertions, the service's
/// total count of matches and whether more exist.
struct TRELM_API QueryResult {
  std::vector<AssertionResponse> Assertions;
  std::int64_t TotalCount = 0;
  bool HasMore = false;

  friend bool operator==(const QueryResult&, const QueryResult&) = default;
};

}  // namespace trelm
