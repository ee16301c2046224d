/*
 * Checks the ledger's queries and bookkeeping against a real database: per-folder counts, meta
 * values, forgetting a folder and the activity log. Most cases write rows with plain SQL and read
 * them back through the ledger functions, which shows that the counts follow the rows whoever
 * changes them. Some open a second ledger over the same file to see what a fresh start finds. Two
 * install triggers that abort deletes, to see what remains after a failure halfway.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "fake_clock.h"
#include "ledger_fixture.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/ledger/ledger_meta.h"

namespace tessaran::sync {
namespace {

using Ledger_ = testing::LedgerFixture;

// The rows cover both directions, several states and a second folder, so each query below has
// something it must leave out. The failed and evicted rows have size 99, which would stand out in
// a wrong sum.
TEST_F(Ledger_, EntryQueriesFilterAndOrder) {
  exec(R"sql(
    INSERT INTO entries (folder_reference, direction, creation_sqid, family_uuid, size, state, created_at, updated_at)
    VALUES ('F', 'down', 'b', NULL, 10, 'done', 5, 5),
           ('F', 'down', 'a', NULL, 20, 'done', 5, 5),
           ('F', 'down', 'c', NULL, 30, 'done', 1, 1),
           ('F', 'down', 'd', NULL, 99, 'failed', 1, 1),
           ('F', 'down', 'e', NULL, 99, 'evicted', 1, 1),
           ('F', 'down', 'g', NULL, 99, 'evicted', 1, 1),
           ('G', 'down', 'f', NULL, 99, 'done', 1, 1),
           ('F', 'up', NULL, 'u1', 1, 'in_progress', 9, 9),
           ('F', 'up', NULL, 'u2', 1, 'pending', 3, 3),
           ('F', 'up', NULL, 'u3', 1, 'done', 1, 1);
  )sql");
  // c comes first with time 1; b and a share time 5 and keep the order of insertion, not that of
  // their names.
  auto done = query_downloaded_entries(*ledger, "F");
  ASSERT_TRUE(done) << done.error();
  std::vector<std::string> sqids;
  for (const auto& row : *done) sqids.push_back(row.creation_sqid);
  EXPECT_EQ(sqids, (std::vector<std::string>{"c", "b", "a"}));  // equal times keep id order

  // An upload in progress still counts as pending, and the finished u3 does not. u2 comes first
  // because it was created at 3, u1 at 9.
  auto pending = query_pending_uploads(*ledger, "F");
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].family_uuid, "u2");
  EXPECT_EQ((*pending)[1].state, "in_progress");

  // 10 + 20 + 30 from the finished downloads. The finished upload u3 has size 1 and would make it
  // 61 if uploads counted.
  EXPECT_EQ(sum_synced_bytes(*ledger, "F").value(), 60);
  EXPECT_EQ(query_link_counts(*ledger, "F").value().failed_downloads, 1);
  EXPECT_EQ(count_evicted_entries(*ledger, "F").value(), 2);
  // A folder without rows gives zeros and an empty list, not an error.
  EXPECT_EQ(sum_synced_bytes(*ledger, "none").value(), 0);
  EXPECT_EQ(query_link_counts(*ledger, "none").value().failed_downloads, 0);
  EXPECT_TRUE(query_downloaded_entries(*ledger, "none").value().empty());

  // The four figures in one pass agree with the four queries.
  EXPECT_EQ(query_link_counts(*ledger, "F").value(), (LinkCounts{60, 1, 2, 2}));
  EXPECT_EQ(query_link_counts(*ledger, "none").value(), LinkCounts{});
}

// The counts follow updates (also across folders), deletes and rolled-back writes, and a
// ledger opened over an existing file counts its rows.
TEST_F(Ledger_, LinkCountsFollowTheRows) {
  // Follow the rows: a turns from done to evicted and its 10 bytes leave the sum; b turns from
  // failed to done with 25 bytes; c is done but has no size and adds 0; u1 takes its pending
  // upload from F to G. The last update touches every row but no column that the counts use.
  exec(R"sql(
    INSERT INTO entries (folder_reference, direction, creation_sqid, family_uuid, size, state, created_at, updated_at)
    VALUES ('F', 'down', 'a', NULL, 10, 'done', 1, 1),
           ('F', 'down', 'b', NULL, 20, 'failed', 1, 1),
           ('F', 'down', 'c', NULL, NULL, 'done', 1, 1),
           ('F', 'up', NULL, 'u1', 5, 'pending', 1, 1);
    UPDATE entries SET state = 'done', size = 25 WHERE creation_sqid = 'b';
    UPDATE entries SET state = 'evicted' WHERE creation_sqid = 'a';
    UPDATE entries SET folder_reference = 'G' WHERE family_uuid = 'u1';
    UPDATE entries SET missing_count = 3;
  )sql");
  // LinkCounts lists synced bytes, failed downloads, evicted entries and pending uploads, in that
  // order.
  EXPECT_EQ(query_link_counts(*ledger, "F").value(), (LinkCounts{25, 0, 1, 0}));
  EXPECT_EQ(query_link_counts(*ledger, "G").value(), (LinkCounts{0, 0, 0, 1}));

  // Inside the transaction F loses its rows and G's upload becomes done. The rollback has to bring
  // back the counts along with the rows.
  exec("BEGIN; DELETE FROM entries WHERE folder_reference = 'F'; UPDATE entries SET state = 'done'; ROLLBACK;");
  EXPECT_EQ(query_link_counts(*ledger, "F").value(), (LinkCounts{25, 0, 1, 0}));
  EXPECT_EQ(query_link_counts(*ledger, "G").value(), (LinkCounts{0, 0, 0, 1}));
  // b held all 25 bytes. The evicted a remains, so that count stays 1.
  exec("DELETE FROM entries WHERE creation_sqid = 'b'");
  EXPECT_EQ(query_link_counts(*ledger, "F").value(), (LinkCounts{0, 0, 1, 0}));

  // A second slot opens the same file while the first ledger is still open, so its figures have to
  // come from the stored rows.
  LedgerSlot reopened_slot;
  auto reopened = open_sync_ledger(reopened_slot, [this] { return Result<std::filesystem::path>(dir.path() / "app"); });
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(query_link_counts(**reopened, "F").value(), (LinkCounts{0, 0, 1, 0}));
  EXPECT_EQ(query_link_counts(**reopened, "G").value(), (LinkCounts{0, 0, 0, 1}));
}

// The figures a page reads without the lock: as the last hold that changed them left
// them, never a write still open, and only for folders counted whole.
TEST_F(Ledger_, TheFiguresReadWithoutTheLockAreTheLastCommittedOnes) {
  exec(R"sql(
    INSERT INTO entries (folder_reference, direction, creation_sqid, family_uuid, size, state, created_at, updated_at)
    VALUES ('F', 'down', 'a', NULL, 10, 'done', 1, 1),
           ('G', 'down', 'b', NULL, 20, 'done', 1, 1);
  )sql");
  // Gives nullopt both when the ledger keeps no figures and when the folder is not among them. The
  // assertion that follows rules out the first case, so nullopt for F means not counted yet.
  const auto copied = [&](const std::string& folder) -> std::optional<LinkCounts> {
    auto counted = ledger->counted_folders();
    if (!counted) return std::nullopt;
    auto found = counted->find(folder);
    return found == counted->end() ? std::nullopt : std::optional<LinkCounts>(found->second);
  };
  ASSERT_NE(ledger->counted_folders(), nullptr);
  EXPECT_EQ(copied("F"), std::nullopt);
  // Reading F counts it whole and publishes its figures. G has a row too but stays absent until it
  // is read itself, since an absent folder is better than a partial figure.
  ASSERT_TRUE(query_link_counts(*ledger, "F"));
  EXPECT_EQ(copied("F"), (LinkCounts{10, 0, 0, 0}));
  EXPECT_EQ(copied("G"), std::nullopt);

  {
    auto held = sync_ledger_connection(*ledger);
    ASSERT_TRUE(held);
    // Declared after held, so at the end of the block the transaction is rolled back before the
    // connection is given up.
    auto write = sqlite::Transaction::begin(**held);
    ASSERT_TRUE(write);
    ASSERT_TRUE(ledger_execute(**held,
                               "INSERT INTO entries (folder_reference, direction, creation_sqid, size, state, "
                               "created_at, updated_at) VALUES ('F', 'down', 'c', 100, 'done', 1, 1)",
                               {}));
    // The open write would make it 110; a reader without the lock must still see 10.
    EXPECT_EQ(copied("F"), (LinkCounts{10, 0, 0, 0}));
  }  // rolled back
  EXPECT_EQ(copied("F"), (LinkCounts{10, 0, 0, 0}));
  // F is already counted, so this write updates the published figures by itself, with no query in
  // between: the 10 bytes go and one failed download appears.
  exec("UPDATE entries SET state = 'failed' WHERE creation_sqid = 'a'");
  EXPECT_EQ(copied("F"), (LinkCounts{0, 1, 0, 0}));

  // The reader keeps no figures of its own.
  ASSERT_NE(slot.reader(), nullptr);
  EXPECT_EQ(slot.reader()->counted_folders(), nullptr);
}

// Opening reads no entry, however big the ledger: each folder is counted whole when it
// is first read or by the count after start-up, and every read in between is exact.
TEST_F(Ledger_, OpeningCountsNothingAndEveryReadIsExact) {
  // Written through the fixture's ledger before the second one opens, so fresh starts over a file
  // that already has rows.
  exec(R"sql(
    INSERT INTO entries (folder_reference, direction, creation_sqid, family_uuid, size, state, created_at, updated_at)
    VALUES ('F', 'down', 'a', NULL, 10, 'done', 1, 1),
           ('G', 'down', 'b', NULL, 20, 'failed', 1, 1),
           ('H', 'up', NULL, 'u1', 5, 'pending', 1, 1);
  )sql");
  LedgerSlot fresh_slot;
  auto opened = open_sync_ledger(fresh_slot, [this] { return Result<std::filesystem::path>(dir.path() / "app"); });
  ASSERT_TRUE(opened) << opened.error();
  Ledger& fresh = **opened;
  auto run = [&](const std::string& sql) {
    auto conn = sync_ledger_connection(fresh);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch(sql));
  };
  // A temp table belongs to one connection, so this has to ask through fresh; the fixture's scalar
  // would read the other ledger's table. The table has one row for each folder counted whole.
  auto counted_folders = [&] {
    auto conn = sync_ledger_connection(fresh);
    return sqlite::query_row<std::int64_t>(**conn, "SELECT count(*) FROM temp.link_counts_done", {},
                                           [](const sqlite::Statement& row) { return row_get_int(row, 0); });
  };
  ASSERT_EQ(counted_folders().value(), 0);

  // Rows change before their folder was counted: the first read still counts them all.
  run("INSERT INTO entries (folder_reference, direction, creation_sqid, size, state, created_at, updated_at)"
      " VALUES ('F', 'down', 'c', 5, 'done', 1, 1), ('G', 'down', 'd', 3, 'done', 1, 1)");
  // 10 from the stored row and 5 from the one just added. Counting the insert at once and again in
  // the full count would give 20.
  EXPECT_EQ(query_link_counts(fresh, "F").value(), (LinkCounts{15, 0, 0, 0}));
  EXPECT_EQ(counted_folders().value(), 1);
  // F is counted by now and G is not. The first change has to adjust known figures, while the
  // second just has to be right when G is counted later.
  run("UPDATE entries SET state = 'evicted' WHERE creation_sqid = 'c'; DELETE FROM entries WHERE creation_sqid = 'd'");

  // Returns the number of folders in the ledger, F, G and H, including F, which was counted
  // before.
  EXPECT_EQ(count_ledger_folders(fresh).value(), 3u);
  EXPECT_EQ(counted_folders().value(), 3);
  EXPECT_EQ(query_link_counts(fresh, "F").value(), (LinkCounts{10, 0, 1, 0}));
  EXPECT_EQ(query_link_counts(fresh, "G").value(), (LinkCounts{0, 1, 0, 0}));
  EXPECT_EQ(query_link_counts(fresh, "H").value(), (LinkCounts{0, 0, 0, 1}));
  // The counts keep following changes after the full count. b brings its 20 bytes to G as a
  // finished download; u1 is an upload, so once done it appears in none of H's four figures.
  run("UPDATE entries SET state = 'done' WHERE creation_sqid = 'b'; UPDATE entries SET state = 'done'"
      " WHERE family_uuid = 'u1'");
  EXPECT_EQ(query_link_counts(fresh, "G").value(), (LinkCounts{20, 0, 0, 0}));
  EXPECT_EQ(query_link_counts(fresh, "H").value(), (LinkCounts{0, 0, 0, 0}));
  EXPECT_EQ(query_link_counts(fresh, "nobody").value(), (LinkCounts{}));
  EXPECT_EQ(count_ledger_folders(fresh).value(), 3u);  // nothing counted twice
}

TEST_F(Ledger_, MetaValues) {
  // A key that was never written is a successful read with no value, not an error.
  EXPECT_EQ(get_meta_value(*ledger, "never").value(), std::nullopt);
  ASSERT_TRUE(set_meta_value(*ledger, "k", "first"));
  // A second write to the same key replaces the value, so the table keeps one row for k.
  ASSERT_TRUE(set_meta_value(*ledger, "k", ""));
  EXPECT_EQ(get_meta_value(*ledger, "k").value(), std::optional<std::string>(""));
  EXPECT_EQ(scalar("SELECT count(*) FROM meta WHERE key = 'k'"), 1);
}

// The reference is whatever stands between "folder:" and ":subtree_owner", so it may hold a colon
// itself, as in a:b. Nothing in between, other letter case or text after the suffix gives no
// reference.
TEST(ParseSubtreeOwnerKey, Table) {
  struct Case {
    const char* key;
    std::optional<std::string> reference;
  };
  const Case cases[] = {
      {"folder:AB:subtree_owner", "AB"},          {"folder::subtree_owner", std::nullopt},
      {"folder:AB:subtree_ownerX", std::nullopt}, {"Folder:AB:subtree_owner", std::nullopt},
      {"folder:a:b:subtree_owner", "a:b"},        {"folder:AB:creation_date_start", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the key in a failure message, since the cases share one assertion.
    SCOPED_TRACE(c.key);
    EXPECT_EQ(parse_subtree_owner_key(c.key), c.reference);
  }
}

TEST_F(Ledger_, SubtreeOwners) {
  ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key("S1", "subtree_owner"), "OWNER"));
  ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key("S2", "subtree_owner"), "OWNER"));
  // Near misses that must not match: another case in the value, another case in the key, and an X
  // where the name has an underscore. In SQL, LIKE ignores ASCII case and takes an underscore for
  // any character, so a plain LIKE on the key would accept the last two.
  ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key("S3", "subtree_owner"), "owner"));
  ASSERT_TRUE(set_meta_value(*ledger, "FOLDER:S4:SUBTREE_OWNER", "OWNER"));
  ASSERT_TRUE(set_meta_value(*ledger, "folder:S5:subtreeXowner", "OWNER"));
  auto owned = query_subtree_owners(*ledger, "OWNER");
  ASSERT_TRUE(owned) << owned.error();
  // Sorted here so that the test does not depend on the order of the rows.
  std::sort(owned->begin(), owned->end());
  EXPECT_EQ(*owned, (std::vector<std::string>{"S1", "S2"}));
  EXPECT_TRUE(query_subtree_owners(*ledger, "nobody").value().empty());

  ASSERT_TRUE(clear_subtree_owner(*ledger, "S1"));
  // Clearing an owner that was never set succeeds.
  ASSERT_TRUE(clear_subtree_owner(*ledger, "not-there"));
  EXPECT_EQ(query_subtree_owners(*ledger, "OWNER").value(), std::vector<std::string>{"S2"});
}

// Forgetting one folder never reaches the keys of another, whatever its
// reference holds.
TEST_F(Ledger_, ForgetFolderRowsTouchesOnlyThatFolder) {
  // Neighbours that a loose match on R would catch: longer names with the same start, the
  // lower-case r, and R:y, whose keys also begin with "folder:R:". The forgotten names include %
  // and _, which are wildcards in LIKE; taken as a pattern, % would wipe the keys of all these
  // folders.
  const std::vector<std::string> others = {"R2", "r", "Rx", "R:y", "other"};
  for (const std::string forgotten : {"R", "%", "_", "R%"}) {
    SCOPED_TRACE(forgotten);
    std::vector<std::string> all = others;
    all.push_back(forgotten);
    for (const auto& reference : all) {
      for (auto name : meta_key::kPerFolder)
        ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key(reference, name), "v"));
      exec(
          fmt::format("INSERT INTO entries (folder_reference, direction, state, created_at, updated_at) "
                      "VALUES ('{0}', 'up', 'done', 1, 1)",
                      reference));
      ASSERT_TRUE(insert_activity(*ledger, new_activity_record(reference, "error", "f", std::nullopt)));
    }
    ASSERT_TRUE(forget_folder_rows(*ledger, forgotten));
    for (auto name : meta_key::kPerFolder) {
      EXPECT_EQ(get_meta_value(*ledger, folder_meta_key(forgotten, name)).value(), std::nullopt);
    }
    // Four per-folder keys for each of the five others: 20 of the 24 rows remain, and one entry
    // and one activity row for each.
    EXPECT_EQ(scalar("SELECT count(*) FROM meta WHERE key LIKE 'folder:%'"), 4 * static_cast<int>(others.size()));
    EXPECT_EQ(scalar("SELECT count(*) FROM entries"), static_cast<int>(others.size()));
    EXPECT_EQ(scalar("SELECT count(*) FROM activity"), static_cast<int>(others.size()));
    // Empties the three tables, as the next round writes the same references again and expects
    // exact totals.
    exec("DELETE FROM meta WHERE key LIKE 'folder:%'; DELETE FROM entries; DELETE FROM activity;");
  }
}

TEST_F(Ledger_, ForgetFolderRowsIsAllOrNothing) {
  exec(
      "INSERT INTO entries (folder_reference, direction, state, created_at, updated_at) VALUES ('R', 'up', 'done', 1, "
      "1)");
  ASSERT_TRUE(insert_activity(*ledger, new_activity_record("R", "uploaded", "f", std::nullopt)));
  // A SQLite trigger fires per deleted row, so without this row the one below would never run and
  // the forget would succeed.
  ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key("R", "rescan_generation"), "3"));
  exec("CREATE TRIGGER no_meta_delete BEFORE DELETE ON meta BEGIN SELECT RAISE(ABORT, 'meta is read-only'); END");
  auto forgotten = forget_folder_rows(*ledger, "R");
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error(), "Could not forget the folder's watermarks: meta is read-only");
  // The entry and the activity row survive because the failure on meta undoes the whole forget,
  // not just its own step.
  EXPECT_EQ(scalar("SELECT count(*) FROM entries"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM activity"), 1);
  // The connection is left outside any transaction.
  EXPECT_TRUE(set_meta_value(*ledger, "after", "1"));
}

TEST_F(Ledger_, ActivityKeepsTheNewest500) {
  std::int64_t last = 0;
  // 501 rows get the ids 1 to 501. The last insert goes one over 500 and removes the oldest, so
  // the smallest id left is 2.
  for (int i = 0; i < 501; ++i) {
    auto id = insert_activity(*ledger, new_activity_record("F", "downloaded", fmt::format("f{}", i), std::nullopt));
    ASSERT_TRUE(id) << id.error();
    last = *id;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM activity"), 500);
  EXPECT_EQ(scalar("SELECT min(id) FROM activity"), 2);
  EXPECT_EQ(last, 501);

  exec("CREATE TRIGGER no_trim BEFORE DELETE ON activity BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The table is full, so this insert has to prune, and the trigger refuses that. The call returns
  // an error although the new row stays, so a caller must not read the error as "not recorded" and
  // insert again.
  auto id = insert_activity(*ledger, new_activity_record("F", "error", "x", std::string("why")));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Could not prune old activity: kept");
  EXPECT_EQ(scalar("SELECT count(*) FROM activity WHERE file_name = 'x'"), 1);
}

TEST_F(Ledger_, RecentActivityAndItsJson) {
  // Stands before the inserts because the times come from it: both rows are expected at
  // 1700000000.
  tessaran::testing::FakeClock clock;
  ASSERT_TRUE(insert_activity(*ledger, new_activity_record("F", "ignored", "a.txt", std::string("too \"big\""))));
  ASSERT_TRUE(insert_activity(
      *ledger, activity_with_creation_reference(new_activity_record("F", "downloaded", "b.png", std::nullopt), "C1")));
  // A limit of 0 means no rows, not no limit.
  EXPECT_TRUE(query_recent_activity(*ledger, 0).value().empty());
  auto rows = query_recent_activity(*ledger, 500);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  // The newest row comes first. In the JSON an absent detail or creation reference is written as
  // null, and quotes inside a text are escaped.
  EXPECT_EQ((*rows)[0].id, 2);
  EXPECT_EQ(activity_item_to_json((*rows)[0]),
            R"({"id":2,"folderReference":"F","kind":"downloaded","fileName":"b.png","detail":null,)"
            R"("creationReference":"C1","at":1700000000})");
  EXPECT_EQ(activity_item_to_json((*rows)[1]),
            R"({"id":1,"folderReference":"F","kind":"ignored","fileName":"a.txt","detail":"too \"big\"",)"
            R"("creationReference":null,"at":1700000000})");

  std::vector<ActivityRow> unsorted(3);
  unsorted[0].id = 7;
  unsorted[1].id = 3;
  unsorted[2].id = 5;
  std::vector<std::int64_t> ids;
  // Sorts by ascending id, oldest first, the reverse of the order in which query_recent_activity
  // returns rows.
  for (const auto& row : sort_activity_rows(unsorted)) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 5, 7}));
}

}  // namespace
}  // namespace tessaran::sync
