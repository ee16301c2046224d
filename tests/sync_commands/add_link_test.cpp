// sync_add_link through the real command table: its checks in order with their texts,
// the stored link, duplicates, gone links, and failed writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/faulty.h"
#include "sync_program.h"

namespace tessaran::sync {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Follows adding a sync link from the page's payload to the links file, the disk and the pushed
// states. The helper builds a valid payload, and a test overrides single keys; a null override
// stays in the payload as an explicit null. The command checks the parent path, the existing links
// and the target folder, then writes the link, then makes the folder, and undoes the link if that
// fails. Most tests turn sync off first so that no pass changes the engine or the disk while they
// look; the last leaves it on to watch a pass start.
Json add_payload(const stdfs::path& parent, Json changes = Json::object()) {
  Json payload = {{"folderReference", "F1"},
                  {"folderName", "Beach"},
                  {"projectReference", "P1"},
                  {"projectName", "Holiday"},
                  {"localParentPath", parent.string()},
                  {"recursive", false}};
  payload.update(changes);
  return payload;
}

// The cases share one engine, and a refused add must leave nothing behind, so the list and the
// links file are checked once after the whole table. The accepted adds come after that check
// because they do write.
TEST(SyncAddLinkChecks, EachCheckInOrderWithItsText) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    engine.sync_enabled = false;  // no activation runs beside the checks
    const stdfs::path root = sync.program.home.root() / "Sync";
    stdfs::create_directories(root);
    std::ofstream(root / "file.txt") << "x";
    // A link folder that is a file.
    stdfs::create_directories(root / "AsFile" / "Holiday");
    // The link folder is parent / project name / folder name, so with the default payload this
    // file sits exactly where the folder for "Beach" would go.
    std::ofstream(root / "AsFile" / "Holiday" / "Beach") << "x";
    // Only the names a file manager leaves behind, then one with another case.
    for (const char* name : {".DS_Store", "Thumbs.db", "desktop.ini"}) {
      // The three names end up together in one folder, which must still count as empty. Making the
      // folder again on the later rounds does nothing.
      stdfs::create_directories(root / "Quiet" / "Holiday" / "Beach");
      std::ofstream(root / "Quiet" / "Holiday" / "Beach" / name) << "x";
    }
    stdfs::create_directories(root / "Shouting" / "Holiday" / "Beach");
    // The ignored names are matched with their case, so this one file makes the folder count as
    // holding one entry.
    std::ofstream(root / "Shouting" / "Holiday" / "Beach" / "THUMBS.DB") << "x";
    stdfs::create_directories(root / "Full" / "Holiday" / "Beach");
    // A thousand entries show that the number in the error is the full count, not one cut off at
    // some limit.
    for (int i = 0; i < 1000; ++i) std::ofstream(root / "Full" / "Holiday" / "Beach" / std::to_string(i)) << "x";

