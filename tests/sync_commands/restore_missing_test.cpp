// Restoring missing downloads: the path test on a link's units, the name test on its
// other subtree folders, and what the ledger forgets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync_program.h"

namespace tessaran::sync {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

// Each test puts files on disk, writes done rows into the ledger, runs sync_restore_missing
// through the command table and compares the number it returns with the rows that are gone.
// add_done inserts its rows by plain SQL, so no download has to run first, and done_rows counts
// what is left. Links and units must be in the engine's tables, and subtree owners in the ledger,
// before the call, because they decide whether a folder's rows are tested by path or by name.
void add_done(Ledger& ledger, const std::string& folder, const std::string& sqid, std::optional<std::string> path) {
  auto conn = sync_ledger_connection(ledger);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(ledger_execute(**conn,
                             "INSERT INTO entries (folder_reference, direction, creation_sqid, local_rel_path, state, "
                             "created_at, updated_at) VALUES (?1, 'down', ?2, ?3, 'done', 0, 0)",
                             {folder, sqid, path}));
}

// Gives -1 when the query fails, so a failed count cannot pass for a folder with no done rows
// left.
std::int64_t done_rows(Ledger& ledger, const std::string& folder) {
  auto conn = sync_ledger_connection(ledger);
  auto count = sqlite::query_row<std::int64_t>(
      **conn, "SELECT COUNT(*) FROM entries WHERE folder_reference = ?1 AND state = 'done'", {folder},
      [](const sqlite::Statement& row) { return row_get_int(row, 0); });
  return count ? *count : -1;
}

TEST(SyncRestoreMissing, PathTestOnAFlatLinkAndNothingToDo) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    const stdfs::path root = sync.program.home.root();
    const stdfs::path folder = root / "Beach";
    // A directory with the name of a recorded download. It shows that a path which exists but is
    // not a file still counts as missing.
    stdfs::create_directories(folder / "replaced");
    std::ofstream(folder / "a.jpg") << "x";
    // This file really exists, but one level above the link's folder, so only a check that keeps
    // paths inside the folder will treat its row as missing.
    std::ofstream(root / "escape.jpg") << "x";
    seed_links(engine, {make_link("F1", "Beach", folder)});
    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    add_done(**ledger, "F1", "a", "a.jpg");
    // With the one recorded file in place the command answers 0 and leaves the rescan generation
    // unset, so a call that finds nothing does not start a re-list.
    EXPECT_EQ(sync.call("sync_restore_missing", {{"folderReference", "F1"}}).json_text, "0");
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("F1", meta_key::kRescanGeneration)), std::nullopt);

    // Four ways to be missing: no file at b.jpg, no path recorded, a directory at the path, and a
    // path that leaves the folder. Together with the intact row for a.jpg that makes five done
    // rows, of which four are forgotten and one stays.
    add_done(**ledger, "F1", "b", "b.jpg");
    add_done(**ledger, "F1", "c", std::nullopt);
    add_done(**ledger, "F1", "d", "replaced");
    add_done(**ledger, "F1", "e", "../escape.jpg");
    // A watermark to be cleared. If it stayed, the re-list could stop short of the creations whose
    // rows were just forgotten.
    ASSERT_TRUE(set_meta_value(**ledger, folder_meta_key("F1", meta_key::kCreationDateStart), "2026-01-01"));
    const auto emitted = sync.emitted_states().size();
    EXPECT_EQ(sync.call("sync_restore_missing", {{"folderReference", "F1"}}).json_text, "4");
    EXPECT_EQ(done_rows(**ledger, "F1"), 1);
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("F1", meta_key::kRescanGeneration)), "1");
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("F1", meta_key::kCreationDateStart)), std::nullopt);
    // The whole restore emits one state, not one for each forgotten row.
    EXPECT_EQ(sync.emitted_states().size(), emitted + 1);
    EXPECT_EQ(current_link_health(engine, "F1"), LinkHealth::syncing());
    EXPECT_THAT(sync.program.log_text(),
                HasSubstr("sync: restore missing on F1: forgot 4 done row(s) and cleared watermarks for a re-list"));
    // References are matched with their case, so f1 does not find F1.
    EXPECT_EQ(sync.error("sync_restore_missing", {{"folderReference", "f1"}}), "This sync link no longer exists");
  });
}

