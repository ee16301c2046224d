#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "fake_change_watcher.h"
#include "fake_clock.h"
#include "product_server.h"
#include "sync/engine/activation.h"
#include "sync/engine/cycle.h"
#include "sync/engine/dispatcher.h"
#include "sync/engine/engine_reconcile.h"
#include "sync/engine/eviction.h"
#include "sync/engine/run_task.h"
#include "sync/engine/schedule.h"
#include "sync/engine/units.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/transfer/down_entries.h"
#include "sync/transfer/downloader.h"
#include "sync/transfer/transfer_services.h"
#include "sync/transfer/upload_decision.h"
#include "temp_home.h"
#include "wait_until.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using product_api::SyncError;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;

// Real stat, with the folder "usb" inside the temp folder acting as a mount point
// (its own device) while `mounted` is true.
class FakeMount final : public VolumeProbe {
 public:
  explicit FakeMount(stdfs::path usb) : usb_(std::move(usb)) {}
  bool mounted = true;
  fs::Outcome<FolderIdentity> identity(const stdfs::path& path) const override {
    auto real = VolumeProbe::identity(path);
    if (!real) return real;
    const auto rel = path.lexically_relative(usb_);
    if (mounted && !rel.empty() && *rel.begin() != "..") real->device = 4242;
    return real;
  }

 private:
  stdfs::path usb_;
};

class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    product_api::set_api_base_for_test(product.api_base());
    product.add_project("P1", "Holiday");
    product.add_folder("F1", "Beach", "P1");
    stdfs::create_directories(dir.path() / "usb" / "Beach");
    SyncEngineServices services;
    services.app_data_dir = [this] { return Result<stdfs::path>(dir.path() / "app"); };
    services.emit_event = [this](std::string_view event, const std::string&) {
      events.emplace_back(event);
      if (on_emit) std::exchange(on_emit, nullptr)();
    };
    services.measure_volume = [this](const stdfs::path&) -> Result<VolumeSpace> {
      return VolumeSpace{free_bytes, 900'000'000'000};
    };
    services.signed_in_user_id = [this] { return signed_in; };
    services.show_notification = [this](const std::string& title, const std::string&) -> Result<void> {
      notifications.push_back(title);
      return {};
    };
    services.reconcile_initial_listing = [this](Ledger&, const SyncLink&, const std::vector<SyncLink>& units,
                                                std::uint64_t, bool skip) {
      passes.push_back({units.size(), skip});
      if (on_listing) std::exchange(on_listing, nullptr)();
      if (throw_in_pass) throw std::runtime_error("task dropped");
    };
    services.volume_probe = &mount;
    services.watcher_options.make_change_watcher = script.factory();
    services.watcher_options.start_debounce_thread = false;
    engine = std::make_unique<SyncEngine>(std::move(services));
    engine->uploads_enabled = false;
    link.folder_reference = "F1";
    link.folder_name = "Beach";
    link.project_reference = "P1";
    link.project_name = "Holiday";
    link.local_path = (dir.path() / "usb" / "Beach").string();
    set_links({link});
  }
  void TearDown() override {
    product_api::set_api_base_for_test(std::nullopt);
    sync_cooldown_until().store(0);
  }
  void set_links(std::vector<SyncLink> links) {
    auto held_links = engine->links.lock().value();
    (*held_links) = std::move(links);
  }
  LinkRuntime runtime() {
    auto table = engine->runtime.lock().value();
    return table->at("F1");
  }
  void project_type_answer(const char* type) {
    product.script("GET", "/projects/folders/P1",
                   Reply::json(200, fmt::format(R"({{"data":{{"name":"Holiday","type":"{}"}}}})", type)));
  }

  struct Pass {
    std::size_t units;
    bool skip_downloads;
    bool operator==(const Pass&) const = default;
  };

  tessaran::testing::TempDir dir;
  ProductServer product;
  FakeMount mount{dir.path() / "usb"};
  fakes::FakeChangeWatcherScript script;
  std::uint64_t free_bytes = 100'000'000'000;
  std::optional<std::string> signed_in;
  bool throw_in_pass = false;
  std::vector<std::string> events;
  std::vector<std::string> notifications;
  std::vector<Pass> passes;
  std::function<void()> on_emit;     // once, at the next event
  std::function<void()> on_listing;  // once, in the next full listing
  std::unique_ptr<SyncEngine> engine;
  SyncLink link;
};

