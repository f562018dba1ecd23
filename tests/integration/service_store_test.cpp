// SPDX-License-Identifier: Apache-2.0
// The service's store on real SQLite: the query statements of every filter
// combination on a large table (their plans, and how many rows a full scan
// would step through), reads beside a write in progress, and the private
// database that lasts as long as its store.

#include <sqlite3.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/query_sql.hpp"
#include "service/sqlite.hpp"
#include "service/store.hpp"
#include "testing/matchers.hpp"
#include "testing/waiting.hpp"
#include "trelm/trelm.hpp"

namespace trelm {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::Not;
namespace fs = std::filesystem;

// A directory of the test's own, removed with it.
struct TempDir {
  fs::path dir =
      fs::temp_directory_path() / ("trelm-store-test-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(dir); }
  ~TempDir() { fs::remove_all(dir); }
};

service::SqliteDb openDirect(const std::string& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_busy_timeout(raw, 5000);
  return service::SqliteDb(raw);
}

void run(sqlite3* db, const char* sql) { ASSERT_THAT(service::exec(db, sql), IsOk()) << sql; }

Result<service::InsertOutcome> insert(service::Store& store, const std::string& subject) {
  auto a = NewAssertion(subject, "p").WithNumber(1).WithSourceHash(std::string(64, '0')).Build();
  const std::string hash = std::string(63, 'a') + subject.back();
  return store.Insert(hash, a, SignatureEntry{std::string(64, 'b'), std::string(128, 'c'), 1}, 1);
}

// 20,000 claims over 500 subjects, 50 predicates, 5 lifecycle stages and 100
// epochs, written straight into the file of a store.
constexpr int kRows = 20'000;
void fillLargeTable(sqlite3* db) {
  run(db, R"sql(
    WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000)
    INSERT INTO assertions (hash, subject, predicate, object_type, object_value, confidence,
                            source_hash, epoch, lifecycle, received_at, agent_count)
    SELECT printf('%064d', x), 'S' || (x % 500), 'P' || (x % 50), 'number', '1', (x % 97) / 97.0,
           printf('%064d', 0), 'E' || (x % 100),
           CASE x % 5 WHEN 0 THEN 'Draft' WHEN 1 THEN 'Review' WHEN 2 THEN 'Approved'
                      WHEN 3 THEN 'Retired' ELSE 'Archived' END,
           x, x % 3
    FROM n;
    UPDATE totals SET assertions = 20000 WHERE id = 1;)sql");
}

std::string planOf(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &raw, nullptr),
            SQLITE_OK)
      << sql;
  service::SqliteStatement s(raw);
  std::string plan;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    plan += service::columnText(s.get(), 3) + "\n";
  }
  return plan;
}

// Rows a full scan stepped through while the statement ran once.
int fullScanSteps(sqlite3* db, const std::string& sql, const service::QueryFilter& f) {
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sql;
  service::SqliteStatement s(raw);
  const std::optional<std::string>* values[] = {&f.Subject, &f.Predicate, &f.Lifecycle, &f.Epoch};
  for (int i = 0; i < 4; ++i) {
    if (*values[i]) (void)service::bindText(s.get(), i + 1, **values[i]);
  }
  sqlite3_bind_int64(s.get(), 5, f.Limit);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
  }
  return sqlite3_stmt_status(s.get(), SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
}

// The first column of the first row of `sql`.
std::int64_t queryInt(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &raw, nullptr), SQLITE_OK) << sql;
  service::SqliteStatement s(raw);
  EXPECT_EQ(sqlite3_step(s.get()), SQLITE_ROW) << sql;
  return sqlite3_column_int64(s.get(), 0);
}

// What the store must count: the plain reading of the filters.
std::int64_t referenceCount(sqlite3* db, const service::QueryFilter& f) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT COUNT(*) FROM assertions WHERE (?1 IS NULL OR subject = ?1) AND "
                     "(?2 IS NULL OR predicate = ?2) AND (?3 IS NULL OR lifecycle = ?3) AND "
                     "(?4 IS NULL OR epoch = ?4)",
                     -1, &raw, nullptr);
  service::SqliteStatement s(raw);
  const std::optional<std::string>* values[] = {&f.Subject, &f.Predicate, &f.Lifecycle, &f.Epoch};
  for (int i = 0; i < 4; ++i) (void)service::bindOptional(s.get(), i + 1, *values[i]);
  sqlite3_step(s.get());
  return sqlite3_column_int64(s.get(), 0);
}

