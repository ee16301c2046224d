// The upload dispatcher with real threads and the process runtime; the job work is
// replaced by a gate the test opens, so the permits can be watched.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/runtime.h"
#include "fake_clock.h"
#include "sync/sync.h"
#include "temp_home.h"
#include "wait_until.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using tessaran::testing::wait_until;
using namespace std::chrono_literals;

class UploadDispatch : public ::testing::Test {
 protected:
  UploadDispatch() {
    SyncEngineServices services;
    services.app_data_dir = [this] { return Result<stdfs::path>(dir.path() / "app"); };
    engine = std::make_unique<SyncEngine>(std::move(services));
    engine->tasks->job_hook_for_test = [this](const UploadJob& job) {
      std::unique_lock lock(mutex);
      started.push_back(job.relative_path.string());
      changed.notify_all();
      changed.wait(lock, [&] { return open > 0 || job.kind == WatchKind::Removed; });
      if (job.kind == WatchKind::Changed) --open;
      if (job.relative_path == "boom") throw std::runtime_error("job failed");
    };
  }
  ~UploadDispatch() override {
    {
      std::lock_guard lock(mutex);
      open = 1000;
    }
    changed.notify_all();
    engine.reset();
  }

  void send(const std::string& path, WatchKind kind = WatchKind::Changed) {
    ASSERT_TRUE(engine->watch_sender.send(UploadJob{"F1", path, kind}));
  }
  // Waits (with a generous limit) until `count` jobs started.
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return started.size() >= count; });
  }
  std::vector<std::string> started_jobs() {
    std::lock_guard lock(mutex);
    return started;
  }
  void let_one_finish() {
    {
      std::lock_guard lock(mutex);
      ++open;
    }
    changed.notify_all();
  }

  tessaran::testing::TempDir dir;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  int open = 0;
  std::unique_ptr<SyncEngine> engine;
};

TEST_F(UploadDispatch, ThreeChangeJobsRunAndTheRestWaitInOrder) {
  for (const char* path : {"a", "b", "c", "d"}) send(path);
  send("gone", WatchKind::Removed);
  ASSERT_TRUE(start_upload_dispatcher(*engine));
  ASSERT_TRUE(wait_started(3));
  // The fourth and the removal behind it wait for a permit.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started_jobs().size(), 3u);
  EXPECT_EQ((**engine->tasks->dispatcher.lock()).permits->available(), 0u);
  // The fourth, held for a permit, is counted as waiting (the jobs here are the test's own,
  // which count nothing; the removal is not a change).
  EXPECT_EQ(local_changes_waiting(*engine, "F1"), 1u);

  let_one_finish();
  ASSERT_TRUE(wait_started(5));
  // Both were dispatched in order; their tasks may begin either way round.
  const auto order = started_jobs();
  EXPECT_EQ(std::set<std::string>(order.begin() + 3, order.end()), (std::set<std::string>{"d", "gone"}));
  // The receiver is taken once.
  EXPECT_FALSE(start_upload_dispatcher(*engine));
}

TEST_F(UploadDispatch, ARemovalAloneStartsWithoutAPermitAndAFailingJobGivesItsPermitBack) {
  for (const char* path : {"a", "b", "boom"}) send(path);
  ASSERT_TRUE(start_upload_dispatcher(*engine));
  ASSERT_TRUE(wait_started(3));
  send("gone", WatchKind::Removed);
  ASSERT_TRUE(wait_started(4));
  EXPECT_EQ(started_jobs()[3], "gone");

  for (int i = 0; i < 3; ++i) let_one_finish();
  (void)wait_until([&] { return (**engine->tasks->dispatcher.lock()).permits->available() >= 3; }, 5s);
  EXPECT_EQ((**engine->tasks->dispatcher.lock()).permits->available(), 3u);
  send("after");
  ASSERT_TRUE(wait_started(5));
}

