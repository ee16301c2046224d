// sync_move_link through the real command table: the quick answers, the refusals, a
// real move across file systems, the work marks and the re-activation.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/faulty.h"
#include "sync/commands/move_link.h"
#include "sync_program.h"

namespace tessaran::sync {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

Json move_payload(const std::string& reference, const stdfs::path& parent) {
  return {{"folderReference", reference}, {"localParentPath", parent.string()}};
}

TEST(SyncMoveLinkQuick, SameParentAnswersAtOnceAndRefusalsKeepTheLink) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    engine.sync_enabled = false;
    const stdfs::path root = sync.program.home.root() / "Sync";
    const stdfs::path folder = root / "Old" / "Holiday" / "Beach";
    stdfs::create_directories(folder);
    std::ofstream(folder / "photo.jpg") << "jpeg";
    seed_links(engine, {make_link("F1", "Beach", folder)});

    // Already there (a trailing separator does not matter): the status, nothing else.
    const auto emitted = sync.emitted_states().size();
    auto same = sync.call("sync_move_link", move_payload("F1", (root / "Old").string() + "/"));
    ASSERT_TRUE(same.ok) << same.json_text;
    EXPECT_EQ(Json::parse(same.json_text)["localPath"], folder.string());
    EXPECT_EQ(sync.emitted_states().size(), emitted);

    EXPECT_EQ(sync.error("sync_move_link", move_payload("F1", "  ")), "Choose the folder to move this into.");
    EXPECT_EQ(sync.error("sync_move_link", move_payload("F1", "/")),
              "\"/\" is the root of a disk. Choose a folder inside it.");
    EXPECT_EQ(sync.error("sync_move_link", move_payload("NOPE", root / "New")), "This sync link no longer exists");

    // Into itself: refused by the move, and the link is handed back at its old place.
    const std::string inside = (folder / "deeper").string();
    EXPECT_EQ(sync.error("sync_move_link", move_payload("F1", inside)),
              "\"" + inside + "/Holiday/Beach\" is inside the folder being moved (\"" + folder.string() +
                  "\"). Choose a folder outside it.");
    // An occupied place.
    stdfs::create_directories(root / "Busy" / "Holiday" / "Beach");
    std::ofstream(root / "Busy" / "Holiday" / "Beach" / "x") << "x";
    EXPECT_EQ(sync.error("sync_move_link", move_payload("F1", root / "Busy")),
              "\"" + (root / "Busy" / "Holiday" / "Beach").string() +
                  "\" already has files in it. Choose a different folder.");
    EXPECT_EQ(engine.find_link("F1")->local_path, folder.string());
    EXPECT_TRUE(stdfs::exists(folder / "photo.jpg"));
    // The marks were released each time, and with sync off the link shows paused.
    {
      auto table = engine.runtime.lock().value();
      EXPECT_FALSE(link_runtime_entry(*table, "F1").in_progress);
      EXPECT_FALSE(link_runtime_entry(*table, "F1").reconciling);
    }
    EXPECT_EQ(current_link_health(engine, "F1"), LinkHealth::paused());

    // A folder that is gone has nothing to move.
    stdfs::remove_all(root / "Old");
    EXPECT_EQ(sync.error("sync_move_link", move_payload("F1", root / "New")),
              "The current local folder \"" + folder.string() + "\" no longer exists, so there is nothing to move.");
  });
}

