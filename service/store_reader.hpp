// SPDX-License-Identifier: Apache-2.0
#pragma once

// One read connection of the store. In WAL mode a reader sees the last
// committed state and neither waits for the writer nor holds it up, so
// queries and health checks run beside submissions. Each query reads its
// count, its page and the page's signatures in one read transaction, so the
// three agree.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "query_sql.hpp"
#include "sqlite.hpp"
#include "store.hpp"

namespace trelm::service {

/// @par Thread Safety
/// One thread at a time; the store lends each reader to one caller.
class StoreReader {
 public:
  /// Opens a read-only use of the database file at `path`, which the writer
  /// has created already.
  [[nodiscard]] static Result<std::unique_ptr<StoreReader>> Open(const std::string& path);

  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;
  ~StoreReader();

  [[nodiscard]] Result<QueryPage> Query(const QueryFilter& filter);
  [[nodiscard]] Result<std::uint64_t> Count();

 private:
  explicit StoreReader(SqliteDb db);
  // The statement in `slot`, prepared from `sql` on first use.
  [[nodiscard]] Result<sqlite3_stmt*> statement(SqliteStatement& slot, const std::string& sql);
  [[nodiscard]] Result<void> readPage(const QueryFilter& filter, unsigned filters, QueryPage& page);
  [[nodiscard]] Result<void> loadSignatures(std::int64_t id, AssertionResponse& out);

  SqliteDb db;
  SqliteStatement begin, end, signaturesOf;
  std::array<SqliteStatement, kFilterCombinations> counts, newest, consensus;
};

}  // namespace trelm::service
