// Following renames made in the web app, against the stand-in product server.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fs/faulty.h"
#include "fake_clock.h"
#include "product_server.h"
#include "sync/sync.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;

class RemoteRenames : public ::testing::Test {
 protected:
  RemoteRenames() {
    // The cooldown lives outside the engine, so it is cleared at both ends; otherwise a test that
    // starts one would hold up the next.
    sync_cooldown_until().store(0);
    product_api::set_api_base_for_test(product.api_base());
    build_engine(fs::real_file_system());
  }
  // A new engine over the same app data folder, as after a restart.
  void build_engine(fs::FileSystem& files) {
    // The old engine goes before the new one is made, so two of them never work on the same app
    // data folder.
    engine.reset();
    SyncEngineServices services;
    services.app_data_dir = [this] { return Result<stdfs::path>(dir.path() / "app"); };
    // Fixed figures keep the tests independent of the space on the machine they run on.
    services.measure_volume = [](const stdfs::path&) -> Result<VolumeSpace> {
      return VolumeSpace{100'000'000'000, 500'000'000'000};
    };
    // Without the debounce thread the watcher does not act on its own timing between a test's
    // steps.
    services.watcher_options.start_debounce_thread = false;
    services.files = &files;
    engine = std::make_unique<SyncEngine>(std::move(services));
    // Files such as kept.txt are there to be found again after a rename, not to be sent to the
    // server.
    engine->uploads_enabled = false;
  }
  ~RemoteRenames() override {
    engine.reset();
    product_api::set_api_base_for_test(std::nullopt);
    sync_cooldown_until().store(0);
  }

  // Makes the folder on disk as well, but the engine knows nothing of the link until it is passed
  // to set_links.
  SyncLink folder_link(const std::string& reference, const std::string& name, const std::string& project,
                       const std::string& project_name, const stdfs::path& path) {
    SyncLink link;
    link.folder_reference = reference;
    link.folder_name = name;
    link.project_reference = project;
    link.project_name = project_name;
    link.local_path = path.string();
    stdfs::create_directories(path);
    return link;
  }
  // Changes only what the engine holds in memory. A test that needs the links file to survive a
  // restart writes it itself.
  void set_links(std::vector<SyncLink> links) {
    auto held_links = engine->links.lock().value();
    (*held_links) = std::move(links);
  }
  // A missing file reads as empty text, so a search for a name in it finds nothing.
  std::string links_file() {
    std::ifstream in(dir.path() / "app" / "sync-links.json", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
  }

  tessaran::testing::FakeClock clock;
  tessaran::testing::TempDir dir;
  ProductServer product;
  // Declared last and therefore destroyed first: its services refer to dir through the fixture.
  std::unique_ptr<SyncEngine> engine;
};

TEST(RemoteRenamesPlan, OnlyFoldersNamedAfterTheOldName) {
  struct Case {
    const char* path;
    const char* old_name;
    const char* new_name;
    std::optional<std::string> to;
  };
  // Separators turn into underscores and leading dots are dropped: "../../x" becomes ".._.._x" and
  // then "_.._x", a single name that cannot climb out of /s. Names with nothing left after that,
  // such as "..", give no rename.
  const std::vector<Case> cases = {
      {"/s/Holiday", "Holiday", "Vacation", "/s/Vacation"},
      {"/s/holiday", "Holiday", "Vacation", "/s/Vacation"},  // ASCII case aside
      {"/s/Trip", "Holiday", "Vacation", std::nullopt},      // not named after it
      {"/s/Holiday", "Holiday", "Holiday", std::nullopt},
      {"/s/Holiday", "Holiday", " ... ", std::nullopt},  // nothing usable
      {"/s/Holiday", "Holiday", "a/b", "/s/a_b"},
      {"/s/Holiday", "Holiday", "..", std::nullopt},
      {"/s/Holiday", "Holiday", "../../x", "/s/_.._x"},
      {"/s/Holiday", "Holiday", ".hidden", "/s/hidden"},  // never a hidden folder
      {"/s/Holiday", "Holiday", "\xE2\x80\xAEyadiloH", "/s/_yadiloH"},
      {"/", "Holiday", "Vacation", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + std::string(" -> ") + c.new_name);
    auto op = plan_folder_rename("F", c.path, c.old_name, c.new_name);
    ASSERT_EQ(op.has_value(), c.to.has_value());
    if (op) {
      EXPECT_EQ(op->to, stdfs::path(*c.to));
    }
  }
  // Overlap holds in both directions, and by whole components: "/a/bc" only shares letters with
  // "/a/b".
  EXPECT_TRUE(paths_overlap("/a/b", "/a/b/c"));
  EXPECT_TRUE(paths_overlap("/a/b/c", "/a/b"));
  EXPECT_FALSE(paths_overlap("/a/b", "/a/bc"));
}

TEST_F(RemoteRenames, ARenamedProjectRenamesItsFolderAndTheLinkFollows) {
  // The server already has the new project name while the link below still says "Holiday". The
  // folder is called "Beach" on both sides, so only the level above it is renamed.
  product.add_project("P1", "Vacation");
  product.add_folder("F1", "Beach", "P1");
  const SyncLink link = folder_link("F1", "Beach", "P1", "Holiday", dir.path() / "Holiday" / "Beach");
  std::ofstream(dir.path() / "Holiday" / "Beach" / "kept.txt") << "mine";
  set_links({link});

  follow_web_app_renames(*engine);

  EXPECT_FALSE(stdfs::exists(dir.path() / "Holiday"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "Vacation" / "Beach" / "kept.txt"));
  auto now = engine->find_link("F1");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->local_path, (dir.path() / "Vacation" / "Beach").string());
  EXPECT_EQ(now->project_name, "Vacation");
  EXPECT_NE(links_file().find("\"projectName\": \"Vacation\""), std::string::npos);
  EXPECT_EQ(folder_runtime_state(*engine, "F1"), 0);
  // Activated again: it went through a pass of its own.
  EXPECT_NE(current_link_health(*engine, "F1").kind(), LinkHealth::Kind::Starting);