TEST_F(Activation, PausedLinkOnlyShowsIt) {
  link.paused = true;
  activate_link(*engine, link);
  const LinkRuntime record = runtime();
  EXPECT_EQ(record.health, LinkHealth::paused());
  ASSERT_TRUE(record.painted_appearance);
  EXPECT_EQ(record.painted_appearance->state, 2);
  EXPECT_FALSE(record.reconciling);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(passes.empty());
  EXPECT_FALSE(stdfs::exists(dir.path() / "app" / "sync-ledger.sqlite"));
}

TEST_F(Activation, OrdinaryPassLearnsRootAndTypeAndEndsIdle) {
  project_type_answer("project_default");
  activate_link(*engine, link);
  const LinkRuntime record = runtime();
  EXPECT_EQ(record.health, LinkHealth::idle());
  EXPECT_FALSE(record.reconciling);
  ASSERT_TRUE(record.painted_appearance);
  EXPECT_EQ(record.painted_appearance->colour, "#FACC15");
  EXPECT_EQ(record.painted_appearance->state, 0);
  EXPECT_EQ(passes, (std::vector<Pass>{{1, false}}));
  EXPECT_TRUE((**engine->watchers.lock()).watchers.empty());  // uploads are off
  const auto links = load_sync_links(sync_links_path(dir.path() / "app")).links;
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].project_type, "project_default");
  EXPECT_EQ(links[0].volume_root, (dir.path() / "usb").string());
  EXPECT_GE(std::count(events.begin(), events.end(), "tessaran://sync-state-changed"), 2);

  // A pass with uploads on starts the watcher; the link's type is not asked again.
  engine->uploads_enabled = true;
  activate_link(*engine, *engine->find_link("F1"));
  EXPECT_EQ((**engine->watchers.lock()).watchers.size(), 1u);
  EXPECT_EQ(product.requests_to("/projects/folders/P1").size(), 1u);
}

TEST_F(Activation, SecondActivationIsSkippedAndADroppedTaskClearsTheFlag) {
  update_link_runtime(*engine, "F1", LinkHealth::idle());
  {
    auto table = engine->runtime.lock().value();
    table->at("F1").reconciling = true;
  }
  activate_link(*engine, link);
  EXPECT_TRUE(passes.empty());
  EXPECT_EQ(runtime().health, LinkHealth::idle());
  EXPECT_TRUE(runtime().reconciling);
  {
    auto table = engine->runtime.lock().value();
    table->at("F1").reconciling = false;
  }
  throw_in_pass = true;
  EXPECT_THROW(activate_link(*engine, link), std::runtime_error);
  EXPECT_FALSE(runtime().reconciling);
}

