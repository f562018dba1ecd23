// SPDX-License-Identifier: Apache-2.0
#include "store.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "detail/json/writer.hpp"
#include "query_sql.hpp"
#include "store_reader.hpp"

namespace trelm::service {
namespace {

// Bumped whenever the tables change shape; a file made by another version is
// refused rather than misread.
constexpr int kSchemaVersion = 1;
constexpr const char* kSetSchemaVersion = "PRAGMA user_version=1";

// How long a write waits for another process holding the database.
constexpr int kBusyMilliseconds = 5000;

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
// bound parameters. The query statements are in query_sql.cpp.
constexpr const char* kFindByHash = "SELECT id FROM assertions WHERE hash = ?1";
constexpr const char* kInsertAssertion =
    "INSERT INTO assertions (hash, subject, predicate, object_type, object_value, confidence, "
    "parent_hash, source_hash, source_class, visual_hash, epoch, lifecycle, vector, received_at, "
    "agent_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 1)";
constexpr const char* kInsertSignature =
    "INSERT OR IGNORE INTO signatures (assertion_id, agent_id, signature, signed_at) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kBumpAgents =
    "UPDATE assertions SET agent_count = agent_count + 1 WHERE id = ?1";
constexpr const char* kBumpTotal = "UPDATE totals SET assertions = assertions + 1 WHERE id = 1";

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

// The value a pragma reports; -1 when it cannot be read.
std::int64_t pragmaValue(sqlite3* db, const char* pragma) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, pragma, -1, &raw, nullptr) != SQLITE_OK) return -1;
  SqliteStatement s(raw);
  return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : -1;
}

}  // namespace

struct Store::Statements {
  SqliteStatement begin, commit, rollback, savepoint, release, rollbackTo;
  SqliteStatement findByHash, insertAssertion, insertSignature, bumpAgents, bumpTotal;
};

Store::ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

Store::Store(SqliteDb d, std::string file, std::unique_ptr<ScratchDirectory> s)
    : scratch(std::move(s)),
      path(std::move(file)),
      db(std::move(d)),
      stmts(std::make_unique<Statements>()) {}

// Statements go before the connection they belong to, and every connection
// before the directory of a private database.
Store::~Store() {
  idleReaders.clear();
  stmts.reset();
  db.reset();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, Durability durability) {
  std::unique_ptr<ScratchDirectory> scratch;
  std::string file = path;
  if (path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trelm-devserver-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(Error::New("cannot make a directory for the private database: " +
                                        pattern + ": " + std::strerror(errno)));
    }
    scratch = std::make_unique<ScratchDirectory>();
    scratch->dir = pattern;
    file = pattern + "/assertions.db";
  }
  sqlite3* raw = nullptr;
  // The writer's mutex serialises every use of this connection, and each
  // reader is lent to one thread at a time, so SQLite's mutex is not needed.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected(Error::New("cannot open database " + file + ": " + msg));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // Another process holding the file briefly (a backup, a reader) makes a
  // write wait instead of failing.
  sqlite3_busy_timeout(db.get(), kBusyMilliseconds);
  // A private database does not outlive the process, so nothing is gained
  // by syncing it. A file's commit is on stable storage before it is
  // answered (FULL syncs the log on every commit; the group commit shares
  // that sync among the submissions of a batch), unless asked otherwise.
  const char* sync = scratch                            ? "PRAGMA synchronous=OFF"
                     : durability == Durability::Normal ? "PRAGMA synchronous=NORMAL"
                                                        : "PRAGMA synchronous=FULL";
  if (auto r = exec(db.get(), "PRAGMA journal_mode=WAL"); !r) return std::unexpected(r.error());
  if (auto r = exec(db.get(), sync); !r) return std::unexpected(r.error());
  // A log that grew while a checkpoint could not start it over is cut back
  // to this size once it does.
  if (auto r = exec(db.get(), "PRAGMA journal_size_limit=8388608"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = exec(db.get(), "PRAGMA foreign_keys=ON"); !r) return std::unexpected(r.error());

  auto version = userVersion(db.get());
  if (!version) return std::unexpected(version.error());
  if (*version != 0 && *version != kSchemaVersion) {
    return std::unexpected(Error::New("database " + file + " has schema version " +
                                      std::to_string(*version) + ", this service reads " +
                                      std::to_string(kSchemaVersion)));
  }
  if (auto r = exec(db.get(), kSchema); !r) return std::unexpected(r.error());
  // Added to files made before the query indexes existed, too.
  if (auto r = exec(db.get(), kQueryIndexes); !r) return std::unexpected(r.error());
  if (auto r = exec(db.get(), kSetSchemaVersion); !r) return std::unexpected(r.error());

  WriterSettings settings;
  settings.Synchronous = static_cast<int>(pragmaValue(db.get(), "PRAGMA synchronous"));
  settings.JournalSizeLimit = pragmaValue(db.get(), "PRAGMA journal_size_limit");

  std::unique_ptr<Store> store(new Store(std::move(db), std::move(file), std::move(scratch)));
  store->settings = settings;
  if (auto r = store->prepare(); !r) return std::unexpected(r.error());
  // In place of SQLite's automatic checkpoint, which never waits for reads
  // and so cannot start the log over while they overlap.
  sqlite3_wal_hook(store->db.get(), &Store::noteLogFrames, store.get());
  return store;
}