TEST(SyncMoveLinkAcrossFileSystems, DatesKeptSourceGoneUnitsRebasedAndTheLinkActivatedAgain) {
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const stdfs::path shm = stdfs::path("/dev/shm") / ("tessaran-move-" + std::to_string(::getpid()));
  struct Cleanup {
    stdfs::path path;
    ~Cleanup() {
      std::error_code ignored;
      stdfs::remove_all(path, ignored);
    }
  } cleanup{shm};
  SyncProgram sync;
  sync.product.add_project("P1", "Holiday");
  sync.product.add_folder("F1", "Beach", "P1");
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    const stdfs::path old_folder = shm / "Holiday" / "Beach";
    stdfs::create_directories(old_folder / "Sub");
    std::ofstream(old_folder / "photo.jpg") << "jpeg";
    std::ofstream(old_folder / "Sub" / "clip.mp4") << "mp4";
    const auto old_time = std::chrono::floor<std::chrono::seconds>(stdfs::last_write_time(old_folder / "photo.jpg")) -
                          std::chrono::hours(48);
    stdfs::last_write_time(old_folder / "photo.jpg", old_time);
    SyncLink link = make_link("F1", "Beach", old_folder);
    link.recursive = true;
    link.volume_root = "/dev/shm";
    struct stat old_stat {};
    ASSERT_EQ(::stat(old_folder.c_str(), &old_stat), 0);
    link.folder_identity = LinkedFolderId{old_stat.st_dev, old_stat.st_ino};
    seed_links(engine, {link});
    {
      auto unit_table = engine.units.lock().value();
      (*unit_table)["F1"] = {link, make_link("U1", "Sub", old_folder / "Sub"),
                             make_link("U2", "Far", "/elsewhere/Far")};
    }
    const stdfs::path parent = sync.program.home.root() / "Moved";
    const stdfs::path new_folder = parent / "Holiday" / "Beach";

    auto moved = sync.call("sync_move_link", move_payload("F1", parent));
    ASSERT_TRUE(moved.ok) << moved.json_text;
    EXPECT_EQ(Json::parse(moved.json_text)["localPath"], new_folder.string());
    EXPECT_EQ(read_text(new_folder / "photo.jpg"), "jpeg");
    EXPECT_EQ(read_text(new_folder / "Sub" / "clip.mp4"), "mp4");
    EXPECT_EQ(stdfs::last_write_time(new_folder / "photo.jpg"), old_time);
    EXPECT_FALSE(stdfs::exists(old_folder));
    // A sub-folder link's emptied project folder goes.
    EXPECT_FALSE(stdfs::exists(shm / "Holiday"));

    // (The pass that follows may record the new volume root.)
    EXPECT_EQ(Json::parse(read_text(sync.links_file()))["links"][0]["localPath"], new_folder.string());
    // The folder moved on purpose is the link's where it is now (a copy: another inode).
    struct stat new_stat {};
    ASSERT_EQ(::stat(new_folder.c_str(), &new_stat), 0);
    const Json saved = Json::parse(read_text(sync.links_file()))["links"][0];
    EXPECT_EQ(saved["folderIdentity"]["inode"], new_stat.st_ino);
    EXPECT_EQ(saved["folderIdentity"]["device"], new_stat.st_dev);
    {
      auto unit_table = engine.units.lock().value();
      const auto& units = (*unit_table)["F1"];
      EXPECT_EQ(units[0].local_path, new_folder.string());
      EXPECT_EQ(units[1].local_path, (new_folder / "Sub").string());
      EXPECT_EQ(units[2].local_path, "/elsewhere/Far");
    }
    // The re-activation runs: its pass asks for the project, and no mark is left behind.
    EXPECT_TRUE(sync.eventually([&] { return !sync.product.requests_to("/projects/folders/P1").empty(); }));
    EXPECT_TRUE(sync.eventually([&] {
      auto table = engine.runtime.lock().value();
      const LinkRuntime& record = link_runtime_entry(*table, "F1");
      return !record.reconciling && !record.in_progress;
    }));
    EXPECT_THAT(sync.program.log_text(), ::testing::Not(HasSubstr("is already reconciling; skipping")));
    EXPECT_THAT(current_link_health(engine, "F1").error_text(), ::testing::Not(HasSubstr("replaced or moved")));
  });
}