    struct Case {
      std::string what;
      Json payload;
      std::string expected;  // empty: added
    };
    const std::string file = (root / "file.txt").string();
    // "AsFile" sets allowExisting and is still refused: that flag lets a folder with contents
    // through, not a file in the folder's place. In "missing argument" a null for the required
    // recursive counts the same as leaving it out.
    const std::vector<Case> cases = {
        {"spaces", add_payload(" \u3000\t "), "Choose the folder on this computer where this should sync."},
        {"relative", add_payload("Documents/Sync"),
         "\"Documents/Sync\" is not a full path to a folder on this computer."},
        {"dot dot", add_payload("/home/../etc"), "\"/home/../etc\" cannot contain \"..\". Choose the folder again."},
        {"root", add_payload("//"), "\"//\" is the root of a disk. Choose a folder inside it."},
        {"a file", add_payload(file), "\"" + file + "\" is not a folder."},
        {"not a folder", add_payload(root / "AsFile", {{"allowExisting", true}}),
         "sync-error:destination-not-a-folder"},
        {"upper-case name counted", add_payload(root / "Shouting"), "sync-error:destination-not-empty:1"},
        {"every entry counted", add_payload(root / "Full", {{"allowExisting", false}}),
         "sync-error:destination-not-empty:1000"},
        {"missing argument", add_payload(root, {{"recursive", nullptr}}), "invalid args"},
        {"negative limit", add_payload(root, {{"maxBytes", -1}}), "invalid args"},
        {"fractional limit", add_payload(root, {{"maxBytes", 1.5}}), "invalid args"},
        {"bad filters", add_payload(root, {{"filters", {{"images", "yes"}}}}), "invalid args"},
    };
    for (const Case& c : cases) {
      const std::string error = sync.error("sync_add_link", c.payload);
      // For arguments that do not decode, just the start of the text is compared, since the rest
      // depends on the key and the value; the other refusals must match in full.
      if (c.expected == "invalid args") {
        EXPECT_THAT(error, StartsWith("invalid args")) << c.what;
      } else {
        EXPECT_EQ(error, c.expected) << c.what;
      }
    }
    // No refusal may leave a link in memory or even create the links file.
    EXPECT_TRUE(link_references(engine).empty());
    EXPECT_FALSE(stdfs::exists(sync.links_file()));

    // Accepted: the ignored names only, and a full folder when existing files are allowed.
    EXPECT_TRUE(sync.call("sync_add_link", add_payload(root / "Quiet")).ok);
    // The folder refused above for its 1000 entries is accepted once allowExisting is true. It
    // needs a reference of its own because F1 was linked just before.
    EXPECT_TRUE(
        sync.call("sync_add_link", add_payload(root / "Full", {{"folderReference", "F2"}, {"allowExisting", true}}))
            .ok);
    // Names that are not safe become safe names inside the parent; spaces around the parent go.
    auto odd = sync.call("sync_add_link",
                         add_payload(" " + (root / "Odd").string() + " ",
                                     {{"folderReference", "F3"}, {"projectName", "a/b:c*"}, {"folderName", ".."}}));
    ASSERT_TRUE(odd.ok) << odd.json_text;
    // The characters '/', ':' and '*' each become '_', so "a/b:c*" gives "a_b_c_". The name ".."
    // would climb out of the parent and becomes "untitled" instead.
    EXPECT_EQ(Json::parse(odd.json_text)["localPath"], (root / "Odd" / "a_b_c_" / "untitled").string());
    EXPECT_TRUE(stdfs::is_directory(root / "Odd" / "a_b_c_" / "untitled"));
    // A project's root folder ignores the folder name.
    auto whole = sync.call("sync_add_link", add_payload(root / "Whole", {{"folderReference", "P1"}}));
    ASSERT_TRUE(whole.ok) << whole.json_text;
    // The folder reference equals the project reference P1, which marks the project's root, so the
    // path ends at "Holiday" and "Beach" is not added.
    EXPECT_EQ(Json::parse(whole.json_text)["localPath"], (root / "Whole" / "Holiday").string());
    EXPECT_EQ(link_references(engine), (std::vector<std::string>{"F1", "F2", "F3", "P1"}));
  });
}

