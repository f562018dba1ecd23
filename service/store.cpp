#include "store.hpp"

#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "detail/json_reader.hpp"
#include "detail/json_writer.hpp"

namespace trelm::service {
namespace {

// Bumped whenever the tables change shape; a file made by another version is
// refused rather than misread.
constexpr int kSchemaVersion = 1;
constexpr const char* kSetSchemaVersion = "PRAGMA user_version=1";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS assertions (
  id            INTEGER PRIMARY KEY,
  hash          TEXT    NOT NULL UNIQUE,
  subject       TEXT    NOT NULL,
  predicate     TEXT    NOT NULL,
  object_type   TEXT    NOT NULL,
  object_value  TEXT    NOT NULL,
  confidence    REAL    NOT NULL,
  parent_hash   TEXT,
  source_hash   TEXT    NOT NULL,
  source_class  TEXT,
  visual_hash   TEXT,
  epoch         TEXT,
  lifecycle     TEXT,
  vector        BLOB,
  received_at   INTEGER NOT NULL,
  agent_count   INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS assertions_subject_predicate ON assertions (subject, predicate);
CREATE TABLE IF NOT EXISTS signatures (
  id            INTEGER PRIMARY KEY,
  assertion_id  INTEGER NOT NULL REFERENCES assertions (id),
  agent_id      TEXT    NOT NULL,
  signature     TEXT    NOT NULL,
  signed_at     INTEGER NOT NULL,
  UNIQUE (assertion_id, agent_id)
);
-- The number of claims, kept with every insert: COUNT(*) walks the whole table.
CREATE TABLE IF NOT EXISTS totals (
  id            INTEGER PRIMARY KEY CHECK (id = 1),
  assertions    INTEGER NOT NULL
);
INSERT OR IGNORE INTO totals (id, assertions) SELECT 1, COUNT(*) FROM assertions;
)sql";

// Every statement text is fixed; request values only ever reach SQLite as
// bound parameters. Filters take ?1 subject, ?2 predicate, ?3 lifecycle,
// ?4 epoch (NULL: no filter) and ?5 the limit. The "keyed" variants serve
// the common subject-and-predicate query from the index, which the planner
// cannot use for the "?1 IS NULL OR subject = ?1" form.
#define TRELM_SELECT_COLUMNS                                                        \
  "SELECT id, hash, subject, predicate, object_type, object_value, confidence, "    \
  "parent_hash, source_hash, source_class, visual_hash, epoch, lifecycle, vector, " \
  "received_at FROM assertions "
#define TRELM_WHERE_ANY                                                    \
  "WHERE (?1 IS NULL OR subject = ?1) AND (?2 IS NULL OR predicate = ?2) " \
  "AND (?3 IS NULL OR lifecycle = ?3) AND (?4 IS NULL OR epoch = ?4) "
#define TRELM_WHERE_KEYED                  \
  "WHERE subject = ?1 AND predicate = ?2 " \
  "AND (?3 IS NULL OR lifecycle = ?3) AND (?4 IS NULL OR epoch = ?4) "
#define TRELM_ORDER_NEWEST "ORDER BY id DESC LIMIT ?5"
#define TRELM_ORDER_CONSENSUS "ORDER BY agent_count DESC, confidence DESC, id DESC LIMIT ?5"

constexpr const char* kCountAny = "SELECT COUNT(*) FROM assertions " TRELM_WHERE_ANY;
constexpr const char* kCountKeyed = "SELECT COUNT(*) FROM assertions " TRELM_WHERE_KEYED;
constexpr const char* kNewestAny = TRELM_SELECT_COLUMNS TRELM_WHERE_ANY TRELM_ORDER_NEWEST;
constexpr const char* kNewestKeyed = TRELM_SELECT_COLUMNS TRELM_WHERE_KEYED TRELM_ORDER_NEWEST;
constexpr const char* kConsensusAny = TRELM_SELECT_COLUMNS TRELM_WHERE_ANY TRELM_ORDER_CONSENSUS;
constexpr const char* kConsensusKeyed =
    TRELM_SELECT_COLUMNS TRELM_WHERE_KEYED TRELM_ORDER_CONSENSUS;

#undef TRELM_SELECT_COLUMNS
#undef TRELM_WHERE_ANY
#undef TRELM_WHERE_KEYED
#undef TRELM_ORDER_NEWEST
#undef TRELM_ORDER_CONSENSUS

constexpr const char* kFindByHash = "SELECT id FROM assertions WHERE hash = ?1";
constexpr const char* kInsertAssertion =
    "INSERT INTO assertions (hash, subject, predicate, object_type, object_value, confidence, "
    "parent_hash, source_hash, source_class, visual_hash, epoch, lifecycle, vector, received_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
constexpr const char* kInsertSignature =
    "INSERT OR IGNORE INTO signatures (assertion_id, agent_id, signature, signed_at) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kBumpAgents =
    "UPDATE assertions SET agent_count = agent_count + 1 WHERE id = ?1";
constexpr const char* kSignaturesOf =
    "SELECT agent_id, signature, signed_at FROM signatures WHERE assertion_id = ?1 "
    "ORDER BY signed_at, id";
constexpr const char* kCountAll = "SELECT assertions FROM totals WHERE id = 1";
constexpr const char* kBumpTotal = "UPDATE totals SET assertions = assertions + 1 WHERE id = 1";

Error sqliteError(sqlite3* db, std::string_view what) {
  return Error::New("sqlite: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// Resets a statement and drops its bindings when a use of it ends, on every
// path, so the next use starts clean and no bound pointer outlives its text.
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

// Texts are bound without a copy (a null destructor is SQLITE_STATIC): every
// bound text outlives the step that reads it, and StatementUse clears the
// bindings afterwards. Lengths are bounded by the service's 1 MiB body limit.
int bindText(sqlite3_stmt* s, int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return SQLITE_TOOBIG;
  return sqlite3_bind_text(s, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                           nullptr);
}

int bindOptional(sqlite3_stmt* s, int index, const std::optional<std::string>& text) {
  return text ? bindText(s, index, *text) : sqlite3_bind_null(s, index);
}

// Unsigned 64-bit values travel through SQLite's signed integers bit for bit.
std::int64_t toSqlite(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::uint64_t fromSqlite(std::int64_t v) { return static_cast<std::uint64_t>(v); }

std::string columnText(sqlite3_stmt* s, int col) {
  const auto* p = sqlite3_column_text(s, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

std::optional<std::string> columnOptional(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::nullopt;
  return columnText(s, col);
}

// The vector is kept as the raw bit patterns of its 32-bit floats, so every
// element reads back exactly as it was received.
std::vector<float> columnVector(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, col)) / sizeof(float);
  std::vector<float> out(n);
  if (n > 0) std::memcpy(out.data(), p, n * sizeof(float));
  return out;
}

Result<void> exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return std::unexpected(Error::New("sqlite: " + text));
  }
  return {};
}

Result<int> userVersion(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(sqliteError(db, "reading the schema version"));
  }
  SqliteStatement s(raw);
  if (sqlite3_step(s.get()) != SQLITE_ROW) {
    return std::unexpected(sqliteError(db, "reading the schema version"));
  }
  return sqlite3_column_int(s.get(), 0);
}

}  // namespace

struct Store::Statements {
  SqliteStatement begin, commit, rollback;
  SqliteStatement findByHash, insertAssertion, insertSignature, bumpAgents;
  SqliteStatement signaturesOf, countAll, bumpTotal;
  SqliteStatement countAny, countKeyed;
  SqliteStatement newestAny, newestKeyed, consensusAny, consensusKeyed;
};

Store::Store(SqliteDb d) : db(std::move(d)), stmts(std::make_unique<Statements>()) {}

// The statements go before the connection they belong to.
Store::~Store() { stmts.reset(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  const bool inMemory = path.empty();
  const std::string name = inMemory ? ":memory:" : path;
  sqlite3* raw = nullptr;
  // The store's own mutex serialises every use, so SQLite's is not needed.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected(Error::New("cannot open database " + name + ": " + msg));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // Another process holding the file briefly (a backup, a reader) makes a
  // write wait instead of failing.
  sqlite3_busy_timeout(db.get(), 5000);
  if (!inMemory) {
    if (auto r = exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = exec(db.get(), "PRAGMA foreign_keys=ON"); !r) return std::unexpected(r.error());

  auto version = userVersion(db.get());
  if (!version) return std::unexpected(version.error());
  if (*version != 0 && *version != kSchemaVersion) {
    return std::unexpected(Error::New("database " + name + " has schema version " +
                                      std::to_string(*version) + ", this service reads " +
                                      std::to_string(kSchemaVersion)));
  }
  if (auto r = exec(db.get(), kSchema); !r) return std::unexpected(r.error());
  if (auto r = exec(db.get(), kSetSchemaVersion); !r) return std::unexpected(r.error());

  std::unique_ptr<Store> store(new Store(std::move(db)));
  if (auto r = store->prepare(); !r) return std::unexpected(r.error());
  return store;
}

Result<void> Store::prepare() {
  const std::pair<SqliteStatement*, const char*> all[] = {
      {&stmts->begin, "BEGIN IMMEDIATE"},
      {&stmts->commit, "COMMIT"},
      {&stmts->rollback, "ROLLBACK"},
      {&stmts->findByHash, kFindByHash},
      {&stmts->insertAssertion, kInsertAssertion},
      {&stmts->insertSignature, kInsertSignature},
      {&stmts->bumpAgents, kBumpAgents},
      {&stmts->signaturesOf, kSignaturesOf},
      {&stmts->countAll, kCountAll},
      {&stmts->bumpTotal, kBumpTotal},
      {&stmts->countAny, kCountAny},
      {&stmts->countKeyed, kCountKeyed},
      {&stmts->newestAny, kNewestAny},
      {&stmts->newestKeyed, kNewestKeyed},
      {&stmts->consensusAny, kConsensusAny},
      {&stmts->consensusKeyed, kConsensusKeyed},
  };
  for (const auto& [slot, sql] : all) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
        SQLITE_OK) {
      return std::unexpected(sqliteError(db.get(), "preparing a statement"));
    }
    slot->reset(raw);
  }
  return {};
}

Result<InsertOutcome> Store::Insert(const std::string& hash, const Assertion& assertion,
                                    const SignatureEntry& signature, std::uint64_t receivedAt) {
  // Encoded before taking the lock: the JSON text is all the store keeps of
  // the value, and encoding needs no shared state.
  std::string objectText;
  if (auto r = detail::appendJSON(objectText, assertion.Object.Value); !r) {
    return std::unexpected(r.error());
  }
  std::lock_guard lock(mu);
  {
    StatementUse begin(stmts->begin.get());
    if (sqlite3_step(begin.get()) != SQLITE_DONE) {
      return std::unexpected(sqliteError(db.get(), "starting a transaction"));
    }
  }
  auto outcome = insertLocked(hash, assertion, objectText, signature, receivedAt);
  if (outcome) {
    StatementUse commit(stmts->commit.get());
    if (sqlite3_step(commit.get()) == SQLITE_DONE) return outcome;
    outcome = std::unexpected(sqliteError(db.get(), "committing"));
  }
  // A failed COMMIT can leave the transaction open; close it either way.
  if (sqlite3_get_autocommit(db.get()) == 0) {
    StatementUse rollback(stmts->rollback.get());
    (void)sqlite3_step(rollback.get());
  }
  return outcome;
}

Result<InsertOutcome> Store::insertLocked(const std::string& hash, const Assertion& a,
                                          const std::string& objectText,
                                          const SignatureEntry& signature,
                                          std::uint64_t receivedAt) {
  std::int64_t id = 0;
  bool created = false;
  {
    StatementUse find(stmts->findByHash.get());
    bindText(find.get(), 1, hash);
    const int rc = sqlite3_step(find.get());
    if (rc == SQLITE_ROW) {
      id = sqlite3_column_int64(find.get(), 0);
    } else if (rc != SQLITE_DONE) {
      return std::unexpected(sqliteError(db.get(), "looking up the hash"));
    }
  }
  if (id == 0) {
    std::optional<std::string> sourceClass, lifecycle;
    if (a.SourceClass) sourceClass = a.SourceClass->String();
    if (a.Lifecycle) lifecycle = a.Lifecycle->String();

    StatementUse ins(stmts->insertAssertion.get());
    sqlite3_stmt* s = ins.get();
    int rc = SQLITE_OK;
    const auto bind = [&rc](int r) {
      if (rc == SQLITE_OK) rc = r;
    };
    bind(bindText(s, 1, hash));
    bind(bindText(s, 2, a.Subject));
    bind(bindText(s, 3, a.Predicate));
    bind(bindText(s, 4, a.Object.Type));
    bind(bindText(s, 5, objectText));
    bind(sqlite3_bind_double(s, 6, a.Confidence));
    bind(bindOptional(s, 7, a.ParentHash));
    bind(bindText(s, 8, a.SourceHash));
    bind(bindOptional(s, 9, sourceClass));
    bind(bindOptional(s, 10, a.VisualHash));
    bind(bindOptional(s, 11, a.Epoch));
    bind(bindOptional(s, 12, lifecycle));
    if (a.Vector.empty()) {
      bind(sqlite3_bind_null(s, 13));
    } else {
      bind(sqlite3_bind_blob64(s, 13, a.Vector.data(), a.Vector.size() * sizeof(float), nullptr));
    }
    bind(sqlite3_bind_int64(s, 14, toSqlite(receivedAt)));
    if (rc != SQLITE_OK) return std::unexpected(sqliteError(db.get(), "binding the assertion"));
    if (sqlite3_step(s) != SQLITE_DONE) {
      return std::unexpected(sqliteError(db.get(), "storing the assertion"));
    }
    id = sqlite3_last_insert_rowid(db.get());
    created = true;
    StatementUse bump(stmts->bumpTotal.get());
    if (sqlite3_step(bump.get()) != SQLITE_DONE) {
      return std::unexpected(sqliteError(db.get(), "counting the assertions"));
    }
  }

  bool added = false;
  {
    StatementUse ins(stmts->insertSignature.get());
    sqlite3_stmt* s = ins.get();
    sqlite3_bind_int64(s, 1, id);
    bindText(s, 2, signature.AgentID);
    bindText(s, 3, signature.Signature);
    sqlite3_bind_int64(s, 4, toSqlite(signature.Timestamp));
    if (sqlite3_step(s) != SQLITE_DONE) {
      return std::unexpected(sqliteError(db.get(), "storing the signature"));
    }
    added = sqlite3_changes(db.get()) == 1;
  }
  if (added) {
    StatementUse bump(stmts->bumpAgents.get());
    sqlite3_bind_int64(bump.get(), 1, id);
    if (sqlite3_step(bump.get()) != SQLITE_DONE) {
      return std::unexpected(sqliteError(db.get(), "counting the signing agents"));
    }
  }
  if (created) return InsertOutcome::Created;
  return added ? InsertOutcome::CoSigned : InsertOutcome::Unchanged;
}

Result<QueryPage> Store::Query(const QueryFilter& filter) {
  const bool keyed = filter.Subject.has_value() && filter.Predicate.has_value();
  std::lock_guard lock(mu);
  sqlite3_stmt* countStmt = keyed ? stmts->countKeyed.get() : stmts->countAny.get();
  sqlite3_stmt* selectStmt = nullptr;
  if (filter.Order == QueryOrder::Consensus) {
    selectStmt = keyed ? stmts->consensusKeyed.get() : stmts->consensusAny.get();
  } else {
    selectStmt = keyed ? stmts->newestKeyed.get() : stmts->newestAny.get();
  }
  const auto bindFilters = [&filter](sqlite3_stmt* s) {
    int rc = bindOptional(s, 1, filter.Subject);
    if (rc == SQLITE_OK) rc = bindOptional(s, 2, filter.Predicate);
    if (rc == SQLITE_OK) rc = bindOptional(s, 3, filter.Lifecycle);
    if (rc == SQLITE_OK) rc = bindOptional(s, 4, filter.Epoch);
    return rc;
  };

  QueryPage page;
  {
    StatementUse count(countStmt);
    if (bindFilters(count.get()) != SQLITE_OK || sqlite3_step(count.get()) != SQLITE_ROW) {
      return std::unexpected(sqliteError(db.get(), "counting matches"));
    }
    page.TotalCount = sqlite3_column_int64(count.get(), 0);
  }

  std::vector<std::int64_t> ids;
  {
    StatementUse select(selectStmt);
    sqlite3_stmt* s = select.get();
    if (bindFilters(s) != SQLITE_OK || sqlite3_bind_int64(s, 5, filter.Limit) != SQLITE_OK) {
      return std::unexpected(sqliteError(db.get(), "binding the query"));
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      AssertionResponse r;
      ids.push_back(sqlite3_column_int64(s, 0));
      r.Hash = columnText(s, 1);
      r.Subject = columnText(s, 2);
      r.Predicate = columnText(s, 3);
      r.Object.Type = columnText(s, 4);
      // Integers stay integers, so the value is written back exactly as the
      // signer's encoder wrote it and its digest still matches.
      if (auto d = detail::decodeJSON(columnText(s, 5), r.Object.Value,
                                      detail::DecodeOptions{.preserveIntegers = true});
          !d) {
        return std::unexpected(Error::Wrap("stored object value of " + r.Hash, d.error()));
      }
      r.Confidence = sqlite3_column_double(s, 6);
      r.ParentHash = columnOptional(s, 7);
      r.SourceHash = columnText(s, 8);
      r.SourceClass = columnText(s, 9);
      r.VisualHash = columnOptional(s, 10);
      r.Epoch = columnOptional(s, 11);
      r.Lifecycle = columnText(s, 12);
      r.Vector = columnVector(s, 13);
      r.Timestamp = fromSqlite(sqlite3_column_int64(s, 14));
      page.Assertions.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return std::unexpected(sqliteError(db.get(), "reading matches"));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto r = loadSignatures(ids[i], page.Assertions[i]); !r) return std::unexpected(r.error());
  }
  return page;
}

Result<void> Store::loadSignatures(std::int64_t id, AssertionResponse& out) {
  StatementUse use(stmts->signaturesOf.get());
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

Result<std::uint64_t> Store::Count() {
  std::lock_guard lock(mu);
  StatementUse use(stmts->countAll.get());
  if (sqlite3_step(use.get()) != SQLITE_ROW) {
    return std::unexpected(sqliteError(db.get(), "counting assertions"));
  }
  return fromSqlite(sqlite3_column_int64(use.get(), 0));
}

}  // namespace trelm::service