TEST(SyncRestoreMissing, NameTestOnSubtreeFoldersSkipsTheTrashAndAPausedLinkKeepsItsHealth) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    const stdfs::path folder = sync.program.home.root() / "Holiday";
    stdfs::create_directories(folder / "Unit");
    stdfs::create_directories(folder / "elsewhere" / "deeper");
    stdfs::create_directories(folder / ".tessaran-trash");
    std::ofstream(folder / "elsewhere" / "deeper" / "moved.jpg") << "x";
    std::ofstream(folder / ".tessaran-trash" / "trashed.jpg") << "x";
    SyncLink link = make_link("R1", "Holiday", folder);
    link.recursive = true;
    link.paused = true;
    seed_links(engine, {link});
    {
      // The lock is held only inside this block, so the command below can take the same table. The
      // entry lists the link itself and U1, which makes U1 a unit with a local folder of its own.
      auto unit_table = engine.units.lock().value();
      (*unit_table)["R1"] = {link, make_link("U1", "Unit", folder / "Unit")};
    }
    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(set_subtree_owner(**ledger, "U1", "R1"));  // a unit: path test only
    ASSERT_TRUE(set_subtree_owner(**ledger, "S9", "R1"));  // not a unit: name test
    add_done(**ledger, "U1", "u", "moved.jpg");            // not in the unit's own folder
    // There is no Sub folder on disk. The row survives because the name test looks at the last
    // part of the path only and finds moved.jpg under elsewhere/deeper.
    add_done(**ledger, "S9", "m", "Sub/moved.jpg");        // found elsewhere in the tree
    add_done(**ledger, "S9", "t", "trashed.jpg");          // only in the trash
    ASSERT_TRUE(set_meta_value(**ledger, folder_meta_key("S9", meta_key::kCreationDateStart), "2026-01-01"));
    ASSERT_TRUE(set_meta_value(**ledger, folder_meta_key("U1", meta_key::kCreationDateStart), "2026-01-01"));
    // A paused link shows paused, and only paused.
    update_link_runtime(engine, "R1", LinkHealth::paused());

    // The two are u, whose file lies outside the unit's folder, and t, whose only copy is in the
    // trash. Row m stays, so S9 keeps one row and U1 none.
    EXPECT_EQ(sync.call("sync_restore_missing", {{"folderReference", "R1"}}).json_text, "2");
    EXPECT_EQ(done_rows(**ledger, "U1"), 0);
    EXPECT_EQ(done_rows(**ledger, "S9"), 1);
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("S9", meta_key::kCreationDateStart)), std::nullopt);
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("U1", meta_key::kCreationDateStart)), std::nullopt);
    EXPECT_EQ(current_link_health(engine, "R1"), LinkHealth::paused());
  });
}

// The name test over a tree large enough that its table of names has collisions: exactly the
// rows whose file is nowhere in the tree are forgotten, a name in two folders counts once.
TEST(SyncRestoreMissing, TheNameTestOverManyFilesForgetsExactlyTheMissingOnes) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    const stdfs::path folder = sync.program.home.root() / "Big";
    constexpr int kFiles = 3000;
    for (int f = 0; f < 10; ++f) stdfs::create_directories(folder / ("d" + std::to_string(f)));
    for (int i = 0; i < kFiles; ++i) {
      // File i goes into folder d(i % 10), so f7.jpg lies in d7 and f12.jpg in d2.
      std::ofstream(folder / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".jpg")) << "x";
    }
    std::ofstream(folder / "d3" / "f7.jpg") << "x";  // the same name as d7/f7.jpg
    SyncLink link = make_link("R1", "Big", folder);
    link.recursive = true;
    seed_links(engine, {link});
    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(set_subtree_owner(**ledger, "S1", "R1"));
    for (int i = 0; i < kFiles; ++i)
      add_done(**ledger, "S1", "c" + std::to_string(i), "Sub/f" + std::to_string(i) + ".jpg");
    // Numbers 3000 to 3002 were never written to disk, since the loop above ends at 2999.
    for (const int gone : {kFiles, kFiles + 1, kFiles + 2}) {
      add_done(**ledger, "S1", "c" + std::to_string(gone), "Sub/f" + std::to_string(gone) + ".jpg");
    }
    add_done(**ledger, "S1", "no-path", std::nullopt);

    // Of 3004 rows, the three without a file and the one without a path go. The 3000 others stay,
    // including f7.jpg with its two copies.
    EXPECT_EQ(sync.call("sync_restore_missing", {{"folderReference", "R1"}}).json_text, "4");
    EXPECT_EQ(done_rows(**ledger, "S1"), kFiles);
  });
}

}  // namespace
}  // namespace tessaran::sync
