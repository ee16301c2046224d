// Removing a link, its size limit, and the activity feed commands, on the main thread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/faulty.h"
#include "sync_program.h"

namespace tessaran::sync {
namespace {

using namespace testing_support;
using ::testing::StartsWith;

// The removal is tried twice: first with a failing write, after which the link and its watcher
// must both still be there, then with a working one, after which the link, its watcher, its ledger
// keys and its activity are gone. The second link is there to show that nothing of a neighbour
// goes along.
TEST(SyncRemoveLink, FilesStayStateGoesAndAFailedWriteKeepsTheLinkWatched) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    engine.sync_enabled = false;
    const stdfs::path root = sync.program.home.root() / "Sync";
    stdfs::create_directories(root / "ab_d");
    stdfs::create_directories(root / "abcd");
    std::ofstream(root / "ab_d" / "photo.jpg") << "jpeg";
    seed_links(engine, {make_link("ab_d", "One", root / "ab_d"), make_link("abcd", "Two", root / "abcd")});
    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    // Both folders get the same key and the same activity row, so whatever differs after the
    // removal comes from the reference alone.
    for (const char* folder : {"ab_d", "abcd"}) {
      ASSERT_TRUE(set_meta_value(**ledger, folder_meta_key(folder, meta_key::kRescanGeneration), "2"));
      ASSERT_TRUE(insert_activity(**ledger, new_activity_record(folder, "downloaded", "photo.jpg", std::nullopt)));
    }
    // A watcher on the link, as an activation leaves it.
    SyncLink watched = *engine.find_link("ab_d");
    auto watcher = FolderWatcher::start(watched, engine.watch_sender, engine.services.watcher_options);
    ASSERT_TRUE(watcher) << watcher.error();
    {
      // The lock is held for this block alone, because the removal has to change the same table.
      auto watcher_table = engine.watchers.lock().value();
      watcher_table->watchers["ab_d"] = std::move(*watcher);
    }

    fs::FaultyFileSystem files;
    // Fails writes under the app data folder with a full disk. The links file is among them, so
    // the removal cannot be saved.
    files.add({.op = fs::Op::Write, .error = ENOSPC, .path = sync.program.app_data()});
    engine.services.files = &files;
    EXPECT_THAT(sync.error("sync_remove_link", {{"folderReference", "ab_d"}}),
                StartsWith("Could not write the sync links: "));
    // The engine holds a plain pointer to the local object, so it is pointed back at the real file
    // system before that object goes out of scope. The removal below also needs writes to work.
    engine.services.files = &fs::real_file_system();
    // The failed write left the list as it was, in its order, and not just the file on disk.
    EXPECT_EQ(link_references(engine), (std::vector<std::string>{"ab_d", "abcd"}));
    {
      auto watcher_table = engine.watchers.lock().value();
      EXPECT_TRUE(watcher_table->watchers.contains("ab_d"));
    }

    // Taken after the failed attempt, so the counts below cover the calls from here on: one state
    // for the removal and one more for the unknown reference.
    const auto emitted = sync.emitted_states().size();
    auto removed = sync.call("sync_remove_link", {{"folderReference", "ab_d"}});
    ASSERT_TRUE(removed.ok) << removed.json_text;
    EXPECT_EQ(removed.json_text, "null");
    EXPECT_EQ(link_references(engine), (std::vector<std::string>{"abcd"}));
    EXPECT_EQ(sync.emitted_states().size(), emitted + 1);
    // Removing a link ends the syncing and leaves the local files where they are.
    EXPECT_EQ(read_text(root / "ab_d" / "photo.jpg"), "jpeg");
    {
      auto watcher_table = engine.watchers.lock().value();
      EXPECT_FALSE(watcher_table->watchers.contains("ab_d"));
    }
    // "ab_d" in a LIKE pattern matches "abcd" too: the other folder's keys must stay.
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("ab_d", meta_key::kRescanGeneration)), std::nullopt);
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("abcd", meta_key::kRescanGeneration)), "2");
    // The limit of 10 is above the two rows inserted, so a single row means that the other was
    // deleted and not cut off.
    auto rows = query_recent_activity(**ledger, 10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().folder_reference, "abcd");

    // An unknown reference is no error, and still tells the pages.
    EXPECT_EQ(sync.call("sync_remove_link", {{"folderReference", "nope"}}).json_text, "null");
    EXPECT_EQ(sync.emitted_states().size(), emitted + 2);
  });
}

