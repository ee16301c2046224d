// Moving, recovering and stepping back in product tabs, the panel and edit keys, the
// probe, data clearing and the main window's services, called by the shell page
// through the real bridge and command table on the headless desktop.

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "program_fixture.h"
#include "tabs/desktop_overlay.h"
#include "tabs/desktop_state.h"
#include "tabs/product_tabs.h"
#include "tabs/secondary_windows.h"
#include "tabs/tab_commands.h"
#include "tabs/tab_creation.h"
#include "temp_home.h"

namespace tessaran::tabs {
namespace {

using app::testing_support::create_tab;
using app::testing_support::HeadlessPlatform;
using app::testing_support::Program;
using app::testing_support::run_program;
using platform::headless::Op;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

// A server redirect to another host: the tab then shows a page off the product host.
void redirect(HeadlessPlatform& desktop, const std::string& label, const std::string& url) {
  desktop.fire_load(label, platform::LoadState::Started, url);
  desktop.fire_load(label, platform::LoadState::Finished, url);
}

std::string error_of(const platform::IpcAnswer& answer) {
  EXPECT_FALSE(answer.ok) << answer.json_text;
  auto parsed = json::parse(answer.json_text, nullptr, false);
  return parsed.is_string() ? parsed.get<std::string>() : answer.json_text;
}

std::size_t scripts_in(HeadlessPlatform& desktop, const std::string& label) {
  return desktop.evaluated_scripts(label).size();
}

TEST(NavigateTabWebview, ChecksInOrderThenScriptOrNativeLoad) {
  Program program;
  run_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    create_tab(desktop, "tab-a");
    create_tab(desktop, "tab-off");
    redirect(desktop, "tab-off", "https://accounts.example.com/signin");
    const std::string good = "https://www.tessaran.com/app/library";
    struct Case {
      const char* command;
      json args;
      std::string expected;
      bool prefix = false;
    };
    const Case cases[] = {
        {"navigate_tab_webview", {{"label", "settings"}, {"url", "nope"}}, "The tab identifier is invalid"},
        {"navigate_tab_webview", {{"label", "tab-a"}, {"url", "nope"}}, "Invalid tab URL: ", true},
        {"navigate_tab_webview",
         {{"label", "tab-none"}, {"url", "http://www.tessaran.com/app"}},
         "The tab URL is outside the allowed Tessaran product origins"},
        {"navigate_tab_webview",
         {{"label", "tab-none"}, {"url", "https://evil.example/app"}},
         "The tab URL is outside the allowed Tessaran product origins"},
        {"navigate_tab_webview", {{"label", "tab-none"}, {"url", good}}, "The Tessaran tab is not available"},
        {"navigate_tab_webview", {{"label", "tab-off"}, {"url", good}}, "Only Tessaran product tabs can be navigated"},
        {"open_creation_in_tab", {{"label", "Home"}, {"url", good}}, "The tab identifier is invalid"},
        {"open_creation_in_tab",
         {{"label", "tab-off"}, {"url", good}},
         "Only Tessaran product tabs can open a creation"},
        {"reload_tab_webview", {{"label", "main"}}, "The tab identifier is invalid"},
        {"reload_tab_webview", {{"label", "tab-none"}}, "The Tessaran tab is not available"},
        {"recover_tab_webview", {{"label", "tab-none"}}, "The Tessaran tab is not available"},
    };
    for (const auto& c : cases) {
      const auto text = error_of(desktop.call("main", c.command, c.args));
      if (c.prefix) {
        EXPECT_THAT(text, StartsWith(c.expected)) << c.command << " " << c.args.dump();
      } else {
        EXPECT_EQ(text, c.expected) << c.command << " " << c.args.dump();
      }
    }
    EXPECT_THAT(error_of(desktop.call("main", "navigate_tab_webview", {{"label", "tab-a"}})), HasSubstr("url"));

    // In-page navigation: the filled script; the target's own "__DOCUMENT_LOAD__" stays.
    const std::string odd = "https://www.tessaran.com/app/x?q=__DOCUMENT_LOAD__";
    const auto before = scripts_in(desktop, "tab-a");
    ASSERT_TRUE(
        desktop.call("main", "navigate_tab_webview", {{"label", "tab-a"}, {"url", odd}, {"documentLoad", nullptr}}).ok);
    auto scripts = desktop.evaluated_scripts("tab-a");
    ASSERT_EQ(scripts.size(), before + 1);
    EXPECT_THAT(scripts.back(), HasSubstr("new URL(\"" + odd + "\")"));
    EXPECT_THAT(scripts.back(), HasSubstr("var documentLoad = false;"));

    // A native load navigates and evaluates nothing, whatever documentLoad says.
    ASSERT_TRUE(desktop
                    .call("main", "navigate_tab_webview",
                          {{"label", "tab-a"}, {"url", good}, {"documentLoad", true}, {"nativeLoad", true}})
                    .ok);
    desktop.run_until_idle();
    // The finished load gets the page bridge's pushes, but no navigation script.
    const auto after = desktop.evaluated_scripts("tab-a");
    for (std::size_t i = before + 1; i < after.size(); ++i) {
      EXPECT_THAT(after[i], Not(HasSubstr("var documentLoad"))) << i;
    }
    EXPECT_EQ(desktop.webview("tab-a")->url, good);

    // Failed hand-overs.
    desktop.fail_operation(Op::WebviewEval, "the loop is gone", 2);
    EXPECT_EQ(error_of(desktop.call("main", "navigate_tab_webview", {{"label", "tab-a"}, {"url", good}})),
              "Could not navigate the Tessaran tab: the loop is gone");
    EXPECT_EQ(error_of(desktop.call("main", "open_creation_in_tab", {{"label", "tab-a"}, {"url", good}})),
              "Could not open the creation in the Tessaran tab: the loop is gone");
    desktop.fail_operation(Op::WebviewNavigate, "the loop is gone", 1);
    EXPECT_EQ(error_of(desktop.call("main", "navigate_tab_webview",
                                    {{"label", "tab-a"}, {"url", good}, {"nativeLoad", true}})),
              "Could not navigate the Tessaran tab: the loop is gone");
    desktop.fail_operation(Op::WebviewReload, "the loop is gone", 1);
    EXPECT_EQ(error_of(desktop.call("main", "reload_tab_webview", {{"label", "tab-a"}, {"fromOrigin", true}})),
              "Could not reload the Tessaran tab: the loop is gone");
  });
}

