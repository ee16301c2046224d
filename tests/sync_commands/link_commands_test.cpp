// Pausing, measuring, picking, the intents pair, forgetting a link's state, and who
// may call the sync commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../framework/framework_fixture.h"
#include "base/fs/faulty.h"
#include "sync/commands/sync_commands.h"
#include "sync_program.h"

namespace tessaran::sync {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Calls the sync link commands the way a window does and checks what they leave behind: the links
// file, the emitted states, the engine's tables and the ledger. Most tests run inside SyncProgram,
// which supplies an app with a sync engine; one uses the bare framework fixture so that the
// commands meet no engine at all. Calls that name no window come from Preferences, and the access
// test names other pages to be refused. The last test skips the commands and calls
// forget_link_state on state it has laid out by hand.
TEST(SyncLinkCommandsPause, PauseTwiceRewritesAndEmitsResumeWithSyncOffShowsPaused) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    // With sync off, a link that is not paused still reports paused health, which the check after
    // the resume relies on.
    engine.sync_enabled = false;
    const stdfs::path folder = sync.program.home.root() / "Sync" / "Beach";
    stdfs::create_directories(folder);
    seed_links(engine, {make_link("F1", "Beach", folder)});

    // The second round pauses a link that is already paused. Removing the links file first means
    // that it can only be read afterwards if the command wrote it again, even with nothing to
    // change.
    for (int round = 1; round <= 2; ++round) {
      stdfs::remove(sync.links_file());
      const auto emitted = sync.emitted_states().size();
      auto paused = sync.call("sync_set_link_paused", {{"folderReference", "F1"}, {"paused", true}});
      ASSERT_TRUE(paused.ok) << paused.json_text;
      EXPECT_EQ(paused.json_text, "null");
      EXPECT_EQ(Json::parse(read_text(sync.links_file()))["links"][0]["paused"], true) << round;
      // The pause is told at once (the engine's own work may send a state beside it: one such
      // extra state was seen once in a shuffled whole run, from a source not yet found).
      const auto states = sync.emitted_states();
      ASSERT_GT(states.size(), emitted) << round;
      EXPECT_EQ(states.back()["links"][0]["health"], "paused");
      EXPECT_EQ(states.back()["links"][0]["paused"], true);
    }
    ASSERT_TRUE(sync.call("sync_set_link_paused", {{"folderReference", "F1"}, {"paused", false}}).ok);
    EXPECT_EQ(Json::parse(read_text(sync.links_file()))["links"][0]["paused"], false);
    // The stored flag is false by now; the paused health comes from the engine's switch alone.
    EXPECT_EQ(current_link_health(engine, "F1"), LinkHealth::paused());

    // Exact references only; a failed write changes nothing and emits nothing.
    EXPECT_EQ(sync.error("sync_set_link_paused", {{"folderReference", "f1"}, {"paused", true}}),
              "This sync link no longer exists");
    fs::FaultyFileSystem files;
    // The fault makes writes under the app data path fail as if the disk were full, which is where
    // saving the links has to go.
    files.add({.op = fs::Op::Write, .error = ENOSPC, .path = sync.program.app_data()});
    engine.services.files = &files;
    const auto emitted = sync.emitted_states().size();
    EXPECT_THAT(sync.error("sync_set_link_paused", {{"folderReference", "F1"}, {"paused", true}}),
                StartsWith("Could not write the sync links: "));
    // The engine holds a plain pointer to the faulty file system, a local of this lambda, so the
    // real one must be put back before the lambda ends.
    engine.services.files = &fs::real_file_system();
    // The link in memory must still agree with the file that could not be written.
    EXPECT_FALSE(engine.find_link("F1")->paused);
    const auto states = sync.emitted_states();
    // States from the engine's own work are allowed here, but none may show the pause that failed.
    for (std::size_t i = emitted; i < states.size(); ++i) EXPECT_EQ(states[i]["links"][0]["paused"], false);
    EXPECT_THAT(sync.error("sync_set_link_paused", {{"folderReference", "F1"}}), StartsWith("invalid args"));
  });
}

