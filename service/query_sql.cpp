// SPDX-License-Identifier: Apache-2.0
#include "query_sql.hpp"

#include <array>

namespace trelm::service {
namespace {

struct FilterColumn {
  unsigned bit;
  const char* column;
  const char* parameter;
};

// In the order their indexes are preferred: subject and predicate pick out
// few claims each, an epoch names one batch, a lifecycle stage is shared by
// many claims.
constexpr std::array<FilterColumn, 4> kColumns = {{
    {kFilterSubject, "subject", "?1"},
    {kFilterPredicate, "predicate", "?2"},
    {kFilterEpoch, "epoch", "?4"},
    {kFilterLifecycle, "lifecycle", "?3"},
}};

// A term "+column = ?N" is not served by an index (the unary plus hides the
// column from the planner), so the leading filter's index is the one used;
// subject and predicate together are both served by their index.
std::string whereClause(unsigned filters) {
  std::string out;
  unsigned indexed = 0;
  if ((filters & kFilterSubject) != 0) {
    indexed = filters & (kFilterSubject | kFilterPredicate);
  } else {
    for (const auto& c : kColumns) {
      if ((filters & c.bit) != 0) {
        indexed = c.bit;
        break;
      }
    }
  }
  for (const auto& c : kColumns) {
    if ((filters & c.bit) == 0) continue;
    out += out.empty() ? " WHERE " : " AND ";
    if ((indexed & c.bit) == 0) out += '+';
    out += c.column;
    out += " = ";
    out += c.parameter;
  }
  return out;
}

}  // namespace

// Claims without an epoch or a lifecycle stage cost neither index anything:
// an equality filter never matches them. Each index also holds the id, after
// its columns, so an equality on them is read in id order: a page of the
// newest is read from its end and stops after the page, instead of sorting
// every match first. For a subject alone that takes an index of the subject
// alone; the subject and predicate index orders a subject's claims by
// predicate first.
const char* const kQueryIndexes = R"sql(
CREATE INDEX IF NOT EXISTS assertions_subject ON assertions (subject);
CREATE INDEX IF NOT EXISTS assertions_predicate ON assertions (predicate);
CREATE INDEX IF NOT EXISTS assertions_epoch ON assertions (epoch) WHERE epoch IS NOT NULL;
CREATE INDEX IF NOT EXISTS assertions_lifecycle ON assertions (lifecycle)
  WHERE lifecycle IS NOT NULL;
CREATE INDEX IF NOT EXISTS assertions_consensus ON assertions (agent_count, confidence);
)sql";

unsigned filterBits(const QueryFilter& f) {
  return (f.Subject ? kFilterSubject : 0u) | (f.Predicate ? kFilterPredicate : 0u) |
         (f.Lifecycle ? kFilterLifecycle : 0u) | (f.Epoch ? kFilterEpoch : 0u);
}

std::string countStatement(unsigned filters) {
  // Counting every claim would walk the whole table; the kept total answers.
  if (filters == 0) return "SELECT assertions FROM totals WHERE id = 1";
  return "SELECT COUNT(*) FROM assertions" + whereClause(filters);
}

std::string pageStatement(unsigned filters, QueryOrder order) {
  std::string sql =
      "SELECT id, hash, subject, predicate, object_type, object_value, confidence, "
      "parent_hash, source_hash, source_class, visual_hash, epoch, lifecycle, vector, "
      "received_at FROM assertions" +
      whereClause(filters);
  sql += order == QueryOrder::Consensus
             ? " ORDER BY agent_count DESC, confidence DESC, id DESC LIMIT ?5"
             : " ORDER BY id DESC LIMIT ?5";
  return sql;
}

}  // namespace trelm::service
