/*
 * Drives one engine, without its run task, and checks how it reacts to errors, low disk space,
 * waiting work and activity. The fixture passes the engine callbacks that record what it emits and
 * answer from fields a test can change between calls. Most tests set up links or ledger rows, call
 * one engine function directly, then read back the health, the runtime table and the recorded
 * calls. The fake clock moves only when a test advances it, so deadlines are compared exactly. The
 * sync cooldown lives outside the engine, so a test that moves it must set it back.
 */
#include <gtest/gtest.h>

#include "fake_change_watcher.h"
#include "fake_clock.h"
#include "sync/engine/engine.h"
#include "sync/engine/engine_tasks.h"
#include "sync/engine/schedule.h"
#include "sync/ledger/ledger_activity.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using product_api::SyncError;

// An engine with recorded events, notifications and lookups, a scripted free space and
// a ledger in a temp folder.
class SyncLinksEngine : public ::testing::Test {
 protected:
  // Each callback captures the fixture and reads its fields when called, not when built, so a test
  // can change signed_in or free_bytes halfway and the next engine call sees the new value.
  SyncLinksEngine() {
    SyncEngineServices services;
    services.app_data_dir = [this] { return Result<stdfs::path>(dir.path() / "app"); };
    services.signed_in_user_id = [this] {
      ++lookups;
      return signed_in;
    };
    services.show_notification = [this](const std::string& title, const std::string& body) -> Result<void> {
      notifications.push_back(title + " | " + body);
      return {};
    };
    services.emit_event = [this](std::string_view event, const std::string& payload) {
      events.emplace_back(event, payload);
    };
    services.post_tray_status = [this](const TraySyncStatus& status) { trays.push_back(status); };
    // An empty free_bytes makes the measurement itself fail, which is a different case from a disk
    // with 0 bytes free.
    services.measure_volume = [this](const stdfs::path&) -> Result<VolumeSpace> {
      if (!free_bytes) return fail("statvfs failed");
      return VolumeSpace{*free_bytes, 500'000'000'000};
    };
    engine = std::make_unique<SyncEngine>(std::move(services));
  }

  // Adds the link to the engine's list in memory only: no folder is made on disk and no links file
  // is written. A test that starts a watcher has to create the folder itself.
  SyncLink add_link(const std::string& reference, std::optional<std::string> owner = std::nullopt) {
    SyncLink link;
    link.folder_reference = reference;
    link.folder_name = "Name " + reference;
    link.local_path = (dir.path() / reference).string();
    link.owner_user_id = std::move(owner);
    auto held_links = engine->links.lock().value();
    (*held_links).push_back(link);
    return link;
  }

  std::size_t count_events(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; }));
  }

  tessaran::testing::TempDir dir;
  tessaran::testing::FakeClock clock;
  std::optional<std::string> signed_in;
  // Counts calls of signed_in_user_id, so that a test can tell a check that was skipped from one
  // that passed.
  int lookups = 0;
  std::vector<std::string> notifications;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<TraySyncStatus> trays;
  std::optional<std::uint64_t> free_bytes = 100'000'000'000;
  // Declared last so that it is destroyed first: its callbacks use the fields above, which must
  // outlive it.
  std::unique_ptr<SyncEngine> engine;
};

// For API errors the expected health follows from the message text: 403 and 404 have issues of
// their own, other 4xx codes share RequestFailed and 5xx codes give ServerError. Without a status,
// a failed request means Unreachable, while an unreadable reply is RequestFailed. I/O and session
// errors keep their text instead of becoming an issue.
TEST(SyncLinksErrors, ClassifyTable) {
  struct Case {
    SyncError error;
    LinkHealth health;
  };
  const std::vector<Case> cases = {
      {SyncError::rate_limited(), LinkHealth::issue(LinkIssue::RateLimited)},
      {SyncError::api("HTTP 403: no"), LinkHealth::issue(LinkIssue::NoAccess)},
      {SyncError::api("HTTP 404: gone"), LinkHealth::issue(LinkIssue::FolderMissing)},
      {SyncError::api("HTTP 400: bad"), LinkHealth::issue(LinkIssue::RequestFailed)},
      {SyncError::api("HTTP 418: teapot"), LinkHealth::issue(LinkIssue::RequestFailed)},
      {SyncError::api("HTTP 500: oops"), LinkHealth::issue(LinkIssue::ServerError)},
      {SyncError::api("HTTP 503: later"), LinkHealth::issue(LinkIssue::ServerError)},
      {SyncError::api("request failed: connection refused"), LinkHealth::issue(LinkIssue::Unreachable)},
      {SyncError::api("could not parse API response: x"), LinkHealth::issue(LinkIssue::RequestFailed)},
      {SyncError::io("disk"), LinkHealth::error("I/O error: disk")},
      {SyncError::session_expired(), LinkHealth::error("the Tessaran session has expired")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_sync_error(c.error), c.health) << product_api::sync_error_message(c.error);
  }
}