TEST(SyncLinkCommandsSize, MeasuresLinksAndUnitsAndRefusesUnknownReferences) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    engine.sync_enabled = false;  // measuring does not look at the switch
    const stdfs::path folder = sync.program.home.root() / "Sync" / "Holiday";
    stdfs::create_directories(folder / "Sub" / "deeper");
    std::ofstream(folder / ".hidden") << "12345";
    std::ofstream(folder / "Sub" / "a") << "123";
    std::ofstream(folder / "Sub" / "deeper" / "b") << "1";
    const stdfs::path elsewhere = sync.program.home.root() / "Big";
    stdfs::create_directories(elsewhere);
    // This file can be reached from the linked folder only through the symbolic link. Following it
    // would turn the expected 9 bytes into 10009.
    std::ofstream(elsewhere / "large") << std::string(10000, 'x');
    stdfs::create_symlink(elsewhere, folder / "link-to-big");
    SyncLink owner = make_link("R1", "Holiday", folder);
    owner.recursive = true;
    seed_links(engine, {owner, make_link("GONE", "Gone", sync.program.home.root() / "nowhere")});
    {
      // The inner block gives the lock back before the commands run. U1 and U2 belong to a real
      // link, while ORPHAN's owner has no link at all.
      auto owners = engine.subtree_owners.lock().value();
      (*owners)["U1"] = "R1";
      (*owners)["U2"] = "R1";
      (*owners)["ORPHAN"] = "NOBODY";
    }
    // Returns the JSON on success and the bare message on refusal, so one form of expectation
    // serves both.
    auto size = [&](const std::string& reference) {
      auto answer = sync.call("sync_local_folder_size", {{"folderReference", reference}});
      return answer.ok ? answer.json_text : Json::parse(answer.json_text).get<std::string>();
    };
    // 5 bytes in .hidden, 3 in a and 1 in b: hidden files and deeper levels count, folders do not.
    EXPECT_EQ(size("R1"), R"({"bytes":9,"fileCount":3})");
    // Without planned units a unit measures its owner's whole folder.
    EXPECT_EQ(size("U1"), R"({"bytes":9,"fileCount":3})");
    {
      auto unit_table = engine.units.lock().value();
      // Only U1 gets a planned unit, with a folder of its own. U2 stays without one, so it goes on
      // measuring the owner's folder.
      SyncLink unit = make_link("U1", "Sub", folder / "Sub");
      (*unit_table)["R1"] = {owner, unit};
    }
    // Sub holds a with 3 bytes and deeper/b with 1, hence 4 bytes in 2 files.
    EXPECT_EQ(size("U1"), R"({"bytes":4,"fileCount":2})");
    EXPECT_EQ(size("U2"), R"({"bytes":9,"fileCount":3})");
    // A link whose folder is not on disk measures as zero and is not an error.
    EXPECT_EQ(size("GONE"), R"({"bytes":0,"fileCount":0})");
    // An owner entry is not enough: the owner it names must itself be a link.
    EXPECT_EQ(size("ORPHAN"), "This sync link no longer exists");
    EXPECT_EQ(size("r1"), "This sync link no longer exists");
  });
}

TEST(SyncLinkCommandsPicker, CancelGivesNullNamesAreLossyAndTheOwnerIsTheCallingWindow) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform& desktop, SyncEngine&) {
    // No folder has been queued for the dialog, which stands for the user cancelling it.
    EXPECT_EQ(sync.call("sync_pick_local_folder").json_text, "null");
    // The byte e9 followed by a space is not valid UTF-8. JSON text cannot carry it, so the answer
    // has the replacement character in its place.
    desktop.push_folder_pick(stdfs::path("/home/me/Caf\xe9 photos"));
    auto picked = sync.call("sync_pick_local_folder");
    ASSERT_TRUE(picked.ok) << picked.json_text;
    EXPECT_EQ(Json::parse(picked.json_text), "/home/me/Caf\uFFFD photos");
    desktop.push_folder_pick(stdfs::path("/"));
    EXPECT_EQ(sync.call("sync_pick_local_folder").json_text, R"("/")");
    const auto picks = desktop.folder_picks();
    // The cancelled dialog is recorded too, so there are three picks for two chosen folders.
    ASSERT_EQ(picks.size(), 3u);
    for (const auto& spec : picks) {
      EXPECT_EQ(spec.parent_label, std::optional<std::string>("preferences"));
      EXPECT_EQ(spec.title, "");
      EXPECT_EQ(spec.start_folder, std::nullopt);
    }
    // The platform dialog itself was shown on the main thread.
    EXPECT_TRUE(desktop.refused_calls().empty());
  });
}