TEST(ServiceStore, EveryFilterCombinationIsServedByAnIndex) {
  TempDir tmp;
  const std::string path = (tmp.dir / "large.db").string();
  auto store = service::Store::Open(path);
  ASSERT_THAT(store, IsOk());
  auto db = openDirect(path);
  fillLargeTable(db.get());

  // Values that match together: x % 500 == 20 implies x % 50 == 20,
  // x % 100 == 20 and x % 5 == 0, so every combination matches some rows.
  for (unsigned bits = 0; bits < service::kFilterCombinations; ++bits) {
    service::QueryFilter f;
    if (bits & service::kFilterSubject) f.Subject = "S20";
    if (bits & service::kFilterPredicate) f.Predicate = "P20";
    if (bits & service::kFilterLifecycle) f.Lifecycle = "Draft";
    if (bits & service::kFilterEpoch) f.Epoch = "E20";
    ASSERT_EQ(service::filterBits(f), bits);
    for (const auto order : {service::QueryOrder::Newest, service::QueryOrder::Consensus}) {
      f.Order = order;
      SCOPED_TRACE("filters " + std::to_string(bits) +
                   (order == service::QueryOrder::Consensus ? ", consensus" : ", newest"));
      for (const std::string& sql :
           {service::countStatement(bits), service::pageStatement(bits, order)}) {
        const std::string plan = planOf(db.get(), sql);
        // The index of the filter that picks out the fewest claims leads.
        const bool isCount = sql == service::countStatement(bits);
        const bool subjectAndPredicate =
            (bits & (service::kFilterSubject | service::kFilterPredicate)) ==
            (service::kFilterSubject | service::kFilterPredicate);
        const char* index = subjectAndPredicate                  ? "assertions_subject_predicate"
                            : (bits & service::kFilterSubject)   ? "assertions_subject"
                            : (bits & service::kFilterPredicate) ? "assertions_predicate"
                            : (bits & service::kFilterEpoch)     ? "assertions_epoch"
                            : (bits & service::kFilterLifecycle) ? "assertions_lifecycle"
                            : (!isCount && order == service::QueryOrder::Consensus)
                                ? "assertions_consensus"
                                : nullptr;
        if (index != nullptr) {
          EXPECT_THAT(plan, ContainsRegex(std::string("INDEX ") + index + "( |\n)")) << sql << "\n"
                                                                                     << plan;
        } else {
          EXPECT_THAT(plan, Not(HasSubstr("INDEX"))) << sql << "\n" << plan;
        }
        // The newest of any matches are read in id order from the index,
        // stopping after the page: never a sort of every match.
        if (!isCount && order == service::QueryOrder::Newest) {
          EXPECT_THAT(plan, Not(HasSubstr("TEMP B-TREE"))) << sql << "\n" << plan;
        }
        if (bits != 0) {
          // Every filtered statement searches an index, and no row is
          // reached by a full scan.
          EXPECT_THAT(plan, Not(HasSubstr("SCAN assertions"))) << sql << "\n" << plan;
          EXPECT_EQ(fullScanSteps(db.get(), sql, f), 0) << sql << "\n" << plan;
        } else {
          // Unfiltered, the total is kept, and the page is read in its
          // order, stopping after the page: no sort of the whole table.
          EXPECT_THAT(plan, Not(HasSubstr("TEMP B-TREE"))) << sql << "\n" << plan;
          EXPECT_LE(fullScanSteps(db.get(), sql, f), f.Limit) << sql << "\n" << plan;
        }
      }
      auto page = (*store)->Query(f);
      ASSERT_THAT(page, IsOk());
      const std::int64_t expected = referenceCount(db.get(), f);
      EXPECT_EQ(page->TotalCount, expected);
      EXPECT_EQ(static_cast<std::int64_t>(page->Records.size()),
                std::min<std::int64_t>(expected, f.Limit));
    }
  }
  EXPECT_EQ(referenceCount(db.get(), {}), kRows);
}

