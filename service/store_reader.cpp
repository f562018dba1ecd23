// SPDX-License-Identifier: Apache-2.0
#include "store_reader.hpp"

#include <utility>
#include <vector>

#include "detail/json/writer.hpp"

namespace trelm::service {
namespace {

// Answers queries and counts from one SQLite connection. `Open` sets up the connection and
// prepares the fixed statements; count and page statements are prepared when a filter combination
// first needs them and then kept in slots. `Query` begins a transaction, counts the matches, then
// has `readPage` step through the records, with `loadSignatures` run for each one, and the
// transaction guard rolls back on return. Failures come back as errors, so a page is handed out
// whole or not at all.
constexpr const char* kSignaturesOf =
    "SELECT agent_id, signature, signed_at FROM signatures WHERE assertion_id = ?1 "
    "ORDER BY signed_at, id";

// Ends the read transaction on every path; a read-only transaction has
// nothing to keep, so ending it by rollback is the same as by commit.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3_stmt* end) : endStmt(end) {}
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    StatementUse use(endStmt);
    (void)sqlite3_step(use.get());
  }

 private:
  sqlite3_stmt* endStmt;
};

// Each filter has a fixed parameter number, whichever others are set. An absent one is left
// unbound, while a present but empty string is still bound. After the first failure the remaining
// binds are skipped, so its code is the one returned.
int bindFilters(sqlite3_stmt* s, const QueryFilter& f) {
  int rc = SQLITE_OK;
  const auto bind = [&](int index, const std::optional<std::string>& value) {
    if (rc == SQLITE_OK && value) rc = bindText(s, index, *value);
  };
  bind(1, f.Subject);
  bind(2, f.Predicate);
  bind(3, f.Lifecycle);
  bind(4, f.Epoch);
  return rc;
}

}  // namespace

StoreReader::StoreReader(SqliteDb d) : db(std::move(d)) {}

// The statements go before the connection they belong to.
StoreReader::~StoreReader() {
  begin.reset();
  end.reset();
  signaturesOf.reset();
  for (auto* slots : {&counts, &newest, &consensus}) {
    for (auto& s : *slots) s.reset();
  }
}

// Without the create flag, a missing file is an error instead of a new empty database. The
// connection is opened for reading and writing, and `query_only` then refuses changes through it.
Result<std::unique_ptr<StoreReader>> StoreReader::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Takes ownership before `rc` is looked at, because SQLite usually hands back a handle even when
  // opening fails, and that handle must be closed too. It also has to stay open for the message
  // below.
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected(Error::New("cannot open a reader of " + path + ": " + msg));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 5000);
  if (auto r = exec(db.get(), "PRAGMA query_only=1"); !r) return std::unexpected(r.error());
  std::unique_ptr<StoreReader> reader(new StoreReader(std::move(db)));
  for (auto [slot, sql] : {std::pair{&reader->begin, "BEGIN"}, std::pair{&reader->end, "ROLLBACK"},
                           std::pair{&reader->signaturesOf, kSignaturesOf}}) {
    auto s = preparePersistent(reader->db.get(), sql);
    if (!s) return std::unexpected(s.error());
    *slot = std::move(*s);
  }
  return reader;
}

// `sql` is used only while the slot is empty, so a slot must be given the same text on every call.
// That is why the arrays are indexed by the filter bits. The slot keeps ownership; callers borrow
// the pointer.
Result<sqlite3_stmt*> StoreReader::statement(SqliteStatement& slot, const std::string& sql) {
  if (!slot) {
    auto s = preparePersistent(db.get(), sql.c_str());
    if (!s) return std::unexpected(s.error());
    slot = std::move(*s);
  }
  return slot.get();
}

Result<QueryPage> StoreReader::Query(const QueryFilter& filter) {
  const unsigned filters = filterBits(filter);
  {
    StatementUse use(begin.get());
    if (sqlite3_step(use.get()) != SQLITE_DONE) {
      return std::unexpected(sqliteError(db.get(), "starting a read"));
    }
  }
  // Built only once BEGIN has succeeded, so ROLLBACK never runs for a transaction that did not
  // start. A plain BEGIN takes no snapshot yet: the count below is the first read and fixes the
  // state that the page sees.
  ReadTransaction transaction(end.get());
  QueryPage page;
  {
    auto count = statement(counts[filters], countStatement(filters));
    if (!count) return std::unexpected(count.error());
    StatementUse use(*count);
    if (bindFilters(use.get(), filter) != SQLITE_OK || sqlite3_step(use.get()) != SQLITE_ROW) {
      return std::unexpected(sqliteError(db.get(), "counting matches"));
    }
    page.TotalCount = sqlite3_column_int64(use.get(), 0);
  }
  if (auto r = readPage(filter, filters, page); !r) return std::unexpected(r.error());
  return page;
}

