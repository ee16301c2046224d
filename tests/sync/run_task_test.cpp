// The run task's ticks, the engine start-up over a seeded ledger, the links file loading,
// the folder schedule and the sync pass's choices.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs/faulty.h"
#include "base/log/log_capture.h"
#include "base/runtime.h"
#include "fake_change_watcher.h"
#include "fake_clock.h"
#include "product_server.h"
#include "sync/sync.h"
#include "temp_home.h"
#include "wait_until.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using tessaran::testing::wait_until;
using namespace std::chrono_literals;

// Both deadlines are reached without an engine, so they are shared by whatever engines the process
// creates. A hold left by one test would keep the next one's ticks from syncing. Zero means no
// hold.
void reset_holds() {
  sync_cooldown_until().store(0);
  sync_start_hold_until().store(0);
}

// An engine over a temporary folder, with a fake clock, a scripted change watcher and fixed volume
// figures. Nothing here starts the run task: the tests call the tick, the start-up or the pass
// themselves and look at the engine's state between the calls.
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    reset_holds();
    SyncEngineServices services;
    services.app_data_dir = [this] { return Result<stdfs::path>(dir.path() / "app"); };
    // The event can be sent from another thread, as when the first push follows a count on the
    // blocking pool, so the list is written and read under the mutex.
    services.emit_event = [this](std::string_view event, const std::string& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(event, payload);
    };
    services.measure_volume = [](const stdfs::path&) -> Result<VolumeSpace> {
      return VolumeSpace{100'000'000'000, 500'000'000'000};
    };
    services.watcher_options.make_change_watcher = script.factory();
    // Without the debounce thread a watcher does nothing by its own timing, which would make the
    // counts of events depend on the machine's speed.
    services.watcher_options.start_debounce_thread = false;
    engine = std::make_unique<SyncEngine>(std::move(services));
  }
  // The engine is ended here by hand, not left to the members' destruction, because the holds have
  // to be cleared after it: a task still running could otherwise set a hold that outlives the
  // test.
  ~EngineFixture() override {
    engine.reset();
    reset_holds();
  }

  // The reference is also the name of the folder under the temporary directory, so links with
  // different references get different folders. With make_folder false the link points at a path
  // that does not exist.
  SyncLink link_at(const std::string& reference, bool paused = false, bool make_folder = true) {
    SyncLink link;
    link.folder_reference = reference;
    link.folder_name = "Name " + reference;
    link.project_reference = "P-" + reference;
    link.project_name = "Project " + reference;
    link.local_path = (dir.path() / reference).string();
    link.paused = paused;
    if (make_folder) stdfs::create_directories(link.local_path);
    return link;
  }
  void set_links(std::vector<SyncLink> links) {
    auto held_links = engine->links.lock().value();
    (*held_links) = std::move(links);
  }
  // Counts the one event name the tests care about; anything else the engine emits is recorded but
  // left out of the number.
  std::size_t state_events() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& event) {
      return event.first == "tessaran://sync-state-changed";
    }));
  }
  void add_watcher(const SyncLink& link) {
    auto watcher = FolderWatcher::start(link, engine->watch_sender, engine->services.watcher_options);
    // ASSERT_TRUE returns from this helper and not from the calling test, so after a failed start
    // the test goes on without the watcher, already marked as failed.
    ASSERT_TRUE(watcher) << watcher.error();
    (void)insert_folder_watcher(engine->watchers, link.folder_reference, std::move(*watcher));
  }
  void set_health(const std::string& folder, LinkHealth health) { update_link_runtime(*engine, folder, health); }

  tessaran::testing::TempDir dir;
  tessaran::testing::FakeClock clock;
  fakes::FakeChangeWatcherScript script;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  // Declared last and so destroyed first: the services' callbacks hold this fixture and use the
  // directory, the mutex and the event list, which have to outlive the engine.
  std::unique_ptr<SyncEngine> engine;
};

// ---------------------------------------------------------------------------
// The run task's situations

struct Situation {
  const char* name;
  // The defaults describe a tick with sync and uploads on and nothing done yet, and expect it to
  // leave nothing behind. A case names just the fields in which it differs.
  bool enabled = true;
  bool uploads = true;
  bool hold = false;
  bool activated = false;
  bool resumed = false;
  bool watcher = false;
  int pause = 0;  // 0 none, 1 running, 2 passed
  // What the tick leaves.
  bool activated_after = false;
  bool resumed_after = false;
  std::size_t emits = 0;
  // Read from the maintenance clock, which a completed sync pass stamps. No stamp after the tick
  // means that no pass got to its end.
  bool cycle = false;
  bool watchers_after = false;
  // Whether the health of E1, an error with the session-expired text, was turned back to syncing
  // by the tick.
  bool expired_fixed = false;
};

class RunTaskSituations : public EngineFixture, public ::testing::WithParamInterface<Situation> {};

TEST_P(RunTaskSituations, TickDoesWhatItsSituationAsks) {
  const Situation& s = GetParam();
  // The one link in the list is paused, so the tick has no reason to start a watcher. A case's
  // watcher is put in by hand for F2, which is not in the list, and the cases that have one expect
  // it to be gone afterwards.
  const SyncLink paused = link_at("F1", true);
  const SyncLink idle = link_at("F2");
  set_links({paused});
  // E1 and S1 are health records without a link. E1 shows whether an expired session's error is
  // lifted, S1 whether switching sync off turns a running state into paused.
  set_health("E1", LinkHealth::error(std::string(kSessionExpiredText)));
  set_health("S1", LinkHealth::syncing());
  if (s.watcher) add_watcher(idle);
  engine->sync_enabled = s.enabled;
  engine->uploads_enabled = s.uploads;
  // 30 s ahead lies inside the 60 s for which a cooldown is honoured. A deadline more than 60 s
  // away would count as no hold, and the case would test nothing.
  if (s.hold) sync_cooldown_until().store(unix_now_secs() + 30);
  // The pause is an optional end time on the steady clock: 100 s ahead is still running, 1 s back
  // has just ended. The first dereference opens the lock's result, the second the guard.
  if (s.pause == 1) (**engine->session_pause.lock()) = clock.now_steady() + 100s;
  if (s.pause == 2) (**engine->session_pause.lock()) = clock.now_steady() - 1s;
  RunTaskState state{s.activated, false, s.resumed, {}};

  tick_once(*engine, state);

  EXPECT_EQ(state.activated, s.activated_after);
  EXPECT_EQ(state.uploads_resumed, s.resumed_after);
  EXPECT_EQ(state_events(), s.emits);
  EXPECT_EQ((**engine->maintenance_clock.lock()).has_value(), s.cycle);
  EXPECT_EQ(has_folder_watchers(*engine), s.watchers_after);
  const LinkHealth expired = current_link_health(*engine, "E1");
  EXPECT_EQ(expired == LinkHealth::syncing(), s.expired_fixed);
  // Switching off has work to do when the task was activated or a watcher is left. In the case
  // where neither holds, the tick leaves the health records as they are, so nothing is asked of S1
  // there.
  if (!s.enabled && (s.activated || s.watcher)) {
    EXPECT_EQ(current_link_health(*engine, "S1"), LinkHealth::paused());
    EXPECT_EQ(expired.kind(), LinkHealth::Kind::Error);  // errors keep their health
  }
  // A pause that has ended is cleared by the tick, while one still running is kept for the next
  // tick.
  if (s.pause != 0) {
    EXPECT_EQ((**engine->session_pause.lock()).has_value(), s.pause == 1);
  }
}

