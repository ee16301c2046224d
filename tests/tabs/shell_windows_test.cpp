// The desktop overlay, the Preferences window with its panes and prewarm, and the
// Feedback and About windows, on the headless desktop through the real program.

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "fake_clock.h"
#include "feedback/delivery.h"
#include "program_fixture.h"
#include "tabs/desktop_overlay.h"
#include "tabs/desktop_state.h"
#include "tabs/secondary_windows.h"

namespace tessaran::tabs {
namespace {

using app::testing_support::HeadlessPlatform;
using app::testing_support::Program;
using platform::headless::Op;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

enum class StartupPrewarm { Ended, Kept };

// The start-up's prewarm builds the Preferences window on its own a few seconds in, which a
// slow run reaches mid-case; the cases here build, count and fail windows themselves, so it is
// ended before they begin unless a case is about it.
void run_shell_program(Program& program, const std::function<void(framework::App&, HeadlessPlatform&)>& body,
                       StartupPrewarm prewarm = StartupPrewarm::Ended) {
  const auto run = [&](framework::App& app, HeadlessPlatform& desktop) {
    if (prewarm == StartupPrewarm::Ended) end_sync_window_prewarm(app);
    body(app, desktop);
  };
  app::testing_support::run_program(program, run, [] {
    set_sync_engine_access(std::nullopt);
    set_native_menu_write_guard(nullptr);
    (void)take_pending_settings_pane();
  });
}

std::string error_of(const platform::IpcAnswer& answer) {
  EXPECT_FALSE(answer.ok) << answer.json_text;
  auto parsed = json::parse(answer.json_text, nullptr, false);
  return parsed.is_string() ? parsed.get<std::string>() : answer.json_text;
}

json bounds(double x, double width = 400) {
  return {{"x", x}, {"y", 52}, {"width", width}, {"height", 300}, {"devicePixelRatio", 1}};
}

TEST(DesktopOverlay, CreatedHiddenTransparentAndZoomedThenReloadedWithBoundsIgnored) {
  Program program;
  run_shell_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    EXPECT_EQ(error_of(desktop.call("main", "raise_desktop_overlay")), "The desktop overlay is not available");
    EXPECT_EQ(error_of(desktop.call("main", "create_desktop_overlay", {{"bounds", bounds(-1)}})),
              "The desktop overlay bounds are invalid");
    EXPECT_THAT(error_of(desktop.call("main", "create_desktop_overlay", {{"bounds", {{"x", 1}}}})),
                HasSubstr("bounds"));
    ASSERT_TRUE(desktop.call("main", "set_interface_scale", {{"shellScale", 1.25}, {"contentScale", 1}}).ok);

    // A new overlay that cannot be hidden does not stay.
    desktop.fail_operation(Op::WebviewHide, "no hide", 1);
    EXPECT_EQ(error_of(desktop.call("main", "create_desktop_overlay", {{"bounds", bounds(100000)}})),
              "Could not hide the desktop overlay: no hide");
    EXPECT_FALSE(desktop.has_webview("desktop-overlay"));

    auto created = desktop.call("main", "create_desktop_overlay", {{"bounds", bounds(6)}});
    ASSERT_TRUE(created.ok) << created.json_text;
    auto overlay = desktop.webview("desktop-overlay");
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->window_label, "main");
    EXPECT_TRUE(overlay->child);
    EXPECT_FALSE(overlay->visible);
    EXPECT_EQ(overlay->zoom, 1.25);
    EXPECT_EQ(overlay->url, "tessaran-shell://localhost/index.html?view=desktop-overlay");
    const auto placed = overlay->bounds;

    // Existing: hidden and reloaded, invalid bounds ignored, nothing moved.
    const auto reloads = desktop.operation_count(Op::WebviewReload);
    ASSERT_TRUE(desktop.call("main", "create_desktop_overlay", {{"bounds", bounds(-5, 0)}}).ok);
    EXPECT_EQ(desktop.operation_count(Op::WebviewReload), reloads + 1);
    const auto kept = desktop.webview("desktop-overlay")->bounds;
    EXPECT_EQ(kept.x, placed.x);
    EXPECT_EQ(kept.y, placed.y);
    EXPECT_EQ(kept.width, placed.width);
    EXPECT_EQ(kept.height, placed.height);
    desktop.fail_operation(Op::WebviewHide, "no hide", 1);
    EXPECT_EQ(error_of(desktop.call("main", "create_desktop_overlay", {{"bounds", bounds(6)}})),
              "Could not hide the desktop overlay: no hide");
    EXPECT_EQ(desktop.operation_count(Op::WebviewReload), reloads + 1);
    desktop.fail_operation(Op::WebviewReload, "no reload", 1);
    EXPECT_EQ(error_of(desktop.call("main", "create_desktop_overlay", {{"bounds", bounds(6)}})),
              "Could not reload the desktop overlay: no reload");