TEST_F(UploadDispatch, ADispatcherStartedOnceTheEndBeganIsEndedThereNotLeftUnjoined) {
  // The run task may be starting the dispatcher while the engine ends: the end has already
  // taken what thread there was, so a thread stored now would never be joined.
  send("a");
  engine->tasks->stopping.store(true);
  EXPECT_FALSE(start_upload_dispatcher(*engine));
  EXPECT_FALSE((**engine->tasks->dispatcher.lock()).thread.has_value());
  EXPECT_TRUE(started_jobs().empty());
}

// A virtual sleeper: each wait moves the fake clock instead of a timer.
class VirtualSleeper final : public EngineSleeper {
 public:
  explicit VirtualSleeper(tessaran::testing::FakeClock& clock) : clock_(clock) {}
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    clock_.advance(duration);
    ++sleeps;
    co_return;
  }
  std::atomic<int> sleeps{0};

 private:
  tessaran::testing::FakeClock& clock_;
};

TEST(UploadJobTask, AChangeDuringTheHoldWaitsItOutAndARemovalIsRecordedAtOnce) {
  tessaran::testing::FakeClock clock;
  tessaran::testing::TempDir dir;
  SyncEngineServices services;
  services.app_data_dir = [&dir] { return Result<stdfs::path>(dir.path() / "app"); };
  std::vector<std::pair<std::string, std::string>> events;
  services.emit_event = [&events](std::string_view event, const std::string& payload) {
    events.emplace_back(event, payload);
  };
  SyncEngine engine(std::move(services));
  VirtualSleeper sleeper(clock);
  engine.tasks->sleeper = &sleeper;
  SyncLink link;
  link.folder_reference = "F1";
  link.local_path = (dir.path() / "F1").string();
  stdfs::create_directories(link.local_path);
  {
    auto held_links = engine.links.lock().value();
    (*held_links) = {link};
  }
  auto ledger = engine.ledger();
  ASSERT_TRUE(ledger) << ledger.error();
  ASSERT_TRUE(upsert_downloaded_entry(**ledger, "F1", "c1", "file-c1", "a.jpg", 3, 1, "h"));
  ASSERT_TRUE(upsert_downloaded_entry(**ledger, "F1", "c2", "file-c2", "sub/b.jpg", 3, 1, "h"));
  ASSERT_TRUE(upsert_downloaded_entry(**ledger, "F1", "c3", "file-c3", "subway.jpg", 3, 1, "h"));
  ASSERT_TRUE(record_file_error(**ledger, "F1", "a.jpg", "too big"));

  // Removed: the entry is held back and the error rows go, even with uploads off.
  engine.uploads_enabled = false;
  auto removed = runtime::global().block_on(run_upload_job(engine, UploadJob{"F1", "a.jpg", WatchKind::Removed}));
  ASSERT_TRUE(removed);
  {
    auto conn = sync_ledger_connection(**ledger);
    ASSERT_TRUE(conn);
    auto moved = sqlite::query_row<std::int64_t>(**conn, "SELECT moved_away_at FROM entries WHERE creation_sqid = 'c1'",
                                                 {}, [](const sqlite::Statement& row) { return row_get_int(row, 0); });
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, unix_now_secs());
  }
  // A folder that left: the files below it are held back too, a sibling with the same prefix is not.
  ASSERT_TRUE(runtime::global().block_on(run_upload_job(engine, UploadJob{"F1", "sub", WatchKind::Removed})));
  {
    auto conn = sync_ledger_connection(**ledger);
    ASSERT_TRUE(conn);
    auto held = sqlite::query_row<std::int64_t>(**conn, "SELECT COUNT(*) FROM entries WHERE moved_away_at IS NOT NULL",
                                                {}, [](const sqlite::Statement& row) { return row_get_int(row, 0); });
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, 2);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, kFileErrorsClearedEvent);
  EXPECT_EQ(events[0].second, R"({"folderReference":"F1","fileName":"a.jpg"})");

  // Changed during the hold: waits, then goes on (and, with the file gone, ends idle).
  engine.uploads_enabled = true;
  sync_start_hold_until().store(unix_now_secs() + 15);
  auto changed = runtime::global().block_on(run_upload_job(engine, UploadJob{"F1", "new.jpg", WatchKind::Changed}));
  ASSERT_TRUE(changed);
  EXPECT_GE(sleeper.sleeps.load(), 15);
  EXPECT_FALSE(sync_on_hold());
  EXPECT_EQ(current_link_health(engine, "F1"), LinkHealth::idle());
  sync_start_hold_until().store(0);
}

