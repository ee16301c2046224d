/*
 * Checks the sync ledger, a SQLite database opened through a slot: its schema, migrations, file
 * permissions, locking, statement reuse and error texts. Tests of opening pass a resolver that
 * names a temporary folder, and many then inspect the file through a separate plain connection, so
 * the outcome is judged by what is on disk. Tests built on the fixture start with a ledger that is
 * already open. The slot keeps a writer and a reader connection, and the guard from
 * sync_ledger_connection holds the lock of the one it was asked for. A test must therefore let
 * that guard go before it calls a ledger function on the same connection again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_clock.h"
#include "ledger_fixture.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/ledger/ledger_meta.h"

namespace tessaran::sync {
namespace {

using testing::LedgerFixture;
namespace fs = std::filesystem;

// Goes around open_sync_ledger, so no migration runs: tests use it to lay down a starting file or
// to look at the result. SQLite creates a missing file here but not a missing folder, so the
// parent must exist. The 10 second busy timeout lets it wait out a lock held by another
// connection.
sqlite::Connection open_plain(const fs::path& file) {
  auto conn = sqlite::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn) << conn.error();
  (void)conn->set_busy_timeout(10000);
  return std::move(*conn);
}

// Collects one column of every row as text. Queries that need several columns, or integers, join
// them with || in SQL, which turns each row into one comparable string. A failed query is recorded
// as a test failure and gives an empty list, so the caller keeps running.
std::vector<std::string> texts(sqlite::Connection& conn, const std::string& sql, int column = 0) {
  auto rows = sqlite::query_rows<std::string>(
      conn, sql, {}, [column](const sqlite::Statement& row) { return row_get_text(row, column); });
  EXPECT_TRUE(rows) << rows.error();
  return rows ? *rows : std::vector<std::string>{};
}

// Reads the first column of a single row. After a failed read the failure is recorded and -1 is
// returned, so a caller that expects -1 could not tell the two apart by value.
std::int64_t int_of(sqlite::Connection& conn, const std::string& sql) {
  auto value =
      sqlite::query_row<std::int64_t>(conn, sql, {}, [](const sqlite::Statement& row) { return row_get_int(row, 0); });
  EXPECT_TRUE(value) << value.error();
  return value ? *value : -1;
}

// The folder is captured by value, so the resolver stays usable after the argument is gone.
AppDataResolver fixed(fs::path folder) {
  return [folder] { return Result<fs::path>(folder); };
}

TEST(LedgerOpen, NewFileGetsTheCurrentSchema) {
  tessaran::testing::TempDir dir;
  LedgerSlot slot;
  // Neither "missing" nor "app" exists yet, so opening has to create both levels of the path.
  const fs::path app = dir.path() / "missing" / "app";
  auto ledger = open_sync_ledger(slot, fixed(app));
  ASSERT_TRUE(ledger) << ledger.error();
  EXPECT_EQ(slot.get(), *ledger);

  auto conn = open_plain(app / "sync-ledger.sqlite");
  EXPECT_EQ(int_of(conn, "PRAGMA user_version"), 7);
  // WAL mode is stored in the database file, which is why a separate connection sees it too.
  EXPECT_EQ(texts(conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The names come back in table order, and that order is part of the check. ALTER TABLE appends
  // columns at the end, so a new file has to list the later columns last to match a migrated one.
  EXPECT_EQ(texts(conn, "SELECT name FROM pragma_table_info('entries')"),
            (std::vector<std::string>{"id", "folder_reference", "direction", "file_reference", "creation_sqid",
                                      "family_uuid", "local_rel_path", "size", "mtime", "content_hash", "state",
                                      "missing_count", "last_seen_at", "created_at", "updated_at", "ignore_reason",
                                      "external_id", "moved_away_at"}));
  // Rows follow the table's column order, not the IN list: id, size, state, missing_count. The
  // parts are type, NOT NULL flag, default and primary key position, so "INTEGER 1 0 0" is
  // missing_count: an integer, not null, default 0, no key. The coalesce is needed because joining
  // a NULL default would make the whole string NULL.
  EXPECT_EQ(texts(conn,
                  "SELECT type || ' ' || \"notnull\" || ' ' || coalesce(dflt_value, '-') || ' ' || pk "
                  "FROM pragma_table_info('entries') WHERE name IN ('id', 'state', 'missing_count', 'size')"),
            (std::vector<std::string>{"INTEGER 0 - 1", "INTEGER 0 - 0", "TEXT 1 - 0", "INTEGER 1 0 0"}));
  EXPECT_EQ(
      texts(conn, "SELECT name FROM pragma_table_info('activity')"),
      (std::vector<std::string>{"id", "folder_reference", "kind", "file_name", "detail", "at", "creation_reference"}));
  // The key column shows 0 for NOT NULL although it is the primary key: SQLite does not imply NOT
  // NULL for a primary key that is not an INTEGER one.
  EXPECT_EQ(texts(conn, "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk FROM pragma_table_info('meta')"),
            (std::vector<std::string>{"key TEXT 0 1", "value TEXT 1 0"}));
  // Origin 'c' keeps the indexes made by CREATE INDEX and leaves out those SQLite adds for
  // constraints. The two digits are unique and partial, so "1 1" marks idx_entries_down as both.
  EXPECT_EQ(texts(conn,
                  "SELECT name || ' ' || \"unique\" || ' ' || partial FROM pragma_index_list('entries') "
                  "WHERE origin = 'c' ORDER BY name"),
            (std::vector<std::string>{"idx_entries_down 1 1", "idx_entries_folder 0 0", "idx_entries_hash 0 0",
                                      "idx_entries_in_progress 0 1"}));
  EXPECT_EQ(texts(conn, "SELECT name FROM pragma_index_info('idx_entries_down')"),
            (std::vector<std::string>{"folder_reference", "creation_sqid"}));
  const auto down_sql = texts(conn, "SELECT sql FROM sqlite_master WHERE name = 'idx_entries_down'");
  ASSERT_EQ(down_sql.size(), 1u);
  EXPECT_NE(down_sql[0].find("WHERE direction = 'down' AND creation_sqid IS NOT NULL"), std::string::npos);
  // The version is kept twice, as user_version and as a meta row, and the two have to agree.
  EXPECT_EQ(texts(conn, "SELECT value FROM meta WHERE key = 'schema_version'"), std::vector<std::string>{"7"});
}

// A version-5 ledger as an older build left it: no added columns, old ignore
// reasons and an old-form meta key.
void write_old_ledger(const fs::path& file, int version) {
  // The tables are the same whatever version is passed; only the number stamped on the file
  // differs. The connection closes on return, before the caller opens the ledger. A failed ASSERT
  // leaves only this helper, not the calling test.
  auto conn = open_plain(file);
  // The rows cover both sides of the rewrite of ignore reasons. Rows 'a' and 'b' carry texts that
  // get replaced and 'c' one that does not. Row 'd' and the 'up' row share a reason that stays,
  // one being failed rather than ignored, the other not a download. Of the two meta keys, only the
  // extid one is to be dropped.
  ASSERT_TRUE(conn.execute_batch(R"sql(
    CREATE TABLE entries (id INTEGER PRIMARY KEY AUTOINCREMENT, folder_reference TEXT NOT NULL,
      direction TEXT NOT NULL, file_reference TEXT, creation_sqid TEXT, family_uuid TEXT, local_rel_path TEXT,
      size INTEGER, mtime INTEGER, content_hash TEXT, state TEXT NOT NULL, missing_count INTEGER NOT NULL DEFAULT 0,
      last_seen_at INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    CREATE TABLE activity (id INTEGER PRIMARY KEY AUTOINCREMENT, folder_reference TEXT NOT NULL, kind TEXT NOT NULL,
      file_name TEXT NOT NULL, detail TEXT, at INTEGER NOT NULL);
    CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    ALTER TABLE entries ADD COLUMN ignore_reason TEXT;
    INSERT INTO entries (folder_reference, direction, creation_sqid, state, created_at, updated_at, ignore_reason)
      VALUES ('F', 'down', 'a', 'ignored', 1, 1, 'v1 only syncs image/video/audio/3D/design files'),
             ('F', 'down', 'b', 'ignored', 1, 1, 'this 3D model has no downloadable file yet'),
             ('F', 'down', 'c', 'ignored', 1, 1, 'too large'),
             ('F', 'down', 'd', 'failed', 1, 1, 'this creation has no downloadable file'),
             ('F', 'up', NULL, 'ignored', 1, 1, 'this creation has no downloadable file');
    INSERT INTO meta VALUES ('folder:F:extid:9', 'x'), ('folder:F:creation_date_start', 'w');
  )sql"));
  ASSERT_TRUE(conn.execute_batch(fmt::format("PRAGMA user_version = {};", version)));
}

// File names, paths and hashes are nobody else's business.
TEST(LedgerOpen, TheLedgerAndItsWalAndShmFilesArePrivate) {
  tessaran::testing::TempDir dir;
  // The mask covers the set-id and sticky bits as well, so a file with one of those set would not
  // equal 0600 either.
  const auto perms_of = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  const fs::path app = dir.path() / "app";
  {
    // The permissions are checked inside this scope because SQLite normally removes the -wal and
    // -shm files when the last connection closes.
    LedgerSlot slot;
    ASSERT_TRUE(open_sync_ledger(slot, fixed(app)));
    for (const char* name : {"sync-ledger.sqlite", "sync-ledger.sqlite-wal", "sync-ledger.sqlite-shm"}) {
      ASSERT_TRUE(fs::exists(app / name)) << name;
      EXPECT_EQ(perms_of(app / name), fs::perms(0600)) << name;
    }
    EXPECT_EQ(perms_of(app), fs::perms(0700));
  }
  // Files an older build left readable are narrowed when the ledger opens.
  for (const char* name : {"sync-ledger.sqlite", "sync-ledger.sqlite-wal", "sync-ledger.sqlite-shm"}) {
    // After the slot has closed, the side files may be gone, so only those still present are
    // widened to 0644.
    if (fs::exists(app / name)) fs::permissions(app / name, fs::perms(0644));
  }
  // A second slot is needed for a real open: a slot that already holds a ledger hands that one
  // back without touching the files.
  LedgerSlot again;
  ASSERT_TRUE(open_sync_ledger(again, fixed(app)));
  for (const char* name : {"sync-ledger.sqlite", "sync-ledger.sqlite-wal", "sync-ledger.sqlite-shm"}) {
    if (fs::exists(app / name)) {
      EXPECT_EQ(perms_of(app / name), fs::perms(0600)) << name;
    }
  }
}

TEST(LedgerOpen, OldVersionsMigrate) {
  // The versions are one below the current 7, the one the tables were modelled on, the 0 SQLite
  // reports when no version was ever set, and a negative one. The end state must be the same for
  // all of them, even though a file marked 6 still lacks columns here.
  for (int version : {6, 5, 0, -1}) {
    SCOPED_TRACE(version);
    tessaran::testing::TempDir dir;
    write_old_ledger(dir.path() / "sync-ledger.sqlite", version);
    LedgerSlot slot;
    auto ledger = open_sync_ledger(slot, fixed(dir.path()));
    ASSERT_TRUE(ledger) << ledger.error();

    auto conn = open_plain(dir.path() / "sync-ledger.sqlite");
    EXPECT_EQ(int_of(conn, "PRAGMA user_version"), 7);
    const auto columns = texts(conn, "SELECT name FROM pragma_table_info('entries')");
    // The old table already ended with ignore_reason, so the two missing columns are appended
    // after it and the last three names show both what was kept and what was added.
    EXPECT_EQ(std::vector<std::string>(columns.end() - 3, columns.end()),
              (std::vector<std::string>{"ignore_reason", "external_id", "moved_away_at"}));
    EXPECT_EQ(texts(conn, "SELECT name FROM pragma_table_info('activity')").back(), "creation_reference");
    // In id order: 'a' and 'b' get the new text, 'c' keeps "too large", and the failed row and the
    // 'up' row keep their old reason.
    EXPECT_EQ(texts(conn, "SELECT ignore_reason FROM entries ORDER BY id"),
              (std::vector<std::string>{
                  "sync will check this file again after an update", "sync will check this file again after an update",
                  "too large", "this creation has no downloadable file", "this creation has no downloadable file"}));
    // The extid key is gone, the date key survives, and the migration has added schema_version.
    EXPECT_EQ(texts(conn, "SELECT key FROM meta ORDER BY key"),
              (std::vector<std::string>{"folder:F:creation_date_start", "schema_version"}));
    // The old file had no indexes of its own, so all four come from the migration. Automatic
    // indexes have names starting with sqlite_ and do not match the pattern.
    EXPECT_EQ(int_of(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_entries_%'"), 4);
  }
}

// An old meta table without its key column fails the migration after the tables before it
// were made: none of them stays, and the version is unchanged.
TEST(LedgerOpen, AFailedMigrationLeavesNothingBehind) {
  tessaran::testing::TempDir dir;
  {
    // The inner scope closes this connection before the ledger opens the same file.
    auto conn = open_plain(dir.path() / "sync-ledger.sqlite");
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE meta (k TEXT); PRAGMA user_version = 3;"));
  }
  LedgerSlot slot;
  auto failed = open_sync_ledger(slot, fixed(dir.path()));
  ASSERT_FALSE(failed);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // rest of the message comes from SQLite and is left open.
  EXPECT_EQ(failed.error().rfind("Could not migrate the sync ledger: ", 0), 0u) << failed.error();
  EXPECT_EQ(slot.get(), nullptr);
  auto conn = open_plain(dir.path() / "sync-ledger.sqlite");
  EXPECT_EQ(int_of(conn, "PRAGMA user_version"), 3);
  // A half-finished migration would show here as extra tables or indexes beside the meta table the
  // test made.
  EXPECT_EQ(texts(conn, "SELECT name FROM sqlite_master ORDER BY name"), std::vector<std::string>{"meta"});
}

// Version 8 is one ahead of the current 7. Opening still succeeds, but nothing may be created or
// renumbered: a downgrade of the number would make a newer build migrate its own file again.
TEST(LedgerOpen, NewerVersionIsLeftAlone) {
  tessaran::testing::TempDir dir;
  {
    auto conn = open_plain(dir.path() / "sync-ledger.sqlite");
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE other (x); PRAGMA user_version = 8;"));
  }
  LedgerSlot slot;
  auto ledger = open_sync_ledger(slot, fixed(dir.path()));
  ASSERT_TRUE(ledger) << ledger.error();
  auto conn = open_plain(dir.path() / "sync-ledger.sqlite");
  EXPECT_EQ(int_of(conn, "PRAGMA user_version"), 8);
  EXPECT_EQ(texts(conn, "SELECT name FROM sqlite_master"), std::vector<std::string>{"other"});
}

// The pages' reads go through the reader: it answers from the last commit while the
// writer's lock is held and a write is open on it, and sees the write once committed.
TEST(LedgerOpen, TheReaderAnswersWhileTheWriterHoldsAnOpenWrite) {
  tessaran::testing::TempDir dir;
  LedgerSlot slot;
  auto ledger = open_sync_ledger(slot, fixed(dir.path()));
  ASSERT_TRUE(ledger) << ledger.error();
  ASSERT_NE(slot.reader(), nullptr);
  ASSERT_NE(slot.reader(), *ledger);
  // This row is committed before the write below begins, so it is the one row the reader should
  // find while that write is open.
  ASSERT_TRUE(insert_activity(**ledger, new_activity_record("F", "downloaded", "a.jpg", std::nullopt)));
  {
    auto held = sync_ledger_connection(**ledger);
    ASSERT_TRUE(held);
    // Declared after the guard, so it is destroyed first: if an assertion leaves the scope early,
    // the rollback still happens under the writer's lock.
    auto write = sqlite::Transaction::begin(**held);
    ASSERT_TRUE(write);
    ASSERT_TRUE(ledger_execute(**held,
                               "INSERT INTO activity (folder_reference, kind, file_name, at) VALUES "
                               "('F', 'downloaded', 'b.jpg', 1)",
                               {}));
    // The writer's lock is ours: a read through it would wait for us forever.
    auto rows = query_recent_activity(*slot.reader(), 50);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().file_name, "a.jpg");
    ASSERT_TRUE(write->commit());
  }
  // The same reader now returns both a.jpg and b.jpg, so its earlier read did not pin it to the
  // old snapshot.
  auto rows = query_recent_activity(*slot.reader(), 50);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 2u);
  // It only reads.
  auto reader = sync_ledger_connection(*slot.reader());
  ASSERT_TRUE(reader);
  EXPECT_FALSE(ledger_execute(**reader, "DELETE FROM activity", {}));
}

// A copy of the database file alone (what a person backs up) holds every commit once the
// slot closed, also after the engine's stop interrupted its connections with nothing running.
TEST(LedgerOpen, AClosedSlotLeavesEveryRowInTheDatabaseFile) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped first" : "closed");
    tessaran::testing::TempDir dir;
    {
      // The slot's destructor at the end of this scope closes the connections. SQLite folds the
      // WAL into the database file when the last one closes, which is what the copy below depends
      // on.
      LedgerSlot slot;
      auto ledger = open_sync_ledger(slot, fixed(dir.path()));
      ASSERT_TRUE(ledger) << ledger.error();
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(
            insert_activity(**ledger, new_activity_record("F", "downloaded", fmt::format("{}.jpg", i), std::nullopt)));
      }
      // The reader's last read leaves nothing open that would hold the checkpoint up.
      ASSERT_TRUE(query_recent_activity(*slot.reader(), 10));
      if (stopped) slot.stop();
    }
    const fs::path copy = dir.path() / "backup";
    fs::create_directories(copy);
    // Only the main file is copied, and the next check makes sure no WAL lies beside the copy. The
    // 50 rows counted can then only come from the database file itself.
    fs::copy_file(dir.path() / std::string(kLedgerFileName), copy / std::string(kLedgerFileName));
    ASSERT_FALSE(fs::exists(copy / (std::string(kLedgerFileName) + "-wal")));
    auto backup = open_plain(copy / std::string(kLedgerFileName));
    EXPECT_EQ(int_of(backup, "SELECT COUNT(*) FROM activity"), 50);
  }
}

TEST(LedgerOpen, FailuresLeaveTheSlotEmptyAndTheNextCallRetries) {
  tessaran::testing::TempDir dir;
  LedgerSlot slot;
  auto failed = open_sync_ledger(slot, [] { return Result<fs::path>(fail("no known folder")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not resolve the app data directory: no known folder");

  // A file where the folder should go makes the folder step fail.
  const fs::path blocker = dir.path() / "blocker";
  // The temporary stream is closed at the end of the statement, so the blocking file is in place
  // before the open.
  std::ofstream(blocker) << "x";
  failed = open_sync_ledger(slot, fixed(blocker / "app"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Could not create the app data directory: ", 0), 0u) << failed.error();
  EXPECT_EQ(slot.get(), nullptr);

  // A file that is not a database fails the migration; the connection is closed.
  const int live = sqlite::Connection::live_count();
  fs::create_directories(dir.path() / "junk");
  // SQLite does not read the file when it is opened, only at the first access, so bad content is
  // reported by a later step than the open itself.
  std::ofstream(dir.path() / "junk" / "sync-ledger.sqlite") << std::string(4096, 'j');
  failed = open_sync_ledger(slot, fixed(dir.path() / "junk"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not migrate the sync ledger: file is not a database");
  EXPECT_EQ(sqlite::Connection::live_count(), live);
  EXPECT_EQ(slot.get(), nullptr);

  // The path that failed before now works with the same slot, so no earlier failure may be
  // remembered in it.
  fs::remove(blocker);
  auto opened = open_sync_ledger(slot, fixed(blocker / "app"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(slot.get(), *opened);
}

TEST(LedgerOpen, TwoThreadsOpeningAtOnceShareOneConnection) {
  tessaran::testing::TempDir dir;
  LedgerSlot slot;
  const int live = sqlite::Connection::live_count();
  // Each resolver call waits for the other. The test finishes only if both threads reach the
  // resolver, so open_sync_ledger must not call it under a lock that keeps the other thread out.
  std::latch both_in(2);
  // Both threads pass the empty-slot check before either opens.
  AppDataResolver resolver = [&] {
    both_in.arrive_and_wait();
    return Result<fs::path>(dir.path());
  };
  Ledger* seen[2] = {nullptr, nullptr};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of seen, and the elements are read only after the joins, so they need no lock.
    threads.emplace_back([&, i] {
      auto ledger = open_sync_ledger(slot, resolver);
      if (ledger) seen[i] = *ledger;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(slot.get(), seen[0]);
  // The writer and its reader.
  EXPECT_EQ(sqlite::Connection::live_count(), live + 2);
}

TEST_F(LedgerFixture, OpenAgainIsTheSameLedger) {
  // The resolver would fail if it were called, so success means a filled slot answers before the
  // folder is looked up.
  auto again = open_sync_ledger(slot, [] { return Result<fs::path>(fail("not asked")); });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ledger);
}

// Another connection holds the write lock for `hold`, then lets go.
TEST_F(LedgerFixture, LockHeldByAnotherConnection) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
    bool succeeds;
  };
  // The hold time of 0 is not used: in the failing case the lock is kept until the write has given
  // up, however long that takes, so the result does not hang on a guessed delay.
  for (const Case& c : {Case{"under 5 s", std::chrono::milliseconds(800), true},
                        Case{"over 5 s", std::chrono::milliseconds(0), false}}) {
    SCOPED_TRACE(c.name);
    auto other = open_plain(ledger_file());
    // BEGIN IMMEDIATE takes the write lock at once rather than at the first write. OR REPLACE is
    // needed because the first case commits the same 'held' key before the second runs.
    ASSERT_TRUE(other.execute_batch("BEGIN IMMEDIATE; INSERT OR REPLACE INTO meta VALUES ('held', 'x');"));
    std::atomic<bool> writer_done{false};
    std::thread holder([&] {
      if (c.succeeds) {
        std::this_thread::sleep_for(c.hold);
      } else {
        while (!writer_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      (void)other.execute_batch("COMMIT");
    });
    auto written = set_meta_value(*ledger, "k", c.name);
    // Has to be set before the join: in the failing case the holder loops until it sees this flag,
    // and the join would never return.
    writer_done = true;
    // Joined before any ASSERT, since one that returned early would destroy a running std::thread
    // and end the whole program.
    holder.join();
    if (c.succeeds) {
      EXPECT_TRUE(written) << written.error();
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), "Could not write meta \"k\": database is locked");
    }
  }
  // The connection stays usable after the failure.
  auto value = get_meta_value(*ledger, "k");
  ASSERT_TRUE(value) << value.error();
  // The value is still the one from the first case, so the write that timed out left nothing
  // behind.
  EXPECT_EQ(*value, std::optional<std::string>("under 5 s"));
}

TEST_F(LedgerFixture, StatementRules) {
  auto conn = sync_ledger_connection(*ledger);
  ASSERT_TRUE(conn);
  // Two statements in one text are refused, while a comment after the closing semicolon, tried
  // next, is accepted.
  auto two = ledger_execute(**conn, "DELETE FROM meta; DELETE FROM activity", {});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "Multiple statements provided");
  auto trailing_comment = ledger_execute(**conn, "DELETE FROM meta WHERE key = 'x'; -- done", {});
  EXPECT_TRUE(trailing_comment) << trailing_comment.error();
  auto count = ledger_execute(**conn, "DELETE FROM meta WHERE key = ?1", {"a", "b"});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "Wrong number of parameters passed to query. Got 2, needed 1");
  // A SELECT is an error here because ledger_execute is for statements that return no rows.
  auto rows = ledger_execute(**conn, "SELECT 1", {});
  EXPECT_FALSE(rows);

  auto exists = ledger_column_exists(**conn, "entries", "moved_away_at");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  // The table name is full of SQL, yet the answer is a plain "no such column" instead of a syntax
  // error, so the name is handled as data and not pasted into the query unquoted.
  exists = ledger_column_exists(**conn, "entries'); DROP TABLE meta; --", "key");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);

  struct Read {
    const char* sql;
    int index;
    const char* error;
  };
  // Integer reads do not convert: NULL does not become 0 and 1.5 is not cut to 1. Indexes start at
  // 0, so 1 is already out of range for a row with one column.
  for (const Read& r : {Read{"SELECT NULL AS n", 0, "Invalid column type Null at index: 0, name: n"},
                        Read{"SELECT 1.5 AS f", 0, "Invalid column type Real at index: 0, name: f"},
                        Read{"SELECT 'x' AS t", 1, "Invalid column index: 1"}}) {
    SCOPED_TRACE(r.sql);
    auto value = sqlite::query_row<std::int64_t>(
        **conn, r.sql, {}, [&](const sqlite::Statement& row) { return row_get_int(row, r.index); });
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), r.error);
  }
  // Invalid UTF-8 anywhere in a text fails the read, also after a long run of ASCII.
  for (const char* hex : {"ff", "41424344454647ff", "4142434445464748ff", "414243444546474849c0", "4142434445464748c3",
                          "41424344454647484950eda080"}) {
    SCOPED_TRACE(hex);
    // Casting a blob literal puts arbitrary bytes into a TEXT value, since SQLite does not check
    // them. The check has to happen when the text is read.
    auto bad = sqlite::query_row<std::string>(**conn, fmt::format("SELECT CAST(x'{}' AS TEXT)", hex), {},
                                              [](const sqlite::Statement& row) { return row_get_text(row, 0); });
    EXPECT_FALSE(bad);
  }
  for (const char* hex : {"4142434445464748", "41424344454647c3a9", "4142434445464748f09f9880494a4b4c4d4e4f50"}) {
    SCOPED_TRACE(hex);
    auto good = sqlite::query_row<std::size_t>(**conn, fmt::format("SELECT CAST(x'{}' AS TEXT)", hex), {},
                                               [](const sqlite::Statement& row) -> Result<std::size_t> {
                                                 // Only the size leaves the callback, because
                                                 // SQLite's text for a row is not valid past the next
                                                 // step.
                                                 auto text = row_get_text_view(row, 0);
                                                 if (!text) return fail(std::move(text.error()));
                                                 return text->size();
                                               });
    ASSERT_TRUE(good) << good.error();
    // Two hex digits make one byte, so 16 digits give 8. The size counts bytes, not characters.
    EXPECT_EQ(*good, std::strlen(hex) / 2);
  }
}

// Statements are prepared once per text and reused: a reuse carries no old values,
// one still in use gets a twin, and a failed run leaves it usable.
TEST_F(LedgerFixture, CachedStatementsAreReusedSafely) {
  auto conn = sync_ledger_connection(*ledger);
  ASSERT_TRUE(conn);
  // The calls below share this exact text because the cache goes by the text of the statement.
  constexpr const char* kInsert = "INSERT INTO meta VALUES (?1, ?2)";
  ASSERT_TRUE(ledger_execute(**conn, kInsert, {"a", "1"}));
  ASSERT_TRUE(ledger_execute(**conn, kInsert, {"b", "2"}));
  auto count = ledger_execute(**conn, kInsert, {"c"});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "Wrong number of parameters passed to query. Got 1, needed 2");
  // Key "a" is already there, so this fails while running, unlike the parameter count error above,
  // which is found before. The insert of "c" afterwards shows that neither failure spoils the
  // shared statement.
  auto duplicate = ledger_execute(**conn, kInsert, {"a", "again"});
  EXPECT_FALSE(duplicate);
  ASSERT_TRUE(ledger_execute(**conn, kInsert, {"c", "3"}));

  // The length condition leaves out longer keys such as schema_version, which the migration puts
  // in the same table.
  constexpr const char* kKeys = "SELECT key FROM meta WHERE length(key) = 1 ORDER BY key";
  const auto read_key = [](const sqlite::Statement& row) { return row_get_text(row, 0); };
  auto outer = (*conn)->prepare_cached(kKeys);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(row_get_text(*outer, 0).value(), "a");
  // The same text while the first is still stepping.
  auto inner = sqlite::query_rows<std::string>(**conn, kKeys, {}, read_key);
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(*inner, (std::vector<std::string>{"a", "b", "c"}));
  // The inner query ran through all three keys, yet this one moves on from "a" to "b", so the two
  // had separate positions.
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(row_get_text(*outer, 0).value(), "b");
  // The new statement is fetched before the assignment releases the old one, which still stands at
  // "b". It has to start at "a" again all the same.
  outer = (*conn)->prepare_cached(kKeys);  // the first goes back, reset
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(row_get_text(*outer, 0).value(), "a");
}

TEST_F(LedgerFixture, AReadErrorFailsTheWholeListQuery) {
  // The second row can be stored because creation_sqid may be NULL, but the query needs a text
  // there. The caller gets an error instead of a list that is silently one entry short.
  exec(
      "INSERT INTO entries (folder_reference, direction, creation_sqid, state, created_at, updated_at) VALUES "
      "('F', 'down', 'a', 'done', 1, 1), ('F', 'down', NULL, 'done', 2, 2)");
  auto rows = query_downloaded_entries(*ledger, "F");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(),
            "Could not read the downloaded entries: Invalid column type Null at index: 3, name: creation_sqid");
}

TEST_F(LedgerFixture, TransactionRollsBackUnlessCommitted) {
  {
    // The guard comes before the transaction, so at the closing brace the rollback runs first and
    // the lock is released after it.
    auto conn = sync_ledger_connection(*ledger);
    auto tx = sqlite::Transaction::begin(**conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(ledger_execute(**conn, "INSERT INTO meta VALUES ('dropped', '1')", {}));
  }
  {
    auto conn = sync_ledger_connection(*ledger);
    auto tx = sqlite::Transaction::begin(**conn);
    ASSERT_TRUE(ledger_execute(**conn, "INSERT INTO meta VALUES ('kept', '1')", {}));
    ASSERT_TRUE(tx->commit());
    // SQLite is back in autocommit mode only when no transaction is open, so this shows the commit
    // really ended it.
    EXPECT_TRUE((*conn)->is_autocommit());
  }
  // These reads take the ledger's lock themselves and so have to come after both scopes have
  // released it.
  EXPECT_EQ(get_meta_value(*ledger, "dropped").value(), std::nullopt);
  EXPECT_EQ(get_meta_value(*ledger, "kept").value(), std::optional<std::string>("1"));
}

// Two unrelated functions return the same bare text, without the "Could not ..." prefix that SQL
// failures carry, because they fail on taking the lock, before any statement runs.
TEST_F(LedgerFixture, PoisonedLockRefusesEveryOperation) {
  ledger->poison_for_test();
  auto value = get_meta_value(*ledger, "k");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "the sync ledger connection lock was poisoned");
  auto sum = sum_synced_bytes(*ledger, "F");
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error(), "the sync ledger connection lock was poisoned");
}

TEST(UnixNowSecs, NeverNegative) {
  // unix_now_secs takes no clock argument, so it is the fake clock's presence that sets the time.
  // Five seconds before 1970 would be -5 and is raised to 0.
  tessaran::testing::FakeClock clock(Clock::SystemTime(std::chrono::seconds(-5)));
  EXPECT_EQ(unix_now_secs(), 0);
  // The 999 milliseconds are dropped rather than rounded up to the next second.
  clock.set_system(Clock::SystemTime(std::chrono::milliseconds(1'700'000'000'999)));
  EXPECT_EQ(unix_now_secs(), 1'700'000'000);
}

}  // namespace
}  // namespace tessaran::sync