TEST(ServiceStore, ReadsDoNotWaitForAWriteInProgress) {
  TempDir tmp;
  const std::string path = (tmp.dir / "busy.db").string();
  auto store = service::Store::Open(path);
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT(insert(**store, "first1"), IsOk());

  // Another process's write transaction holds the file, so the store's next
  // submission waits for it, holding the store's writer.
  auto other = openDirect(path);
  run(other.get(), "BEGIN IMMEDIATE");
  std::atomic<bool> written{false};
  Result<service::InsertOutcome> second = std::unexpected(Error::New("not run"));
  std::thread writer([&] {
    second = insert(**store, "second2");
    written = true;
  });
  // The submission has the store's writer, and waits for the file.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return (*store)->Queue().Writing; }, std::chrono::seconds(60)));

  auto page = (*store)->Query({});
  auto count = (*store)->Count();
  EXPECT_FALSE(written) << "the reads waited for the write";
  ASSERT_THAT(page, IsOk());
  ASSERT_THAT(count, IsOk());
  EXPECT_EQ(page->TotalCount, 1);
  EXPECT_EQ(*count, 1u);

  run(other.get(), "COMMIT");
  writer.join();
  EXPECT_THAT(second, IsOk());
  EXPECT_EQ((*store)->Count().value(), 2u);
}

TEST(ServiceStore, APrivateDatabaseIsAFileOfItsOwnRemovedWithTheStore) {
  auto store = service::Store::Open("");
  ASSERT_THAT(store, IsOk());
  const fs::path file = (*store)->Path();
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_THAT(insert(**store, "kept1"), IsOk());
  EXPECT_EQ((*store)->Query({}).value().TotalCount, 1);

  store->reset();
  EXPECT_FALSE(fs::exists(file.parent_path())) << file;
  // Another private store starts empty.
  auto next = service::Store::Open("");
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ((*next)->Count().value(), 0u);
}

// Submissions queued while another process holds the database are applied
// together, in one transaction, once it lets go: the first submitter takes
// the writer and waits alone, the ones after it queue behind it.
class BatchedSubmissions {
 public:
  BatchedSubmissions(service::Store& s, const std::string& path, std::vector<std::string> subjects)
      : store(s), other(openDirect(path)), results(subjects.size()) {
    run(other.get(), "BEGIN IMMEDIATE");
    threads.emplace_back([this] { lead = insert(store, "lead0"); });
    waitFor([&](const service::Store::QueueState& q) { return q.Writing && q.Waiting == 0; });
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      threads.emplace_back(
          [this, i, subject = subjects[i]] { results[i] = insert(store, subject); });
    }
    waitFor([&](const service::Store::QueueState& q) { return q.Waiting == subjects.size(); });
    run(other.get(), "COMMIT");
    for (auto& t : threads) t.join();
  }

  // Waits (a minute at most, then the test's checks say what went wrong)
  // until the store's queue is as `ready` says.
  template <class Ready>
  void waitFor(Ready ready) {
    testing::WaitUntil([&] { return ready(store.Queue()); }, std::chrono::seconds(60));
  }

  service::Store& store;
  service::SqliteDb other;
  Result<service::InsertOutcome> lead = std::unexpected(Error::New("not run"));
  std::vector<Result<service::InsertOutcome>> results;

 private:
  std::vector<std::thread> threads;
};

std::int64_t matches(service::Store& store, const std::string& subject) {
  service::QueryFilter f;
  f.Subject = subject;
  return store.Query(f).value().TotalCount;
}

TEST(ServiceStore, OneSubmissionFailingInItsSavepointLeavesTheRestOfTheBatchStored) {
  TempDir tmp;
  const std::string path = (tmp.dir / "batch.db").string();
  auto store = service::Store::Open(path);
  ASSERT_THAT(store, IsOk());
  auto db = openDirect(path);
  run(db.get(),
      "CREATE TRIGGER seeded_fault BEFORE INSERT ON assertions WHEN NEW.subject = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'seeded fault'); END");

  BatchedSubmissions batch(**store, path, {"good1", "poison", "good2", "good3"});
  ASSERT_THAT(batch.lead, IsOk());
  EXPECT_FALSE(batch.results[1].has_value());
  for (std::size_t i : {0u, 2u, 3u}) {
    ASSERT_THAT(batch.results[i], IsOk()) << i;
    EXPECT_EQ(*batch.results[i], service::InsertOutcome::Created) << i;
  }
  for (const char* subject : {"lead0", "good1", "good2", "good3"}) {
    EXPECT_EQ(matches(**store, subject), 1) << subject;
  }
  EXPECT_EQ(matches(**store, "poison"), 0);
  EXPECT_EQ((*store)->Count().value(), 4u);
}