// The state a job sends when it ends no longer counts that job as waiting: the last job of a
// burst leaves the tray "Up to date", not "Syncing…" until something else happens.
TEST(UploadJobTask, TheLastJobLeavesTheTrayUpToDate) {
  tessaran::testing::TempDir dir;
  SyncEngineServices services;
  services.app_data_dir = [&dir] { return Result<stdfs::path>(dir.path() / "app"); };
  std::vector<TraySyncStatus> trays;
  services.post_tray_status = [&trays](const TraySyncStatus& status) { trays.push_back(status); };
  SyncEngine engine(std::move(services));
  SyncLink link;
  link.folder_reference = "F1";
  link.local_path = (dir.path() / "F1").string();
  stdfs::create_directories(link.local_path);
  (*engine.links.lock().value()) = {link};
  engine.sync_enabled = true;
  engine.uploads_enabled = true;
  ASSERT_TRUE(engine.ledger());
  // A file already gone by the time its job runs: nothing to upload, the link ends idle.
  ASSERT_TRUE(runtime::global().block_on(run_upload_job(engine, UploadJob{"F1", "gone.jpg", WatchKind::Changed})));
  EXPECT_EQ(current_link_health(engine, "F1"), LinkHealth::idle());
  ASSERT_FALSE(trays.empty());
  EXPECT_EQ(trays.back(), (TraySyncStatus{TraySyncState::UpToDate, std::nullopt}));
}

// A session pause drops a changed file at once: waiting it out would keep the job's upload
// permit for as long as the user stays signed out.
TEST(UploadJobTask, AChangeDuringASessionPauseIsDroppedAtOnce) {
  tessaran::testing::FakeClock clock;
  tessaran::testing::TempDir dir;
  SyncEngineServices services;
  services.app_data_dir = [&dir] { return Result<stdfs::path>(dir.path() / "app"); };
  SyncEngine engine(std::move(services));
  // Ends the pause after a few waits, so a job that waits for it still comes back.
  class PauseEnding final : public EngineSleeper {
   public:
    explicit PauseEnding(SyncEngine& engine) : engine_(engine) {}
    asio::awaitable<void> sleep(std::chrono::nanoseconds) override {
      if (++sleeps == 5) {
        auto pause = engine_.session_pause.lock().value();
        (*pause).reset();
      }
      co_return;
    }
    int sleeps = 0;

   private:
    SyncEngine& engine_;
  } sleeper(engine);
  engine.tasks->sleeper = &sleeper;
  SyncLink link;
  link.folder_reference = "F1";
  link.local_path = (dir.path() / "F1").string();
  stdfs::create_directories(link.local_path);
  {
    auto held_links = engine.links.lock().value();
    (*held_links) = {link};
  }
  {
    auto pause = engine.session_pause.lock().value();
    (*pause) = clock.now_steady();
  }
  auto changed = runtime::global().block_on(run_upload_job(engine, UploadJob{"F1", "new.jpg", WatchKind::Changed}));
  ASSERT_TRUE(changed);
  EXPECT_EQ(sleeper.sleeps, 0);
  EXPECT_EQ(current_link_health(engine, "F1"), LinkHealth::starting());
}