TEST(RestoreTabLocation, HomeGoesToTheAppHomeAndOtherTabsToTheirRecordOrReload) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    create_tab(desktop, "home", "https://www.tessaran.com/app/projects?view=grid#top");
    ASSERT_TRUE(desktop.call("main", "recover_tab_webview", {{"label", "home"}}).ok);
    desktop.run_until_idle();
    EXPECT_EQ(desktop.webview("home")->url, "https://www.tessaran.com/app#top");

    // A foreign page's user name and password are dropped on the way home.
    redirect(desktop, "home", "http://user:secret@accounts.example.com:8443/login?next=1#top");
    ASSERT_TRUE(desktop.call("main", "reload_tab_webview", {{"label", "home"}}).ok);
    desktop.run_until_idle();
    EXPECT_EQ(desktop.webview("home")->url, "https://www.tessaran.com/app#top");

    // A tab- tab without a record reloads; with one, goes there; a record that does not
    // parse reloads.
    create_tab(desktop, "tab-b");
    const auto reloads = desktop.operation_count(Op::WebviewReload);
    ASSERT_TRUE(desktop.call("main", "recover_tab_webview", {{"label", "tab-b"}}).ok);
    EXPECT_EQ(desktop.operation_count(Op::WebviewReload), reloads + 1);
    if (auto urls = desktop_state(app).tab_urls.lock()) (**urls)["tab-b"] = "https://www.tessaran.com/app/library";
    ASSERT_TRUE(desktop.call("main", "recover_tab_webview", {{"label", "tab-b"}}).ok);
    desktop.run_until_idle();
    EXPECT_EQ(desktop.webview("tab-b")->url, "https://www.tessaran.com/app/library");
    if (auto urls = desktop_state(app).tab_urls.lock()) (**urls)["tab-b"] = "not a url";
    ASSERT_TRUE(desktop.call("main", "recover_tab_webview", {{"label", "tab-b"}}).ok);
    EXPECT_EQ(desktop.operation_count(Op::WebviewReload), reloads + 2);

    // A reload of a page off the product host recovers it; a failed hand-over is answered.
    redirect(desktop, "tab-b", "https://accounts.example.com/signin");
    if (auto urls = desktop_state(app).tab_urls.lock()) (**urls).clear();
    desktop.fail_operation(Op::WebviewReload, "no loop", 2);
    EXPECT_EQ(error_of(desktop.call("main", "reload_tab_webview", {{"label", "tab-b"}})),
              "Could not reload the Tessaran tab: no loop");
    EXPECT_EQ(error_of(desktop.call("main", "recover_tab_webview", {{"label", "tab-b"}})),
              "Could not recover the Tessaran tab: no loop");
    desktop.clear_failures();
    ASSERT_TRUE(desktop.call("main", "reload_tab_webview", {{"label", "tab-b"}}).ok);
    EXPECT_TRUE(restore_tab_location(app, "tab-gone"));
  });
}

