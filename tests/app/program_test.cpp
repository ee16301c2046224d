// The whole program on the headless desktop, from run_app to the exit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/main_window.h"
#include "app/managed_states.h"
#include "base/log/log_capture.h"
#include "base/threads.h"
#include "config/assets.h"
#include "feedback/settings_snapshot.h"
#include "menus/menus.h"
#include "program_fixture.h"
#include "thread_names.h"

namespace tessaran::app {
namespace {

using tessaran::testing::threads_named;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::HeadlessPlatform;
using testing_support::Program;

// Stands in for the desktop's own focus notice when handed to fire_window_event: true for gaining
// focus, false for losing it.
platform::WindowEvent focus_event(bool gained) {
  platform::WindowEvent event;
  event.kind = platform::WindowEvent::Kind::Focused;
  event.focused = gained;
  return event;
}

// Collects the phase names in the order they were logged. Repeats are kept, so a comparison with a
// full list also catches a phase that was entered twice.
std::vector<std::string> phase_lines(const std::string& log) {
  std::vector<std::string> phases;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("startup: native-phase=");
    if (at == std::string::npos) continue;
    // The marker "startup: native-phase=" is 22 characters long, so this is the text right after
    // the equals sign.
    auto name = line.substr(at + 22);
    // Cuts at the first space: "setup-start elapsed" would give "setup-start". When the name ends
    // the line, find returns npos and substr keeps all of it.
    phases.push_back(name.substr(0, name.find(' ')));
  }
  return phases;
}

TEST(Program, StartsRunsSetupShowsTheMainWindowAndExitsOnRequest) {
  Program program;
  // An ASSERT_ inside the callback returns from the callback alone, not from the test. This flag
  // is set after the last check there, so it shows the test body that the callback got through.
  bool checked = false;
  int code = run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto window = desktop.window("main");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    EXPECT_FALSE(window->spec.decorations);
    EXPECT_TRUE(window->spec.resizable);
    EXPECT_EQ(window->spec.title, "Tessaran");
    EXPECT_EQ(window->spec.inner_size.width, 1180);
    EXPECT_EQ(window->spec.inner_size.height, 780);
    ASSERT_TRUE(window->spec.min_inner_size);
    EXPECT_EQ(window->spec.min_inner_size->width, 760);
    EXPECT_EQ(window->spec.min_inner_size->height, 560);
    // The built-in icon on the window and in the tray.
    ASSERT_TRUE(window->spec.icon);
    EXPECT_EQ(window->spec.icon->width, 512u);
    // Four bytes a pixel, so 512 x 512 x 4 = 1048576 bytes of RGBA.
    EXPECT_EQ(window->spec.icon->rgba.size(), 512u * 512u * 4u);
    auto tray_icon = desktop.tray_icon("tessaran-tray");
    ASSERT_TRUE(tray_icon);
    EXPECT_GT(tray_icon->width, 0u);
    // The cast comes first so that the whole product is computed as size_t. The tray icon's size
    // is left open; just the match between its dimensions and its pixel data is required.
    EXPECT_EQ(tray_icon->rgba.size(), static_cast<std::size_t>(tray_icon->width) * tray_icon->height * 4);
    auto webview = desktop.webview("main");
    ASSERT_TRUE(webview);
    EXPECT_EQ(webview->url, kMainWindowPage);
    EXPECT_EQ(webview->data_store_id, kWebDataStoreIdentifier);
    // The shell's two scripts run last, after the plugins' page scripts, in this order.
    ASSERT_GE(webview->init_scripts.size(), 2u);
    // Counted from the back, so the number of plugin scripts in front does not matter. The size
    // check above must come first, as these indexes would reach before the start of a shorter
    // list.
    EXPECT_EQ(webview->init_scripts.end()[-2], shell_background_script());
    EXPECT_EQ(webview->init_scripts.end()[-1], tabs::pinch_zoom_guard_script());
    // The pages of the other windows may now call what their capabilities grant.
    EXPECT_TRUE(app.try_state<i18n::NativeCopyState>() != nullptr);
    EXPECT_TRUE(app.try_state<bridge::HapticState>() != nullptr);
    checked = true;
    // Ends the run: run_app returns to the test with this code, which is why the exit phase and
    // the log are checked after it.
    app.exit(0);
  }));
  EXPECT_TRUE(checked);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(exit_was_requested());
  EXPECT_EQ(current_app_phase(), AppPhase::Exiting);

  const std::string log = program.log_text();
  // The whole list is compared, so a phase that is missing, added, repeated or moved fails here. A
  // new setup phase has to be entered at its place in this list.
  EXPECT_EQ(phase_lines(log),
            (std::vector<std::string>{"setup-start", "register-webview-capabilities", "load-download-settings",
                                      "create-main-window", "restore-logout-marker", "setup-native-shell",
                                      "start-sync-engine", "register-deep-links", "read-launch-arguments",
                                      "show-main-window", "setup-finished"}));
  EXPECT_THAT(log, HasSubstr("[run=" + run_id() + "] ["));
  EXPECT_THAT(log, HasSubstr("startup: native-run-to-setup elapsed_ms="));
  EXPECT_THAT(log, HasSubstr("setup: Tessaran Desktop v1.5.0 pid="));
  EXPECT_THAT(log, HasSubstr("startup: main-window-create-start epoch_ms="));
  EXPECT_THAT(log, HasSubstr("startup: main-window-created epoch_ms="));
  EXPECT_THAT(log, HasSubstr("setup: finished"));
  // The program runs inside the test's process, so the pid it logs is the test's own.
  EXPECT_THAT(log, HasSubstr(fmt::format("run: exiting (pid={})", ::getpid())));
  EXPECT_THAT(log, Not(HasSubstr("ended the session")));
  // Both lines are known to be in the log from the checks above, so neither position is npos and
  // the comparison really is about order.
  EXPECT_LT(log.find("setup: finished"), log.find("run: exiting"));
}