Result<void> StoreReader::readPage(const QueryFilter& filter, unsigned filters, QueryPage& page) {
  // Newest and consensus order need separate slots, since the order changes the statement's text.
  auto& slot = filter.Order == QueryOrder::Consensus ? consensus[filters] : newest[filters];
  auto select = statement(slot, pageStatement(filters, filter.Order));
  if (!select) return std::unexpected(select.error());
  StatementUse use(*select);
  sqlite3_stmt* s = use.get();
  if (bindFilters(s, filter) != SQLITE_OK || sqlite3_bind_int64(s, 5, filter.Limit) != SQLITE_OK) {
    return std::unexpected(sqliteError(db.get(), "binding the query"));
  }
  std::size_t pageBytes = 0;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    AssertionResponse r;
    r.Hash = columnText(s, 1);
    r.Subject = columnText(s, 2);
    r.Predicate = columnText(s, 3);
    r.Object.Type = columnText(s, 4);
    r.Confidence = sqlite3_column_double(s, 6);
    r.ParentHash = columnOptional(s, 7);
    r.SourceHash = columnText(s, 8);
    r.SourceClass = columnText(s, 9);
    r.VisualHash = columnOptional(s, 10);
    r.Epoch = columnOptional(s, 11);
    r.Lifecycle = columnText(s, 12);
    r.Vector = columnVector(s, 13);
    r.Timestamp = fromSqlite(sqlite3_column_int64(s, 14));
    // Runs inside the step loop of the page statement; SQLite allows several active statements on
    // one connection.
    if (auto l = loadSignatures(sqlite3_column_int64(s, 0), r); !l) {
      return std::unexpected(l.error());
    }
    std::string encoded;
    if (auto w = detail::appendJSON(encoded, r); !w) {
      return std::unexpected(Error::Wrap("stored record " + r.Hash, w.error()));
    }
    // The object value is stored as the JSON text the signer's encoder
    // wrote, and goes out as it is, never decoded: its digest still
    // matches, and a large value costs its own bytes only. It takes the
    // place of the null written for it, the first `,"value":null}` of the
    // record (every text before it is a JSON string, in which a quote is
    // always escaped).
    constexpr std::string_view kNullValue = ",\"value\":null}";
    const auto at = encoded.find(kNullValue);
    if (at == std::string::npos) {
      return std::unexpected(Error::New("stored record " + r.Hash + ": no object value"));
    }
    // The text is fetched before its byte length, the order SQLite advises, and is copied into
    // `record` before the next step invalidates the pointer.
    const auto* text = sqlite3_column_text(s, 5);
    if (text == nullptr) return std::unexpected(sqliteError(db.get(), "reading an object value"));
    const std::string_view value(reinterpret_cast<const char*>(text),
                                 static_cast<std::size_t>(sqlite3_column_bytes(s, 5)));
    // The pattern is 14 characters long, so this is `at` + 9, just past the colon. The 4
    // characters of "null" are then skipped, and the closing brace stays.
    const std::size_t valueAt = at + kNullValue.size() - 5;  // where "null" begins
    std::string record;
    record.reserve(encoded.size() - 4 + value.size());
    record.append(encoded, 0, valueAt).append(value).append(encoded, valueAt + 4);
    // With the limit at 4 MiB, a 3 MiB record followed by a 2 MiB one ends the page after the
    // first, while a 5 MiB record that comes first goes out alone. `TotalCount` still includes
    // what was left off.
    if (!page.Records.empty() && pageBytes + record.size() > kMaxPageBytes) break;
    pageBytes += record.size();
    page.Records.push_back(std::move(record));
  }
  // `SQLITE_ROW` here means the loop stopped at the byte limit, which is a success like running
  // out of rows.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return std::unexpected(sqliteError(db.get(), "reading matches"));
  }
  return {};
}

Result<void> StoreReader::loadSignatures(std::int64_t id, AssertionResponse& out) {
  StatementUse use(signaturesOf.get());
  sqlite3_stmt* s = use.get();
  sqlite3_bind_int64(s, 1, id);
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    out.Signatures.push_back(
        SignatureEntry{columnText(s, 0), columnText(s, 1), fromSqlite(sqlite3_column_int64(s, 2))});
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqliteError(db.get(), "reading signatures"));
  return {};
}

// Shares slot 0, the one without filters, with `Query`. It needs no explicit transaction, as a
// single SELECT already reads one committed state.
Result<std::uint64_t> StoreReader::Count() {
  auto count = statement(counts[0], countStatement(0));
  if (!count) return std::unexpected(count.error());
  StatementUse use(*count);
  if (sqlite3_step(use.get()) != SQLITE_ROW) {
    return std::unexpected(sqliteError(db.get(), "counting assertions"));
  }
  return fromSqlite(sqlite3_column_int64(use.get(), 0));
}

}  // namespace trelm::service