// A worker that needs the main thread waits for it at most the limit: with the loop not
// turning, the history operations answer false and the overlay raise an error, and no
// worker is kept for ever.
TEST(MainThreadWaits, AStuckLoopCostsAWorkerTheLimitOnly) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    create_tab(desktop, "tab-h");
    ASSERT_TRUE(desktop
                    .call("main", "create_desktop_overlay",
                          {{"bounds", {{"x", 6}, {"y", 52}, {"width", 400}, {"height", 300}, {"devicePixelRatio", 1}}}})
                    .ok);
    ASSERT_TRUE(desktop.navigate_page("tab-h", "https://www.tessaran.com/app/library"));
    set_main_thread_answer_limit_for_test(std::chrono::milliseconds(200));
    // Workers ask while this, the main thread, does not turn the loop until they are done.
    std::promise<std::tuple<Result<bool>, Result<bool>, Result<void>>> answers;
    auto answered = answers.get_future();
    std::thread worker([&] {
      auto back = run_tab_webview_operation(app, "tab-h", "go-back", true);
      auto can = run_tab_webview_operation(app, "tab-h", "can-go-back", false);
      answers.set_value({back, can, raise_overlay(app)});
    });
    const bool ready = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    set_main_thread_answer_limit_for_test(std::chrono::seconds(5));
    desktop.run_until_idle();  // the late tasks run and find nobody waiting
    worker.join();
    ASSERT_TRUE(ready);
    auto [back, can, raised] = answered.get();
    ASSERT_TRUE(back && can);
    EXPECT_FALSE(*back);
    EXPECT_FALSE(*can);
    ASSERT_FALSE(raised);
    EXPECT_EQ(raised.error(), "Timed out waiting for the main thread to raise the desktop overlay");
  });
}

TEST(TabHistory, AfterTheLoopEndedNothingIsHandedToIt) {
  Program program;
  std::optional<framework::App> kept;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    create_tab(desktop, "tab-h");
    ASSERT_TRUE(desktop
                    .call("main", "create_desktop_overlay",
                          {{"bounds", {{"x", 6}, {"y", 52}, {"width", 400}, {"height", 300}, {"devicePixelRatio", 1}}}})
                    .ok);
    kept = app;
  });
  ASSERT_TRUE(kept);
  auto back = run_tab_webview_operation(*kept, "tab-h", "go-back", true);
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
  // A debug line: release builds log it only when TESSARAN_LOG_LEVEL asks for debug.
  if (log::enabled(log::Level::Debug, log::kRootTarget)) {
    EXPECT_THAT(program.log_text(),
                HasSubstr("back[tab-h]: go-back could not reach the webview: the event loop has ended"));
  }
  auto raised = raise_overlay(*kept);
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error(), "Could not schedule desktop overlay raise: the event loop has ended");
}

