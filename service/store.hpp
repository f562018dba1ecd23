#pragma once

// The service's storage: signed assertions and their signature entries in
// SQLite. One connection, every statement prepared once with bound
// parameters, and every use of the connection serialised by one mutex, so
// concurrent submissions are applied one after the other and none is lost.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trelm/assertion.hpp"
#include "trelm/errors.hpp"
#include "trelm/query.hpp"

namespace trelm::service {

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

/// What a submission did to the store.
enum class InsertOutcome {
  Created,    ///< a claim not stored before; stored with its one signature entry
  CoSigned,   ///< the claim was stored already; this agent's entry was added
  Unchanged,  ///< the claim was stored already, signed by this agent too
};

/// How query results are ordered.
enum class QueryOrder {
  Newest,     ///< most recently stored first
  Consensus,  ///< most distinct signing agents first, then higher confidence, then newer
};

/// Exact-match filters (absent: no filter; present and empty: matches only an
/// empty stored value), an order and a page size.
struct QueryFilter {
  std::optional<std::string> Subject;
  std::optional<std::string> Predicate;
  std::optional<std::string> Lifecycle;
  std::optional<std::string> Epoch;
  QueryOrder Order = QueryOrder::Newest;
  std::int64_t Limit = 100;
};

/// One page of matches and the count of all matches.
struct QueryPage {
  std::vector<AssertionResponse> Assertions;
  std::int64_t TotalCount = 0;
};

/// The assertion store.
///
/// Claims are keyed by their hash (the hex text of the assertion digest,
/// which covers subject, predicate, object, confidence and source hash). The
/// first submission of a claim fixes the fields the digest does not cover and
/// the stored timestamp; later submissions of the same claim can only add a
/// signature entry for an agent that has none yet.
///
/// @par Thread Safety
/// Every member may be called from any number of threads at once.
class Store {
 public:
  /// Opens (creating if needed) the database at `path`, or a private
  /// in-memory database when `path` is empty. A file database runs in WAL
  /// mode with a busy time-out, so other processes reading it do not make
  /// writes fail.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  /// Stores `assertion` under `hash` with the signature entry `signature`,
  /// in one transaction. `receivedAt` (Unix seconds) becomes the stored
  /// timestamp of a new claim. The object value is kept as its JSON text.
  [[nodiscard]] Result<InsertOutcome> Insert(const std::string& hash, const Assertion& assertion,
                                             const SignatureEntry& signature,
                                             std::uint64_t receivedAt);

  /// The matches of `filter`, each with its signature entries in order of
  /// signing time, and the number of all matches.
  [[nodiscard]] Result<QueryPage> Query(const QueryFilter& filter);

  /// The number of stored claims.
  [[nodiscard]] Result<std::uint64_t> Count();

 private:
  struct Statements;
  explicit Store(SqliteDb db);
  [[nodiscard]] Result<void> prepare();
  [[nodiscard]] Result<InsertOutcome> insertLocked(const std::string& hash,
                                                   const Assertion& assertion,
                                                   const std::string& objectText,
                                                   const SignatureEntry& signature,
                                                   std::uint64_t receivedAt);
  [[nodiscard]] Result<void> loadSignatures(std::int64_t id, AssertionResponse& out);

  std::mutex mu;
  SqliteDb db;
  std::unique_ptr<Statements> stmts;
};

}  // namespace trelm::service