TEST_F(Activation, LowDiskHoldsDownloadsAndKeepsTheFloorError) {
  free_bytes = 500'000'000;
  engine->uploads_enabled = true;
  set_links({link, [&] {
               SyncLink other = link;
               other.folder_reference = "F2";
               other.local_path = (dir.path() / "usb").string();
               return other;
             }()});
  activate_link(*engine, link);
  SyncLink other = *engine->find_link("F2");
  activate_link(*engine, other);
  EXPECT_EQ(runtime().health, LinkHealth::error(free_space_floor_message()));
  EXPECT_EQ(passes, (std::vector<Pass>{{0, true}, {0, true}}));
  EXPECT_EQ(notifications.size(), 1u);
  auto ledger = engine->ledger();
  ASSERT_TRUE(ledger);
  auto rows = query_recent_activity(**ledger, 10);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(Activation, RateLimitedTypeRequestHoldsDownloadsAndStaysSyncing) {
  tessaran::testing::FakeClock clock;
  product.script("GET", "/projects/folders/P1", Reply::too_many_requests(std::nullopt), 10);
  activate_link(*engine, link);
  EXPECT_EQ(passes, (std::vector<Pass>{{0, true}}));
  EXPECT_EQ(runtime().health, LinkHealth::syncing());
}

TEST_F(Activation, AnotherAccountGetsNoUploadsAndNoWatcher) {
  engine->uploads_enabled = true;
  link.owner_user_id = "42";
  link.project_type = "video";
  signed_in = "7";
  activate_link(*engine, link);
  EXPECT_EQ(runtime().health, classify_sync_error(SyncError::account_mismatch()));
  EXPECT_TRUE((**engine->watchers.lock()).watchers.empty());
  signed_in = "42";
  activate_link(*engine, link);
  EXPECT_EQ(runtime().health, LinkHealth::idle());
  EXPECT_EQ((**engine->watchers.lock()).watchers.size(), 1u);
}

TEST_F(Activation, AFolderOnAnUnpluggedDriveIsNotRecreated) {
  link.volume_root = (dir.path() / "usb").string();
  link.project_type = "video";
  stdfs::remove_all(link.local_path);
  activate_link(*engine, link);
  EXPECT_TRUE(stdfs::is_directory(link.local_path));
  EXPECT_EQ(runtime().health, LinkHealth::idle());

  stdfs::remove_all(link.local_path);
  mount.mounted = false;
  activate_link(*engine, link);
  EXPECT_FALSE(stdfs::exists(link.local_path));
  EXPECT_EQ(runtime().health,
            LinkHealth::error(fmt::format("The local folder \"{}\" no longer exists. Reconnect it or remove this link.",
                                          link.local_path)));
}

// What the pause command does to the engine: the flag in the list, then the health.
void pause_link(SyncEngine& engine, const std::string& folder_reference) {
  {
    auto held_links = engine.links.lock().value();
    for (SyncLink& each : (*held_links)) {
      if (each.folder_reference == folder_reference) each.paused = true;
    }
  }
  update_link_runtime(engine, folder_reference, LinkHealth::paused());
}

// A pass that took its copy of the link before the pause never marks it syncing or
// idle afterwards: the pane and the tray go on showing it paused.
TEST_F(Activation, APauseDuringAPassLeavesTheLinkPaused) {
  link.project_type = "video";
  set_links({link});
  enum class When { InTheListing, BetweenPlanAndCheck, AtTheChecksFirstEmission };
  for (const When when : {When::InTheListing, When::BetweenPlanAndCheck, When::AtTheChecksFirstEmission}) {
    SCOPED_TRACE(static_cast<int>(when));
    set_links({link});
    update_link_runtime(*engine, "F1", LinkHealth::idle());
    auto pause = [this] { pause_link(*engine, "F1"); };
    if (when == When::InTheListing) {
      on_listing = pause;
      activate_link(*engine, link);
    } else {
      {
        auto table = engine->runtime.lock().value();
        table->at("F1").due_at = clock().now_steady() - std::chrono::seconds(1);
      }
      (**engine->pick_clocks[0].lock()).reset();
      const CyclePlan plan = plan_sync_cycle(*engine);
      ASSERT_TRUE(plan.light_pick);
      if (when == When::BetweenPlanAndCheck) {
        pause();
      } else {
        on_emit = pause;
      }
      light_check_link(*engine, *plan.light_pick);
    }
    EXPECT_FALSE(on_listing || on_emit) << "the pause never ran";
    EXPECT_EQ(current_link_health(*engine, "F1"), LinkHealth::paused());
    const auto statuses = build_link_statuses(*engine);
    EXPECT_EQ(derive_tray_sync_status(statuses).state, TraySyncState::AllPaused);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].health, LinkHealth::paused());
  }
}