TEST(TabHistory, AnswersFalseUnlessAProductTabCanGoBack) {
  Program program;
  run_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    EXPECT_EQ(error_of(desktop.call("main", "tab_webview_can_go_back", {{"label", "settings"}})),
              "The tab identifier is invalid");
    EXPECT_EQ(desktop.call("main", "tab_webview_can_go_back", {{"label", "tab-abcd1"}}).json_text, "false");

    create_tab(desktop, "tab-h");
    EXPECT_EQ(desktop.call("main", "go_back_tab_webview", {{"label", "tab-h"}}).json_text, "false");
    ASSERT_TRUE(desktop.navigate_page("tab-h", "https://www.tessaran.com/app/library"));
    EXPECT_EQ(desktop.call("main", "tab_webview_can_go_back", {{"label", "tab-h"}}).json_text, "true");
    EXPECT_EQ(desktop.webview("tab-h")->url, "https://www.tessaran.com/app/library");  // asking changes nothing
    EXPECT_EQ(desktop.call("main", "go_back_tab_webview", {{"label", "tab-h"}}).json_text, "true");
    EXPECT_EQ(desktop.webview("tab-h")->url, "https://www.tessaran.com/app/explore");

    // Off the product host the tab does not go back, even with history.
    ASSERT_TRUE(desktop.navigate_page("tab-h", "https://www.tessaran.com/app/projects"));
    redirect(desktop, "tab-h", "https://accounts.example.com/signin");
    const auto backs = desktop.operation_count(Op::WebviewGoBack);
    EXPECT_EQ(desktop.call("main", "go_back_tab_webview", {{"label", "tab-h"}}).json_text, "false");
    EXPECT_EQ(desktop.operation_count(Op::WebviewGoBack), backs);
    EXPECT_TRUE(desktop.refused_calls().empty());
  });
}

TEST(TabHistory, ALateLoopDoesNotGoBackAfterThePageWasToldFalse) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    create_tab(desktop, "tab-late", "https://www.tessaran.com/app/explore");
    ASSERT_TRUE(desktop.navigate_page("tab-late", "https://www.tessaran.com/app/library"));
    set_main_thread_answer_limit_for_test(std::chrono::milliseconds(50));
    struct LimitBack {
      ~LimitBack() { set_main_thread_answer_limit_for_test(std::chrono::seconds(5)); }
    } limit_back;
    // The main thread is busy here while the worker waits and gives up.
    Result<bool> answer = false;
    std::thread worker([&] { answer = run_tab_webview_operation(app, "tab-late", "go-back", true); });
    worker.join();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    const auto backs = desktop.operation_count(Op::WebviewGoBack);
    desktop.run_until_idle();
    EXPECT_EQ(desktop.operation_count(Op::WebviewGoBack), backs);
    EXPECT_EQ(desktop.webview("tab-late")->url, "https://www.tessaran.com/app/library");
  });
}

TEST(TabHistory, AReplyDroppedUnsentOrNotHandedOverAnswersFalse) {
  EXPECT_FALSE(await_history_reply([](HistoryReply) -> Result<void> { return {}; }, "tab-a", "can-go-back"));
  EXPECT_FALSE(await_history_reply([](HistoryReply) -> Result<void> { return fail("gone"); }, "tab-a", "go-back"));
  EXPECT_TRUE(await_history_reply(
      [](HistoryReply reply) -> Result<void> {
        std::thread([reply = std::move(reply)] { reply(true); }).detach();
        return {};
      },
      "tab-a", "go-back"));
  // Only the first answer counts.
  EXPECT_FALSE(await_history_reply(
      [](HistoryReply reply) -> Result<void> {
        reply(false);
        reply(true);
        return {};
      },
      "tab-a", "go-back"));
}