    EXPECT_EQ(desktop.call("main", "raise_desktop_overlay").json_text, "null");
    desktop.fail_operation(Op::WebviewRaise, "not stacked", 1);
    EXPECT_EQ(error_of(desktop.call("main", "raise_desktop_overlay")),
              "Could not raise desktop overlay HWND: not stacked");
    EXPECT_TRUE(desktop.refused_calls().empty());

    // Its own navigations only.
    EXPECT_TRUE(
        desktop.request_navigation("desktop-overlay", "tessaran-shell://localhost/?view=desktop-overlay", true));
    EXPECT_FALSE(desktop.request_navigation("desktop-overlay", "https://www.tessaran.com/app/secret-path", true));
    // A refusal logs the scheme, never the URL.
    EXPECT_THAT(program.log_text(), HasSubstr("desktop overlay: refused a navigation to a https: URL"));
    EXPECT_THAT(program.log_text(), ::testing::Not(HasSubstr("secret-path")));
  });
}

TEST(DesktopOverlay, OverlappingCreationsMakeOneOverlay) {
  Program program;
  run_shell_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    auto first = desktop.invoke("main", "create_desktop_overlay", {{"bounds", bounds(6)}});
    auto second = desktop.invoke("main", "create_desktop_overlay", {{"bounds", bounds(6)}});
    ASSERT_TRUE(desktop.wait_until([&] { return first->ready() && second->ready(); }));
    EXPECT_TRUE(first->get().ok) << first->get().json_text;
    EXPECT_TRUE(second->get().ok) << second->get().json_text;
    EXPECT_EQ(desktop.operation_count(Op::WebviewAdd), 1u);
    EXPECT_EQ(desktop.operation_count(Op::WebviewReload), 1u);
  });
}