// A pass that took its copy of the link before a pause, or before sync was switched off,
// starts no watcher that outlives them and marks the link neither syncing nor idle: the
// pause command's steps (the flag, the watcher stopped, the health) and the switch's (the
// flag, then the next tick) land inside the pass's listing.
TEST_F(Activation, APassOverlappingAPauseOrTheSyncSwitchLeavesNoWatcherAndNoIdle) {
  engine->uploads_enabled = true;
  link.project_type = "video";
  enum class Change { LinkPaused, SyncSwitchedOff };
  for (const Change change : {Change::LinkPaused, Change::SyncSwitchedOff}) {
    SCOPED_TRACE(static_cast<int>(change));
    engine->sync_enabled = true;
    set_links({link});
    update_link_runtime(*engine, "F1", LinkHealth::idle());
    RunTaskState tick;
    tick.activated = true;
    on_listing = [&] {
      if (change == Change::LinkPaused) {
        pause_link(*engine, "F1");
        stop_link_watcher(*engine, "F1");
      } else {
        engine->sync_enabled = false;
        tick_once(*engine, tick);
      }
    };
    activate_link(*engine, link);
    EXPECT_FALSE(on_listing) << "the change never ran";
    EXPECT_FALSE(has_folder_watchers(*engine));
    EXPECT_EQ(current_link_health(*engine, "F1"), LinkHealth::paused());
  }
}

// The first pass of a recursive link whose sub-folder is gone on the server: the sub-folder
// stays a unit with its rows, the link shows the folder as missing, and the pages hear of
// the new activity once the pass is over, not unit by unit.
TEST_F(Activation, AGoneSubFolderAtTheFirstPassShowsAsMissingAndTheActivityComesAtTheEnd) {
  use_engine_reconciliation(*engine);
  product.add_folder("F1s", "Day", "F1");
  product.add_file("F1", {.name = "wave"});
  product.script("GET", "/projects/folders/F1s/files", Reply::json(404, R"({"message":"Folder not found"})"), 10);
  link.recursive = true;
  link.project_type = "video";
  set_links({link});
  auto ledger = engine->ledger();
  ASSERT_TRUE(ledger);
  ASSERT_TRUE(upsert_downloaded_entry(**ledger, "F1s", "c9", "file-c9", "old.png", 5, 1, "h"));
  // How many listings of the sub-folder the server had answered at each activity event.
  auto listed_at_activity = std::make_shared<std::vector<std::size_t>>();
  engine->services.emit_event = [this, listed_at_activity](std::string_view event, const std::string&) {
    if (event == "tessaran://sync-activity") {
      listed_at_activity->push_back(product.requests_to("/projects/folders/F1s/files").size());
    }
  };

  activate_link(*engine, link);

  EXPECT_EQ(product.requests_to("/projects/folders/F1s/files").size(), 1u);
  EXPECT_EQ(runtime().health, LinkHealth::issue(LinkIssue::FolderMissing));
  EXPECT_EQ(build_sync_web_state(*engine).links.at(0).health, LinkHealth::issue(LinkIssue::FolderMissing));
  const auto units = expand_link_units(engine->units, link);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[1].folder_reference, "F1s");
  auto kept = load_down_entry(**ledger, "F1s", "c9");
  ASSERT_TRUE(kept);
  ASSERT_TRUE(*kept) << "the sub-folder's row went";
  EXPECT_EQ((*kept)->state, "done");
  // The root's download is told after the sub-folder's listing, at the end of the pass.
  ASSERT_FALSE(listed_at_activity->empty()) << "no activity event";
  for (const std::size_t listed : *listed_at_activity) EXPECT_EQ(listed, 1u);
}