Result<void> Store::prepare() {
  const std::pair<SqliteStatement*, const char*> all[] = {
      {&stmts->begin, "BEGIN IMMEDIATE"},
      {&stmts->commit, "COMMIT"},
      {&stmts->rollback, "ROLLBACK"},
      {&stmts->savepoint, "SAVEPOINT submission"},
      {&stmts->release, "RELEASE submission"},
      {&stmts->rollbackTo, "ROLLBACK TO submission"},
      {&stmts->findByHash, kFindByHash},
      {&stmts->insertAssertion, kInsertAssertion},
      {&stmts->insertSignature, kInsertSignature},
      {&stmts->bumpAgents, kBumpAgents},
      {&stmts->bumpTotal, kBumpTotal},
  };
  for (const auto& [slot, sql] : all) {
    auto s = preparePersistent(db.get(), sql);
    if (!s) return std::unexpected(s.error());
    *slot = std::move(*s);
  }
  return {};
}

// Readers are opened as they are needed and kept: there are never more than
// requests served at once.
template <class Read>
auto Store::withReader(Read read) -> decltype(read(std::declval<StoreReader&>())) {
  std::unique_ptr<StoreReader> reader;
  {
    std::lock_guard lock(readersMu);
    if (!idleReaders.empty()) {
      reader = std::move(idleReaders.back());
      idleReaders.pop_back();
    }
  }
  if (!reader) {
    auto opened = StoreReader::Open(path);
    if (!opened) return std::unexpected(opened.error());
    reader = std::move(*opened);
  }
  auto result = read(*reader);
  std::lock_guard lock(readersMu);
  idleReaders.push_back(std::move(reader));
  return result;
}

struct Store::Pending {
  const std::string& hash;
  const Assertion& assertion;
  const std::string& objectText;
  const SignatureEntry& signature;
  std::uint64_t receivedAt;
  // Written by the submitter that writes it, read by its own once `done`
  // (set under the queue's lock) says so.
  std::optional<Result<InsertOutcome>> result;
  bool done = false;
};

Result<InsertOutcome> Store::Insert(const std::string& hash, const Assertion& assertion,
                                    const SignatureEntry& signature, std::uint64_t receivedAt) {
  // Encoded before queueing: the JSON text is all the store keeps of the
  // value, and encoding needs no shared state.
  std::string objectText;
  if (auto r = detail::appendJSON(objectText, assertion.Object.Value); !r) {
    return std::unexpected(r.error());
  }
  Pending mine{hash, assertion, objectText, signature, receivedAt, std::nullopt};
  std::unique_lock lock(queueMu);
  queue.push_back(&mine);
  // Another submitter may write this one with its own; otherwise this one
  // writes every submission queued by then, its own among them.
  queueDone.wait(lock, [&] { return mine.done || !writing; });
  if (!mine.done) {
    writing = true;
    std::vector<Pending*> batch;
    batch.swap(queue);
    lock.unlock();
    applyBatch(batch);
    lock.lock();
    for (Pending* p : batch) p->done = true;
    writing = false;
    queueDone.notify_all();
  }
  return std::move(*mine.result);
}