TEST(DesktopOverlay, TheNavigationGuard) {
  const std::pair<const char*, bool> cases[] = {
      {"tessaran-shell://localhost/index.html?view=desktop-overlay", true},
      {"tessaran-shell://localhost/?lang=de&view=desktop-overlay", true},
      {"http://tessaran-shell.localhost/index.html?view=desktop-overlay", true},
      {"https://tessaran-shell.localhost/?view=desktop-overlay", true},
      {"tessaran-shell://localhost/index.html?view=desktop-overlay&view=desktop-overlay", false},
      {"tessaran-shell://localhost/index.html?view=main", false},
      {"tessaran-shell://localhost/index.html", false},
      {"tessaran-shell://other/index.html?view=desktop-overlay", false},
      {"http://localhost/index.html?view=desktop-overlay", false},
      {"https://tessaran-shell.localhost.evil.example/?view=desktop-overlay", false},
      {"tessaran-shell://localhost/app.html?view=desktop-overlay", false},
      {"tessaran-shell://localhost//index.html?view=desktop-overlay", false},
      {"file:///index.html?view=desktop-overlay", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_desktop_overlay_url(url), allowed) << url;
}

void listen(HeadlessPlatform& desktop, const char* label, const char* event) {
  ASSERT_TRUE(desktop.call(label, "plugin:event|listen", {{"event", event}}).ok);
}

TEST(PreferencesWindow, PanesEventsPendingSlotsAndPrewarm) {
  Program program;
  run_shell_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    // Without a Sync engine a sync request answers false and changes nothing.
    set_sync_engine_access(std::nullopt);
    EXPECT_FALSE(show_settings_pane(app, SettingsPane::Sync, std::nullopt));
    EXPECT_FALSE(desktop.has_window("preferences"));

    std::vector<SyncAddFolderRequest> stored;
    bool flag = false;
    set_sync_engine_access(SyncEngineAccess{.flag_enabled = [&] { return flag; },
                                            .store_add_folder = [&](SyncAddFolderRequest r) { stored.push_back(r); }});
    EXPECT_FALSE(show_settings_pane(app, SettingsPane::Sync, SyncAddFolderRequest{"f", "F", "p", "P"}));
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(take_pending_settings_pane(), std::nullopt);
    prewarm_preferences_window(app);  // flag off
    EXPECT_FALSE(desktop.has_window("preferences"));

    // A prewarm waits for the popup guard, then builds the window hidden.
    flag = true;
    set_native_menu_write_guard([](std::string_view name) { return name != "sync-window-prewarm"; });
    prewarm_preferences_window(app);
    EXPECT_FALSE(desktop.has_window("preferences"));
    set_native_menu_write_guard(nullptr);
    prewarm_preferences_window(app);
    auto window = desktop.window("preferences");
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(desktop.webview("preferences")->url, "tessaran-shell://localhost/index.html?view=preferences");
    EXPECT_EQ(window->title, "Preferences — " + app_product_name());

    // Shown on request, told the pane, the URL unchanged; the request after the pane.
    listen(desktop, "preferences", "tessaran://settings-show-pane");
    listen(desktop, "preferences", "tessaran://sync-add-folder-requested");
    EXPECT_TRUE(show_settings_pane(app, SettingsPane::Shortcuts, std::nullopt));
    EXPECT_TRUE(desktop.window("preferences")->visible);
    EXPECT_TRUE(show_settings_pane(app, SettingsPane::Sync, SyncAddFolderRequest{"f1", "Folder", "p1", "Project"}));
    desktop.run_until_idle();
    auto events = desktop.delivered_events("preferences");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["payload"], "shortcuts");
    EXPECT_EQ(events[1]["payload"], "sync");
    EXPECT_EQ(events[2]["event"], "tessaran://sync-add-folder-requested");
    EXPECT_EQ(events[2]["payload"].dump(),
              R"({"folderReference":"f1","folderName":"Folder","projectReference":"p1","projectName":"Project"})");
    EXPECT_EQ(add_folder_request_json({"f1", "Folder", "p1", "Project"}),
              R"({"folderReference":"f1","folderName":"Folder","projectReference":"p1","projectName":"Project"})");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(desktop.webview("preferences")->url, "tessaran-shell://localhost/index.html?view=preferences");

    // The page takes the pane once.
    EXPECT_EQ(desktop.call("preferences", "take_pending_settings_pane").json_text, "\"sync\"");
    EXPECT_EQ(desktop.call("preferences", "take_pending_settings_pane").json_text, "null");
  });
}

TEST(PreferencesWindow, AScheduledPrewarmWaitsOnTheClockThenBuildsOnTheMainThread) {
  tessaran::testing::FakeClock fake;
  // The outbox thread's first sleep would move this clock 30 s at once.
  feedback::fail_outbox_thread_spawn_for_test(true);
  struct SpawnBack {
    ~SpawnBack() { feedback::fail_outbox_thread_spawn_for_test(false); }
  } spawn_back;
  Program program;
  run_shell_program(
      program,
      [&](framework::App& app, HeadlessPlatform& desktop) {
        set_sync_engine_access(SyncEngineAccess{.flag_enabled = [] { return true; }, .store_add_folder = {}});
        // Setup scheduled one; it comes due by this clock, not by waiting.
        ASSERT_TRUE(preferences_prewarm_pending(app));
        fake.advance(std::chrono::seconds(3));
        ASSERT_TRUE(
            desktop.wait_until([&] { return desktop.has_window("preferences") && !preferences_prewarm_pending(app); }));
        EXPECT_FALSE(desktop.window("preferences")->visible);
        EXPECT_TRUE(desktop.refused_calls().empty());
        // A later trigger finds the window there and builds nothing.
        const auto windows = desktop.operation_count(Op::WindowCreate);
        spawn_sync_window_prewarm(app);
        EXPECT_TRUE(preferences_prewarm_pending(app));
        fake.advance(std::chrono::seconds(3));
        ASSERT_TRUE(desktop.wait_until([&] { return !preferences_prewarm_pending(app); }));
        desktop.run_until_idle();
        EXPECT_EQ(desktop.operation_count(Op::WindowCreate), windows);
        // One still waiting when the program exits ends with it.
        spawn_sync_window_prewarm(app);
        EXPECT_TRUE(preferences_prewarm_pending(app));
      },
      StartupPrewarm::Kept);
}

