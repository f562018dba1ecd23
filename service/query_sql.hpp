// SPDX-License-Identifier: Apache-2.0
#pragma once

// The statement texts of a query, one pair for each combination of filters,
// so that every combination is served by an index: a filter that is absent
// does not appear in the statement at all, and the one filter whose index
// leads is named plainly while the others are only checked on the rows it
// finds. Request values only ever reach SQLite as bound parameters: ?1
// subject, ?2 predicate, ?3 lifecycle, ?4 epoch, ?5 the page size.

#include <cstddef>
#include <string>

#include "store.hpp"

namespace trelm::service {

/// The filters a query has, one bit each.
enum FilterBits : unsigned {
  kFilterSubject = 1,
  kFilterPredicate = 2,
  kFilterLifecycle = 4,
  kFilterEpoch = 8,
};
inline constexpr std::size_t kFilterCombinations = 16;

[[nodiscard]] unsigned filterBits(const QueryFilter& filter);

/// One row, the number of matches.
[[nodiscard]] std::string countStatement(unsigned filters);

/// The page of matches in `order`, with the columns `readAssertionRow` reads.
[[nodiscard]] std::string pageStatement(unsigned filters, QueryOrder order);

/// The indexes the statements rely on, for the schema.
extern const char* const kQueryIndexes;

}  // namespace trelm::service