// Compares the answer to the page with what the links file holds, since the two have different
// fields.
TEST(SyncAddLinkStored, TheLinkAsWrittenAndAnswered) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    engine.sync_enabled = false;
    const stdfs::path root = sync.program.home.root() / "Sync";
    // A limit of 0 means no limit: it comes back as null in the answer and is stored as null,
    // while the limit of 1 further down is kept as given.
    auto added = sync.call("sync_add_link", add_payload(root, {{"maxBytes", 0}, {"recursive", true}}));
    ASSERT_TRUE(added.ok) << added.json_text;
    const Json status = Json::parse(added.json_text);
    EXPECT_EQ(status["folderReference"], "F1");
    EXPECT_EQ(status["localPath"], (root / "Holiday" / "Beach").string());
    EXPECT_EQ(status["health"], "paused");  // sync is off: no pass starts
    EXPECT_EQ(status["downloaded"], 0);
    EXPECT_TRUE(status["maxBytes"].is_null());
    EXPECT_TRUE(stdfs::is_directory(root / "Holiday" / "Beach"));

    const Json file = Json::parse(read_text(sync.links_file()));
    ASSERT_EQ(file["links"].size(), 1u);
    const Json& link = file["links"][0];
    EXPECT_TRUE(link["projectType"].is_null());
    EXPECT_TRUE(link["volumeRoot"].is_null());
    // Nobody is signed in for the first add, so the link has no owner; the second add, made after
    // an owner is set, stores "user-7".
    EXPECT_TRUE(link["ownerUserId"].is_null());
    EXPECT_TRUE(link["maxBytes"].is_null());
    EXPECT_EQ(link["recursive"], true);
    EXPECT_EQ(link["paused"], false);
    // With no filters in the payload the defaults are written out in full. Comparing the dumped
    // text fixes the order of the fields as well as their values.
    EXPECT_EQ(link["filters"].dump(),
              R"({"images":true,"video":true,"audio":true,"models":true,"designs":false,"maxFileBytes":null,)"
              R"("statusIds":[],"restrictStatuses":false,"tagIds":[],"restrictTags":false,"likedOnly":false,)"
              R"("excludeUploads":false})");
    EXPECT_GT(link["createdAt"].get<std::int64_t>(), 1'700'000'000);

    // A one-byte limit is a limit; the signed-in account is the owner; filters as given.
    sync.owner = "user-7";
    // "Dunes" lands beside "Beach" under the same project folder, so neither path contains the
    // other and the add is allowed. Its filters name just two fields, and the negative tag id is
    // stored unchanged.
    auto second =
        sync.call("sync_add_link", add_payload(root, {{"folderReference", "F2"},
                                                      {"folderName", "Dunes"},
                                                      {"maxBytes", 1},
                                                      {"filters", {{"designs", true}, {"tagIds", {3, -1}}}}}));
    ASSERT_TRUE(second.ok) << second.json_text;
    const Json stored = Json::parse(read_text(sync.links_file()))["links"][1];
    EXPECT_EQ(stored["maxBytes"], 1);
    EXPECT_EQ(stored["ownerUserId"], "user-7");
    EXPECT_EQ(stored["filters"]["designs"], true);
    EXPECT_EQ(stored["filters"]["tagIds"], Json::parse("[3,-1]"));
    // Each add told the pages.
    EXPECT_GE(sync.emitted_states().size(), 2u);
  });
}

// Three separate reasons to refuse: the same folder reference is linked already, the folder is
// covered by another link's subtree, or the local path lies inside another link's folder.
TEST(SyncAddLinkRefusals, AlreadyLinkedAlsoWhenPausedAndSyncedInsideAnotherLink) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    engine.sync_enabled = false;
    const stdfs::path root = sync.program.home.root() / "Sync";
    stdfs::create_directories(root / "Old");
    SyncLink old = make_link("F1", "Old", root / "Old");
    old.paused = true;
    seed_links(engine, {old});
    // The duplicate is found by folder reference, so another parent path does not help and neither
    // does the old link being paused. The text gives the requested name first and the stored
    // link's name second.
    EXPECT_EQ(sync.error("sync_add_link", add_payload(root / "New")),
              "\"Beach\" is already linked (as \"Old\" in this app). Remove the existing link before adding it again.");

    // The owner is known to the ledger alone (after a restart, before any planning).
    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    // S1 is recorded in the ledger and not in the engine's in-memory owner table, so its refusal
    // shows that the command consults the ledger too.
    ASSERT_TRUE(set_subtree_owner(**ledger, "S1", "R1"));
    EXPECT_EQ(sync.error("sync_add_link", add_payload(root / "New", {{"folderReference", "S1"}})),
              "\"Beach\" is already synced inside another link. Remove that link before adding it again.");
    {
      // S2 is the reverse case, known to the in-memory table alone. The braces release the table's
      // lock before the command is called.
      auto owners = engine.subtree_owners.lock().value();
      (*owners)["S2"] = "R1";
    }
    EXPECT_EQ(sync.error("sync_add_link", add_payload(root / "New", {{"folderReference", "S2"}})),
              "\"Beach\" is already synced inside another link. Remove that link before adding it again.");
    // A folder nested in another link's folder.
    EXPECT_EQ(sync.error("sync_add_link", add_payload(root / "Old", {{"folderReference", "F9"}})),
              "\"" + (root / "Old" / "Holiday" / "Beach").string() +
                  "\" is inside the folder already used by the \"Old\" link (\"" + (root / "Old").string() +
                  "\"). Nested sync links are not supported.");
    EXPECT_EQ(link_references(engine), (std::vector<std::string>{"F1"}));
    // The refused adds named a parent that did not exist, and it must not have been created.
    EXPECT_FALSE(stdfs::exists(root / "New"));
  });
}