TEST(PreferencesWindow, ANewWindowCarriesThePaneInItsUrlAndGetsNoEvent) {
  Program program;
  run_shell_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    EXPECT_TRUE(show_settings_pane(app, SettingsPane::Notifications, std::nullopt));
    // Built hidden in this turn, shown in the next.
    auto window = desktop.window("preferences");
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->visible);
    desktop.run_until_idle();
    window = desktop.window("preferences");
    EXPECT_TRUE(window->visible);
    EXPECT_THAT(desktop.webview("preferences")->url, EndsWith("?view=preferences&pane=notifications"));
    EXPECT_TRUE(desktop.delivered_events("preferences").empty());
    EXPECT_EQ(take_pending_settings_pane(), SettingsPane::Notifications);

    // A failed build answers false.
    desktop.request_close("preferences");
    desktop.fail_operation(Op::WindowCreate, "no window", 1);
    EXPECT_FALSE(show_settings_pane(app, SettingsPane::General, std::nullopt));
  });
}

TEST(FeedbackAndAbout, BuiltOnceThenReusedAndLogged) {
  Program program;
  run_shell_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    // The main window, and the hidden Preferences window of a prewarm that may have come first.
    const std::size_t built = desktop.operation_count(Op::WindowCreate);
    ASSERT_EQ(desktop.call("main", "open_feedback_window").json_text, "null");
    auto feedback = desktop.window("feedback");
    ASSERT_TRUE(feedback);
    EXPECT_EQ(feedback->title, "Send Feedback — " + app_product_name());
    EXPECT_EQ(feedback->theme, platform::Theme::Dark);
    ASSERT_TRUE(feedback->spec.min_inner_size);
    EXPECT_EQ(feedback->spec.min_inner_size->width, 400);
    EXPECT_EQ(feedback->spec.min_inner_size->height, 360);
    ASSERT_TRUE(feedback->spec.background);
    EXPECT_EQ(feedback->spec.background->r, 16);
    EXPECT_EQ(feedback->spec.background->a, 255);
    ASSERT_EQ(desktop.call("main", "open_feedback_window").json_text, "null");
    EXPECT_EQ(desktop.operation_count(Op::WindowCreate), built + 1);  // the feedback window
    {
      // Watched for web-process failures like every webview.
      auto* health = health::health_state(app);
      ASSERT_NE(health, nullptr);
      std::lock_guard lock(health->watched_mutex);
      EXPECT_TRUE(health->watched.contains("feedback"));
    }

    show_about_window(app);
    show_about_window(app);
    auto about = desktop.window("about");
    ASSERT_TRUE(about);
    EXPECT_FALSE(about->spec.resizable);
    EXPECT_FALSE(about->spec.min_inner_size);
    EXPECT_TRUE(about->spec.center);
    EXPECT_TRUE(feedback->spec.center);
    EXPECT_EQ(desktop.operation_count(Op::WindowCreate), built + 2);

    // A failed build is answered, and leaves its line.
    desktop.request_close("feedback");
    desktop.fail_operation(Op::WindowCreate, "no window", 1);
    EXPECT_EQ(error_of(desktop.call("main", "open_feedback_window")), "Could not open the Feedback window: no window");

    log_shell_debug(std::string(3000, 'x'));
    log_shell_debug("line\nforged: entry\x01");
    const auto log = program.log_text();
    EXPECT_THAT(log, HasSubstr("shell: feedback-window: reuse show_ok=true focus_ok=true"));
    EXPECT_THAT(log, HasSubstr("shell: feedback-window: build failed: no window"));
    EXPECT_THAT(log, HasSubstr("shell: " + std::string(2048, 'x') + "\n"));
    EXPECT_THAT(log, HasSubstr("shell: line\\nforged: entry\\u{0001}"));
  });
}

// Following the system, a new window takes the main window's theme as it shows now, so
// a light desktop gets no dark flash; dark when that cannot be read.
TEST(SecondaryWindows, UnderTheSystemThemeTheBackgroundFollowsTheMainWindow) {
  Program program;
  run_shell_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    ASSERT_TRUE(desktop.call("main", "set_window_theme", {{"theme", "system"}}).ok);
    desktop.set_desktop_theme(platform::Theme::Light);
    ASSERT_EQ(desktop.call("main", "open_feedback_window").json_text, "null");
    auto feedback = desktop.window("feedback");
    ASSERT_TRUE(feedback && feedback->spec.background);
    EXPECT_EQ(feedback->theme, platform::Theme::System);
    EXPECT_EQ(
        std::vector<int>({feedback->spec.background->r, feedback->spec.background->g, feedback->spec.background->b}),
        std::vector<int>({245, 245, 246}));

    desktop.fail_operation(Op::WindowTheme, "no theme", 1);
    show_about_window(app);
    auto about = desktop.window("about");
    ASSERT_TRUE(about && about->spec.background);
    EXPECT_EQ(about->spec.background->r, 16);
  });
}

