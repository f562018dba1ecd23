// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// Query parameters, their builder, and the records a query returns.
///
/// @code
/// auto params = trelm::NewQuery()->WithSubject("Tesla_Inc").WithLimit(10).Build();
/// auto page = client->Query(ctx, params);
/// if (page)
///   for (const auto& stored : (*page)->Assertions) std::puts(stored.Hash.c_str());
/// @endcode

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
  std::optional<std::string> Subject;       ///< only assertions about this subject
  std::optional<std::string> Predicate;     ///< only assertions of this predicate
  std::optional<LifecycleStage> Lifecycle;  ///< only assertions in this stage
  std::optional<std::string> Epoch;         ///< only assertions of this epoch
  std::optional<::trelm::Lens> Lens;        ///< the lens the service applies
  std::int64_t Limit = 0;                   ///< at most this many, when greater than 0

  friend bool operator==(const QueryParams&, const QueryParams&) = default;
};

/// Chained builder of `QueryParams`; every setter stores its own copy and
/// returns the builder. `Build` returns a copy, unaffected by later calls.
///
/// @par Thread Safety
/// One thread at a time.
class TRELM_API QueryBuilder {
 public:
  /// Subject filter = `subject`.
  QueryBuilder& WithSubject(std::string subject);
  /// Predicate filter = `predicate`.
  QueryBuilder& WithPredicate(std::string predicate);
  /// Lens = `lens`.
  QueryBuilder& WithLens(::trelm::Lens lens);
  /// Lifecycle filter = `lifecycle`.
  QueryBuilder& WithLifecycle(LifecycleStage lifecycle);
  /// Epoch filter = `epoch`.
  QueryBuilder& WithEpoch(std::string epoch);
  /// Limit = `limit`.
  QueryBuilder& WithLimit(std::int64_t limit);
  /// The parameters as assembled; later setter calls do not change them.
  [[nodiscard]] QueryParams Build() const { return params; }

 private:
  /// @cond PRIVATE_FRIEND
  friend std::shared_ptr<QueryBuilder> NewQuery();
  /// @endcond
  QueryParams params;
};

/// A builder with every filter absent and `Limit` 100.
[[nodiscard]] TRELM_API std::shared_ptr<QueryBuilder> NewQuery();

/// One stored assertion as the service returns it.
struct TRELM_API AssertionResponse {
  std::string Hash;                        ///< the service's hash of the assertion
  std::string Subject;                     ///< as in `Assertion`
  std::string Predicate;                   ///< as in `Assertion`
  ObjectValue Object;                      ///< as in `Assertion`
  double Confidence = 0;                   ///< as in `Assertion`
  std::optional<std::string> ParentHash;   ///< as in `Assertion`
  std::string SourceHash;                  ///< as in `Assertion`
  ::trelm::SourceClass SourceClass;        ///< as in `Assertion`, empty when absent
  std::optional<std::string> VisualHash;   ///< as in `Assertion`
  std::optional<std::string> Epoch;        ///< as in `Assertion`
  LifecycleStage Lifecycle;                ///< as in `Assertion`, empty when absent
  std::vector<SignatureEntry> Signatures;  ///< the signatures the service holds
  std::uint64_t Timestamp = 0;             ///< when stored, in whole Unix seconds
  std::vector<float> Vector;               ///< as in `Assertion`

  friend bool operator==(const AssertionResponse&, const AssertionResponse&) = default;
};

/// The success body of a query: a page of stored assertions, the service's
/// total count of matches and whether more exist.
struct TRELM_API QueryResult {
  std::vector<AssertionResponse> Assertions;  ///< this page
  std::int64_t TotalCount = 0;                ///< how many match in all
  bool HasMore = false;                       ///< whether more exist than this page

  friend bool operator==(const QueryResult&, const QueryResult&) = default;
};

}  // namespace trelm