  // The next check comes only 300 s later.
  product.rename_project("P1", "Later");
  // The clock has not moved since the first check, so the new name is not picked up yet.
  follow_web_app_renames(*engine);
  EXPECT_EQ(engine->find_link("F1")->project_name, "Vacation");
}

// A crash after the project folder was renamed on disk and before its folder was (the
// links file never learnt either), then both renamed again in the web app before the
// restart: the link finds its folder where the renames left it, named after the names
// it had then, and the next check renames it onwards; no empty folder at the old path.
TEST_F(RemoteRenames, ARenameCutShortByACrashIsFoundAgainAfterTheNamesMovedOn) {
  // Both names differ from the link's, so following them takes two renames on disk: Holiday to
  // Trip, then Beach to Sea.
  product.add_project("P1", "Trip");
  product.add_folder("F1", "Sea", "P1");
  SyncLink link = folder_link("F1", "Beach", "P1", "Holiday", dir.path() / "Holiday" / "Beach");
  std::ofstream(dir.path() / "Holiday" / "Beach" / "kept.txt") << "mine";
  // Written by hand because set_links stays in memory. This is the state a restart will read.
  ASSERT_TRUE(write_sync_links(dir.path() / "app" / "sync-links.json", {link}));
  fs::FaultyFileSystem crashing;
  // The first rename is carried out and the crash comes before the second, which leaves the folder
  // at Trip/Beach, a path that neither the links file nor the server's names describe.
  crashing.crash_before(fs::Op::RenameNoReplace, 2);
  build_engine(crashing);
  set_links({link});

  follow_web_app_renames(*engine);

  ASSERT_TRUE(crashing.crashed());
  EXPECT_TRUE(stdfs::exists(dir.path() / "Trip" / "Beach" / "kept.txt"));
  EXPECT_NE(links_file().find("Holiday"), std::string::npos);
  build_engine(fs::real_file_system());
  const auto read = read_pending_renames(*engine);
  ASSERT_TRUE(read) << read.error();
  const auto& pending = *read;
  ASSERT_EQ(pending.size(), 1u);
  // Two renames make three states, so each place the folder can be in after a crash is on record.
  // The disk now matches states[1].
  ASSERT_EQ(pending[0].states.size(), 3u);
  EXPECT_EQ(pending[0].states[1].local_path, (dir.path() / "Trip" / "Beach").string());
  EXPECT_EQ(pending[0].states[1].project_name, "Trip");
  EXPECT_EQ(pending[0].states[1].folder_name, "Beach");
  EXPECT_EQ(pending[0].states[2].local_path, (dir.path() / "Trip" / "Sea").string());

  // The server's names now fit none of the recorded states, so the folder can only be found
  // through the record, not by asking the server.
  product.rename_project("P1", "Voyage");
  product.rename_folder("F1", "Bay");
  const LoadedSyncLinks loaded = load_sync_links(dir.path() / "app" / "sync-links.json");
  ASSERT_EQ(loaded.links.size(), 1u);
  set_links(loaded.links);
  activate_link(*engine, loaded.links[0]);

  auto found = engine->find_link("F1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->local_path, (dir.path() / "Trip" / "Beach").string());
  // The names have to go back along with the path. A folder is renamed only if it is called after
  // the link's old name, so a link that already said "Voyage" would leave "Trip" as it is.
  EXPECT_EQ(found->project_name, "Trip");
  EXPECT_EQ(found->folder_name, "Beach");
  EXPECT_FALSE(stdfs::exists(dir.path() / "Holiday"));

  // One second more than the 300 s between checks.
  clock.advance(std::chrono::seconds(301));
  follow_web_app_renames(*engine);
  EXPECT_TRUE(stdfs::exists(dir.path() / "Voyage" / "Bay" / "kept.txt"));
  EXPECT_EQ(engine->find_link("F1")->local_path, (dir.path() / "Voyage" / "Bay").string());
  EXPECT_NE(links_file().find("\"folderName\": \"Bay\""), std::string::npos);
  // The record is removed once the renames are done; left behind, it would describe places the
  // folder is no longer in.
  EXPECT_FALSE(stdfs::exists(sync_renames_path(dir.path() / "app")));
}

// The same cut-short rename, but the first reads of the pending renames after the restart
// fail (an I/O error): neither the activation nor the pass may take that for "no renames"
// and start an empty folder at the old path, cutting the link off from the user's files;
// the link waits, and the next activation finds the folder.
TEST_F(RemoteRenames, APendingRenameThatCannotBeReadYetIsWaitedFor) {
  product.add_project("P1", "Trip");
  product.add_folder("F1", "Sea", "P1");
  SyncLink link = folder_link("F1", "Beach", "P1", "Holiday", dir.path() / "Holiday" / "Beach");
  link.volume_root = "/";  // known: a folder gone below it is missing, not away
  std::ofstream(dir.path() / "Holiday" / "Beach" / "kept.txt") << "mine";
  ASSERT_TRUE(write_sync_links(dir.path() / "app" / "sync-links.json", {link}));
  fs::FaultyFileSystem crashing;
  crashing.crash_before(fs::Op::RenameNoReplace, 2);
  build_engine(crashing);
  set_links({link});
  follow_web_app_renames(*engine);
  ASSERT_TRUE(crashing.crashed());
  ASSERT_TRUE(stdfs::exists(dir.path() / "Trip" / "Beach" / "kept.txt"));

  product.rename_project("P1", "Voyage");
  fs::FaultyFileSystem flaky;
  // Two failed reads, one for the activation and one for the planning of the pass, so the second
  // activation is the first to get at the record.
  flaky.add({.op = fs::Op::Read, .error = EIO, .path = sync_renames_path(dir.path() / "app"), .times = 2});
  build_engine(flaky);
  const LoadedSyncLinks loaded = load_sync_links(dir.path() / "app" / "sync-links.json");
  ASSERT_EQ(loaded.links.size(), 1u);
  set_links(loaded.links);
  activate_link(*engine, loaded.links[0]);

  EXPECT_FALSE(stdfs::exists(dir.path() / "Holiday" / "Beach"));
  // The link keeps its old path, although nothing is there, instead of guessing a new one.
  EXPECT_EQ(engine->find_link("F1")->local_path, (dir.path() / "Holiday" / "Beach").string());
  const LinkHealth health = current_link_health(*engine, "F1");
  EXPECT_EQ(health.kind(), LinkHealth::Kind::Error);
  EXPECT_NE(health.error_text().find("I/O error"), std::string::npos) << health.error_text();
  // The record must outlast the failed read, as it alone tells where the folder went.
  EXPECT_TRUE(stdfs::exists(sync_renames_path(dir.path() / "app")));
  // Nor does the sync pass's folder test make one.
  (void)plan_sync_cycle(*engine);
  EXPECT_FALSE(stdfs::exists(dir.path() / "Holiday" / "Beach"));

  // The same engine tries again, so the error state is not final and no restart is needed.
  activate_link(*engine, *engine->find_link("F1"));
  EXPECT_EQ(engine->find_link("F1")->local_path, (dir.path() / "Trip" / "Beach").string());
  EXPECT_FALSE(stdfs::exists(dir.path() / "Holiday" / "Beach"));
}

TEST_F(RemoteRenames, ARateLimitedNameStopsTheCheckAndStartsTheCooldown) {
  // The project name differs as well, so without the refusal this check would rename "Holiday" to
  // "Vacation".
  product.add_project("P1", "Vacation");
  product.add_folder("F1", "Beach", "P1");
  set_links({folder_link("F1", "Beach", "P1", "Holiday", dir.path() / "Holiday" / "Beach")});
  product.script("GET", "/projects/folders/F1", Reply::too_many_requests("30"));

  follow_web_app_renames(*engine);

  // One refused name stops the whole check, so neither the disk nor the link follows the project
  // name on its own.
  EXPECT_TRUE(stdfs::exists(dir.path() / "Holiday" / "Beach"));
  EXPECT_EQ(engine->find_link("F1")->project_name, "Holiday");
  EXPECT_TRUE(sync_on_hold());
}

TEST_F(RemoteRenames, AnOccupiedUnitTargetGivesAnErrorRowAndAHold) {
  product.add_project("P2", "Root");
  product.add_folder("R", "Root", "P2");
  SyncLink root = folder_link("R", "Root", "P2", "Root", dir.path() / "Root");
  root.folder_reference = "R";
  root.project_reference = "R";  // the link is the project
  root.recursive = true;
  // The unit starts as a copy of its root, so it shares the project and the recursive setting;
  // only the reference and the local path are its own.
  SyncLink unit = root;
  unit.folder_reference = "U1";
  unit.local_path = (dir.path() / "Root" / "Old").string();
  stdfs::create_directories(unit.local_path);
  stdfs::create_directories(dir.path() / "Root" / "New");
  std::ofstream(dir.path() / "Root" / "New" / "theirs.txt") << "occupied";
  set_links({root});
  {
    // Only the root is in the list of links, so the unit is entered here by hand. The braces end
    // the lock before the engine needs the table itself.
    auto unit_table = engine->units.lock().value();
    (*unit_table)["R"] = {root, unit};
  }
  {
    // The web app's path for the unit is now "New" while its local folder is still "Old", and that
    // difference is what asks for a rename.
    auto paths = engine->remote_paths.lock().value();
    (*paths)["R"]["U1"] = "New";
  }

  follow_web_app_renames(*engine);

  EXPECT_TRUE(stdfs::exists(dir.path() / "Root" / "Old"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "Root" / "New" / "theirs.txt"));
  {
    // The hold keeps the refused name beside the unit's reference, so it is tied to this very
    // target.
    auto holds = engine->rename_holds.lock().value();
    EXPECT_EQ((*holds), (std::map<std::string, std::string>{{"U1", "New"}}));
  }
  auto ledger = engine->ledger();
  ASSERT_TRUE(ledger);
  auto rows = query_recent_activity(**ledger, 10);
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(rows->back().kind, "error");
  EXPECT_EQ(rows->back().file_name, "New");
  ASSERT_TRUE(rows->back().detail);
  // Only the start is compared, since the system's own reason for the failure follows the colon.
  EXPECT_TRUE(rows->back().detail->starts_with(
      fmt::format("Renamed in the web app, but the local folder \"{}\" could not be renamed: ", unit.local_path)));
}

}  // namespace
}  // namespace tessaran::sync