TEST(SyncRemoveLinkLimit, ZeroAndNullClearUnknownLinksAreRefused) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    engine.sync_enabled = false;
    const stdfs::path root = sync.program.home.root() / "Sync";
    stdfs::create_directories(root / "F1");
    seed_links(engine, {make_link("F1", "One", root / "F1")});
    std::vector<std::string> reoffered;
    // Stands in for the real re-offering and records the folder, so the calls can be counted.
    engine.services.reoffer_evicted_entries = [&](const std::string& folder) -> Result<void> {
      reoffered.push_back(folder);
      return {};
    };
    // Reads the limit from the links file and not from the engine, so the checks also show that it
    // was saved.
    auto limit_of = [&] { return Json::parse(read_text(sync.links_file()))["links"][0]["maxBytes"]; };
    ASSERT_TRUE(sync.call("sync_set_link_max_bytes", {{"folderReference", "F1"}, {"maxBytes", 1000}}).ok);
    EXPECT_EQ(limit_of(), 1000);
    EXPECT_TRUE(reoffered.empty());  // a first limit re-offers nothing
    ASSERT_TRUE(sync.call("sync_set_link_max_bytes", {{"folderReference", "F1"}, {"maxBytes", 500}}).ok);
    EXPECT_TRUE(reoffered.empty());  // nor does a lower one
    // 800 is below the first limit of 1000 but above the current 500, and that is enough to
    // re-offer: the comparison is with the limit in force, not with the highest one so far.
    ASSERT_TRUE(sync.call("sync_set_link_max_bytes", {{"folderReference", "F1"}, {"maxBytes", 800}}).ok);
    EXPECT_EQ(reoffered, (std::vector<std::string>{"F1"}));
    ASSERT_TRUE(sync.call("sync_set_link_max_bytes", {{"folderReference", "F1"}, {"maxBytes", 0}}).ok);
    EXPECT_TRUE(limit_of().is_null());
    // Sets a limit again so that the null on the next call has something to clear; after the 0
    // above, the check would pass without it.
    ASSERT_TRUE(sync.call("sync_set_link_max_bytes", {{"folderReference", "F1"}, {"maxBytes", 5}}).ok);
    ASSERT_TRUE(sync.call("sync_set_link_max_bytes", {{"folderReference", "F1"}, {"maxBytes", nullptr}}).ok);
    EXPECT_TRUE(limit_of().is_null());
    EXPECT_EQ(sync.error("sync_set_link_max_bytes", {{"folderReference", "F2"}, {"maxBytes", 1}}),
              "This sync link no longer exists");
  });
}

TEST(SyncActivity, NewestFirstLimitZeroAndClearingErrorsByOwner) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    // S1 and S2 are sub-folders owned by R1, while OTHER has no owner. Clearing the errors of R1
    // has to reach the first two and spare the last.
    ASSERT_TRUE(set_subtree_owner(**ledger, "S1", "R1"));
    ASSERT_TRUE(set_subtree_owner(**ledger, "S2", "R1"));
    // Eight rows, an error and then a download for each folder. The last one inserted is the
    // download of OTHER, which is why it heads the list below.
    for (const char* folder : {"R1", "S1", "S2", "OTHER"}) {
      ASSERT_TRUE(insert_activity(**ledger, new_activity_record(folder, "error", "bad.jpg", std::string("broken"))));
      ASSERT_TRUE(insert_activity(**ledger, new_activity_record(folder, "downloaded", "good.jpg", std::nullopt)));
    }
    EXPECT_EQ(sync.call("sync_get_activity", {{"limit", 0}}).json_text, "[]");
    const Json all = Json::parse(sync.call("sync_get_activity", {{"limit", 100}}).json_text);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_GT(all[0]["id"].get<std::int64_t>(), all[1]["id"].get<std::int64_t>());
    EXPECT_EQ(all[0]["folderReference"], "OTHER");
    EXPECT_TRUE(all[0]["detail"].is_null());
    EXPECT_TRUE(all[0]["creationReference"].is_null());
    // A limit of 0 is a valid request for nothing, but leaving the limit out is refused.
    EXPECT_THAT(sync.error("sync_get_activity", Json::object()), StartsWith("invalid args"));

    ASSERT_EQ(sync.call("sync_clear_activity_errors", {{"folderReference", "R1"}}).json_text, "null");
    std::vector<std::string> errors_left;
    for (const Json& row : Json::parse(sync.call("sync_get_activity", {{"limit", 100}}).json_text)) {
      if (row["kind"] == "error") errors_left.push_back(row["folderReference"]);
    }
    EXPECT_EQ(errors_left, (std::vector<std::string>{"OTHER"}));
    // A folder without any rows is no error. The call after it names no folder and clears the
    // errors that are left, here the one of OTHER.
    ASSERT_EQ(sync.call("sync_clear_activity_errors", {{"folderReference", "UNKNOWN"}}).json_text, "null");
    ASSERT_EQ(sync.call("sync_clear_activity_errors").json_text, "null");
    const Json left = Json::parse(sync.call("sync_get_activity", {{"limit", 100}}).json_text);
    // Of the 8 rows the 4 errors are gone. Clearing errors leaves the downloads in the feed.
    EXPECT_EQ(left.size(), 4u);
    for (const Json& row : left) EXPECT_EQ(row["kind"], "downloaded");
  });
}

}  // namespace
}  // namespace tessaran::sync