// The order the real setup takes its steps in, read from what it leaves behind: the
// schemes the desktop was given, the watcher threads it asked for (with the phase, the
// sync engine and the first breadcrumb as they stood at each ask), and its log.
TEST(Program, SetupTakesItsStepsInTheirOrder) {
  // The product-shortcut line is a debug line: kept in every build type.
  const log::ScopedLogLevel debug_lines(log::Level::Debug);
  Program program;
  // What the program had reached at the moment a watcher thread was asked for. It has to be taken
  // at that moment, because by the end of the run all three values have moved on.
  struct WatcherStart {
    AppPhase phase;
    bool sync_engine_managed;
    bool api_base_breadcrumb;
  };
  // Guards starts, which the replaced thread hook fills and the test reads after the run.
  std::mutex mutex;
  std::vector<WatcherStart> starts;
  // Must come after Program is constructed, since its reset() turns the background watchers off.
  health::set_background_watchers_for_test(true);
  // Turns the watchers off again on each way out of the test, including an ASSERT_ that returns
  // early, so later cases do not inherit them.
  struct WatchersOff {
    ~WatchersOff() { health::set_background_watchers_for_test(false); }
  } watchers_off;

  auto options = program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    EXPECT_EQ(desktop.registered_schemes(), (std::vector<std::string>{"tessaran-local", "tessaran-shell"}));
    app.exit(0);
  });
  // Wraps the fixture's after_build instead of dropping it. The capture moves the old function
  // into poll before the assignment replaces it, so the new hook can still call it.
  options.after_build = [&, poll = std::move(options.after_build)](framework::App& app) {
    auto& neighbours = health::health_state(app)->neighbours;
    // Recorded, not started: the watchers' own work is tested where they are.
    neighbours.start_thread = [&, weak = framework::WeakApp(app)](std::function<void()>) {
      const auto held = weak.lock();
      bool breadcrumb = false;
      // The breadcrumbs belong to the process-wide hub, which Program's reset() empties. A match
      // therefore comes from this run and not from an earlier case.
      for (const auto& crumb : report::process_hub().scope().breadcrumbs) {
        breadcrumb = breadcrumb || crumb.message.value_or("").starts_with("Tessaran API base is ");
      }
      std::lock_guard lock(mutex);
      starts.push_back({current_app_phase(), held && held->try_state<sync::SyncEngine>() != nullptr, breadcrumb});
      // Answers true without running the function it was given, so the caller carries on as if the
      // thread had started.
      return true;
    };
    // The fixture's hook still has to run: it waits for the end of setup and then calls the
    // callback above, which ends the run.
    poll(app);
  };
  EXPECT_EQ(run_app(std::move(options)), 0);

  // The hang watchdog first, before the first breadcrumb; the resume watcher once the
  // engine is managed, in its phase.
  std::lock_guard lock(mutex);
  // The indexes below need two entries. More are allowed, so a watcher added after these two does
  // not break the test.
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts[0].phase, AppPhase::Starting);
  EXPECT_FALSE(starts[0].api_base_breadcrumb);
  EXPECT_EQ(starts[1].phase, AppPhase::StartSyncEngine);
  EXPECT_TRUE(starts[1].sync_engine_managed);

  const std::string log = program.log_text();
  const auto created = log.find("startup: native-phase=create-main-window ");
  const auto shortcut = log.find("product-shortcut: no native key monitor on this platform");
  const auto modifier = log.find("modifier-watch: Ctrl is watched through the desktop's key and focus notices");
  const auto logout = log.find("startup: native-phase=restore-logout-marker ");
  // npos is the largest size_t, so a missing create-main-window or product-shortcut line also
  // fails below, where it stands on the smaller side of its comparison.
  ASSERT_NE(modifier, std::string::npos);
  EXPECT_LT(created, shortcut);
  EXPECT_LT(shortcut, modifier);
  EXPECT_LT(modifier, logout);
}