// A 403 may only mean that another account is signed in, so the engine asks who it is, but only
// when the link has a recorded owner to compare with. A match keeps the API error; a mismatch
// replaces it in the return value as well as in the health.
TEST_F(SyncLinksEngine, AccountCheckOnlyForA403OnAnOwnedLink) {
  add_link("F1", "42");
  add_link("F2");
  signed_in = "42";
  EXPECT_EQ(handle_link_sync_error(*engine, "F1", SyncError::api("HTTP 403: no")).kind(), SyncError::Kind::Api);
  EXPECT_EQ(current_link_health(*engine, "F1"), LinkHealth::issue(LinkIssue::NoAccess));
  EXPECT_EQ(lookups, 1);
  signed_in = "7";
  EXPECT_EQ(handle_link_sync_error(*engine, "F1", SyncError::api("HTTP 403: no")), SyncError::account_mismatch());
  EXPECT_EQ(
      current_link_health(*engine, "F1").error_text(),
      "signed in as a different Tessaran account than the one that added this folder \u2014 remove and re-add it");
  EXPECT_EQ(lookups, 2);
  (void)handle_link_sync_error(*engine, "F1", SyncError::api("HTTP 404: gone"));
  (void)handle_link_sync_error(*engine, "F2", SyncError::api("HTTP 403: no"));
  (void)handle_link_sync_error(*engine, "sub", SyncError::api("HTTP 403: no"));
  // Still 2: a 404, a link without an owner and a reference with no link of its own each skip the
  // lookup.
  EXPECT_EQ(lookups, 2);
}

TEST_F(SyncLinksEngine, SessionExpiryPausesOnceAndStopsWatchers) {
  add_link("F1");
  stdfs::create_directories(dir.path() / "F1");
  fakes::FakeChangeWatcherScript script;
  FolderWatcherOptions options;
  options.make_change_watcher = script.factory();
  // Without the debounce thread nothing runs in the background, so the watcher changes only
  // through the calls made here.
  options.start_debounce_thread = false;
  auto watcher = FolderWatcher::start(*engine->find_link("F1"), engine->watch_sender, options);
  ASSERT_TRUE(watcher);
  { EXPECT_EQ(insert_folder_watcher(engine->watchers, "F1", std::move(*watcher)), nullptr); }
  update_link_runtime(*engine, "F1", LinkHealth::idle());
  (void)handle_link_sync_error(*engine, "F1", SyncError::session_expired());
  EXPECT_TRUE(script.stopped);
  EXPECT_TRUE((**engine->watchers.lock()).watchers.empty());
  EXPECT_EQ(current_link_health(*engine, "F1"), LinkHealth::error("Session expired \u2014 sign in again"));
  EXPECT_EQ(count_events("tessaran://sync-state-changed"), 1u);
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0], (TraySyncStatus{TraySyncState::Attention, 1}));

  // Health is put back to idle to make a second expiry visible: if it were handled again, the link
  // would show the error and the event count would reach 2.
  update_link_runtime(*engine, "F1", LinkHealth::idle());
  (void)handle_link_sync_error(*engine, "F1", SyncError::session_expired());
  EXPECT_EQ(current_link_health(*engine, "F1"), LinkHealth::idle());
  EXPECT_EQ(count_events("tessaran://sync-state-changed"), 1u);
}

