// SPDX-License-Identifier: Apache-2.0
#include "sqlite.hpp"

#include <climits>
#include <cstring>

namespace trelm::service {

// Wraps SQLite's C calls so that failed runs and prepares become Error values and column data is
// copied out of the statement. sqliteError reads the connection's latest message, so it has to run
// before another call on that connection replaces it. The bind functions return SQLite's result
// code for the caller to check.
Error sqliteError(sqlite3* db, std::string_view what) {
  return Error::New("sqlite: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

Result<void> exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The text is copied before the message is freed; freeing null does nothing.
    std::string text = msg != nullptr ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return std::unexpected(Error::New("sqlite: " + text));
  }
  return {};
}

Result<SqliteStatement> preparePersistent(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(sqliteError(db, "preparing a statement"));
  }
  return SqliteStatement(raw);
}

// A null destructor is SQLITE_STATIC. Lengths are bounded by the service's
// 1 MiB body limit.
int bindText(sqlite3_stmt* s, int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return SQLITE_TOOBIG;
  // An empty view may hold a null pointer, which would bind SQL NULL instead of empty text.
  return sqlite3_bind_text(s, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                           nullptr);
}

int bindOptional(sqlite3_stmt* s, int index, const std::optional<std::string>& text) {
  return text ? bindText(s, index, *text) : sqlite3_bind_null(s, index);
}

std::string columnText(sqlite3_stmt* s, int col) {
  const auto* p = sqlite3_column_text(s, col);
  if (p == nullptr) return {};
  // The byte count is asked for after the text conversion, so it measures the UTF-8 form, and it
  // keeps embedded NULs.
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

std::optional<std::string> columnOptional(sqlite3_stmt* s, int col) {
  // Tested before columnText, which returns an empty string for NULL too.
  if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::nullopt;
  return columnText(s, col);
}

// Every element reads back exactly as it was received.
std::vector<float> columnVector(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  // The division drops a partial element: 10 bytes give 2 floats.
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, col)) / sizeof(float);
  std::vector<float> out(n);
  if (n > 0) std::memcpy(out.data(), p, n * sizeof(float));
  return out;
}

}  // namespace trelm::service