TEST(PanelAndEditCommands, LookupsFailuresAndScripts) {
  Program program;
  run_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    create_tab(desktop, "tab-p");
    create_tab(desktop, "tab-off");
    redirect(desktop, "tab-off", "https://accounts.example.com/signin");
    struct Case {
      const char* command;
      const char* not_product;  // nullptr: an edit command, silent off the product host
      const char* eval_failure;
    };
    const Case cases[] = {
        {"toggle_tessaran_notifications", "Notifications can open only in Tessaran product tabs",
         "Could not open Tessaran notifications: boom"},
        {"toggle_tessaran_spotlight", "Spotlight can open only in Tessaran product tabs",
         "Could not open Tessaran Spotlight: boom"},
        {"toggle_tessaran_user_menu", "the user menu can open only in Tessaran product tabs",
         "Could not open Tessaran the user menu: boom"},
        {"toggle_tessaran_agent", "the assistant chat can open only in Tessaran product tabs",
         "Could not open Tessaran the assistant chat: boom"},
        {"send_edit_history", nullptr, "Could not reach the Tessaran tab: boom"},
        {"send_edit_selection", nullptr, "Could not reach the Tessaran tab: boom"},
        {"send_paste_without_connections", nullptr, "Could not reach the Tessaran tab: boom"},
        {"dismiss_tessaran_overlay", nullptr, "Could not dismiss the Tessaran overlay: boom"},
    };
    for (const auto& c : cases) {
      auto args = [](const char* label) { return json{{"tabId", label}, {"redo", false}}; };
      EXPECT_EQ(error_of(desktop.call("main", c.command, args("settings"))), "The tab identifier is invalid")
          << c.command;
      const auto missing = desktop.call("main", c.command, args("tab-gone"));
      const auto off = desktop.call("main", c.command, args("tab-off"));
      if (c.not_product) {
        EXPECT_EQ(error_of(missing), "The Tessaran tab is not available") << c.command;
        EXPECT_EQ(error_of(off), c.not_product) << c.command;
      } else {
        EXPECT_TRUE(missing.ok) << c.command;
        EXPECT_TRUE(off.ok) << c.command;
      }
      const auto before = scripts_in(desktop, "tab-p");
      ASSERT_TRUE(desktop.call("main", c.command, args("tab-p")).ok) << c.command;
      EXPECT_EQ(scripts_in(desktop, "tab-p"), before + 1) << c.command;
      desktop.fail_operation(Op::WebviewEval, "boom", 1);
      EXPECT_EQ(error_of(desktop.call("main", c.command, args("tab-p"))), c.eval_failure);
    }
    EXPECT_TRUE(desktop.evaluated_scripts("tab-off").empty());
    EXPECT_THAT(error_of(desktop.call("main", "send_edit_history", {{"tabId", "tab-p"}})), HasSubstr("redo"));
    ASSERT_TRUE(desktop.call("main", "send_edit_history", {{"tabId", "tab-p"}, {"redo", true}}).ok);
    EXPECT_THAT(desktop.evaluated_scripts("tab-p").back(), HasSubstr("var redo = true;"));
  });
}

TEST(DeveloperCommands, DecodeThenRefuseWithTheirFixedTexts) {
  Program program;
  run_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    EXPECT_EQ(error_of(desktop.call("main", "open_tab_devtools", {{"tabId", "tab-a"}})),
              "Tab DevTools are not available in this build");
    EXPECT_THAT(error_of(desktop.call("main", "open_tab_devtools", json::object())), HasSubstr("tabId"));
    EXPECT_EQ(error_of(desktop.call("main", "debug_simulate_overnight_idle", {{"activeTabId", "home"}})),
              "Overnight-idle simulation is not available in this build");
    EXPECT_EQ(error_of(desktop.call("main", "debug_simulate_blank_tab")),
              "Blank-tab simulation is not available in this build");
  });
}

TEST(ProbeTabWebviews, ListsTheProbedAndTheUnhealthyUpToSixtyFour) {
  Program program;
  run_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    create_tab(desktop, "tab-ok");
    create_tab(desktop, "tab-off");
    create_tab(desktop, "tab-eval");
    redirect(desktop, "tab-off", "https://accounts.example.com/signin");
    json labels = {"settings", "tab-ok", "tab-gone", "tab-off"};
    auto answer = desktop.call("main", "probe_tab_webviews", {{"labels", labels}, {"nonce", 77}});
    ASSERT_TRUE(answer.ok) << answer.json_text;
    EXPECT_EQ(answer.json_text,
              nlohmann::ordered_json::parse(R"({"probed":["tab-ok"],"unhealthy":["tab-gone","tab-off"],"failures":[)"
                                            R"({"label":"tab-gone","outcome":"unavailable"},)"
                                            R"({"label":"tab-off","outcome":"disallowed-url"}]})")
                  .dump());
    EXPECT_THAT(desktop.evaluated_scripts("tab-ok").back(), HasSubstr("var nonce = 77;"));

    desktop.fail_operation(Op::WebviewEval, "boom", 1);
    answer = desktop.call("main", "probe_tab_webviews", {{"labels", {"tab-eval"}}, {"nonce", 1}});
    EXPECT_EQ(json::parse(answer.json_text)["failures"],
              json::parse(R"([{"label":"tab-eval","outcome":"eval-failed"}])"));

    // 70 labels: only the first 64 are looked up.
    json many = json::array();
    for (int i = 0; i < 64; ++i) many.push_back("tab-gone" + std::to_string(i));
    for (int i = 0; i < 6; ++i) many.push_back("tab-ok");
    answer = desktop.call("main", "probe_tab_webviews", {{"labels", many}, {"nonce", 2}});
    auto parsed = json::parse(answer.json_text);
    EXPECT_TRUE(parsed["probed"].empty());
    EXPECT_EQ(parsed["unhealthy"].size(), 64u);
  });
}