// The real file system refusing openat2 for as long as it lives.
class Openat2Refused {
 public:
  explicit Openat2Refused(int error) { fs::set_openat2_refused_for_test(error); }
  ~Openat2Refused() { fs::set_openat2_refused_for_test(0); }
  Openat2Refused(const Openat2Refused&) = delete;
  Openat2Refused& operator=(const Openat2Refused&) = delete;
};

std::vector<ActivityRow> activity_of(SyncEngine& engine) {
  auto ledger = engine.ledger();
  if (!ledger) return {};
  auto rows = query_recent_activity(**ledger, 50);
  return rows ? *rows : std::vector<ActivityRow>{};
}

// Where openat2 is refused (a kernel before 5.6, a sandbox's seccomp filter) no name below
// the folder can be opened safely: the link says so, once, as its error, and no file is
// listed, fetched or failed one by one. Once the system allows it, sync goes on.
TEST_F(Activation, ASystemThatRefusesOpenat2HoldsTheLinkWithItsReason) {
  use_engine_reconciliation(*engine);
  set_video_cdn_host_for_test(std::string(ProductServer::kMediaHost));
  link.project_type = "video";
  set_links({link});
  for (int n = 0; n < 3; ++n) product.add_file("F1", {.name = fmt::format("wave{}", n)});
  for (const int refused : {ENOSYS, EPERM}) {
    SCOPED_TRACE(refused);
    {
      Openat2Refused system(refused);
      activate_link(*engine, link);
      light_check_link(*engine, *engine->find_link("F1"));
    }
    EXPECT_EQ(runtime().health.kind(), LinkHealth::Kind::Error);
    EXPECT_NE(runtime().health.error_text().find("does not let Tessaran open files safely inside"), std::string::npos)
        << runtime().health.error_text();
  }
  EXPECT_TRUE(product.requests_to("/projects/folders/F1/files").empty());
  EXPECT_TRUE(activity_of(*engine).empty());

  activate_link(*engine, *engine->find_link("F1"));
  EXPECT_NE(runtime().health.kind(), LinkHealth::Kind::Error) << runtime().health.error_text();
  EXPECT_EQ(std::distance(stdfs::directory_iterator(link.local_path), stdfs::directory_iterator()), 3);
  set_video_cdn_host_for_test(std::nullopt);
}

// A record whose identifier cannot name a file is left out, and the person reads why in
// the activity: through the engine's own listing and its activity event.
TEST_F(Activation, ARecordWithAnUnusableIdentifierIsToldInTheActivity) {
  use_engine_reconciliation(*engine);
  set_video_cdn_host_for_test(std::string(ProductServer::kMediaHost));
  link.project_type = "video";
  set_links({link});
  product.add_file("F1", {.name = "victim", .identifier = "../outside"});
  product.add_file("F1", {.name = "fine"});
  activate_link(*engine, link);
  set_video_cdn_host_for_test(std::nullopt);

  const auto rows = activity_of(*engine);
  const auto told = std::count_if(rows.begin(), rows.end(), [](const ActivityRow& row) {
    return row.file_name == "victim" && row.detail &&
           row.detail->starts_with("Not downloaded: the server sent an unusable name as a creation identifier");
  });
  EXPECT_EQ(told, 1);
  EXPECT_NE(std::find(events.begin(), events.end(), "tessaran://sync-activity"), events.end());
  EXPECT_EQ(std::distance(stdfs::directory_iterator(link.local_path), stdfs::directory_iterator()), 1);
  EXPECT_FALSE(stdfs::exists(dir.path() / "usb" / "outside.png"));
}

TEST(ActivationColour, Rule) {
  EXPECT_EQ(project_colour("", std::nullopt), "#FAE0CE");
  EXPECT_EQ(project_colour("abc", std::nullopt), "#5eead4");
  EXPECT_EQ(project_colour("abc", "project_default"), "#FACC15");
  EXPECT_EQ(project_colour("abc", "other"), "#5eead4");
}