// The pause lock poisoned while the uploads resume after a pause ended: it counts as no
// new pause, so the watchers come back.
TEST_F(EngineFixture, APauseLockPoisonedAfterThePauseEndedCountsAsNoNewPause) {
  const SyncLink active = link_at("A");
  set_links({active});
  (**engine->session_pause.lock()) = clock.now_steady() - 1s;
  // The fault's hook runs at the first stat of the link's folder, which is how the lock gets
  // poisoned in the middle of the tick, after the ended pause was read. Poisoning it before the
  // call would test another path.
  fs::FaultyFileSystem files;
  files.add(fs::Fault{.op = fs::Op::Stat, .path = stdfs::path(active.local_path), .times = 1, .before = [this] {
                        engine->session_pause.poison_for_test();
                      }});
  engine->services.files = &files;
  RunTaskState state{true, false, true, {}};

  tick_once(*engine, state);

  EXPECT_TRUE(engine->session_pause.is_poisoned());
  EXPECT_TRUE(has_folder_watchers(*engine));
  // The file system with the fault is a local of this test and the engine outlives it. The
  // watchers are stopped and the real file system is put back before the local goes, so the
  // engine's end does not reach through a dangling pointer.
  stop_folder_watchers(*engine);
  engine->services.files = &fs::real_file_system();
}