TEST(ClearAppData, SnapshotAndEveryWebviewWithAllFailuresInOneSentence) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto clears = [&] {
      const auto scripts = desktop.evaluated_scripts("tab-c");
      return static_cast<std::size_t>(std::count_if(scripts.begin(), scripts.end(), [](const std::string& script) {
        return script.find("sessionStorage.clear()") != std::string::npos;
      }));
    };
    create_tab(desktop, "tab-c");
    // The About page is the one allowed to clear.
    show_about_window(app);
    ASSERT_TRUE(desktop.has_webview("about"));
    std::filesystem::create_directories(program.app_data());
    std::ofstream(program.app_data() / "shell-settings-snapshot.json") << "{}";
    std::ofstream(program.app_data() / "shell-settings-snapshot.json.tmp") << "{";
    auto cleared = desktop.call("about", "clear_app_data");
    ASSERT_TRUE(cleared.ok) << cleared.json_text;
    EXPECT_FALSE(std::filesystem::exists(program.app_data() / "shell-settings-snapshot.json"));
    EXPECT_FALSE(std::filesystem::exists(program.app_data() / "shell-settings-snapshot.json.tmp"));
    EXPECT_THAT(desktop.evaluated_scripts("main").back(), HasSubstr("sessionStorage.clear()"));
    // The sync engine may push its state into the tab at any time: count, not the last one.
    EXPECT_EQ(clears(), 1u);
    EXPECT_EQ(desktop.operation_count(Op::WebviewClearPageStorage), 1u);
    // Already missing is success.
    ASSERT_TRUE(desktop.call("about", "clear_app_data").ok);

    // A snapshot that cannot go (a non-empty folder in its place) and one failing webview.
    std::filesystem::create_directories(program.app_data() / "shell-settings-snapshot.json" / "x");
    desktop.fail_operation(Op::WebviewEval, "boom", 1);
    const auto text = error_of(desktop.call("about", "clear_app_data"));
    EXPECT_THAT(text, StartsWith("Could not clear app data for: settings snapshot: Could not discard the settings "
                                 "snapshot: "));
    EXPECT_THAT(text, HasSubstr(", about: boom"));
    EXPECT_EQ(clears(), 3u);
  });
}

// A save the shell queued before the clear carries the generation it saw: it may not
// write the old settings back.
TEST(ClearAppData, ASaveQueuedBeforeTheClearCannotWriteTheOldSettingsBack) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    show_about_window(app);
    const auto snapshot = program.app_data() / "shell-settings-snapshot.json";
    // The shell learns the generation from its first save's answer.
    auto first = desktop.call("main", "save_shell_settings_snapshot", {{"values", {{"theme", "light"}}}});
    ASSERT_TRUE(first.ok) << first.json_text;
    const auto generation = nlohmann::json::parse(first.json_text).get<std::uint64_t>();
    auto saved = desktop.call("main", "save_shell_settings_snapshot",
                              {{"values", {{"theme", "light"}}}, {"generation", generation}});
    ASSERT_TRUE(saved.ok) << saved.json_text;
    ASSERT_TRUE(std::filesystem::exists(snapshot));
    ASSERT_TRUE(desktop.call("about", "clear_app_data").ok);
    EXPECT_FALSE(std::filesystem::exists(snapshot));
    auto stale = desktop.call("main", "save_shell_settings_snapshot",
                              {{"values", {{"theme", "light"}}}, {"generation", generation}});
    ASSERT_TRUE(stale.ok) << stale.json_text;
    EXPECT_FALSE(std::filesystem::exists(snapshot));
    EXPECT_GT(nlohmann::json::parse(stale.json_text).get<std::uint64_t>(), generation);
  });
}

