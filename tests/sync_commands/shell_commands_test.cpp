// The Sync flag and the forced push, waking a folder, and opening synced items, through
// the command table on the headless program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "fake_clock.h"
#include "feedback/delivery.h"
#include "sync/engine/schedule.h"
#include "sync_program.h"
#include "tabs/secondary_windows.h"

namespace tessaran::sync {
namespace {

using namespace testing_support;
using app::testing_support::Op;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// These tests call the sync commands as a page would and check both the answer and its effects:
// the menu, the windows, emitted states, revealed paths and the engine's own records. Helper
// lambdas turn each command's result into one string, so a success and an error text can be
// compared alike. Engine tables are read and changed under their locks in short blocks, which must
// end before the next command runs. Menu and window checks first let the main thread run until
// idle, as sync_entries_shown does before it searches the menu text.
bool sync_entries_shown(HeadlessPlatform& desktop) {
  desktop.run_until_idle();
  return desktop.app_menu_text().find("Sync Folders") != std::string::npos;
}

TEST(SyncSwitches, TheFlagMovesTheMenuClosesOnlyAHiddenPreferencesWindowAndAlwaysEmits) {
  SyncProgram sync;
  sync.run([&](framework::App& app, HeadlessPlatform& desktop, SyncEngine& engine) {
    // A call without the argument is refused by name, and the flag keeps its value.
    EXPECT_THAT(sync.error("sync_set_flag_enabled"), HasSubstr("`enabled`"));
    EXPECT_TRUE(engine.sync_enabled.load());

    // The baseline for the whole test. Every accepted call adds one emitted state, changed or not:
    // two calls with off and two with on give the baseline plus 4.
    auto emitted = sync.emitted_states().size();
    // Off with the Preferences window visible: it stays.
    EXPECT_EQ(sync.call("sync_set_flag_enabled", {{"enabled", false}}).json_text, "null");
    EXPECT_FALSE(engine.sync_enabled.load());
    EXPECT_FALSE(sync_entries_shown(desktop));
    EXPECT_TRUE(desktop.has_window("preferences"));
    ASSERT_EQ(sync.emitted_states().size(), emitted + 1);
    EXPECT_EQ(sync.emitted_states().back()["flagEnabled"], false);
    // Unchanged off still tells the pages.
    EXPECT_EQ(sync.call("sync_set_flag_enabled", {{"enabled", false}}).json_text, "null");
    EXPECT_EQ(sync.emitted_states().size(), emitted + 2);

    // On, and on again (unchanged): the entries come back each time.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(sync.call("sync_set_flag_enabled", {{"enabled", true}}).json_text, "null");
      EXPECT_TRUE(sync_entries_shown(desktop));
      EXPECT_EQ(sync.emitted_states().back()["flagEnabled"], true);
    }
    EXPECT_EQ(sync.emitted_states().size(), emitted + 4);

    // Off with a hidden Preferences window: it goes.
    auto window = tabs::get_webview_window(app, "preferences");
    ASSERT_TRUE(window);
    // Hiding is what separates this case from the first one, where the same call left the visible
    // window open.
    ASSERT_TRUE(window->hide());
    desktop.run_until_idle();
    EXPECT_EQ(sync.call("sync_set_flag_enabled", {{"enabled", false}}, "main").json_text, "null");
    desktop.run_until_idle();
    EXPECT_FALSE(desktop.has_window("preferences"));
    EXPECT_FALSE(sync_entries_shown(desktop));
  });
}

TEST(SyncSwitches, SetupTheFlagAndAClosedWindowPrewarmOneHiddenWindowByTheClock) {
  // Declared before the program so that it outlives it: locals are destroyed in reverse order, and
  // the program must not run on after its clock is gone.
  tessaran::testing::FakeClock fake;
  // The outbox thread's first sleep would move this clock 30 s at once.
  feedback::fail_outbox_thread_spawn_for_test(true);
  // The spawn switch is global to the process. The destructor turns it back at the end of the
  // test, after the program is destroyed, so later tests get their outbox thread.
  struct SpawnBack {
    ~SpawnBack() { feedback::fail_outbox_thread_spawn_for_test(false); }
  } spawn_back;
  app::testing_support::Program program;
  bool ran = false;
  app::run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    // Asks the app to exit when the callback is left by any route, including the early return of a
    // failed ASSERT, so that run_app can come to its end.
    struct Exit {
      framework::App& app;
      ~Exit() { app.exit(0); }
    } exit{app};
    ran = true;
    auto flag = [&](bool on) { return desktop.call("main", "sync_set_flag_enabled", {{"enabled", on}}).json_text; };
    // Waits for both the window and the cleared pending mark. The window is built after the timer
    // fires, so advancing the clock alone does not prove it is there.
    auto hidden_window_built = [&] {
      return desktop.wait_until(
          [&] { return desktop.has_window("preferences") && !tabs::preferences_prewarm_pending(app); });
    };

    // Setup scheduled one: a hidden window 3 s later.
    EXPECT_TRUE(tabs::preferences_prewarm_pending(app));
    EXPECT_FALSE(desktop.has_window("preferences"));
    fake.advance(std::chrono::seconds(3));
    ASSERT_TRUE(hidden_window_built());
    EXPECT_FALSE(desktop.window("preferences")->visible);

    // Off closes it and schedules nothing.
    EXPECT_EQ(flag(false), "null");
    desktop.run_until_idle();
    EXPECT_FALSE(desktop.has_window("preferences"));
    EXPECT_FALSE(tabs::preferences_prewarm_pending(app));

    // On, and on again (unchanged) a second later: one prewarm, due 3 s after the first.
    const auto builds = desktop.operation_count(Op::WindowCreate);
    EXPECT_EQ(flag(true), "null");
    EXPECT_TRUE(tabs::preferences_prewarm_pending(app));
    // Second 1 after the first call. If the repeated call restarted the delay, the window would be
    // due at second 4. It is still pending at second 2 and is built at second 3, so the first due
    // time holds.
    fake.advance(std::chrono::seconds(1));
    EXPECT_EQ(flag(true), "null");
    fake.advance(std::chrono::seconds(1));
    desktop.run_until_idle();
    EXPECT_TRUE(tabs::preferences_prewarm_pending(app));
    EXPECT_FALSE(desktop.has_window("preferences"));
    fake.advance(std::chrono::seconds(1));
    ASSERT_TRUE(hidden_window_built());
    // Leaves ample time for a second prewarm, had the repeated call queued one. The creation count
    // below shows that just one window was built.
    fake.advance(std::chrono::seconds(10));
    desktop.run_until_idle();
    EXPECT_EQ(desktop.operation_count(Op::WindowCreate), builds + 1);
    EXPECT_FALSE(desktop.window("preferences")->visible);

    // Closing it while Sync is on makes a fresh one ready again.
    ASSERT_TRUE(desktop.request_close("preferences"));
    EXPECT_TRUE(tabs::preferences_prewarm_pending(app));
    fake.advance(std::chrono::seconds(3));
    ASSERT_TRUE(hidden_window_built());
    // One build came from switching the flag on and one from closing the window.
    EXPECT_EQ(desktop.operation_count(Op::WindowCreate), builds + 2);
  }));
  // Without this the test would pass even if the callback, and every check in it, never ran.
  EXPECT_TRUE(ran);
}