namespace tessaran::sync {
namespace {

using namespace testing_support;

TEST(SyncSwitchesState, TheStateAsPagesGetItAndTheUploadsSwitch) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    // Compared as whole text before any link exists, which pins the field names, their order and
    // the empty forms: a list for the references and an object for the owners.
    EXPECT_EQ(sync.call("sync_get_state", Json::object(), "main").json_text,
              R"({"flagEnabled":true,"uploadsEnabled":true,"links":[],"mirroredFolderReferences":[],)"
              R"("mirroredFolderOwners":{}})");
    const stdfs::path folder = sync.program.home.root() / "Beach";
    stdfs::create_directories(folder);
    SyncLink link = make_link("F1", "Beach", folder);
    // Sync stays on in this test, so the health "paused" below comes from the link's own mark.
    link.paused = true;
    seed_links(engine, {link});
    {
      // One table feeds two fields of the state: its keys become the mirrored references and the
      // whole map becomes the owners.
      auto owners = engine.subtree_owners.lock().value();
      (*owners) = {{"S1", "F1"}};
    }
    const Json state = Json::parse(sync.call("sync_get_state", Json::object(), "main").json_text);
    ASSERT_EQ(state["links"].size(), 1u);
    EXPECT_EQ(state["links"][0]["folderReference"], "F1");
    EXPECT_EQ(state["links"][0]["health"], "paused");
    EXPECT_EQ(state["mirroredFolderReferences"], Json::parse(R"(["S1"])"));
    EXPECT_EQ(state["mirroredFolderOwners"], Json::parse(R"({"S1":"F1"})"));

    const auto emitted = sync.emitted_states().size();
    // Uploads are already on, so this changes nothing and no state goes out. The call with false
    // is a real change and sends exactly one, which already carries the new value.
    ASSERT_EQ(sync.call("sync_set_uploads_enabled", {{"enabled", true}}, "main").json_text, "null");
    EXPECT_EQ(sync.emitted_states().size(), emitted);
    ASSERT_EQ(sync.call("sync_set_uploads_enabled", {{"enabled", false}}, "main").json_text, "null");
    ASSERT_EQ(sync.emitted_states().size(), emitted + 1);
    EXPECT_EQ(sync.emitted_states().back()["uploadsEnabled"], false);
    EXPECT_FALSE(engine.uploads_enabled.load());
  });
}

TEST(SyncSwitchesState, WhileTheStartUpCountsAReadGivesWhatIsCountedAndCountsNoFolderItself) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    const stdfs::path folder = sync.program.home.root() / "Beach";
    stdfs::create_directories(folder);
    SyncLink link = make_link("F1", "Beach", folder);
    link.paused = true;
    seed_links(engine, {link});
    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    // Tells whether F1 has been marked as counted. Temporary tables belong to one SQLite
    // connection, so this has to ask through the ledger's own. A failed query gives -1, which
    // cannot pass for the 0 expected below.
    const auto counted = [&] {
      auto conn = sync_ledger_connection(**ledger);
      return sqlite::query_row<std::int64_t>(**conn,
                                             "SELECT COUNT(1) FROM temp.link_counts_done WHERE folder_reference = 'F1'",
                                             {}, [](const sqlite::Statement& row) { return row_get_int(row, 0); })
          .value_or(-1);
    };
    {
      auto conn = sync_ledger_connection(**ledger);
      // Three finished files of 10 bytes, so a full count has to come to 30.
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ledger_execute(**conn,
                                   "INSERT INTO entries (folder_reference, local_rel_path, direction, state, size, "
                                   "created_at, updated_at) VALUES ('F1', ?1, 'down', 'done', 10, 0, 0)",
                                   {"file" + std::to_string(i)}));
      }
      // As a ledger opened on rows of an earlier run: nothing of the folder counted yet.
      ASSERT_TRUE(ledger_execute(**conn, "DELETE FROM temp.link_counts WHERE folder_reference = 'F1'", {}));
    }
    // Makes sure that F1 starts without the mark, or the same check after the read would prove
    // nothing.
    ASSERT_EQ(counted(), 0);

    // The start-up's count has not reached the folder: the read (answered off the main
    // thread) gives what is counted so far, and leaves the folder to the count.
    engine.counting_ledger = true;
    const Json early = Json::parse(sync.call("sync_get_state", Json::object(), "main").json_text);
    ASSERT_EQ(early["links"].size(), 1u);
    // The 30 bytes are in the entries, but the read gives the 0 counted so far. The mark is still
    // missing after it, so the read did not do the count itself.
    EXPECT_EQ(early["links"][0]["syncedBytes"], 0);
    EXPECT_EQ(counted(), 0);

    // The count finishes before the flag is cleared, so the next read finds complete figures.
    ASSERT_TRUE(count_ledger_folders(**ledger));
    engine.counting_ledger = false;
    const Json later = Json::parse(sync.call("sync_get_state", Json::object(), "main").json_text);
    EXPECT_EQ(later["links"][0]["syncedBytes"], 30);
  });
}

}  // namespace
}  // namespace tessaran::sync