TEST(ServiceStore, AFailedCommitFailsEverySubmissionOfItsBatch) {
  TempDir tmp;
  const std::string path = (tmp.dir / "commit.db").string();
  auto store = service::Store::Open(path);
  ASSERT_THAT(store, IsOk());
  auto db = openDirect(path);
  // A deferred foreign key is checked only at COMMIT: one submission makes
  // the whole transaction fail there.
  run(db.get(),
      "CREATE TABLE seeded_guard (hash TEXT REFERENCES assertions (hash) DEFERRABLE INITIALLY "
      "DEFERRED);"
      "CREATE TRIGGER seeded_fault AFTER INSERT ON assertions WHEN NEW.subject = 'spoil' "
      "BEGIN INSERT INTO seeded_guard VALUES ('no such claim'); END");

  BatchedSubmissions batch(**store, path, {"good1", "spoil", "good2"});
  ASSERT_THAT(batch.lead, IsOk());
  for (std::size_t i = 0; i < batch.results.size(); ++i) {
    EXPECT_FALSE(batch.results[i].has_value()) << i << " was answered as stored";
  }
  for (const char* subject : {"good1", "spoil", "good2"}) {
    EXPECT_EQ(matches(**store, subject), 0) << subject;
  }
  EXPECT_EQ((*store)->Count().value(), 1u);
  // The writer is usable again.
  EXPECT_THAT(insert(**store, "after9"), IsOk());
  EXPECT_EQ((*store)->Count().value(), 2u);
}