TEST(SyncSwitches, ThePushAnswersNullForTheShellWindowOnly) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine&) {
    EXPECT_EQ(sync.call("sync_push_web_state", Json::object(), "main").json_text, "null");
    EXPECT_EQ(sync.call("sync_push_web_state", Json::object(), "main").json_text, "null");
    // The same command called without naming the main window fails.
    EXPECT_FALSE(sync.call("sync_push_web_state").ok);
  });
}

TEST(SyncWake, SnapshotPullsTheCheckForwardOnlyEverEarlierAndTouchKeepsTheFirstTime) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    // Returns a copy of the entry and lets go of the lock on return, so the next wake can take the
    // table. An empty result means that no entry exists, which the checks below rely on; the
    // lookup must not create one.
    auto record = [&](const std::string& reference) -> std::optional<LinkRuntime> {
      auto table = engine.runtime.lock().value();
      auto found = table->find(reference);
      if (found == table->end()) return std::nullopt;
      return found->second;
    };
    auto wake = [&](const std::string& reference, Json extra = Json::object()) {
      extra["folderReference"] = reference;
      return sync.call("sync_wake_folder", extra).json_text;
    };

    // Flag off: nothing is made or changed, the answer is still null.
    engine.sync_enabled = false;
    EXPECT_EQ(wake("W1", {{"snapshot", true}}), "null");
    EXPECT_FALSE(record("W1"));
    engine.sync_enabled = true;
    // The value must be a boolean or null. Any other type is refused, and the error names the
    // argument.
    EXPECT_THAT(sync.error("sync_wake_folder", {{"folderReference", "W1"}, {"snapshot", "yes"}}),
                HasSubstr("`snapshot`"));

    // No snapshot: only touched.
    EXPECT_EQ(wake("W1", {{"snapshot", nullptr}, {"identifier", "c1"}, {"applyReviewStatus", true}}), "null");
    auto touched = record("W1");
    ASSERT_TRUE(touched);
    ASSERT_TRUE(touched->wake_requested_at);
    EXPECT_EQ(touched->schedule_state, ScheduleState::NoRequest);
    const auto first_touch = *touched->wake_requested_at;

    // Last pick 10 s ago: the check comes at that pick + 30 s, twice over; the touch stays.
    const auto now = clock().now_steady();
    {
      auto table = engine.runtime.lock().value();
      LinkRuntime& entry = link_runtime_entry(*table, "W1");
      // The pick at now - 10 s plus 30 s gives now + 20 s, which is earlier than the planned now +
      // 600 s and so replaces it. Since the time is counted from the last pick and not from the
      // call, the second wake lands on the same value.
      entry.last_check_pick_at = now - std::chrono::seconds(10);
      entry.check_at = now + std::chrono::seconds(600);
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(wake("W1", {{"snapshot", true}}), "null");
    EXPECT_EQ(record("W1")->check_at, now + std::chrono::seconds(20));
    EXPECT_EQ(record("W1")->schedule_state, ScheduleState::WakeRequested);
    // Later wakes keep the first touch time, so repeated calls cannot make a waiting request look
    // newer than it is.
    EXPECT_EQ(*record("W1")->wake_requested_at, first_touch);

    // Due in 2 s already, and a recheck asked: both stay.
    {
      auto table = engine.runtime.lock().value();
      LinkRuntime& entry = link_runtime_entry(*table, "W1");
      // With no earlier pick there is no 30 s spacing to apply. The check that is already due in 2
      // s must not be put off, and WakeRequested must not replace the RecheckRequested that is
      // already there.
      entry.last_check_pick_at.reset();
      entry.check_at = now + std::chrono::seconds(2);
      entry.schedule_state = ScheduleState::RecheckRequested;
    }
    EXPECT_EQ(wake("W1", {{"snapshot", true}}), "null");
    EXPECT_EQ(record("W1")->check_at, now + std::chrono::seconds(2));
    EXPECT_EQ(record("W1")->schedule_state, ScheduleState::RecheckRequested);

    // A mirrored folder wakes its owning link; no entry of its own.
    {
      auto owners = engine.subtree_owners.lock().value();
      (*owners)["M1"] = "W2";
    }
    EXPECT_EQ(wake("M1", {{"snapshot", true}}), "null");
    // A wake for M1 lands in the entry of W2. An entry under M1 would stand for a folder that is
    // not a link.
    EXPECT_FALSE(record("M1"));
    ASSERT_TRUE(record("W2"));
    EXPECT_EQ(record("W2")->schedule_state, ScheduleState::WakeRequested);
    EXPECT_TRUE(record("W2")->wake_requested_at);
  });
}