TEST_F(SyncLinksEngine, EndingTheTasksStopsTheWatchersAndALatePassKeepsNone) {
  add_link("F1");
  stdfs::create_directories(dir.path() / "F1");
  fakes::FakeChangeWatcherScript first;
  fakes::FakeChangeWatcherScript late;
  FolderWatcherOptions options;
  options.start_debounce_thread = false;
  // Returns what insert_folder_watcher hands back: null when the table took the watcher, or the
  // watcher itself when it was refused and the caller must stop it.
  auto start = [&](fakes::FakeChangeWatcherScript& script) {
    options.make_change_watcher = script.factory();
    auto watcher = FolderWatcher::start(*engine->find_link("F1"), engine->watch_sender, options);
    EXPECT_TRUE(watcher);
    return insert_folder_watcher(engine->watchers, "F1", std::move(*watcher));
  };
  EXPECT_EQ(start(first), nullptr);

  // The engine itself lives on (its services hold the application); its watchers do not.
  end_engine_tasks(*engine);
  EXPECT_TRUE(first.stopped);
  EXPECT_FALSE(has_folder_watchers(*engine));
  // An activation still under way is handed its watcher back, to stop.
  auto refused = start(late);
  ASSERT_NE(refused, nullptr);
  refused->stop();
  EXPECT_TRUE(late.stopped);
  EXPECT_FALSE(has_folder_watchers(*engine));
}

TEST_F(SyncLinksEngine, RateLimitMovesTheCooldown) {
  add_link("F1");
  (void)handle_link_sync_error(*engine, "F1", SyncError::rate_limited());
  // The cooldown is 60 seconds from the latest rate limit. A second one 30 seconds later moves the
  // end to 90 seconds after the first, rather than keeping the old end or adding up to 120.
  EXPECT_EQ(sync_cooldown_until().load(), unix_now_secs() + 60);
  EXPECT_TRUE(sync_on_hold());
  clock.advance(std::chrono::seconds(30));
  (void)handle_link_sync_error(*engine, "F1", SyncError::rate_limited());
  EXPECT_EQ(sync_cooldown_until().load(), unix_now_secs() + 60);
  // This lands exactly on the end of the cooldown (30 + 60 = 90), which shows that the hold is
  // over at that second and not one later. The link's health is not reset by time passing.
  clock.advance(std::chrono::seconds(60));
  EXPECT_FALSE(sync_on_hold());
  EXPECT_EQ(current_link_health(*engine, "F1"), LinkHealth::issue(LinkIssue::RateLimited));
  // The cooldown is shared by the whole process, so a value left here would carry over into later
  // tests.
  sync_cooldown_until().store(0);
}

TEST_F(SyncLinksEngine, LowDiskHysteresisAndOneNoticePerEpisode) {
  const SyncLink first = add_link("F1");
  const SyncLink second = add_link("F2");
  // One byte under the 1 GB limit, which the notice rounds to 1000 MB. Both links go low, but only
  // the first one raises the notice and writes the activity row.
  free_bytes = 999'999'999;
  EXPECT_FALSE(check_low_disk_space(*engine, first));
  EXPECT_FALSE(check_low_disk_space(*engine, second));
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(
      notifications[0],
      "Sync paused \u2014 the disk is almost full | Only 1000 MB left on the disk holding \"Name F1\". Not enough "
      "free disk space. Sync stops downloading with less than 1 GB left, and starts again on its own once you "
      "free space.");
  auto ledger = engine->ledger();
  ASSERT_TRUE(ledger);
  auto rows = query_recent_activity(**ledger, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].kind, "error");
  EXPECT_EQ((*rows)[0].folder_reference, "F1");
  EXPECT_EQ(count_events("tessaran://sync-activity"), 1u);

  // 1.1 GB is above the level that stops downloads, yet a link already low stays low; 1.2 GB is
  // enough to resume. The gap keeps sync from flipping on and off around a single limit.
  free_bytes = 1'100'000'000;
  EXPECT_FALSE(check_low_disk_space(*engine, first));
  free_bytes = 1'200'000'000;
  EXPECT_TRUE(check_low_disk_space(*engine, first));
  EXPECT_TRUE(engine->low_disk.load());  // F2 is still low
  EXPECT_TRUE(check_low_disk_space(*engine, second));
  EXPECT_FALSE(engine->low_disk.load());
  // A failed measurement does not hold back a link that has recovered.
  free_bytes = std::nullopt;
  EXPECT_TRUE(check_low_disk_space(*engine, first));
  EXPECT_EQ(notifications.size(), 1u);
}