Store::QueueState Store::Queue() {
  std::lock_guard lock(queueMu);
  return {queue.size(), writing};
}

void Store::applyBatch(const std::vector<Pending*>& batch) {
  const auto failAll = [&batch](const Error& e) {
    for (Pending* p : batch) {
      if (!p->result || *p->result) p->result = std::unexpected(e);
    }
  };
  {
    StatementUse begin(stmts->begin.get());
    if (sqlite3_step(begin.get()) != SQLITE_DONE) {
      failAll(sqliteError(db.get(), "starting a transaction"));
      return;
    }
  }
  // A lone submission needs no savepoint: the transaction is its own.
  const bool savepoints = batch.size() > 1;
  bool anyStored = false;
  bool intact = true;
  for (Pending* p : batch) {
    p->result = applyOne(*p, savepoints, intact);
    anyStored = anyStored || p->result->has_value();
    if (!intact) {
      // A submission that could not be undone spoils the transaction.
      failAll(p->result->error());
      anyStored = false;
      break;
    }
  }
  if (anyStored) {
    StatementUse commit(stmts->commit.get());
    if (sqlite3_step(commit.get()) != SQLITE_DONE) failAll(sqliteError(db.get(), "committing"));
  }
  // A failed COMMIT can leave the transaction open, as does a lone failure.
  if (sqlite3_get_autocommit(db.get()) == 0) {
    StatementUse rollback(stmts->rollback.get());
    (void)sqlite3_step(rollback.get());
  }
  checkpointIfDue();
}

int Store::noteLogFrames(void* store, sqlite3*, const char*, int frames) {
  static_cast<Store*>(store)->logFrames = frames;
  return SQLITE_OK;
}

// A RESTART checkpoint copies the log into the database, then waits (through
// the busy handler) until no read uses the log, so that the next commit
// writes it from its start again. Reads that begin meanwhile read the
// database file and do not hold it up; those under way are waited for
// briefly, as long as a query takes, unless the log is overdue.
void Store::checkpointIfDue() {
  if (logFrames < nextCheckpoint) return;
  const bool overdue = logFrames >= kOverdueFrames;
  sqlite3_busy_timeout(db.get(), overdue ? kBusyMilliseconds : 100);
  const int rc =
      sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_busy_timeout(db.get(), kBusyMilliseconds);
  if (rc == SQLITE_OK) {
    logFrames = 0;
    nextCheckpoint = kCheckpointFrames;
  } else {
    nextCheckpoint = logFrames + kCheckpointFrames / 4;
  }
}

Result<InsertOutcome> Store::applyOne(const Pending& p, bool ownSavepoint, bool& intact) {
  const auto step = [this](SqliteStatement& s) {
    StatementUse use(s.get());
    return sqlite3_step(use.get()) == SQLITE_DONE;
  };
  if (ownSavepoint && !step(stmts->savepoint)) {
    return std::unexpected(sqliteError(db.get(), "starting a savepoint"));
  }
  auto outcome = insertLocked(p.hash, p.assertion, p.objectText, p.signature, p.receivedAt);
  if (!ownSavepoint) return outcome;
  // A failed submission leaves nothing behind; the others stay.
  if ((!outcome && !step(stmts->rollbackTo)) || !step(stmts->release)) {
    intact = false;
    return std::unexpected(sqliteError(db.get(), "ending a savepoint"));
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
  // A new claim was stored with its first agent counted already.
  if (added && !created) {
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
  return withReader([&filter](StoreReader& r) { return r.Query(filter); });
}

Result<std::uint64_t> Store::Count() {
  return withReader([](StoreReader& r) { return r.Count(); });
}

}  // namespace trelm::service