// Crash reports, the fatal-signal handler's too, name the native popup open at the time:
// setup has the menus tell them.
TEST(Program, CrashReportsNameTheNativePopupOpen) {
  Program program;
  EXPECT_EQ(run_app(program.options({},
                                    [&](framework::App& app, HeadlessPlatform&) {
                                      EXPECT_EQ(crash::current_native_popup_name(), "none");
                                      {
                                        // The popup counts as open for as long as this result
                                        // lives. It is destroyed at the inner closing brace, and
                                        // the name is back to "none" for the check after it.
                                        auto popup = menus::enter_native_popup(menus::NativePopupKind::TabContextMenu);
                                        EXPECT_TRUE(popup) << popup.error();
                                        EXPECT_EQ(crash::current_native_popup_name(), "tab-context-menu");
                                      }
                                      EXPECT_EQ(crash::current_native_popup_name(), "none");
                                      app.exit(0);
                                    })),
            0);
}

// What a run started for its pages ends with it: a product tab starts the media server,
// whose thread is gone once run_app returned (the server's destructor stops it).
TEST(Program, TheMediaServerAProductTabStartedEndsWithTheRun) {
  Program program;
  bool created = false;
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    const nlohmann::ordered_json options = {{"label", "home"},
                                            {"url", "https://" TESSARAN_PRODUCT_WEB_HOST "/app/explore"},
                                            {"nativeUserAgent", "Mozilla/5.0 TessaranDesktop/1.0.0"},
                                            {"x", 0},
                                            {"y", 0},
                                            {"width", 300},
                                            {"height", 200}};
    auto answer = desktop.call("main", "create_tab_webview", {{"options", options}});
    created = answer.ok;
    EXPECT_TRUE(created) << answer.json_text;
    // The thread may come up after the command has answered, so it is waited for. Seeing it here
    // gives the zero after the run its meaning: a server that never started would also leave no
    // thread.
    EXPECT_TRUE(desktop.wait_until([] { return threads_named("loopback-media") > 0; }));
    app.exit(0);
  }));
  EXPECT_TRUE(created);
  EXPECT_EQ(threads_named("loopback-media"), 0);
}