TEST(SyncLinksStatus, TrayTableAndHealthJson) {
  auto status = [](LinkHealth health, bool paused = false, std::uint64_t failed = 0) {
    LinkStatus out;
    out.link.local_path = "/x";
    out.link.paused = paused;
    out.health = std::move(health);
    out.failed = failed;
    return out;
  };
  using S = TraySyncState;
  // The rows show the precedence: a link in trouble outranks one that is syncing, and a busy link
  // outranks idle ones.
  EXPECT_EQ(derive_tray_sync_status({}), (TraySyncStatus{S::NoFolders, std::nullopt}));
  EXPECT_EQ(derive_tray_sync_status({status(LinkHealth::error("x")), status(LinkHealth::syncing())}),
            (TraySyncStatus{S::Attention, 1}));
  // The number counts links, not files: three failed files in one link give 1.
  EXPECT_EQ(derive_tray_sync_status({status(LinkHealth::idle(), false, 3)}), (TraySyncStatus{S::Attention, 1}));
  EXPECT_EQ(derive_tray_sync_status(
                {status(LinkHealth::syncing()), status(LinkHealth::starting()), status(LinkHealth::idle())}),
            (TraySyncStatus{S::Syncing, std::nullopt}));
  // A link counts as paused through its own flag, even with idle health.
  EXPECT_EQ(derive_tray_sync_status({status(LinkHealth::idle(), true), status(LinkHealth::paused())}),
            (TraySyncStatus{S::AllPaused, std::nullopt}));
  // Here the number is the paused links, not those needing attention.
  EXPECT_EQ(derive_tray_sync_status(
                {status(LinkHealth::idle()), status(LinkHealth::idle()), status(LinkHealth::idle(), true)}),
            (TraySyncStatus{S::UpToDateWithPaused, 1}));
  EXPECT_EQ(tray_sync_state_name(S::UpToDateWithPaused), "upToDateWithPaused");
  // Work known to wait is not "up to date"; a paused link's is not counted.
  LinkStatus waiting = status(LinkHealth::idle());
  waiting.waiting = 2;
  LinkStatus paused_waiting = status(LinkHealth::paused(), true);
  paused_waiting.waiting = 4;
  EXPECT_EQ(derive_tray_sync_status({waiting}), (TraySyncStatus{S::Syncing, std::nullopt}));
  EXPECT_EQ(derive_tray_sync_status({paused_waiting, status(LinkHealth::idle())}),
            (TraySyncStatus{S::UpToDateWithPaused, 1}));

  LinkStatus one = status(LinkHealth::issue(LinkIssue::RateLimited));
  one.synced_bytes = 5;
  auto json = link_status_to_json(one);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("filters":{"images":true,)"), std::string::npos);
  // Matches the text from health to the closing brace, so renaming, reordering or adding a field
  // in that stretch fails the test.
  EXPECT_NE(
      json->find(R"("health":{"issue":"rate_limited"},"downloaded":0,"uploaded":0,"pending":0,"ignored":0,)"
                 R"("failed":0,"syncedBytes":5,"evicted":0,"volumeFreeBytes":0,"volumeTotalBytes":0,"waiting":0})"),
      std::string::npos)
      << *json;
  // Health takes three JSON shapes: an object with an issue code (above), an object with an error
  // text, or a bare string for a plain state.
  EXPECT_EQ(LinkHealth::error("boom").to_json().dump(), R"({"error":"boom"})");
  EXPECT_EQ(LinkHealth::starting().to_json().dump(), R"("starting")");
}

// An idle link counts the work known to wait: a local change not yet decided, mirrored
// folders never planned (a removal the next check confirms: see the activation tests).
TEST_F(SyncLinksEngine, AnIdleLinkCountsTheWorkKnownToWait) {
  SyncLink link = add_link("F1");
  stdfs::create_directories(link.local_path);
  update_link_runtime(*engine, "F1", LinkHealth::idle());
  // Builds the whole state afresh on each call, so every count below reflects the queue, tables
  // and ledger at that moment.
  const auto waiting = [&] {
    const SyncWebState state = build_sync_web_state(*engine);
    EXPECT_EQ(state.links.size(), 1u);
    return state.links.empty() ? 0 : state.links[0].waiting;
  };
  EXPECT_EQ(waiting(), 0u);
  ASSERT_TRUE(engine->watch_sender.send(WatchMessage{"F1", "new.png", WatchKind::Changed}));
  ASSERT_TRUE(engine->watch_sender.send(WatchMessage{"F1", "old.png", WatchKind::Removed}));
  // Only the changed file counts; the removal queued beside it does not.
  EXPECT_EQ(waiting(), 1u);

  (void)engine->links.with_lock([](std::vector<SyncLink>& links) { links[0].recursive = true; });
  // Turning on recursion adds one for the folders not yet planned; filling in the link's units
  // below takes it away again.
  EXPECT_EQ(waiting(), 2u);
  (void)engine->units.with_lock([&](auto& table) { table["F1"] = {*engine->find_link("F1")}; });
  EXPECT_EQ(waiting(), 1u);

  // An upload left pending counts while uploads are on.
  auto ledger = engine->ledger();
  ASSERT_TRUE(ledger);
  {
    auto conn = sync_ledger_connection(**ledger);
    ASSERT_TRUE(ledger_execute(**conn,
                               "INSERT INTO entries (folder_reference, direction, family_uuid, local_rel_path, state, "
                               "created_at, updated_at) VALUES ('F1', 'up', 'fam', 'up.png', 'pending', 1, 1)",
                               {}));
  }
  EXPECT_EQ(waiting(), 2u);
  engine->uploads_enabled = false;
  // Only the pending upload row drops out; the queued change to new.png still counts with uploads
  // off.
  EXPECT_EQ(waiting(), 1u);

  // A busy link shows its own state; the count is for the idle ones.
  update_link_runtime(*engine, "F1", LinkHealth::syncing());
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(SyncLinksEngine, RuntimeRecordsAndWakes) {
  const auto start = clock.now_steady();
  update_link_runtime(*engine, "F1", LinkHealth::syncing());
  {
    auto table = engine->runtime.lock().value();
    const LinkRuntime& record = table->at("F1");
    // Two separate deadlines start from the same update: the next pass after 60 seconds and the
    // check after 600.
    EXPECT_EQ(record.due_at, start + std::chrono::seconds(60));
    EXPECT_EQ(record.check_at, start + std::chrono::seconds(600));
    EXPECT_EQ(record.health, LinkHealth::syncing());
  }
  {
    auto owners = engine->subtree_owners.lock().value();
    (*owners)["sub"] = "F1";
  }
  // A wake for a subfolder is recorded on the link that owns it, and the later wake of F1 keeps
  // the earlier time, so the request shows how long it has been waiting.
  touch_link_runtime(*engine, "sub");
  clock.advance(std::chrono::seconds(5));
  touch_link_runtime(*engine, "F1");
  {
    auto table = engine->runtime.lock().value();
    EXPECT_EQ(table->at("F1").wake_requested_at, start);
    EXPECT_FALSE(table->contains("sub"));
  }
  // With sync off a touch leaves no record, and asking for the health of an unknown link answers
  // starting without creating one either.
  engine->sync_enabled = false;
  touch_link_runtime(*engine, "F9");
  EXPECT_EQ(current_link_health(*engine, "F9"), LinkHealth::starting());
  auto table = engine->runtime.lock().value();
  EXPECT_FALSE(table->contains("F9"));
}

TEST_F(SyncLinksEngine, ActivityIsEmittedOnceOldestFirstAndCountedForTheOwner) {
  auto ledger = engine->ledger();
  ASSERT_TRUE(ledger);
  {
    auto owners = engine->subtree_owners.lock().value();
    (*owners)["sub"] = "F1";
  }
  ASSERT_TRUE(insert_activity(**ledger, new_activity_record("F1", "downloaded", "a.jpg", std::nullopt)));
  ASSERT_TRUE(insert_activity(**ledger, new_activity_record("sub", "uploaded", "b.jpg", std::nullopt)));
  emit_sync_activity(*engine, **ledger);
  // The second call finds nothing new to send; without a memory of what was emitted there would be
  // four events and doubled counts.
  emit_sync_activity(*engine, **ledger);
  ASSERT_EQ(count_events("tessaran://sync-activity"), 2u);
  EXPECT_NE(events[0].second.find("a.jpg"), std::string::npos);
  EXPECT_NE(events[1].second.find("b.jpg"), std::string::npos);
  auto table = engine->runtime.lock().value();
  // Both rows land on F1, the upload by way of its subfolder, which gets no runtime record of its
  // own.
  EXPECT_EQ(table->at("F1").downloaded, 1u);
  EXPECT_EQ(table->at("F1").uploaded, 1u);
  EXPECT_FALSE(table->contains("sub"));
}

}  // namespace
}  // namespace tessaran::sync
