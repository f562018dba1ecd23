// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small helpers over SQLite's C interface shared by the store's writer and
// its readers: owning handles, a statement use that always resets, and the
// binding and reading of texts, optional texts and vectors.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trelm/errors.hpp"

namespace trelm::service {

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

/// Resets a statement and drops its bindings when a use of it ends, on every
/// path, so the next use starts clean and no bound pointer outlives its text.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* s) : stmt(s) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  [[nodiscard]] sqlite3_stmt* get() const { return stmt; }

 private:
  sqlite3_stmt* stmt;
};

/// "sqlite: WHAT: " and the connection's last error message.
[[nodiscard]] Error sqliteError(sqlite3* db, std::string_view what);

/// Runs `sql`, which may hold several statements and no parameters.
[[nodiscard]] Result<void> exec(sqlite3* db, const char* sql);

/// Prepares `sql` to be kept for the connection's life.
[[nodiscard]] Result<SqliteStatement> preparePersistent(sqlite3* db, const char* sql);

/// Binds without a copy: the text must outlive the step that reads it (the
/// StatementUse clears the bindings afterwards).
int bindText(sqlite3_stmt* s, int index, std::string_view text);
int bindOptional(sqlite3_stmt* s, int index, const std::optional<std::string>& text);

/// Unsigned 64-bit values travel through SQLite's signed integers bit for bit.
inline std::int64_t toSqlite(std::uint64_t v) { return static_cast<std::int64_t>(v); }
inline std::uint64_t fromSqlite(std::int64_t v) { return static_cast<std::uint64_t>(v); }

[[nodiscard]] std::string columnText(sqlite3_stmt* s, int col);
[[nodiscard]] std::optional<std::string> columnOptional(sqlite3_stmt* s, int col);
/// A vector stored as the raw bit patterns of its 32-bit floats.
[[nodiscard]] std::vector<float> columnVector(sqlite3_stmt* s, int col);

}  // namespace trelm::service