// A link whose local folder is gone must not block a new one. Here it stands in the way twice, by
// the same reference F1 and by a path inside the new folder, and it is removed along with its
// ledger rows.
TEST(SyncAddLinkGoneLinks, AGoneOverlappingLinkIsDroppedWithItsState) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    engine.sync_enabled = false;
    const stdfs::path root = sync.program.home.root() / "Sync";
    const stdfs::path folder = root / "Holiday" / "Beach";
    // F1's folder was deleted; its ledger rows are still there. F5 is alive elsewhere.
    stdfs::create_directories(root / "Alive");
    // The folder "inner" is never created, which is what makes F1 count as gone, while the folder
    // of F5 exists and keeps that link alive.
    seed_links(engine, {make_link("F1", "Beach", folder / "inner"), make_link("F5", "Alive", root / "Alive")});
    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(set_meta_value(**ledger, folder_meta_key("F1", meta_key::kRescanGeneration), "3"));
    ASSERT_TRUE(set_meta_value(**ledger, folder_meta_key("F5", meta_key::kRescanGeneration), "4"));
    update_link_runtime(engine, "F1", LinkHealth::idle());

    auto added = sync.call("sync_add_link", add_payload(root));
    ASSERT_TRUE(added.ok) << added.json_text;
    // The old F1 is taken out and the new one is appended, so F1 now comes after F5 instead of
    // before it.
    EXPECT_EQ(link_references(engine), (std::vector<std::string>{"F5", "F1"}));
    EXPECT_EQ(Json::parse(read_text(sync.links_file()))["links"][1]["localPath"], folder.string());
    // The new link reuses the reference F1, so a row left behind would hand it the old link's
    // generation "3". The row of F5 must survive the cleanup.
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("F1", meta_key::kRescanGeneration)), std::nullopt);
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("F5", meta_key::kRescanGeneration)), "4");
    EXPECT_THAT(sync.program.log_text(), HasSubstr("sync: dropped the gone overlapping link F1 before adding Beach"));
  });
}