// The theme the page stored last is the one the windows built before the page runs show.
TEST(SecondaryWindows, TheStoredThemeIsShownBeforeThePageRuns) {
  Program program;
  std::filesystem::create_directories(program.app_data());
  std::ofstream(program.app_data() / "shell-settings-snapshot.json")
      << R"({"version":1,"savedAtMs":5,"values":{"tessaran.desktop.theme":"light"}})";
  run_shell_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    EXPECT_EQ(shell_theme(app), "light");
    EXPECT_EQ(desktop.window("main")->theme, platform::Theme::Light);
    show_about_window(app);
    auto about = desktop.window("about");
    ASSERT_TRUE(about && about->spec.background);
    EXPECT_EQ(about->theme, platform::Theme::Light);
    EXPECT_EQ(about->spec.background->r, 245);
  });
}

// One pixel of a decoded picture, as {r, g, b, a}.
std::vector<int> pixel(const platform::headless::IconPicture& icon, double u, double v) {
  const auto x = static_cast<std::size_t>(u * icon.width);
  const auto y = static_cast<std::size_t>(v * icon.height);
  const std::size_t at = (y * icon.width + x) * 4;
  return {icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
}

TEST(SecondaryWindows, CarryTheDecodedWindowIconAndAFailedIconIsAnswered) {
  Program program;
  run_shell_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    ASSERT_EQ(desktop.call("main", "open_feedback_window").json_text, "null");
    ASSERT_TRUE(open_preferences_window(app, true, SettingsPane::General));
    show_about_window(app);
    EXPECT_EQ(desktop.operation_count(Op::WindowDecodePng), 4u);  // once per window built, main too
    for (const char* label : {"main", "feedback", "preferences", "about"}) {
      SCOPED_TRACE(label);
      auto window = desktop.window(label);
      ASSERT_TRUE(window);
      ASSERT_TRUE(window->icon);
      ASSERT_EQ(window->icon->width, 512u);
      ASSERT_EQ(window->icon->height, 512u);
      ASSERT_EQ(window->icon->rgba.size(), 512u * 512u * 4u);
      // The mark's rounded corner is clear, its field violet, its letter white.
      EXPECT_EQ(pixel(*window->icon, 0, 0), (std::vector<int>{0, 0, 0, 0}));
      EXPECT_EQ(pixel(*window->icon, 0.3, 0.6), (std::vector<int>{124, 92, 255, 255}));
      EXPECT_EQ(pixel(*window->icon, 0.5, 0.5), (std::vector<int>{255, 255, 255, 255}));
    }

    // A picture that does not decode stops the build: written out, and the page's answer.
    desktop.request_close("feedback");
    desktop.fail_operation(Op::WindowDecodePng, "unreadable picture", 1);
    ::testing::internal::CaptureStderr();
    const auto answer = desktop.call("main", "open_feedback_window");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error_of(answer), "Could not open the Feedback window: unreadable picture");
    EXPECT_THAT(err, HasSubstr("Could not load the Feedback icon: unreadable picture\n"));
    EXPECT_FALSE(desktop.window("feedback"));
    EXPECT_THAT(program.log_text(), Not(HasSubstr("build failed: unreadable picture")));

    // The same for the other two: nothing is built.
    desktop.request_close("about");
    desktop.request_close("preferences");
    desktop.fail_operation(Op::WindowDecodePng, "unreadable picture", 2);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(open_preferences_window(app, false, SettingsPane::General));
    show_about_window(app);
    const std::string others = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(others, HasSubstr("Could not load the Preferences window icon: unreadable picture\n"));
    EXPECT_THAT(others, HasSubstr("Could not load the About icon: unreadable picture\n"));
    EXPECT_FALSE(desktop.window("preferences"));
    EXPECT_FALSE(desktop.window("about"));
  });
}

}  // namespace
}  // namespace tessaran::tabs