// The shell window's document brings the stored settings snapshot (the page then seeds a
// fresh profile without a command before its first frame); other windows' documents do not.
TEST(Program, TheShellDocumentCarriesTheSettingsSnapshotAndOtherWindowsDocumentsDoNot) {
  Program program;
  auto path = feedback::shell_settings_snapshot_path(program.app_data());
  ASSERT_TRUE(path);
  // The value holds "</script>" on purpose: written raw into the page, it would close the boot
  // element early and cut the JSON short.
  ASSERT_TRUE(feedback::save_settings_snapshot(*path, {{"tessaran.desktop.theme", "light</script>"}}, 0));
  std::string main_document;
  std::string about_document;
  int code = run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    // Fetches a page as the window named by label would. The answer can come later, so the
    // desktop's loop is run until it is ready, and the body's bytes are then copied into a string.
    const auto document = [&](const std::string& label, const std::string& url) {
      auto pending = desktop.request_scheme(label, url);
      EXPECT_TRUE(desktop.wait_until([&] { return pending->ready(); }));
      const auto body = pending->get().body;
      return std::string(body.begin(), body.end());
    };
    main_document = document("main", std::string(kMainWindowPage));
    about_document = document("about", "tessaran-shell://localhost/index.html?view=about");
    app.exit(0);
  }));
  EXPECT_EQ(code, 0);
  const std::string element = R"(<script type="application/json" id="tessaran-boot">)";
  const auto at = main_document.find(element);
  ASSERT_NE(at, std::string::npos) << main_document;
  // The first closing tag after the opening one. It is the element's own just because the one
  // inside the stored value is escaped; otherwise data would end in the middle of the theme value.
  const auto end = main_document.find("</script>", at);
  ASSERT_NE(end, std::string::npos);
  const std::string data = main_document.substr(at + element.size(), end - at - element.size());
  EXPECT_THAT(data, HasSubstr(R"("values":{"tessaran.desktop.theme":"light\u003c/script\u003e"})"));
  // The prefix stops at savedAtMs, so the time itself is left open.
  EXPECT_THAT(data, ::testing::StartsWith(R"({"settingsSnapshot":{"version":1,"savedAtMs":)"));
  EXPECT_LT(at, main_document.find("</head>"));
  // Shows that a real document came back, so the missing boot element below is not merely the
  // result of an empty answer.
  EXPECT_THAT(about_document, HasSubstr("<div id=\"root\">"));
  EXPECT_THAT(about_document, Not(HasSubstr(element)));
}

// The temp home starts with no snapshot file. The boot element is written all the same, with null
// in it, so the page finds the same element in both cases.
TEST(Program, TheShellDocumentSaysNoSnapshotWhenThereIsNone) {
  Program program;
  std::string main_document;
  int code = run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto pending = desktop.request_scheme("main", std::string(kMainWindowPage));
    EXPECT_TRUE(desktop.wait_until([&] { return pending->ready(); }));
    const auto body = pending->get().body;
    main_document.assign(body.begin(), body.end());
    app.exit(0);
  }));
  EXPECT_EQ(code, 0);
  EXPECT_THAT(main_document,
              HasSubstr(R"(<script type="application/json" id="tessaran-boot">{"settingsSnapshot":null}</script>)"));
}

TEST(Program, TheContextIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  Program program;
  auto options = program.options({}, [](framework::App& app, HeadlessPlatform&) { app.exit(0); });
  std::string thread_name;
  std::size_t stack_bytes = 0;
  // Replaces the fixture's make_context with one that measures the thread it is called on before
  // building the same context. The locals it writes are read after run_app has returned.
  options.make_context = [&] {
    thread_name = threads::current_thread_name();
    pthread_attr_t attributes;
    // Asks for the attributes of the running thread, which must be destroyed after use. If the
    // call fails, stack_bytes stays 0 and the size check at the end fails.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack_bytes);
      pthread_attr_destroy(&attributes);
    }
    return config::generate_context();
  };
  EXPECT_EQ(run_app(std::move(options)), 0);
  EXPECT_EQ(thread_name, "context-creation");
  // 8 x 1024 x 1024 = 8388608 bytes. A larger stack passes too, since the system may round the
  // size up.
  EXPECT_GE(stack_bytes, std::size_t{8} * 1024 * 1024);
}