// The event counts add up by what the tick has to change. With everything active already there are
// 0, resuming uploads gives 1, and activating and resuming in the same tick gives 2. A hold before
// activation stops the whole tick, so E1 stays expired. After activation it stops just the
// resuming and the pass, and E1 is still put right. A running pause stops these and leaves E1
// alone too.
INSTANTIATE_TEST_SUITE_P(
    RunTask, RunTaskSituations,
    ::testing::Values(
        Situation{.name = "OffNothingActive", .enabled = false},
        Situation{.name = "OffWhileActivated", .enabled = false, .activated = true, .resumed = true, .emits = 1},
        Situation{.name = "OffWithAWatcher", .enabled = false, .watcher = true, .emits = 1},
        Situation{.name = "OnNotActivatedOnHold", .hold = true},
        Situation{.name = "OnNotActivatedOffHold",
                  .activated_after = true,
                  .resumed_after = true,
                  .emits = 2,
                  .cycle = true,
                  .expired_fixed = true},
        Situation{.name = "ActivatedSessionPaused", .activated = true, .pause = 1, .activated_after = true},
        Situation{.name = "ActivatedPauseJustEnded",
                  .activated = true,
                  .pause = 2,
                  .activated_after = true,
                  .resumed_after = true,
                  .emits = 1,
                  .cycle = true,
                  .expired_fixed = true},
        Situation{.name = "ActivatedUploadsOnOnHold",
                  .hold = true,
                  .activated = true,
                  .activated_after = true,
                  .expired_fixed = true},
        Situation{.name = "ActivatedUploadsNotResumed",
                  .activated = true,
                  .activated_after = true,
                  .resumed_after = true,
                  .emits = 1,
                  .cycle = true,
                  .expired_fixed = true},
        Situation{.name = "ActivatedUploadsResumed",
                  .activated = true,
                  .resumed = true,
                  .activated_after = true,
                  .resumed_after = true,
                  .cycle = true,
                  .expired_fixed = true},
        Situation{.name = "ActivatedUploadsOff",
                  .uploads = false,
                  .activated = true,
                  .resumed = true,
                  .watcher = true,
                  .activated_after = true,
                  .emits = 1,
                  .cycle = true,
                  .expired_fixed = true},
        Situation{.name = "ActivatedUploadsOffOnHold",
                  .uploads = false,
                  .hold = true,
                  .activated = true,
                  .activated_after = true,
                  .expired_fixed = true}),
    [](const ::testing::TestParamInfo<Situation>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// The hold

// A link whose folder is away when uploads resume keeps its pending uploads until the
// folder is back, and they are resumed then: before a pass takes their creations (made
// before a crash cut the ledger off) for new remote files and downloads them beside the
// files they came from.
TEST(RunTaskResume, PendingUploadsOfALinkWhoseFolderWasAwayAreResumedOnceItIsBack) {
  // This test has no fixture, so it clears the holds itself here and again at its end.
  reset_holds();
  tessaran::testing::TempDir dir;
  tessaran::testing::FakeClock clock;
  tessaran::testing::ProductServer product;
  // The address is set for the whole process, not for one engine, so it has to be put back before
  // other tests run.
  product_api::set_api_base_for_test(product.api_base());
  product.add_project("P1", "Holiday");
  product.add_folder("F1", "Beach", "P1");
  // The remote file and the ledger row below carry the same family. It is the one thing that ties
  // the pending upload to the creation already on the server.
  const std::string family = new_family_text();
  (void)product.add_file("F1", {.content = "my picture", .family = family});
  SyncEngineServices services;
  services.app_data_dir = [&dir] { return Result<stdfs::path>(dir.path() / "app"); };
  services.measure_volume = [](const stdfs::path&) -> Result<VolumeSpace> {
    return VolumeSpace{100'000'000'000, 500'000'000'000};
  };
  fakes::FakeChangeWatcherScript script;
  services.watcher_options.make_change_watcher = script.factory();
  services.watcher_options.start_debounce_thread = false;
  auto engine = std::make_unique<SyncEngine>(std::move(services));
  engine->uploads_enabled = true;
  SyncLink link;
  link.folder_reference = "F1";
  link.folder_name = "Beach";
  link.project_reference = "P1";
  link.project_name = "Holiday";
  link.local_path = (dir.path() / "Holiday" / "Beach").string();
  link.volume_root = "/";
  {
    auto held_links = engine->links.lock().value();
    (*held_links) = {link};
  }
  // The ledger is opened and filled before the first tick, so the pending row is there when the
  // tick tries to resume uploads.
  auto ledger = engine->ledger();
  ASSERT_TRUE(ledger) << ledger.error();
  {
    // The connection is held in a scope of its own because the ledger hands it out to one user at
    // a time. Kept any longer, it would block the tick below.
    auto conn = sync_ledger_connection(**ledger);
    ASSERT_TRUE(conn);
    // The row is as a crash leaves it between creating the remote file and recording that:
    // direction up, still pending, with a family but no reference to the creation.
    ASSERT_TRUE(ledger_execute(**conn,
                               "INSERT INTO entries (folder_reference, direction, family_uuid, local_rel_path, state, "
                               "created_at, updated_at) VALUES ('F1', 'up', ?1, 'a.png', 'pending', 1, 1)",
                               {family}));
  }
  // The folder is moved aside (a file in its place) while the engine starts.
  stdfs::create_directories(dir.path() / "Holiday");
  // The path exists but is no directory, so the link's folder counts as away in the first tick.
  // The temporary stream closes at the end of the statement, before the tick looks.
  std::ofstream(link.local_path) << "not the folder";
  RunTaskState state;
  tick_once(*engine, state);
  stdfs::remove(link.local_path);
  stdfs::create_directories(link.local_path);
  // The same bytes as the remote file, under the name in the pending row: the picture that the
  // upload was made from.
  std::ofstream(stdfs::path(link.local_path) / "a.png") << "my picture";

  // The time between ticks passes on the fake clock, 15 s in all, which lets the intervals run out
  // without real waiting.
  for (int i = 0; i < 3; ++i) {
    clock.advance(5s);
    tick_once(*engine, state);
  }
  std::vector<std::string> files;
  for (const auto& entry : stdfs::directory_iterator(link.local_path)) files.push_back(entry.path().filename());
  // Exactly one name: a download of the creation beside its source, or a partial file left over,
  // would be a second entry and fail this.
  EXPECT_THAT(files, ::testing::ElementsAre("a.png"));
  {
    auto conn = sync_ledger_connection(**ledger);
    ASSERT_TRUE(conn);
    auto done = sqlite::query_row<std::int64_t>(
        **conn, "SELECT COUNT(*) FROM entries WHERE family_uuid = ?1 AND state = 'done'", {family},
        [](const sqlite::Statement& row) { return row_get_int(row, 0); });
    ASSERT_TRUE(done);
    // The file on disk could be right by chance, if nothing had been downloaded yet. The done row
    // with the family shows that the upload was really resumed and finished.
    EXPECT_EQ(*done, 1);
  }
  // The engine ends first, so that none of its tasks can still send a request once the address is
  // back to its default.
  engine.reset();
  product_api::set_api_base_for_test(std::nullopt);
  reset_holds();
}

// A deadline holds while it lies ahead by no more than its own longest wait: 60 s for the
// cooldown, 15 s for the start hold. One further away is taken for a leftover of a clock that was
// set back and is ignored. So now + 60 holds and now + 61 does not, and for the start hold now +
// 15 holds and now + 16 does not. A deadline equal to now is over.
TEST_F(EngineFixture, HoldTableWithBackwardClockSteps) {
  // The cases sit exactly on the limits, so the clock must not move on between this reading and
  // the checks.
  const std::int64_t now = unix_now_secs();
  struct Case {
    std::int64_t cooldown;
    std::int64_t start_hold;
    bool held;
  };
  const std::vector<Case> cases = {
      {0, 0, false},        {now + 1, 0, true},        {0, now + 1, true},
      {now, now, false},    {now - 5, now + 15, true}, {now + 60, 0, true},
      {now + 61, 0, false}, {0, now + 16, false},      {now + 3600, now + 3600, false},
  };
  for (const Case& c : cases) {
    sync_cooldown_until().store(c.cooldown);
    sync_start_hold_until().store(c.start_hold);
    EXPECT_EQ(sync_on_hold(), c.held) << c.cooldown - now << " / " << c.start_hold - now;
  }
  sync_start_hold_until().store(0);
  // Raising keeps the later deadline and returns the one in force: asking for 5 s after 15 s
  // changes nothing and gives back the 15 s.
  EXPECT_EQ(raise_sync_start_hold(now + 15), now + 15);
  EXPECT_EQ(raise_sync_start_hold(now + 5), now + 15);
  EXPECT_EQ(sync_start_hold_until().load(), now + 15);
}

// ---------------------------------------------------------------------------
// Start-up over a seeded ledger

class EngineStartup : public EngineFixture {
 protected:
  // EXPECT_TRUE is used because ASSERT_TRUE needs a function that returns void.
  Ledger& ledger() {
    auto opened = engine->ledger();
    EXPECT_TRUE(opened) << opened.error();
    return **opened;
  }
  // The connection is given back when the helper returns, so the engine's own calls that follow
  // can have the ledger.
  void exec(const std::string& sql) {
    auto conn = sync_ledger_connection(ledger());
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute_batch(sql);
    ASSERT_TRUE(done) << done.error();
  }
  // An empty result means that the key is absent. A failed read is reported here as a failure of
  // its own, so it cannot pass for a missing key.
  std::optional<std::string> meta(const std::string& key) {
    auto value = get_meta_value(ledger(), key);
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
  // Three ownerships for the repair to tell apart: Sub1 belongs to a link that does not exist,
  // Sub2 to the linked R1, and L2 names a missing owner but is linked itself. Besides these there
  // are an old date cursor, an interrupted download and two activity rows, of which the later
  // one's id is kept.
  void seed() {
    exec(
        "INSERT INTO meta (key, value) VALUES ('folder:A:creation_date_start', '2026-01-01'),"
        " ('folder:Sub1:subtree_owner', 'Gone'), ('folder:Sub2:subtree_owner', 'R1'),"
        " ('folder:L2:subtree_owner', 'Gone');");
    ASSERT_TRUE(upsert_downloaded_entry(ledger(), "R1", "c1", "file-c1", "a.jpg", 3, 1, "h"));
    // Set by hand, since the helper above records a download that has finished. A quit in
    // mid-transfer leaves this state.
    exec("UPDATE entries SET state = 'in_progress' WHERE creation_sqid = 'c1';");
    ASSERT_TRUE(insert_activity(ledger(), new_activity_record("R1", "downloaded", "a.jpg", std::nullopt)));
    auto newest = insert_activity(ledger(), new_activity_record("R1", "downloaded", "b.jpg", std::nullopt));
    ASSERT_TRUE(newest);
    newest_id = *newest;
  }
  // R1 is recursive, so it can own mirrored subfolders such as Sub2; L2 is an ordinary link. The
  // flag says whether the links file was read without damage, which decides if missing owners may
  // be forgotten.
  LoadedSyncLinks loaded_links(bool clean) {
    SyncLink root = link_at("R1");
    root.recursive = true;
    return LoadedSyncLinks{{root, link_at("L2")}, clean};
  }
  std::int64_t newest_id = 0;
};

TEST_F(EngineStartup, RepairsCursorsOwnersAndOrphanDownloads) {
  seed();
  run_engine_startup(*engine, loaded_links(true));
  // 15 s is also the longest start hold that is honoured, so the start-up uses the whole of it.
  EXPECT_GE(sync_start_hold_until().load(), unix_now_secs() + 15);
  EXPECT_EQ((**engine->links.lock()).size(), 2u);
  EXPECT_EQ((**engine->activity_cursor.lock()), newest_id);
  EXPECT_FALSE(meta("folder:A:creation_date_start"));
  // This mark makes the repair of the date cursors a one-time step for the ledger, and the second
  // start-up below depends on it.
  EXPECT_EQ(meta("watermark_repair_version"), "1");
  EXPECT_FALSE(meta("folder:Sub1:subtree_owner"));  // forgotten with its rows
  EXPECT_FALSE(meta("folder:L2:subtree_owner"));    // linked itself: only the key
  EXPECT_EQ(snapshot_subtree_owners(*engine), (std::map<std::string, std::string>{{"Sub2", "R1"}}));
  auto entry = load_down_entry(ledger(), "R1", "c1");
  ASSERT_TRUE(entry && *entry);
  // A download still reserved at start-up has no task behind it any more, so it is not left in
  // progress.
  EXPECT_EQ((*entry)->state, "failed");
  // Checked without waiting: with the default push the event is out before the start-up returns.
  EXPECT_EQ(state_events(), 1u);

  // Done once per ledger: a new cursor stays.
  exec("INSERT INTO meta (key, value) VALUES ('folder:B:creation_date_start', 'x');");
  // The mark is at 1 by now, so the cursor of B, written after the repair, survives this run.
  // Clearing it at each start would lose the progress it stands for.
  run_engine_startup(*engine, loaded_links(true));
  EXPECT_EQ(meta("folder:B:creation_date_start"), "x");
}

// The reset of reserved downloads reads the partial index of them, not every row: a
// ledger of millions of entries resets its few in no time.
TEST_F(EngineStartup, TheOrphanResetReadsOnlyTheReservedRows) {
  auto conn = sync_ledger_connection(ledger());
  ASSERT_TRUE(conn);
  // EXPLAIN QUERY PLAN describes the statement without running it, and its fourth column, index 3,
  // holds the readable description. The parameter is bound as in a real run.
  auto plan = sqlite::query_rows<std::string>(
      **conn, std::string("EXPLAIN QUERY PLAN ") + std::string(kResetOrphanDownloadsSql), {std::int64_t{1}},
      [](const sqlite::Statement& row) { return row_get_text(row, 3); });
  ASSERT_TRUE(plan) << plan.error();
  // One row means one step, so no second scan hides behind the one that uses the index.
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_NE(plan->front().find("USING INDEX idx_entries_in_progress"), std::string::npos) << plan->front();
}

// A stop between a download's 'done' record and its move into place leaves the bytes in
// the partial file: the start-up puts them under the recorded name, in a mirrored
// folder too. Any other partial of a download the ledger knows (cut short mid-transfer,
// or its bytes at their name already) goes; one it knows nothing of stays.
TEST_F(EngineStartup, FinishesDownloadsAStopCutShortBeforeTheirMove) {
  const LoadedSyncLinks loaded = loaded_links(true);
  const stdfs::path root = loaded.links[0].local_path;
  const auto write = [](const stdfs::path& path, std::string_view bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  };
  // Records a finished download. The hash comes from a real file, written outside the link
  // folders, so size and hash in the ledger describe exactly the given bytes. A partial file can
  // then match them or not.
  const auto done = [&](const std::string& folder, const std::string& sqid, const std::string& name,
                        std::string_view bytes) {
    const stdfs::path scratch = dir.path() / "scratch";
    write(scratch, bytes);
    auto hash = file_sha256_hex(scratch);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(upsert_downloaded_entry(ledger(), folder, sqid, "file-" + sqid, name,
                                        static_cast<std::int64_t>(bytes.size()), 1'700'000'000, *hash));
  };
  // Makes Sub2 a mirrored folder of R1, so that its entries are looked for below R1's root.
  exec("INSERT INTO meta (key, value) VALUES ('folder:Sub2:subtree_owner', 'R1');");
  done("R1", "c1", "shot.png", "shot bytes");
  write(root / partial_file_name("shot.png", "c1"), "shot bytes");
  // A creation the other link syncs: its entries say nothing of a partial in R1's folder.
  done("L2", "c6", "theirs.png", "their bytes");
  write(root / partial_file_name("mine.png", "c6"), "their bytes");
  done("L2", "c7", "torn.png", "whole bytes");
  write(root / partial_file_name("half.png", "c7"), "half");
  // The recorded name differs from the one in the partial file on purpose: the finished file has
  // to take its name from the ledger. Its folder, Trip/Day, is where the partial lies.
  done("Sub2", "c2", "deep (2).png", "deep bytes");
  write(root / "Trip" / "Day" / partial_file_name("deep.png", "c2"), "deep bytes");
  done("R1", "c3", "torn.png", "whole bytes");
  // Four bytes against the eleven recorded, so the partial is no finished download and must not
  // get the final name.
  write(root / partial_file_name("torn.png", "c3"), "half");
  done("R1", "c4", "kept.png", "kept bytes");
  // The move had already happened here, so the partial is a mere duplicate. It goes, and the file
  // under the recorded name is left untouched.
  write(root / "kept.png", "kept bytes");
  write(root / partial_file_name("kept.png", "c4"), "kept bytes");
  ASSERT_TRUE(start_down_entry(ledger(), "Sub2", "c5", "file-c5", root / "Trip" / "Day", true));  // a quit mid-transfer
  write(root / "Trip" / "Day" / partial_file_name("cut.png", "c5"), "the first half");
  // It ends like a partial file but belongs to no download in the ledger. Cleaning up by the
  // ending alone would delete a user's file.
  write(root / "notes.v2.part", "the user's own");

  run_engine_startup(*engine, loaded);
  const auto read = [](const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
  };
  EXPECT_EQ(read(root / "shot.png"), "shot bytes");
  EXPECT_FALSE(stdfs::exists(root / partial_file_name("shot.png", "c1")));
  EXPECT_EQ(read(root / "Trip" / "Day" / "deep (2).png"), "deep bytes");
  EXPECT_FALSE(stdfs::exists(root / "torn.png"));  // not the recorded bytes
  EXPECT_FALSE(stdfs::exists(root / partial_file_name("torn.png", "c3")));
  EXPECT_EQ(read(root / "kept.png"), "kept bytes");
  EXPECT_FALSE(stdfs::exists(root / partial_file_name("kept.png", "c4")));
  EXPECT_FALSE(stdfs::exists(root / "Trip" / "Day" / partial_file_name("cut.png", "c5")));
  EXPECT_EQ(read(root / "notes.v2.part"), "the user's own");
  EXPECT_FALSE(stdfs::exists(root / "theirs.png"));
  EXPECT_EQ(read(root / partial_file_name("mine.png", "c6")), "their bytes");
  EXPECT_EQ(read(root / partial_file_name("half.png", "c7")), "half");
}

// On the main thread the start-up reads no entry: the ledger is counted on the blocking
// pool, and the first push follows with the counts.
TEST_F(EngineStartup, TheFirstPushCanWaitForTheCount) {
  seed();
  // Rows of a folder no link reads: only the count of the whole ledger reaches them.
  ASSERT_TRUE(upsert_downloaded_entry(ledger(), "Unlinked", "c9", "file-c9", "z.jpg", 7, 1, "h"));
  run_engine_startup(*engine, loaded_links(true), StartupPush::AfterCount);
  (void)wait_until([&] { return state_events() != 0; }, std::chrono::seconds(10), std::chrono::milliseconds(5));
  // The push may come from another thread, hence the wait above. The row read below then shows
  // that the count was in place by the time of the push.
  ASSERT_EQ(state_events(), 1u);
  auto conn = sync_ledger_connection(ledger());
  ASSERT_TRUE(conn);
  // A temp table in SQLite belongs to the connection that made it, so this finds the counts
  // because the ledger hands out the same connection that did the counting.
  auto counted = sqlite::query_row<std::int64_t>(
      **conn, "SELECT count(*) FROM temp.link_counts_done WHERE folder_reference = 'Unlinked'", {},
      [](const sqlite::Statement& row) { return row_get_int(row, 0); });
  EXPECT_EQ(counted.value(), 1);
}

// After an unclean read the list may lack links that do exist, so a missing owner proves nothing
// and both ownerships to Gone stay. The repair of the date cursors does not depend on the links
// and is done all the same.
TEST_F(EngineStartup, AFileNotReadCleanlyForgetsNoOwnership) {
  seed();
  run_engine_startup(*engine, loaded_links(false));
  EXPECT_EQ(meta("folder:Sub1:subtree_owner"), "Gone");
  EXPECT_EQ(meta("folder:L2:subtree_owner"), "Gone");
  EXPECT_EQ(meta("watermark_repair_version"), "1");
}

TEST_F(EngineStartup, UnopenableLedgerStillLoadsAndPushes) {
  // A directory under the ledger's file name cannot be opened as a database. The links still have
  // to be taken over and the state pushed, or the user would see nothing at all.
  stdfs::create_directories(dir.path() / "app" / std::string(kLedgerFileName));
  run_engine_startup(*engine, loaded_links(true));
  EXPECT_EQ((**engine->links.lock()).size(), 2u);
  EXPECT_EQ(state_events(), 1u);
}

// The engine's end interrupts a ledger statement under way (a write over a big ledger,
// with the start-up and its count waiting behind it for the ledger): the write's whole
// transaction rolls back, every task ends within the limit, and nothing says the ledger failed.
TEST_F(EngineStartup, AStopEndsALongLedgerWriteAndTheTasksWaitingBehindIt) {
  // At 200 microseconds or more a row the paced update needs at least 40 s, longer than the 30 s
  // the test waits for it to begin. It cannot be over by itself before the stop comes.
  constexpr std::int64_t kRows = 200'000;
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO entries (folder_reference, direction, creation_sqid, local_rel_path, size, state, created_at, "
      "updated_at) SELECT 'R1', 'down', 'c' || i, 'f' || i || '.png', 10, 'done', 1, 1 FROM n;",
      kRows));
  // Paces the write row by row and says that it runs, so the stop meets it mid-way.
  static std::atomic<bool> pacing{false};
  // The SQL function is a plain function pointer and can capture nothing, so the flag is static.
  // It is cleared here because a repeated run in the same process would find it set.
  pacing.store(false);
  // Fetched before the thread starts, so the writer does not read the engine pointer while this
  // thread resets it.
  Ledger& held = ledger();
  {
    auto conn = sync_ledger_connection(held);
    ASSERT_TRUE(conn);
    const auto pace = [](sqlite3_context* context, int, sqlite3_value**) {
      pacing.store(true);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      sqlite3_result_int(context, 1);
    };
    // SQL functions belong to a connection, so the writer has to get this same one. The function
    // is not flagged as deterministic, which makes SQLite call it for each row instead of once for
    // the whole statement.
    ASSERT_EQ(sqlite3_create_function((*conn)->raw(), "pace", 0, SQLITE_UTF8, nullptr, pace, nullptr, nullptr),
              SQLITE_OK);
  }
  tessaran::log::LogCapture capture;
  // A share of its own, so the number of running tasks can still be read when the engine is gone.
  const std::shared_ptr<EngineTasks> tasks = engine->tasks;
  std::optional<Result<std::int64_t>> written;
  // The token counts the writer among the engine's tasks, and it is taken before the thread
  // starts. Without it the engine's end would not wait for the writer, which uses the engine's
  // ledger.
  auto token = EngineTasks::enter(tasks);
  ASSERT_TRUE(token);
  std::thread writer([&, token = std::move(*token)] {
    written = [&]() -> Result<std::int64_t> {
      auto conn = sync_ledger_connection(held);
      if (!conn) return fail(conn.error());
      auto transaction = sqlite::Transaction::begin(**conn);
      if (!transaction) return fail(transaction.error());
      // A small finished write in the same transaction. If the stop undid just the interrupted
      // statement and not the transaction, this row would remain, and the check for 'half' would
      // find it.
      auto first = ledger_execute(**conn, "INSERT INTO meta (key, value) VALUES ('half', 'written')", {});
      if (!first) return fail(first.error());
      // Never committed: only the stop can end it, and its transaction goes with it.
      return ledger_execute(**conn, "UPDATE entries SET size = size + pace() WHERE folder_reference = 'R1'", {});
    }();
  });
  // The stop has to meet the update under way, so nothing goes on until the first row was paced.
  ASSERT_TRUE(wait_until([] { return pacing.load(); }, 30s));
  // The start-up needs the ledger too and has to wait behind the writer, so the engine's end meets
  // a waiting task as well as a running one.
  spawn_sync_engine_run(*engine, loaded_links(true));
  engine.reset();
  // The result is written by the other thread, so it may be read only after the join.
  writer.join();

  EXPECT_EQ(tasks->running.read([](std::size_t running) { return running; }), 0u);
  ASSERT_TRUE(written && !*written);
  // A stop has an error of its own kind, so that an ordinary end is not taken or logged as a
  // failure of the ledger.
  EXPECT_TRUE(is_ledger_stop_error(written->error())) << written->error();
  for (const std::string& message : capture.messages()) {
    EXPECT_EQ(message.find("did not end in time"), std::string::npos) << message;
    EXPECT_EQ(message.find("could not count"), std::string::npos) << message;
  }
  // The file holds what it held before the write, and is whole.
  auto file = sqlite::Connection::open(dir.path() / "app" / std::string(kLedgerFileName), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(file) << file.error();
  const auto number = [&](const char* sql) {
    auto value = sqlite::query_row<std::int64_t>(*file, sql, {},
                                                 [](const sqlite::Statement& row) { return row_get_int(row, 0); });
    EXPECT_TRUE(value) << value.error();
    return value.value_or(-1);
  };
  // 200,000 rows of size 10 make 2,000,000. The function returns 1, so a single row left updated
  // would already change the sum.
  EXPECT_EQ(number("SELECT SUM(size) FROM entries"), kRows * 10);
  EXPECT_EQ(number("SELECT COUNT(*) FROM meta WHERE key = 'half'"), 0);
  auto integrity = sqlite::query_row<std::string>(*file, "PRAGMA integrity_check", {},
                                                  [](const sqlite::Statement& row) { return row_get_text(row, 0); });
  ASSERT_TRUE(integrity) << integrity.error();
  EXPECT_EQ(*integrity, "ok");
}

// The engine's own sleeper: a long sleep under way and one begun after the end both end at
// once, so an idle engine needs no polling to end promptly.
TEST_F(EngineStartup, TheEndWakesTheEnginesSleeps) {
  const std::shared_ptr<EngineTasks> tasks = engine->tasks;
  std::atomic<bool> asleep{false};
  std::atomic<int> woken{0};
  // The lambda captures by reference, so it and the locals it uses have to live until the
  // coroutine is done. They do, since the engine's end waits for the token. The token is a
  // parameter and so is kept in the coroutine's own frame.
  const auto sleep_an_hour = [&](EngineTasks::Token token) -> asio::awaitable<void> {
    asleep.store(true);
    co_await tasks->sleeper->sleep(std::chrono::hours(1));
    woken.fetch_add(1);
    co_await tasks->sleeper->sleep(std::chrono::hours(1));
    woken.fetch_add(1);
    (void)token;
  };
  auto token = EngineTasks::enter(tasks);
  ASSERT_TRUE(token);
  auto task = runtime::global().spawn(sleep_an_hour(std::move(*token)));
  // The flag is set just before the first sleep begins, so the end may come slightly before it or
  // during it. Both have to return at once.
  ASSERT_TRUE(wait_until([&] { return asleep.load(); }, 30s));
  tessaran::log::LogCapture capture;
  engine.reset();
  // Read without waiting: when the reset returns, the coroutine has passed both sleeps and given
  // back its token.
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(tasks->running.read([](std::size_t running) { return running; }), 0u);
  // An hour's sleep not woken would have run into the end's limit.
  for (const std::string& message : capture.messages()) {
    EXPECT_EQ(message.find("did not end in time"), std::string::npos) << message;
  }
}

// ---------------------------------------------------------------------------
// Loading the links file

TEST(LinksFileLoading, DamageIsKeptAsideAndMarksTheLoadUnclean) {
  // The name of the copy set aside contains the time in seconds, so the clock has to stand still
  // between the load and the check of that name.
  tessaran::testing::FakeClock clock;
  // The path is put into the JSON text as it is, so a backslash has to be given in its escaped
  // form: two in the raw string make one in the path.
  auto with_path = [](const std::string& path) {
    return R"({"folderReference":"F","folderName":"N","projectReference":"P","projectName":"Q","localPath":")" + path +
           R"(","paused":false,"createdAt":5})";
  };
  const std::string good = with_path("/x");
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file; "<dir>": a folder in its place
    std::size_t links;
    bool clean;
    bool copy;
  };
  // Clean and copy are separate answers. A missing file is clean, since there was nothing to lose.
  // Version 2 is unclean but its links are read and no copy is made. One bad link costs that link
  // alone and keeps its two neighbours, even though these share a reference. A path with a dot
  // inside passes, while a final dot component is refused, and a backslash counts as a separator
  // there.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 0, true, false},
      {"empty", "", 0, false, true},
      {"null", "null", 0, false, true},
      {"empty object", "{}", 0, true, false},
      {"extra key", R"({"version":1,"links":[],"mine":2})", 0, true, false},
      {"duplicate top key", R"({"version":1,"version":1,"links":[]})", 0, false, true},
      {"version 2", R"({"version":2,"links":[)" + good + "," + good + "]}", 2, false, false},
      {"one bad link", R"({"version":1,"links":[)" + good + R"(,{"folderReference":"G"},)" + good + "]}", 2, false,
       true},
      {"dot component",
       R"({"version":1,"links":[{"folderReference":"F","folderName":"N","projectReference":"P","projectName":"Q","localPath":"/x/..","paused":false,"createdAt":5}]})",
       0, false, true},
      {"read error", "<dir>", 0, false, false},
      {"dot inside an absolute path", R"({"version":1,"links":[)" + with_path("/x/./y") + "]}", 1, true, false},
      {"final dot after a backslash", R"({"version":1,"links":[)" + with_path(R"(/x\\.)") + "]}", 0, false, true},
      {"dot-dot between backslashes", R"({"version":1,"links":[)" + with_path(R"(/x\\..\\y)") + "]}", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tessaran::testing::TempDir dir;
    const stdfs::path file = dir.path() / "sync-links.json";
    if (c.text == "<dir>") {
      // Something is there but cannot be read as a file. That differs from a missing file, so the
      // load must not count as clean.
      stdfs::create_directories(file);
    } else if (c.text) {
      std::ofstream(file, std::ios::binary) << *c.text;
    }
    tessaran::log::LogCapture capture;
    const LoadedSyncLinks loaded = load_sync_links(file);
    for (const auto& record : capture.records()) {
      if (record.message.starts_with("sync: ")) {
        EXPECT_EQ(record.target, "tessaran_desktop_lib::sync::config");
      }
    }
    EXPECT_EQ(loaded.links.size(), c.links);
    EXPECT_EQ(loaded.clean, c.clean);
    // The dot cases are chosen by their names, so renaming one can drop this check. The copy flag
    // leaves out the dot inside an absolute path, which is accepted. The refused link is the first
    // in its file, hence #0.
    if (std::string_view(c.name).find("dot") != std::string_view::npos && c.copy) {
      EXPECT_THAT(
          capture.messages(),
          ::testing::Contains("sync: sync-links.json link #0 has a `.`/`..` component in its folder; skipping it"));
    }
    const stdfs::path copy = dir.path() / fmt::format("sync-links.unreadable-{}.json", unix_now_secs());
    EXPECT_EQ(stdfs::exists(copy), c.copy);
    // The copy has to hold the same bytes as the damaged file, since it is what remains for
    // rescuing links by hand.
    if (c.copy && c.text) {
      std::ifstream in(copy, std::ios::binary);
      std::ostringstream read;
      read << in.rdbuf();
      EXPECT_EQ(read.str(), *c.text);
    }
  }
}

// ---------------------------------------------------------------------------
// The folder schedule

TEST_F(EngineFixture, ScheduleClocksAndWorkMarks) {
  const auto now = clock.now_steady();
  // The last pick was 5 s ago, so 30 s after it is 25 s from now, well before the cap at 595 s.
  EXPECT_EQ(next_folder_due(now, now + 595s, now - 5s), now + 25s);  // 30 s after the pick
  // Without an earlier pick the wait is 3 s. The second argument is the cap, which wins in the
  // next line because 2 s comes before 3 s.
  EXPECT_EQ(next_folder_due(now, now + 400s, std::nullopt), now + 3s);
  EXPECT_EQ(next_folder_due(now, now + 2s, std::nullopt), now + 2s);  // the cap wins

  IntervalClock interval;
  // A clock that was not stamped yet counts as elapsed, so the first run is not put off.
  EXPECT_TRUE(clock_elapsed(interval, now, 5));
  clock_stamp(interval, now);
  EXPECT_FALSE(clock_elapsed(interval, now + 4900ms, 5));
  EXPECT_TRUE(clock_elapsed(interval, now + 5s, 5));
  // A time before the stamp is not elapsed even with an interval of zero.
  EXPECT_FALSE(clock_elapsed(interval, now - 1s, 0));

  EXPECT_EQ(folder_runtime_state(*engine, "F1"), 0);
  // Asking for the state of an unknown folder must not add a record for it.
  EXPECT_TRUE((**engine->runtime.lock()).empty());
  EXPECT_TRUE(try_begin_link_work(*engine, "F1"));
  EXPECT_EQ(folder_runtime_state(*engine, "F1"), 1);
  // Beginning is a claim that one caller can hold: the second try is refused until the work is
  // ended.
  EXPECT_FALSE(try_begin_link_work(*engine, "F1"));
  end_link_work(*engine, "F1");
  {
    // The guard ends the work when it goes out of scope but does not begin it, so the claim is
    // made separately inside the block.
    LinkWorkGuard guard(*engine, "F1");
    ASSERT_TRUE(try_begin_link_work(*engine, "F1"));
  }
  EXPECT_EQ(folder_runtime_state(*engine, "F1"), 0);
  end_link_work(*engine, "none");
  EXPECT_FALSE((**engine->runtime.lock()).contains("none"));
  // An activation or a check on the folder refuses the work too.
  (**engine->runtime.lock()).at("F1").checking = true;
  EXPECT_FALSE(try_begin_link_work(*engine, "F1"));
  (**engine->runtime.lock()).at("F1").checking = false;
  (**engine->runtime.lock()).at("F1").reconciling = true;
  EXPECT_FALSE(try_begin_link_work(*engine, "F1"));
  (**engine->runtime.lock()).at("F1").reconciling = false;

  // Poisoned locks let the work and the picks go on, so checks never stop for the run.
  IntervalClock poisoned_clock;
  clock_stamp(poisoned_clock, now);
  poisoned_clock.poison_for_test();
  // With a healthy lock this clock, stamped at the same instant, would not be elapsed. Poisoned,
  // it counts as elapsed.
  EXPECT_TRUE(clock_elapsed(poisoned_clock, now, 5));

  struct Case {
    ScheduleState asked;
    Clock::SteadyTime check_at;
  };
  const auto picked = now - 10s;
  // What was asked during a check decides when the next one comes. Without a request it is 600 s
  // from now. After a wake it is 30 s after the last pick, and with that pick 10 s ago this gives
  // 20 s from now. A recheck is due at once.
  for (const Case& c : {Case{ScheduleState::NoRequest, now + 600s}, Case{ScheduleState::WakeRequested, now + 20s},
                        Case{ScheduleState::RecheckRequested, now}}) {
    {
      // The table's lock is released at the end of this block, because the call below has to take
      // it itself.
      auto table = engine->runtime.lock().value();
      LinkRuntime& record = (*table)["G"];
      record.schedule_state = c.asked;
      record.last_check_pick_at = picked;
    }
    mark_folder_checked(*engine, "G");
    EXPECT_EQ((**engine->runtime.lock()).at("G").check_at, c.check_at);
    // The request is used up, or it would bring the next check forward once more.
    EXPECT_EQ((**engine->runtime.lock()).at("G").schedule_state, ScheduleState::NoRequest);
  }
  mark_folder_due_soon(*engine, "G");
  EXPECT_EQ((**engine->runtime.lock()).at("G").due_at, now + 60s);
}

// ---------------------------------------------------------------------------
// The sync pass's choices

TEST_F(EngineFixture, SyncCyclePicksAWakeBeforeADueLinkAndStampsOnlyItsClock) {
  set_links({link_at("A"), link_at("B"), link_at("C", true)});
  const auto now = clock.now_steady();
  for (const std::string folder : {"A", "B", "C"}) {
    auto table = engine->runtime.lock().value();
    LinkRuntime& record = (*table)[folder];
    record = new_link_runtime();
    record.due_at = now - 1s;
    record.check_at = now - 1s;
  }
  (**engine->runtime.lock())["B"].wake_requested_at = now - 3s;
  (**engine->runtime.lock())["C"].wake_requested_at = now - 30s;  // paused: never picked

  CyclePlan plan = plan_sync_cycle(*engine);
  ASSERT_TRUE(plan.light_pick);
  // A is due as well and comes first in the list, but a wake goes before a due link. The older
  // wake of C does not count because the link is paused.
  EXPECT_EQ(plan.light_pick->folder_reference, "B");
  ASSERT_TRUE(plan.check_pick);
  EXPECT_EQ(plan.check_pick->folder_reference, "A");  // equal instants: list order
  // The clocks are named by index: 1 stands for the pick after a wake and 2 for the check pick.
  // The pick of a due link, clock 0, was not made and stays free.
  EXPECT_EQ(plan.clocks_to_stamp, (std::vector<std::size_t>{1, 2}));
  // Planning already takes the wake off the record, so the same request is not picked twice.
  EXPECT_FALSE((**engine->runtime.lock())["B"].wake_requested_at);
  EXPECT_EQ((**engine->runtime.lock())["A"].last_check_pick_at, now);
  EXPECT_FALSE((**engine->pick_clocks[0].lock()));

  // A wake only a second old is no wake yet, but the link can still be due.
  (**engine->runtime.lock())["B"].wake_requested_at = clock.now_steady() - 1s;
  // The time moves on by 5 s, and the wake is then set again so that it is 1 s old and not 6 s
  // when the plan is made.
  clock.advance(5s);
  (**engine->runtime.lock())["B"].wake_requested_at = clock.now_steady() - 1s;
  plan = plan_sync_cycle(*engine);
  ASSERT_TRUE(plan.light_pick);
  // A and B have been due since the same instant, so the order of the list decides again, this
  // time through the clock for due links.
  EXPECT_EQ(plan.light_pick->folder_reference, "A");
  EXPECT_EQ(plan.clocks_to_stamp, (std::vector<std::size_t>{0}));
}

TEST_F(EngineFixture, SyncCycleReportsAMissingFolderOnceAndLeavesBusyLinksAlone) {
  SyncLink gone = link_at("G", false, false);
  gone.volume_root = (dir.path() / "unplugged").string();
  SyncLink busy = link_at("B");
  set_links({gone, busy});
  // B is overdue and would be picked, were it not for the work already begun on it.
  ASSERT_TRUE(try_begin_link_work(*engine, "B"));
  (**engine->runtime.lock())["B"].due_at = clock.now_steady() - 1s;
  // A watcher on a folder that is gone reports nothing any more. The pass has to remove it along
  // with setting the error.
  add_watcher(gone);

  run_sync_cycle(*engine);
  EXPECT_EQ(
      current_link_health(*engine, "G").error_text(),
      fmt::format("The local folder \"{}\" no longer exists. Reconnect it or remove this link.", gone.local_path));
  EXPECT_FALSE(has_folder_watchers(*engine));
  EXPECT_EQ(state_events(), 1u);
  EXPECT_FALSE((**engine->pick_clocks[0].lock()));  // the busy link was not picked

  run_sync_cycle(*engine);
  // The link has this error already, so the second pass changes nothing and sends no event.
  // Otherwise a missing folder would send one with each pass.
  EXPECT_EQ(state_events(), 1u);
  EXPECT_TRUE((**engine->maintenance_clock.lock()));
}

class PoisonedPass : public EngineFixture, public ::testing::WithParamInterface<bool> {};

// A due link, and the links lock (true) or the runtime table (false) poisoned.
TEST_P(PoisonedPass, EndsWithNothingPickedStampedOrSwept) {
  // The link and its due time are set while both locks are healthy, since the setup needs them
  // too. With healthy locks the link would be picked.
  set_links({link_at("A")});
  (**engine->runtime.lock())["A"].due_at = clock.now_steady() - 1s;
  if (GetParam()) engine->links.poison_for_test();
  if (!GetParam()) engine->runtime.poison_for_test();
  EXPECT_FALSE(plan_sync_cycle(*engine).light_pick);
  run_sync_cycle(*engine);
  // Without a pick no clock may be stamped, or the pass would put off work that was not done. The
  // maintenance clock below follows the same rule.
  for (auto& pick_clock : engine->pick_clocks) EXPECT_FALSE((**pick_clock.lock()));
  EXPECT_FALSE((**engine->maintenance_clock.lock()));
}

INSTANTIATE_TEST_SUITE_P(RunTask, PoisonedPass, ::testing::Values(true, false),
                         [](const auto& pass) { return pass.param ? "LinksLock" : "RuntimeLock"; });

}  // namespace
}  // namespace tessaran::sync