TEST(SyncResync, OffersOnlyTheUntrackedFileAndRetriesTheFailedUploads) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    // Starts with the flag off so that the first answer below can show which check comes first.
    engine.sync_enabled = false;
    const stdfs::path root = sync.program.home.root() / "Sync";
    const stdfs::path folder = root / "F";
    stdfs::create_directories(folder / "sub");
    // Five candidates, of which only new.jpg should be offered. done.jpg and failed.jpg get ledger
    // rows below, and the hidden file and desktop.ini are passed over although they have no row.
    for (const char* name : {"done.jpg", "new.jpg", "failed.jpg", ".hidden.jpg", "desktop.ini"}) {
      std::ofstream(folder / name) << "jpeg";
    }
    // The link points to a file that is itself offered. A scan that followed symlinks would offer
    // the same picture a second time as linked.jpg.
    stdfs::create_symlink(folder / "new.jpg", folder / "linked.jpg");
    SyncLink paused = make_link("P", "Paused", root / "P");
    paused.paused = true;
    seed_links(engine, {make_link("F", "Folder", folder), paused});
    // Gives the JSON text on success, so true and false arrive as words, and the unquoted message
    // on an error.
    auto resync = [&](const std::string& reference) {
      auto answer = sync.call("sync_resync_link", {{"folderReference", reference}});
      return answer.ok ? answer.json_text : Json::parse(answer.json_text).get<std::string>();
    };

    // The reference is unknown here too, yet the answer is about the flag, so the flag is checked
    // before the link is looked up.
    EXPECT_EQ(resync("nope"), "Sync is disabled");
    engine.sync_enabled = true;
    EXPECT_EQ(resync("nope"), "This sync link no longer exists");
    // A paused link, and below it one whose pass is in progress, answer false. That is a refusal
    // without an error.
    EXPECT_EQ(resync("P"), "false");
    {
      auto table = engine.runtime.lock().value();
      link_runtime_entry(*table, "F").in_progress = true;
    }
    EXPECT_EQ(resync("F"), "false");
    {
      auto table = engine.runtime.lock().value();
      link_runtime_entry(*table, "F").in_progress = false;
    }

    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    // Both rows are uploads, and their size of 4 matches the four bytes written to each file. The
    // done row keeps its file from being offered, while the failed one is left to the retry.
    for (auto [state, path] : {std::pair{"done", "done.jpg"}, std::pair{"failed", "failed.jpg"}}) {
      auto conn = sync_ledger_connection(**ledger);
      ASSERT_TRUE(ledger_execute(**conn,
                                 "INSERT INTO entries (folder_reference, direction, local_rel_path, state, size, "
                                 "created_at, updated_at) VALUES ('F', 'up', ?1, ?2, 4, 0, 0)",
                                 {std::string(path), std::string(state)}));
    }
    const auto emitted = sync.emitted_states().size();
    // Taken before the call so that the new check time can be held between two readings: not
    // earlier than the call and already due when it is read.
    const auto before = clock().now_steady();
    EXPECT_EQ(resync("F"), "true");
    EXPECT_GT(sync.emitted_states().size(), emitted);
    {
      auto table = engine.runtime.lock().value();
      const LinkRuntime& record = link_runtime_entry(*table, "F");
      // The accepted call asks for a recheck that is due at once, instead of waiting for the
      // planned time.
      EXPECT_EQ(record.schedule_state, ScheduleState::RecheckRequested);
      EXPECT_LE(record.check_at, clock().now_steady());
      EXPECT_GE(record.check_at, before);
    }
    ASSERT_TRUE((**engine.watch_receiver.lock()));
    // The offer goes through the same channel as file system events, as a Changed message with a
    // path relative to the link's folder. The second receive must find nothing, which rules out
    // the other files and the symlink.
    auto offered = (**engine.watch_receiver.lock())->try_receive();
    ASSERT_TRUE(offered);
    EXPECT_EQ(*offered, (WatchMessage{"F", "new.jpg", WatchKind::Changed}));
    EXPECT_FALSE((**engine.watch_receiver.lock())->try_receive());
    // The failed upload is queued again by the background task.
    EXPECT_TRUE(sync.eventually([&] {
      return sync.program.log_text().find("sync: sync now on F: retrying 1 failed upload(s)") != std::string::npos;
    }));
    EXPECT_THAT(sync.program.log_text(), HasSubstr("sync: sync now on F: offering 1 local file(s) not in the project"));
  });
}