// What lies in the folder untracked is offered at the activation and at each full check,
// not only on "Sync now": a file refused before and unchanged since is left alone then.
TEST_F(Activation, UntrackedFilesAreOfferedAtActivationAndAtEachFullCheck) {
  engine->uploads_enabled = true;
  const stdfs::path folder(link.local_path);
  for (const char* name : {"new.png", "done.png", "refused.txt", ".hidden.png"}) {
    std::ofstream(folder / name, std::ios::binary) << name;
  }
  stdfs::create_directories(folder / "sub");
  auto ledger = engine->ledger();
  ASSERT_TRUE(ledger);
  ASSERT_TRUE(upsert_downloaded_entry(**ledger, "F1", "c1", "file-c1", "done.png", 8, 1, "h"));
  const auto info = fs::real_file_system().lstat(folder / "refused.txt");
  ASSERT_TRUE(info);
  {
    auto conn = sync_ledger_connection(**ledger);
    ASSERT_TRUE(ledger_execute(**conn,
                               "INSERT INTO entries (folder_reference, direction, family_uuid, local_rel_path, size, "
                               "mtime, state, created_at, updated_at) VALUES ('F1', 'up', 'fam', 'refused.txt', ?1, "
                               "?2, 'ignored', 1, 1)",
                               {static_cast<std::int64_t>(info->size), info->modified.tv_sec}));
  }
  const auto offered = [&] {
    std::vector<std::string> names;
    auto receiver = engine->watch_receiver.lock().value();
    while (auto message = (*receiver)->try_receive()) {
      EXPECT_EQ(message->folder_reference, "F1");
      EXPECT_EQ(message->kind, WatchKind::Changed);
      names.push_back(message->relative_path.string());
    }
    return names;
  };
  activate_link(*engine, link);
  EXPECT_EQ(offered(), std::vector<std::string>{"new.png"});

  std::ofstream(folder / "refused.txt", std::ios::app) << " changed";
  full_check_link(*engine, *engine->find_link("F1"));
  EXPECT_EQ(offered(), (std::vector<std::string>{"new.png", "refused.txt"}));
}

// The watcher runs while the first download does: a file renamed or removed meanwhile is
// followed, not fetched again under its old name.
TEST_F(Activation, TheWatcherRunsDuringTheFirstListing) {
  engine->uploads_enabled = true;
  bool watched = false;
  on_listing = [&] { watched = (**engine->watchers.lock()).watchers.contains("F1"); };
  activate_link(*engine, link);
  EXPECT_TRUE(watched);
}

// A recursive link activated while the disk is low has its folders planned all the same,
// and a light check of a link never planned plans it rather than listing its root alone.
TEST_F(Activation, ALinkActivatedWhileTheDiskIsLowStillPlansItsFolders) {
  product.add_folder("F1s", "Day", "F1");
  link.recursive = true;
  set_links({link});
  free_bytes = 500'000'000;
  activate_link(*engine, link);
  EXPECT_EQ(passes, (std::vector<Pass>{{0, true}}));
  EXPECT_TRUE(units_planned(*engine, link));
  EXPECT_EQ(expand_link_units(engine->units, link).size(), 2u);

  (void)engine->units.with_lock([](auto& table) { table.clear(); });
  free_bytes = 100'000'000'000;
  light_check_link(*engine, link);
  EXPECT_EQ(expand_link_units(engine->units, link).size(), 2u);
}

