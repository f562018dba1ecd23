// SPDX-License-Identifier: Apache-2.0
#pragma once

// The service's storage: signed assertions and their signature entries in
// SQLite, in WAL mode. Submissions go through one write connection, one
// after the other, so none is lost: the submissions waiting while one is
// written are applied together in one transaction, each in a savepoint of
// its own, which spares a commit (the costly part) per submission. Queries
// and counts go through read connections of their own, which neither wait
// for the writer nor hold it up. Every statement is prepared once, with
// bound parameters.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sqlite.hpp"
#include "trelm/assertion.hpp"
#include "trelm/errors.hpp"
#include "trelm/query.hpp"

namespace trelm::service {

class StoreReader;

/// What a submission did to the store.
enum class InsertOutcome {
  Created,    ///< a claim not stored before; stored with its one signature entry
  CoSigned,   ///< the claim was stored already; this agent's entry was added
  Unchanged,  ///< the claim was stored already, signed by this agent too
};

/// When a file database's commit counts as done.
enum class Durability {
  Full,    ///< on stable storage: the log is synced before the commit returns
  Normal,  ///< written to the log, synced at the next checkpoint; a power loss
           ///< or an operating system crash can undo the last commits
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

/// The most bytes of stored records one page holds: a page ends before the
/// record that would take it past this, but always holds one record.
inline constexpr std::size_t kMaxPageBytes = std::size_t{4} << 20;

/// One page of matches, each record as its JSON text (the keys of
/// `AssertionResponse`), and the count of all matches.
struct QueryPage {
  std::vector<std::string> Records;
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
  /// Opens (creating if needed) the database at `path`, with a busy
  /// time-out so that other processes reading it do not make writes fail.
  /// A submission is answered once its commit is done as `durability` says.
  /// The write-ahead log is checkpointed and started over every few
  /// megabytes, waiting briefly for the reads that use it, so that it stays
  /// small while reads overlap (see `kCheckpointFrames`).
  /// When `path` is empty the database is private and lasts as long as the
  /// store: a file in a directory of its own under the temporary directory
  /// ($TMPDIR, else /tmp), readable only by this user, written without
  /// syncing, and removed with the store. (Readers beside the writer need
  /// WAL, and WAL needs a file.)
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(
      const std::string& path, Durability durability = Durability::Full);

  /// Log frames (database pages) after which a checkpoint starts the log
  /// over; one that has to wait longer for reads is tried again a little
  /// later, and past `kOverdueFrames` it waits as long as reads take.
  static constexpr int kCheckpointFrames = 1000;
  static constexpr int kOverdueFrames = 16000;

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
  /// signing time, and the number of all matches, all read from one
  /// committed state. Every combination of filters is served by an index.
  /// The page ends early, before `filter.Limit` records, when the next
  /// record would take it past `kMaxPageBytes`.
  [[nodiscard]] Result<QueryPage> Query(const QueryFilter& filter);

  /// The number of stored claims.
  [[nodiscard]] Result<std::uint64_t> Count();

  /// Submissions waiting for the submitter that is writing, and whether one
  /// is; a snapshot, for diagnostics and tests.
  struct QueueState {
    std::size_t Waiting = 0;
    bool Writing = false;
  };
  [[nodiscard]] QueueState Queue();

  /// The writer connection's settings as SQLite reports them once `Open`
  /// has set them (PRAGMA synchronous: 0 off, 1 normal, 2 full; and the
  /// log's size limit in bytes); for diagnostics and tests.
  struct WriterSettings {
    int Synchronous = -1;
    std::int64_t JournalSizeLimit = -1;
  };
  [[nodiscard]] const WriterSettings& Settings() const { return settings; }

  /// The database file (for a private database, the one in its directory).
  [[nodiscard]] const std::string& Path() const { return path; }

 private:
  struct Statements;
  // Removes the directory of a private database, after every connection.
  struct ScratchDirectory {
    std::filesystem::path dir;
    ~ScratchDirectory();
  };

  Store(SqliteDb db, std::string path, std::unique_ptr<ScratchDirectory> scratch);
  [[nodiscard]] Result<void> prepare();
  template <class Read>
  auto withReader(Read read) -> decltype(read(std::declval<StoreReader&>()));
  [[nodiscard]] Result<InsertOutcome> insertLocked(const std::string& hash,
                                                   const Assertion& assertion,
                                                   const std::string& objectText,
                                                   const SignatureEntry& signature,
                                                   std::uint64_t receivedAt);

  std::unique_ptr<ScratchDirectory> scratch;
  std::string path;
  WriterSettings settings;
  struct Pending;
  void applyBatch(const std::vector<Pending*>& batch);
  void checkpointIfDue();
  static int noteLogFrames(void* store, sqlite3* db, const char* name, int frames);
  [[nodiscard]] Result<InsertOutcome> applyOne(const Pending& p, bool ownSavepoint, bool& intact);

  std::mutex queueMu;  // guards `queue` and `writing`
  std::condition_variable queueDone;
  std::vector<Pending*> queue;
  bool writing = false;  // one submitter at a time applies the queue
  SqliteDb db;           // the writer's connection, used only by the submitter writing
  int logFrames = 0;     // in the write-ahead log after the last commit
  int nextCheckpoint = kCheckpointFrames;
  std::unique_ptr<Statements> stmts;
  std::mutex readersMu;  // held only to take or return a reader
  std::vector<std::unique_ptr<StoreReader>> idleReaders;
};

}  // namespace trelm::service