TEST(MainWindowCommands, ThemeMaximiseTrayAndWidgets) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    create_tab(desktop, "tab-t");
    const auto main_scripts = scripts_in(desktop, "main");
    const auto tab_scripts = scripts_in(desktop, "tab-t");
    EXPECT_EQ(error_of(desktop.call("main", "set_window_theme", {{"theme", "Dark"}})),
              "Unknown theme preference: Dark");
    EXPECT_EQ(shell_theme(app), "dark");
    EXPECT_EQ(scripts_in(desktop, "tab-t"), tab_scripts);
    EXPECT_EQ(desktop.operation_count(Op::WindowSetTheme), 0u);

    ASSERT_TRUE(desktop.call("main", "set_window_theme", {{"theme", "system"}}).ok);
    EXPECT_EQ(shell_theme(app), "system");
    EXPECT_EQ(scripts_in(desktop, "main"), main_scripts);
    EXPECT_THAT(desktop.evaluated_scripts("tab-t").back(), HasSubstr("var theme = \"system\";"));
    EXPECT_EQ(desktop.operation_count(Op::WindowSetTheme), 1u);
    desktop.fail_operation(Op::WindowSetTheme, "no theme", 1);
    EXPECT_EQ(error_of(desktop.call("main", "set_window_theme", {{"theme", "light"}})),
              "Could not update the window theme: no theme");
    EXPECT_EQ(shell_theme(app), "light");

    const bool first = desktop.window("main")->maximized;
    ASSERT_TRUE(desktop.call("main", "toggle_window_maximize").ok);
    EXPECT_EQ(desktop.call("main", "is_window_maximized").json_text, first ? "false" : "true");
    ASSERT_TRUE(desktop.call("main", "toggle_window_maximize").ok);
    EXPECT_EQ(desktop.window("main")->maximized, first);
    desktop.fail_operation(Op::WindowIsMaximized, "no answer", 1);
    EXPECT_EQ(desktop.call("main", "is_window_maximized").json_text, "false");
    desktop.fail_operation(Op::WindowMaximize, "refused", 1);
    EXPECT_EQ(error_of(desktop.call("main", "toggle_window_maximize")), "Could not maximize the window: refused");

    ASSERT_TRUE(desktop.call("main", "set_keep_running_in_tray", {{"keepRunning", false}}).ok);
    EXPECT_FALSE(desktop_state(app).keep_running_in_tray.load());
    // No tray to find: nothing to do.
    EXPECT_EQ(desktop.call("main", "set_tray_icon_visible", {{"visible", false}}).json_text, "null");
    // The desktop as the backend finds it: About, Feedback and Preferences may ask, the
    // shell window has no use for it.
    desktop.set_desktop_session({"Wayland", false, "WebKitGTK 2.38.6", "GTK 3.24.36"});
    show_about_window(app);
    ASSERT_TRUE(desktop.has_webview("about"));
    EXPECT_EQ(
        desktop.call("about", "get_desktop_session").json_text,
        R"({"displayBackend":"Wayland","trayShown":false,"webEngine":"WebKitGTK 2.38.6","toolkit":"GTK 3.24.36"})");
    desktop.fail_operation(Op::SystemDesktopSession, "gone", 1);
    EXPECT_EQ(error_of(desktop.call("about", "get_desktop_session")), "Could not read the desktop session: gone");
    EXPECT_FALSE(desktop.call("main", "get_desktop_session").ok);

    EXPECT_TRUE(desktop.call("main", "reload_widgets", {{"kind", "credits"}}).ok);
    EXPECT_EQ(error_of(desktop.call("main", "reload_widgets", {{"kind", ""}})),
              "invalid widget reload kind '' (expected credits, history, or all)");
  });
}

TEST(CommandScripts, EveryFilledScriptParsesInNodeWithNoPlaceholderLeft) {
  tessaran::testing::TempHome home;
  const std::regex placeholder("__(TARGET_URL|DOCUMENT_LOAD|CREATION_URL_JSON|NONCE|REDO)__");
  int index = 0;
  for (const auto& [name, script] : filled_command_scripts()) {
    const auto path = home.root() / ("command-" + std::to_string(index++) + ".js");
    std::ofstream(path) << script;
    EXPECT_EQ(std::system(("node --check '" + path.string() + "' 2>&1").c_str()), 0) << name;
    // The sample target itself carries "__DOCUMENT_LOAD__", which must survive the fill.
    if (name.rfind("navigate_tab", 0) != 0 && name != "open_creation") {
      EXPECT_FALSE(std::regex_search(script, placeholder)) << name;
    }
  }
}

}  // namespace
}  // namespace tessaran::tabs