// A file missed remotely waits for the next full check to be removed: until then the link
// is not "up to date".
TEST_F(Activation, ARemovalWaitingForTheNextCheckIsCounted) {
  activate_link(*engine, link);
  const stdfs::path folder(link.local_path);
  std::ofstream(folder / "a.png", std::ios::binary) << "bytes";
  auto hash = stream_sha256_hex(folder, folder / "a.png", fs::real_file_system());
  ASSERT_TRUE(hash);
  auto ledger = engine->ledger();
  ASSERT_TRUE(ledger);
  ASSERT_TRUE(upsert_downloaded_entry(**ledger, "F1", "c1", "file-c1", "a.png", 5, 1, *hash));
  const auto status = [&] { return build_sync_web_state(*engine).links.at(0); };
  ASSERT_EQ(status().health, LinkHealth::idle());
  EXPECT_EQ(status().waiting, 0u);

  full_check_link(*engine, *engine->find_link("F1"));
  ASSERT_EQ(status().health, LinkHealth::idle());
  EXPECT_EQ(status().waiting, 1u);
  EXPECT_EQ(derive_tray_sync_status({status()}).state, TraySyncState::Syncing);

  full_check_link(*engine, *engine->find_link("F1"));
  EXPECT_EQ(status().waiting, 0u);
  EXPECT_EQ(derive_tray_sync_status({status()}).state, TraySyncState::UpToDate);
}

// The first pass runs with the watcher on, so its last push counts the files the watcher
// still holds: its own downloads, just placed. When the watcher lets such a file go without
// a change to hand on (or a file leaves before it settled), the state goes out again:
// nothing else sends it before the next check, and the tray would say "Syncing…" beside a
// folder that is up to date.
TEST_F(Activation, FilesTheWatcherLetsGoLeaveTheTrayUpToDate) {
  tessaran::testing::FakeClock clock;
  struct Trays {
    std::mutex mutex;
    std::optional<TraySyncState> last;
    std::optional<TraySyncState> read() {
      std::lock_guard lock(mutex);
      return last;
    }
  };
  auto trays = std::make_shared<Trays>();
  engine->services.post_tray_status = [trays](const TraySyncStatus& status) {
    std::lock_guard lock(trays->mutex);
    trays->last = status.state;
  };
  const auto up_to_date = [&] {
    return tessaran::testing::wait_until([&] { return trays->read() == TraySyncState::UpToDate; },
                                         std::chrono::seconds(20));
  };
  const auto handed_on = [&] {
    auto receiver = engine->watch_receiver.lock().value();
    std::vector<WatchMessage> out;
    while (auto message = (*receiver)->try_receive()) out.push_back(*message);
    return out;
  };
  engine->uploads_enabled = true;
  const stdfs::path folder(link.local_path);
  // The download as the downloader places it: its row, the rename, the note.
  on_listing = [&] {
    std::ofstream(folder / "a.png.part", std::ios::binary) << "bytes";
    auto ledger = engine->ledger();
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(upsert_downloaded_entry(**ledger, "F1", "c1", "file-c1", "a.png", 5, 1, "h"));
    stdfs::rename(folder / "a.png.part", folder / "a.png");
    note_placed_download(folder / "a.png");
    script.emit(ChangeKind::Renamed, {folder / "a.png.part", folder / "a.png"});
  };
  activate_link(*engine, link);
  ASSERT_EQ(runtime().health, LinkHealth::idle());
  EXPECT_EQ(trays->read(), TraySyncState::Syncing) << "the pass's last push counts the file the watcher holds";

  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE((**engine->watchers.lock()).watchers.at("F1")->debounce_pass());
  EXPECT_TRUE(handed_on().empty()) << "a download's own arrival is no upload";
  EXPECT_TRUE(up_to_date()) << "the tray stayed at " << static_cast<int>(*trays->read());

  // A file of the user's removed before it settled, after a push that counted it.
  std::ofstream(folder / "b.png", std::ios::binary) << "draft";
  script.emit(ChangeKind::Created, {folder / "b.png"});
  emit_sync_state_changed(*engine);
  EXPECT_EQ(trays->read(), TraySyncState::Syncing);
  stdfs::remove(folder / "b.png");
  script.emit(ChangeKind::Removed, {folder / "b.png"});
  EXPECT_EQ(handed_on(), (std::vector<WatchMessage>{{"F1", "b.png", WatchKind::Removed}}));
  EXPECT_TRUE(up_to_date()) << "the tray stayed at " << static_cast<int>(*trays->read());
}

}  // namespace
}  // namespace tessaran::sync