TEST(ServiceStore, TheLogStaysSmallWhileReadsOverlapWrites) {
  TempDir tmp;
  const std::string path = (tmp.dir / "log.db").string();
  // Without syncing, to be quick; the checkpoints are the same.
  auto store = service::Store::Open(path, service::Durability::Normal);
  ASSERT_THAT(store, IsOk());
  std::atomic<bool> done{false};
  std::atomic<int> readsNotBegun{0};
  // A read is open at every moment: two connections take turns, each
  // beginning its read before the other ends its own, a few milliseconds
  // later. So there is never a moment without a read that began before the
  // latest commit, as SQLite's own checkpoint needs to start the log over;
  // yet every read ends soon, even on a busy machine, as this thread sleeps
  // while it holds one.
  std::thread reader([&] {
    service::SqliteDb db[2] = {openDirect(path), openDirect(path)};
    service::SqliteStatement read[2];
    for (int k = 0; k < 2; ++k) {
      read[k] = service::preparePersistent(db[k].get(), "SELECT max(id) FROM assertions").value();
    }
    // A statement that has stepped to its row holds its read until reset.
    const auto begin = [&](int k) {
      if (sqlite3_step(read[k].get()) != SQLITE_ROW) ++readsNotBegun;
    };
    begin(0);
    for (int k = 1; !done; k ^= 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      begin(k);
      sqlite3_reset(read[k ^ 1].get());
    }
    for (auto& r : read) sqlite3_reset(r.get());
  });
  // And the store's own reads beside them, paced so as not to take the
  // cores: a query that left its read open would hold the log as well.
  std::atomic<int> queries{0};
  std::thread querier([&] {
    service::QueryFilter newest;
    newest.Limit = 1;
    while (!done) {
      if ((*store)->Query(newest)) ++queries;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // About ten pages of log per claim (its row's and its index entries'):
  // many times the checkpoint interval.
  const std::string big(3000, 'v');
  std::uintmax_t largest = 0;
  for (int i = 0; i < 4 * service::Store::kCheckpointFrames; ++i) {
    auto a = NewAssertion("S" + std::to_string(i), "p")
                 .WithObject(ObjectValue{"string", json::Value(big)})
                 .WithSourceHash(std::string(64, '0'))
                 .Build();
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064d", i);
    ASSERT_THAT((*store)->Insert(hash, a,
                                 SignatureEntry{std::string(64, 'b'), std::string(128, 'c'), 1}, 1),
                IsOk());
    std::error_code ec;
    largest = std::max(largest, fs::file_size(path + "-wal", ec));
  }
  done = true;
  reader.join();
  querier.join();
  EXPECT_EQ(readsNotBegun.load(), 0);
  EXPECT_GT(queries.load(), 0);
  // The log's frames: a 32-byte header, then a page and its 24-byte header
  // each. A checkpoint is due after kCheckpointFrames; the reads it waits
  // for end within milliseconds, so the first or one of the retries after
  // it starts the log over. Not started over, the log would hold every
  // claim's pages, tens of times the interval.
  auto db = openDirect(path);
  const std::int64_t pageSize = queryInt(db.get(), "PRAGMA page_size");
  ASSERT_GT(pageSize, 0);
  const auto frames = static_cast<std::int64_t>(largest > 32 ? largest - 32 : 0) / (pageSize + 24);
  EXPECT_LT(frames, 2 * service::Store::kCheckpointFrames) << largest << " bytes of log";
  EXPECT_GT(frames, 0);
}

TEST(ServiceStore, AFileIsSyncedOnEveryCommitUnlessAskedOtherwise) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string path;
    service::Durability durability;
    int synchronous;
  };
  const Case cases[] = {
      {"a file, by default", (tmp.dir / "full.db").string(), service::Durability::Full, 2},
      {"a file, asked for normal", (tmp.dir / "normal.db").string(), service::Durability::Normal,
       1},
      // Gone with the process: nothing to sync it for.
      {"a private database", "", service::Durability::Full, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto store = k.durability == service::Durability::Full
                     ? service::Store::Open(k.path)
                     : service::Store::Open(k.path, k.durability);
    ASSERT_THAT(store, IsOk());
    EXPECT_EQ((*store)->Settings().Synchronous, k.synchronous);
    EXPECT_EQ((*store)->Settings().JournalSizeLimit, 8 << 20);
  }
}

// A read held open for long keeps the log from starting over, so it grows;
// once the read ends, the log starts over and is cut back under its limit.
TEST(ServiceStore, TheLogShrinksBackAfterALongHeldRead) {
  TempDir tmp;
  const std::string path = (tmp.dir / "held.db").string();
  auto store = service::Store::Open(path, service::Durability::Normal);
  ASSERT_THAT(store, IsOk());
  const auto logSize = [&] {
    std::error_code ec;
    const auto n = fs::file_size(path + "-wal", ec);
    return ec ? std::uintmax_t{0} : n;
  };
  const std::string big(3000, 'v');
  int next = 0;
  const auto insertOne = [&] {
    auto a = NewAssertion("S" + std::to_string(next), "p")
                 .WithObject(ObjectValue{"string", json::Value(big)})
                 .WithSourceHash(std::string(64, '0'))
                 .Build();
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064d", next++);
    return (*store)->Insert(hash, a, SignatureEntry{std::string(64, 'b'), std::string(128, 'c'), 1},
                            1);
  };
  constexpr std::uintmax_t kLimit = 8 << 20;
  {
    auto db = openDirect(path);
    service::SqliteStatement read =
        service::preparePersistent(db.get(), "SELECT max(id) FROM assertions").value();
    ASSERT_THAT(insertOne(), IsOk());
    // Stepped to its row, the statement holds its read until reset.
    ASSERT_EQ(sqlite3_step(read.get()), SQLITE_ROW);
    while (logSize() < kLimit + (4 << 20) && next < 5000) ASSERT_THAT(insertOne(), IsOk());
    ASSERT_GE(logSize(), kLimit + (4 << 20));
    sqlite3_reset(read.get());
  }
  // Commits go on; within a few checkpoint intervals the log is cut back.
  for (int i = 0; i < 4 * service::Store::kCheckpointFrames && logSize() > kLimit; ++i) {
    ASSERT_THAT(insertOne(), IsOk());
  }
  EXPECT_LE(logSize(), kLimit);
}

}  // namespace
}  // namespace trelm