TEST(SyncLinkCommandsAccess, IntentsAnswerNullAndOtherPagesAreRefused) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine&) {
    for (const char* command : {"sync_intents_credentials", "clear_intents_credentials"}) {
      // The argument is one that neither command needs; it is ignored and does not cause a
      // refusal.
      auto answer = sync.call(command, {{"anything", 1}}, "main");
      EXPECT_TRUE(answer.ok) << command;
      EXPECT_EQ(answer.json_text, "null");
    }
    // The Sync pane's commands are the Preferences window's alone.
    ASSERT_TRUE(sync.call("create_tab_webview",
                          {{"options",
                            {{"label", "library"},
                             {"url", "https://www.tessaran.com/app/library"},
                             {"nativeUserAgent", "Mozilla/5.0 TessaranDesktop/1.0.0"},
                             {"x", 0},
                             {"y", 0},
                             {"width", 300},
                             {"height", 200}}}},
                          "main")
                    .ok);
    for (const char* command : {"sync_add_link", "sync_move_link", "sync_set_link_paused", "sync_list_remote_projects",
                                "sync_list_remote_folders", "sync_list_project_tags", "sync_estimate_selection",
                                "sync_local_folder_size", "sync_pick_local_folder"}) {
      // The arguments are left empty on purpose of order: sync_set_link_paused without them would
      // answer "invalid args", so getting the access message shows that access is decided first.
      auto answer = sync.call(command, Json::object(), "library");
      EXPECT_FALSE(answer.ok) << command;
      EXPECT_EQ(Json::parse(answer.json_text), std::string("Command ") + command + " not allowed by ACL");
    }
  });
}

// Adds nothing to the framework fixture; what matters is that no sync engine is registered in it.
class SyncLinkCommandsEngine : public framework::testing::FrameworkTest {};

TEST_F(SyncLinkCommandsEngine, BeforeSetupRegisteredTheEngineTheCommandsSaySo) {
  ASSERT_TRUE(add_sync_commands(commands));
  // Preferences is granted every command, so a refusal below cannot come from the access rules.
  // Commands and grants are both in place before the app is built.
  access->grant("*", "preferences");
  build();
  open_window("preferences");
  // Each payload carries the arguments its command needs, which leaves the missing engine as the
  // reason for the refusal.
  const Json cases[][2] = {
      {"sync_set_link_paused", {{"folderReference", "F1"}, {"paused", true}}},
      {"sync_move_link", {{"folderReference", "F1"}, {"localParentPath", "/home/me"}}},
      {"sync_local_folder_size", {{"folderReference", "F1"}}},
      {"sync_list_remote_projects", Json::object()},
      {"sync_estimate_selection", {{"recursiveReferences", Json::array()}, {"flatReferences", Json::array()}}},
  };
  for (const auto& [command, payload] : cases) {
    auto answer = desktop.call("preferences", command.get<std::string>(), payload);
    EXPECT_EQ(error(answer), "The sync engine state is unavailable") << command;
  }
}