// In a recursive link's mirrored folder the rows are that folder's, by their names in it:
// a file that leaves it, or the folder itself, holds their re-download, and a file renamed
// inside it takes its row along instead of coming back under its old name.
TEST(UploadJobTask, RemovalsAndRenamesInAMirroredFolderReachThatFoldersRows) {
  tessaran::testing::TempDir dir;
  SyncEngineServices services;
  services.app_data_dir = [&dir] { return Result<stdfs::path>(dir.path() / "app"); };
  SyncEngine engine(std::move(services));
  SyncLink root;
  root.folder_reference = "R1";
  root.local_path = (dir.path() / "R1").string();
  root.recursive = true;
  SyncLink day = root;
  day.folder_reference = "S1";
  day.local_path = (dir.path() / "R1" / "Trip" / "Day").string();
  stdfs::create_directories(day.local_path);
  {
    auto held_links = engine.links.lock().value();
    (*held_links) = {root};
    auto units = engine.units.lock().value();
    (*units)["R1"] = {root, day};
  }
  const stdfs::path folder(day.local_path);
  for (const char* name : {"a.jpg", "b.jpg"}) std::ofstream(folder / name, std::ios::binary) << name;
  auto ledger = engine.ledger();
  ASSERT_TRUE(ledger) << ledger.error();
  for (const char* name : {"a.jpg", "b.jpg"}) {
    auto hash = stream_sha256_hex(folder, folder / name, fs::real_file_system());
    ASSERT_TRUE(hash);
    ASSERT_TRUE(upsert_downloaded_entry(**ledger, "S1", std::string("c-") + name, "file", name, 5, 1, *hash));
  }
  const auto moved_away = [&](const std::string& path) {
    auto conn = sync_ledger_connection(**ledger);
    auto moved = sqlite::query_row<std::int64_t>(
        **conn, "SELECT moved_away_at IS NOT NULL FROM entries WHERE folder_reference = 'S1' AND local_rel_path = ?1",
        {path}, [](const sqlite::Statement& row) { return row_get_int(row, 0); });
    return moved ? *moved : -1;
  };
  const auto job = [&](const char* path, WatchKind kind) {
    return runtime::global().block_on(run_upload_job(engine, UploadJob{"R1", path, kind}));
  };

  engine.uploads_enabled = true;
  stdfs::rename(folder / "a.jpg", folder / "renamed.jpg");
  ASSERT_TRUE(job("Trip/Day/a.jpg", WatchKind::Removed));
  EXPECT_EQ(moved_away("a.jpg"), 1);
  ASSERT_TRUE(job("Trip/Day/renamed.jpg", WatchKind::Changed));
  EXPECT_EQ(moved_away("renamed.jpg"), 0);  // followed: the row holds the new name
  EXPECT_EQ(moved_away("a.jpg"), -1);
  EXPECT_EQ(moved_away("b.jpg"), 0);

  ASSERT_TRUE(job("Trip", WatchKind::Removed));
  EXPECT_EQ(moved_away("b.jpg"), 1);
  EXPECT_EQ(moved_away("renamed.jpg"), 1);
}