TEST(Program, HiddenStartStaysHiddenAndPutsTheWindowStateFileBack) {
  Program program;
  std::filesystem::create_directories(program.app_data());
  const auto state_file = program.app_data() / ".window-state.json";
  const std::string original =
      R"({"main":{"width":900,"height":700,"x":10,"y":10,"prev_x":10,"prev_y":10,"maximized":false}})";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the run starts and reads it.
  std::ofstream(state_file) << original;

  int code = run_app(program.options({"--hidden"}, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto window = desktop.window("main");
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(main_window_shown());
    // What the window-state plugin writes at the exit of a run that never showed the window.
    std::ofstream(state_file) << R"({"main":{"width":1,"height":1}})";
    app.exit(0);
  }));
  EXPECT_EQ(code, 0);
  // Compared byte for byte: the file overwritten during the run must hold its old text again once
  // run_app has returned.
  EXPECT_EQ(testing_support::read_file(state_file), original);
  const auto phases = phase_lines(program.log_text());
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "show-main-window"), 0);
  EXPECT_EQ(phases.back(), "setup-finished");
}

TEST(Program, ClosingTheMainWindowHidesItWhileKeepRunningInTrayIsOnAndEndsTheRunOtherwise) {
  Program program;
  // Stored on by the shell page of an earlier run: it holds before any page runs.
  std::filesystem::create_directories(program.app_data());
  std::ofstream(program.app_data() / "shell-settings-snapshot.json")
      << R"({"version":1,"savedAtMs":1,"values":{"tessaran.desktop.keep-running-in-tray":"true"}})";
  bool closed_for_good = false;
  int code = run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    // False means the window was not closed. It still exists after this, hidden, and the run goes
    // on in its finished phase.
    EXPECT_FALSE(desktop.request_close("main"));
    EXPECT_TRUE(desktop.has_window("main"));
    EXPECT_FALSE(desktop.window("main")->visible);
    EXPECT_EQ(current_app_phase(), AppPhase::SetupFinished);

    // A second window that would otherwise keep the process alive without `main`.
    platform::WindowSpec about;
    about.webview.label = "about";
    ASSERT_TRUE(app.create_window(about));
    // Changes the live setting and not the stored file, so the same close request now takes the
    // other path.
    tabs::desktop_state(app).keep_running_in_tray.store(false);
    // The callback does not call app.exit: this close has to end the run by itself, even with the
    // about window still open. If it did not, run_app would not return.
    closed_for_good = desktop.request_close("main");
  }));
  EXPECT_TRUE(closed_for_good);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(program.log_text(), HasSubstr("run: exiting (pid="));
}