// The link is written before its folder is made, which gives two points of failure: the first
// write, after which nothing may have changed, and the folder, after which the written link has to
// be taken back.
TEST(SyncAddLinkWrites, AFailedWriteLeavesTheListAsBefore) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    engine.sync_enabled = false;
    // The run task retries a failed links write under the links lock, reading the file system
    // the engine uses: the test swaps it under the same lock.
    auto use_files = [&](fs::FileSystem& files) {
      // The lock is held until the lambda returns, so the pointer cannot change while another
      // holder of the links lock is working with the file system.
      auto held_links = engine.links.lock().value();
      engine.services.files = &files;
    };
    const stdfs::path root = sync.program.home.root() / "Sync";
    // A gone overlapping link stays in the list when the write fails.
    const std::vector<SyncLink> before = {make_link("F0", "Gone", root / "Holiday")};
    // Seeded before the faulty file system is put in place, so the fault does not touch this step.
    // The folder of F0 was never made and would contain the new link's path, so the add would drop
    // F0 if its write succeeded.
    seed_links(engine, before);
    fs::FaultyFileSystem files;
    use_files(files);
    files.add({.op = fs::Op::Write, .error = ENOSPC, .path = sync.program.app_data()});
    EXPECT_THAT(sync.error("sync_add_link", add_payload(root)), StartsWith("Could not write the sync links: "));
    {
      auto held_links = engine.links.lock().value();
      // The whole list is compared, so the gone link must be back and the new one absent. The lock
      // is let go at the closing brace, before the file system is swapped again.
      EXPECT_EQ((*held_links), before);
    }
    // Because the write comes first, its failure means that no local folder was created.
    EXPECT_FALSE(stdfs::exists(root / "Holiday"));

    // The folder cannot be made, and its link cannot be written away: it leaves memory
    // and the answer says both.
    use_files(fs::real_file_system());
    seed_links(engine, {});
    fs::FaultyFileSystem no_folders;
    no_folders.add({.op = fs::Op::MakeFolder, .error = EACCES, .path = root});
    // Skipping one write lets the link be stored; the folder then fails, and the write that should
    // remove the link is the one that hits the full disk.
    no_folders.add({.op = fs::Op::Write, .error = ENOSPC, .path = sync.program.app_data(), .skip = 1});
    use_files(no_folders);
    const std::string error = sync.error("sync_add_link", add_payload(root));
    EXPECT_THAT(error, StartsWith("Could not create the local folder \"" + (root / "Holiday" / "Beach").string() +
                                  "\": Permission denied; Could not write the sync links: "));
    // Memory and file disagree at this point: the list is empty, but the file still holds the link
    // from the write that succeeded.
    EXPECT_TRUE(link_references(engine).empty());
    EXPECT_EQ(Json::parse(read_text(sync.links_file()))["links"].size(), 1u);
    // The run task writes the file again once it can.
    use_files(fs::real_file_system());
    // The dirty flag is looked at before the file, so the file is read once the retry has marked
    // it as written.
    EXPECT_TRUE(sync.eventually(
        [&] { return !engine.links_dirty.load() && Json::parse(read_text(sync.links_file()))["links"].empty(); }));
  });
}

TEST(SyncAddLinkActivation, WithSyncOnTheLinkShowsSyncingAndAPassStarts) {
  SyncProgram sync;
  sync.product.add_project("P1", "Holiday");
  sync.product.add_folder("F1", "Beach", "P1");
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    const stdfs::path root = sync.program.home.root() / "Sync";
    auto added = sync.call("sync_add_link", add_payload(root));
    ASSERT_TRUE(added.ok) << added.json_text;
    // The add's own push, before its pass begins.
    const auto states = sync.emitted_states();
    // The first state pushed is the one that counts; later ones may already reflect the progress
    // of the pass.
    ASSERT_FALSE(states.empty());
    ASSERT_EQ(states.front()["links"].size(), 1u) << states.front().dump();
    EXPECT_EQ(states.front()["links"][0]["health"], "syncing");
    // The pass asks the product about the link's project.
    EXPECT_TRUE(sync.eventually([&] { return !sync.product.requests_to("/projects/folders/P1").empty(); }));
    // Waits for the pass to finish before the test body ends. The table is locked afresh on each
    // poll and released in between, so the pass can get in to update its entry.
    EXPECT_TRUE(sync.eventually([&] {
      auto table = engine.runtime.lock().value();
      return !link_runtime_entry(*table, "F1").reconciling;
    }));
  });
}

}  // namespace
}  // namespace tessaran::sync