TEST(SyncMoveLinkGuard, ASecondMoveIsRefusedAShortPassWaitedOutAndALongOneRefusedInItsOwnWords) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform& desktop, SyncEngine& engine) {
    engine.sync_enabled = false;
    const stdfs::path root = sync.program.home.root() / "Sync";
    const stdfs::path folder = root / "Old" / "Holiday" / "Beach";
    stdfs::create_directories(folder);
    stdfs::create_directories(root / "Two" / "Holiday" / "Dunes");
    seed_links(engine,
               {make_link("F1", "Beach", folder), make_link("F2", "Dunes", root / "Two" / "Holiday" / "Dunes")});

    // A move under way (its marks held) refuses another at once; another link proceeds.
    ASSERT_TRUE(try_begin_link_work(engine, "F1"));
    EXPECT_EQ(sync.error("sync_move_link", move_payload("F1", root / "New")), "This folder is already being moved.");
    EXPECT_TRUE(sync.call("sync_move_link", move_payload("F2", root / "New")).ok);
    end_link_work(engine, "F1");

    // A pass that is reconciling the link is waited for, then the move goes ahead.
    {
      auto table = engine.runtime.lock().value();
      link_runtime_entry(*table, "F1").reconciling = true;
    }
    auto pending = desktop.invoke("preferences", "sync_move_link", move_payload("F1", root / "Third"));
    // Give a move that does not wait every chance to show it (no timing is asserted).
    for (int i = 0; i < 20; ++i) {
      desktop.pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(pending->ready());
    EXPECT_TRUE(stdfs::exists(folder));
    {
      auto table = engine.runtime.lock().value();
      link_runtime_entry(*table, "F1").reconciling = false;
    }
    EXPECT_TRUE(sync.eventually([&] {
      desktop.pump();
      return pending->ready();
    }));
    EXPECT_TRUE(pending->get().ok) << pending->get().json_text;
    EXPECT_TRUE(stdfs::is_directory(root / "Third" / "Holiday" / "Beach"));
    // A moved link carries no volume root.
    const Json stored = Json::parse(read_text(sync.links_file()))["links"][0];
    EXPECT_EQ(stored["localPath"], (root / "Third" / "Holiday" / "Beach").string());
    EXPECT_TRUE(stored["volumeRoot"].is_null());

    // A pass that goes on (a first download) refuses the move in words of its own, not as
    // a move already under way.
    {
      auto table = engine.runtime.lock().value();
      link_runtime_entry(*table, "F1").reconciling = true;
    }
    EXPECT_EQ(sync.error("sync_move_link", move_payload("F1", root / "Fourth")),
              "This folder is syncing right now. Try moving it again once it is up to date.");
    EXPECT_TRUE(stdfs::is_directory(root / "Third" / "Holiday" / "Beach"));
  });
}

TEST(SyncMoveLinkLinksWrite, AFailedWriteIsRetriedByTheRunTask) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    engine.sync_enabled = false;
    const stdfs::path root = sync.program.home.root() / "Sync";
    const stdfs::path folder = root / "Old" / "Holiday" / "Beach";
    const stdfs::path moved_to = root / "New" / "Holiday" / "Beach";
    stdfs::create_directories(folder);
    std::ofstream(folder / "photo.jpg") << "jpeg";
    seed_links(engine, {make_link("F1", "Beach", folder)});
    auto stored_path = [&] { return Json::parse(read_text(sync.links_file()))["links"][0]["localPath"]; };

    // The folder moves, but the links file cannot be written after it (the check of gone
    // links before the move writes it once).
    fs::FaultyFileSystem files;
    files.add({.op = fs::Op::Write, .error = ENOSPC, .path = sync.program.app_data(), .skip = 1});
    {
      // The run task retries a failed links write under this lock, reading the engine's file system.
      auto held_links = engine.links.lock().value();
      engine.services.files = &files;
    }
    auto moved = sync.call("sync_move_link", move_payload("F1", root / "New"));
    ASSERT_TRUE(moved.ok) << moved.json_text;
    EXPECT_EQ(Json::parse(moved.json_text)["localPath"], moved_to.string());
    EXPECT_EQ(read_text(moved_to / "photo.jpg"), "jpeg");
    EXPECT_EQ(engine.find_link("F1")->local_path, moved_to.string());
    EXPECT_EQ(stored_path(), folder.string());
    EXPECT_TRUE(engine.links_dirty.load());

    // Once writes work again, a tick of the run task writes the moved link.
    {
      auto held_links = engine.links.lock().value();
      engine.services.files = &fs::real_file_system();
    }
    EXPECT_TRUE(sync.eventually([&] { return !engine.links_dirty.load() && stored_path() == moved_to.string(); }));
  });
}

}  // namespace
}  // namespace tessaran::sync