TEST(Program, WindowEventsOfTheMainAndPreferencesWindows) {
  Program program;
  std::vector<std::optional<std::string>> closed_targets;
  int code = run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    app.listen(std::string(kPreferencesWindowClosedEvent),
               [&](const framework::Event& event) { closed_targets.push_back(event.target); });
    platform::WindowSpec preferences;
    preferences.webview.label = "preferences";
    ASSERT_TRUE(app.create_window(preferences));
    ASSERT_TRUE(app.get_window("preferences")->destroy());
    // Checked with no wait, so the event must have been delivered by the time destroy() returned.
    // Comparing the whole list also fails on a second event or on one sent to another target.
    EXPECT_EQ(closed_targets, (std::vector<std::optional<std::string>>{std::string("main")}));

    // Gaining focus clears the unseen job results and the badge that showed them.
    auto& jobs = app.state<notifications::JobNotificationState>();
    // Takes the lock just for the length of the expression. Holding it across fire_window_event
    // would block the focus handler, which needs the same queue to clear it.
    auto queue_size = [&] { return (*jobs.finished_jobs.lock())->size(); };
    (*jobs.finished_jobs.lock())->push_back({"tab-1", std::nullopt});
    jobs.unread_count = 1;
    ASSERT_TRUE(app.platform().shell().set_badge_count(1));
    // Losing focus must leave the queue and the badge alone; this rules out a handler that clears
    // them on either kind of focus event.
    desktop.fire_window_event("main", focus_event(false));
    EXPECT_EQ(queue_size(), 1u);
    EXPECT_EQ(desktop.badge(), 1);
    desktop.fire_window_event("main", focus_event(true));
    EXPECT_EQ(queue_size(), 0u);
    EXPECT_EQ(jobs.unread_count, 0u);
    EXPECT_EQ(desktop.badge(), std::nullopt);
    EXPECT_EQ(current_app_phase(), AppPhase::SetupFinished);
    // A code other than 0, to show that run_app hands back the code given to exit.
    app.exit(3);
  }));
  EXPECT_EQ(code, 3);
}

TEST(Program, APanicOnANamedThreadIsReportedOnceWithThePhase) {
  Program program;
  int code = run_app(program.options({}, [&](framework::App& app, HeadlessPlatform&) {
    // The same panic twice, one after the other, as each thread is joined before the next starts.
    // Only the first may produce a report.
    for (int i = 0; i < 2; ++i) {
      auto thread =
          threads::spawn_named_thread("sync-engine", []() -> int { throw std::runtime_error("ledger row missing"); });
      ASSERT_TRUE(thread);
      // The exception does not leave the thread: join gives it back as a failed result, and the
      // program keeps running.
      EXPECT_FALSE(thread->join());
    }
    app.exit(0);
  }));
  EXPECT_EQ(code, 0);
  int panics = 0;
  for (const auto& envelope : program.envelopes()) {
    const auto& event = envelope.event;
    // Envelopes of other kinds may lie in the same folder, so those without an exception are not
    // counted.
    if (!event.contains("exception")) continue;
    ++panics;
    EXPECT_EQ(event["exception"]["values"][0]["type"], "panic");
    EXPECT_EQ(event["exception"]["values"][0]["value"], "ledger row missing");
    // The phase is the main thread's at the time of the panic, although the panic happened on
    // sync-engine.
    EXPECT_EQ(event["tags"]["main_thread_phase"], "setup-finished");
    EXPECT_EQ(event["tags"]["run_id"], run_id());
    EXPECT_EQ(event["threads"]["values"][0]["name"], "sync-engine");
  }
  EXPECT_EQ(panics, 1);
}

TEST(Program, AFailedLogPluginIsRecordedAndTheProgramStartsWithoutALogFile) {
  Program program;
  // A regular file where the log folder should be: the log cannot start.
  std::filesystem::create_directories(program.home.state_home());
  std::ofstream(program.home.state_home() / "blocked") << "x";
  // Set before run_app, because the log_folder option reads this member when it is called. The
  // path leads through a regular file, so the folder cannot be created.
  program.log_folder = program.home.state_home() / "blocked" / "logs";
  bool started = false;
  int code = run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    started = desktop.window("main")->visible;
    app.exit(0);
  }));
  EXPECT_TRUE(started);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(std::filesystem::exists(*program.log_folder));
  int warnings = 0;
  for (const auto& envelope : program.envelopes()) {
    const auto& event = envelope.event;
    // The empty default lets an envelope without this tag be skipped instead of throwing.
    if (event["tags"].value("shell.operation", "") != "log.plugin-init") continue;
    ++warnings;
    EXPECT_EQ(event["level"], "warning");
    EXPECT_EQ(event["extra"]["log.dir"], redact_for_log("~/.local/state/blocked/logs"));
    // The error's wording depends on the system, so it is only required not to be empty.
    EXPECT_FALSE(event["extra"]["log.plugin_error"].get<std::string>().empty());
  }
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace tessaran::app