// Renames in a mirrored folder while the program was not running: the start's look for
// untracked files offers them, and each row follows its file (as at the link's root), so
// the full check finds every row's file and fetches none again beside the renamed ones.
TEST(UploadJobTask, RenamesInAMirroredFolderWhileClosedAreFollowedAtTheStart) {
  tessaran::testing::TempDir dir;
  SyncEngineServices services;
  services.app_data_dir = [&dir] { return Result<stdfs::path>(dir.path() / "app"); };
  SyncEngine engine(std::move(services));
  SyncLink root;
  root.folder_reference = "R1";
  root.local_path = (dir.path() / "R1").string();
  root.recursive = true;
  SyncLink day = root;
  day.folder_reference = "S1";
  day.local_path = (dir.path() / "R1" / "Trip" / "Day").string();
  stdfs::create_directories(day.local_path);
  {
    auto held_links = engine.links.lock().value();
    (*held_links) = {root};
    auto units = engine.units.lock().value();
    (*units)["R1"] = {root, day};
  }
  const stdfs::path folder(day.local_path);
  auto ledger = engine.ledger();
  ASSERT_TRUE(ledger) << ledger.error();
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    std::ofstream(folder / name, std::ios::binary) << name;
    auto hash = stream_sha256_hex(folder, folder / name, fs::real_file_system());
    ASSERT_TRUE(hash);
    ASSERT_TRUE(upsert_downloaded_entry(**ledger, "S1", std::string("c-") + name, "file", name, 5, 1, *hash));
  }
  // While closed: two renamed, one left as it is.
  stdfs::rename(folder / "a.jpg", folder / "sunrise.jpg");
  stdfs::rename(folder / "b.jpg", folder / "sunset.jpg");

  engine.uploads_enabled = true;
  rescan_untracked_local_files(engine, "R1", RescanOccasion::Activation);
  auto receiver = engine.watch_receiver.lock().value();
  ASSERT_TRUE(receiver->has_value());
  while (auto job = (*receiver)->try_receive()) {
    ASSERT_TRUE(runtime::global().block_on(run_upload_job(engine, std::move(*job))));
  }
  auto conn = sync_ledger_connection(**ledger);
  auto names = sqlite::query_rows<std::string>(
      **conn, "SELECT local_rel_path FROM entries WHERE folder_reference = 'S1' ORDER BY local_rel_path", {},
      [](const sqlite::Statement& row) { return row_get_text(row, 0); });
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"c.jpg", "sunrise.jpg", "sunset.jpg"}));
  // Nothing of the mirrored folder became an upload of the root.
  auto root_rows = sqlite::query_row<std::int64_t>(
      **conn, "SELECT COUNT(*) FROM entries WHERE folder_reference = 'R1' AND state <> 'ignored'", {},
      [](const sqlite::Statement& row) { return row_get_int(row, 0); });
  ASSERT_TRUE(root_rows);
  EXPECT_EQ(*root_rows, 0);
}

}  // namespace
}  // namespace tessaran::sync

namespace tessaran::sync {
namespace {

// The start's look for untracked files offers only what the ledger does not track; a ledger
// it cannot read (a quit stopping it mid-read, a broken table) is no "nothing tracked": the
// look is skipped and every synced file stays where it is.
TEST(UploadJobTask, TheLookForUntrackedFilesSkipsWhenTheTrackedPathsCannotBeRead) {
  struct Case {
    const char* what;
    std::function<void(SyncEngine&, Ledger&)> arrange;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"a readable ledger", [](SyncEngine&, Ledger&) {}, {"mine.png"}},
      {"a ledger stopping", [](SyncEngine& engine, Ledger&) { engine.ledger_slot.stop(); }, {}},
      {"an unreadable table",
       [](SyncEngine&, Ledger& ledger) {
         auto conn = sync_ledger_connection(ledger);
         ASSERT_TRUE(conn);
         ASSERT_TRUE((*conn)->execute_batch("ALTER TABLE entries RENAME TO entries_gone"));
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tessaran::testing::TempDir dir;
    SyncEngineServices services;
    services.app_data_dir = [&dir] { return Result<stdfs::path>(dir.path() / "app"); };
    SyncEngine engine(std::move(services));
    SyncLink link;
    link.folder_reference = "F1";
    link.local_path = (dir.path() / "F1").string();
    stdfs::create_directories(link.local_path);
    (*engine.links.lock().value()) = {link};
    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger) << ledger.error();
    for (const std::string name : {"a.png", "b.png", "mine.png"}) {
      std::ofstream(stdfs::path(link.local_path) / name, std::ios::binary) << name;
      if (name == "mine.png") continue;
      ASSERT_TRUE(upsert_downloaded_entry(**ledger, "F1", "c-" + name, "file", name, 5, 1, "h-" + name));
    }
    c.arrange(engine, **ledger);
    engine.uploads_enabled = true;
    rescan_untracked_local_files(engine, "F1", RescanOccasion::Activation);
    std::vector<std::string> offered;
    auto receiver = engine.watch_receiver.lock().value();
    ASSERT_TRUE(receiver->has_value());
    while (auto job = (*receiver)->try_receive()) offered.push_back(job->relative_path.string());
    EXPECT_EQ(offered, c.offered);
  }
}

}  // namespace
}  // namespace tessaran::sync