TEST(SyncResync, APoisonedLockAnswersThatTheEngineIsUnavailable) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    const stdfs::path folder = sync.program.home.root() / "Sync" / "F";
    stdfs::create_directories(folder);
    seed_links(engine, {make_link("F", "Folder", folder)});
    auto resync = [&] {
      auto answer = sync.call("sync_resync_link", {{"folderReference", "F"}});
      return answer.ok ? answer.json_text : Json::parse(answer.json_text).get<std::string>();
    };
    const auto emitted = sync.emitted_states().size();
    // First the runtime table alone is poisoned, then the links table as well, since the poison
    // stays. The caller gets the same text both times, and no state is emitted for a call that
    // could not do its work.
    engine.runtime.poison_for_test();
    EXPECT_EQ(resync(), "The sync engine state is unavailable");
    engine.links.poison_for_test();
    EXPECT_EQ(resync(), "The sync engine state is unavailable");
    EXPECT_EQ(sync.emitted_states().size(), emitted);
  });
}

TEST(SyncOpenItems, EachTextInCheckOrderAndOnlyPathsInsideTheFolderAreRevealed) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform& desktop, SyncEngine& engine) {
    // Opening works with Sync switched off: every check below runs without the flag.
    engine.sync_enabled = false;
    const stdfs::path root = sync.program.home.root() / "Sync";
    stdfs::create_directories(root / "F" / "sub");
    std::ofstream(root / "F" / "sub" / "done.png") << "png";
    std::ofstream(sync.program.home.root() / "outside.png") << "png";
    // A symlink inside the folder that leads back out to the home root. link/outside.png therefore
    // looks like an inner path and exists, but resolves to a file outside.
    stdfs::create_symlink(sync.program.home.root(), root / "F" / "link");
    // The folder of G is never created, so its link is known while its directory is missing.
    seed_links(engine, {make_link("F", "Folder", root / "F"), make_link("G", "Gone", root / "G")});
    // An empty string means that the command succeeded.
    auto open = [&](const Json& args) { return sync.error("sync_open_local_path", args); };

    EXPECT_EQ(open({{"folderReference", "nope"}}), "This sync link no longer exists");
    EXPECT_EQ(open({{"folderReference", "G"}}), "The local folder \"" + (root / "G").string() + "\" no longer exists.");
    // A null creation reference counts as none and reveals the folder itself. A blank one, as in
    // the next check, is an error and does not fall back to the folder.
    EXPECT_EQ(open({{"folderReference", "F"}, {"creationReference", nullptr}}), "");
    EXPECT_EQ(open({{"folderReference", "F"}, {"creationReference", " \t"}}), "The creation identifier is empty");
    EXPECT_EQ(open({{"folderReference", "F"}, {"creationReference", "c1"}}), "This creation is not synced locally");

    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    // Row i gets the reference c(i). Only c0 is done, inside the folder and on disk. c1 is not
    // done, c2 climbs out, c3 is absolute, c4 leaves through the symlink, and c5 is inside but
    // deleted.
    const std::pair<const char*, const char*> rows[] = {{"done", "sub/done.png"},     {"failed", "sub/done.png"},
                                                        {"done", "../outside.png"},   {"done", "/etc/hostname"},
                                                        {"done", "link/outside.png"}, {"done", "sub/deleted.png"}};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      auto conn = sync_ledger_connection(**ledger);
      ASSERT_TRUE(ledger_execute(**conn,
                                 "INSERT INTO entries (folder_reference, direction, creation_sqid, local_rel_path, "
                                 "state, created_at, updated_at) VALUES ('F', 'down', ?1, ?2, ?3, 0, 0)",
                                 {"c" + std::to_string(i), std::string(rows[i].second), std::string(rows[i].first)}));
    }
    EXPECT_EQ(open({{"folderReference", "F"}, {"creationReference", "c0"}}), "");
    // c9 has no row at all. All five get the same answer, so a page cannot tell a path outside the
    // folder from an unknown creation.
    for (const char* refused : {"c1", "c2", "c3", "c4", "c9"}) {
      EXPECT_EQ(open({{"folderReference", "F"}, {"creationReference", refused}}), "This creation is not synced locally")
          << refused;
    }
    // This path passed the check for lying inside the folder, so here the text may name the file.
    EXPECT_EQ(open({{"folderReference", "F"}, {"creationReference", "c5"}}),
              "The local file \"" + (root / "F" / "sub" / "deleted.png").string() + "\" no longer exists.");
    // Each reveal runs on an opener thread of its own and reaches the main thread when it is done, so
    // two reveals may arrive in either order: wait while pumping the main thread.
    ASSERT_TRUE(desktop.wait_until([&] { return desktop.revealed_paths().size() >= 2; }));
    // Exactly the two successful calls reveal something: the folder and done.png. None of the
    // refused ones reached the opener.
    EXPECT_THAT(desktop.revealed_paths(), UnorderedElementsAre(root / "F", root / "F" / "sub" / "done.png"));

    // In the app: only links, only known creations, each event to the shell window.
    for (const char* event : {"tessaran://sync-open-folder", "tessaran://sync-open-creation"}) {
      // The main window has to listen before the commands run, because the checks at the end count
      // only events delivered to it.
      ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", event}}).ok);
    }
    EXPECT_EQ(sync.error("sync_open_folder_in_app", {{"folderReference", "M"}}), "That folder is not synced");
    EXPECT_EQ(sync.error("sync_open_folder_in_app", {{"folderReference", "F"}}), "");
    // 64 characters is the longest reference accepted. One more is refused, as are an empty one,
    // one with a space and one with a non-ASCII letter.
    const std::string longest(64, 'a');
    for (const std::string& bad : {std::string(), longest + "a", std::string("a b"), std::string("\xc3\xa9")}) {
      EXPECT_EQ(sync.error("sync_open_creation_in_app", {{"creationReference", bad}}),
                "That is not a creation reference");
    }
    // The longest reference passes the format check and fails only at the next one, for lack of a
    // record. That shows the limit includes 64.
    EXPECT_EQ(sync.error("sync_open_creation_in_app", {{"creationReference", longest}}),
              "That creation is not one this computer synced");
    // Makes act_1 known through the activity list alone; it has no ledger entry.
    ASSERT_TRUE(insert_activity(**ledger, activity_with_creation_reference(
                                              new_activity_record("F", "uploaded", "a.png", std::nullopt), "act_1")));
    EXPECT_EQ(sync.error("sync_open_creation_in_app", {{"creationReference", "act_1"}}), "");
    // c1 is known from its ledger row even though its state is failed. Showing it in the app needs
    // no local file, unlike sync_open_local_path, which refused it above.
    EXPECT_EQ(sync.error("sync_open_creation_in_app", {{"creationReference", "c1"}}), "");
    desktop.run_until_idle();
    // The refused calls sent nothing: one folder event for F, and two creation events in the order
    // of the calls.
    EXPECT_EQ(desktop.delivered_events("main", "tessaran://sync-open-folder").size(), 1u);
    const auto creations = desktop.delivered_events("main", "tessaran://sync-open-creation");
    ASSERT_EQ(creations.size(), 2u);
    EXPECT_EQ(creations[0]["payload"], "act_1");
    EXPECT_EQ(creations[1]["payload"], "c1");
  });
}

}  // namespace
}  // namespace tessaran::sync