// A poisoned link list: the commands say the engine state is unavailable; restoring
// missing files names the lock.
TEST(SyncLinkCommandsPoisoned, APoisonedLinkListIsAnsweredInTheCommandsWords) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    const stdfs::path folder = sync.program.home.root() / "Sync" / "Beach";
    stdfs::create_directories(folder);
    seed_links(engine, {make_link("F1", "Beach", folder)});
    engine.links.poison_for_test();
    // F1 was seeded before the poisoning, so the link does exist. The answer must speak of the
    // engine state and not claim that the link is gone.
    const std::pair<std::string, Json> cases[] = {
        {"sync_set_link_paused", {{"folderReference", "F1"}, {"paused", true}}},
        {"sync_move_link", {{"folderReference", "F1"}, {"localParentPath", (folder.parent_path() / "New").string()}}},
        {"sync_remove_link", {{"folderReference", "F1"}}},
        {"sync_set_link_filters", {{"folderReference", "F1"}, {"filters", Json::object()}}},
    };
    for (const auto& [command, payload] : cases) {
      EXPECT_EQ(sync.error(command, payload), "The sync engine state is unavailable") << command;
    }
    EXPECT_EQ(sync.error("sync_restore_missing", {{"folderReference", "F1"}}), "the sync links lock was poisoned");
  });
}

TEST(SyncLinkCommandsForget, ForgettingKeepsAStillLinkedSubfoldersRows) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    const stdfs::path root = sync.program.home.root() / "Sync";
    stdfs::create_directories(root / "S1");
    // R1 owned S1 (now a link of its own), S2 (a unit) and S3 (known to the ledger only).
    seed_links(engine, {make_link("S1", "Sub", root / "S1"), make_link("OTHER", "Other", root / "Other")});
    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    // Every folder starts with the same marker in the ledger, so whichever markers remain show
    // whose rows were kept.
    for (const char* folder : {"R1", "S1", "S2", "S3", "OTHER"}) {
      ASSERT_TRUE(set_meta_value(**ledger, folder_meta_key(folder, meta_key::kRescanGeneration), "1"));
    }
    // The ledger names R1 as owner of all three, while the tables in memory below know only S2. S3
    // can therefore be found through the ledger alone.
    for (const char* folder : {"S1", "S2", "S3"}) ASSERT_TRUE(set_subtree_owner(**ledger, folder, "R1"));
    {
      auto unit_table = engine.units.lock().value();
      (*unit_table)["R1"] = {make_link("R1", "R", root / "R"), make_link("S2", "S2", root / "R" / "S2")};
    }
    {
      auto owners = engine.subtree_owners.lock().value();
      (*owners) = {{"S2", "R1"}, {"X", "OTHER"}};
    }
    {
      // R1 is the only link marked low on disk; OTHER has a runtime entry without the mark.
      auto table = engine.runtime.lock().value();
      link_runtime_entry(*table, "R1").low_on_disk = true;
      link_runtime_entry(*table, "OTHER");
    }
    engine.low_disk = true;

    // R1 is not among the seeded links: at this point only its leftover state exists.
    forget_link_state(engine, "R1", (root / "R").string());

    auto value = [&](const char* folder, std::string_view key) {
      return *get_meta_value(**ledger, folder_meta_key(folder, key));
    };
    EXPECT_EQ(value("R1", meta_key::kRescanGeneration), std::nullopt);
    EXPECT_EQ(value("S2", meta_key::kRescanGeneration), std::nullopt);
    EXPECT_EQ(value("S3", meta_key::kRescanGeneration), std::nullopt);
    EXPECT_EQ(value("S1", meta_key::kRescanGeneration), "1");
    // S1 keeps its own rows because it is a link in its own right, but the row that made it part
    // of R1 has to go.
    EXPECT_EQ(value("S1", meta_key::kSubtreeOwner), std::nullopt);
    EXPECT_EQ(value("OTHER", meta_key::kRescanGeneration), "1");
    // Only entries owned by R1 are dropped; X belongs to another link and stays.
    EXPECT_EQ(snapshot_subtree_owners(engine), (std::map<std::string, std::string>{{"X", "OTHER"}}));
    {
      auto unit_table = engine.units.lock().value();
      EXPECT_FALSE((*unit_table).contains("R1"));
    }
    {
      auto table = engine.runtime.lock().value();
      EXPECT_FALSE(table->contains("R1"));
    }
    // The engine-wide flag must fall with the last link that was low, or it would stay up with no
    // link behind it.
    EXPECT_FALSE(engine.low_disk.load());
  });
}

}  // namespace
}  // namespace tessaran::sync
