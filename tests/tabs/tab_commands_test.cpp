// create_tab_webview and set_interface_scale called by the shell page through the
// real bridge and command table, on the headless desktop; and the tab's reports.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "i18n/copy_state.h"
#include "program_fixture.h"
#include "sync/sync.h"
#include "tabs/desktop_state.h"
#include "tabs/product_tabs.h"
#include "tabs/sync_hold.h"
#include "tabs/tab_creation.h"
#include "tabs/tab_reports.h"

namespace tessaran::tabs {
namespace {

using platform::headless::Op;

using app::testing_support::HeadlessPlatform;
using app::testing_support::Program;
using app::testing_support::run_program;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

constexpr const char* kPageAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";

json options_for(const std::string& label, json changes = json::object()) {
  json options = {{"label", label},
                  {"url", "https://www.tessaran.com/app/explore"},
                  {"nativeUserAgent", std::string("  ") + kPageAgent + " TessaranDesktop/1.0.0 "},
                  {"x", 10},
                  {"y", 20},
                  {"width", 300},
                  {"height", 200}};
  options.update(changes);
  return options;
}

platform::IpcAnswer create(HeadlessPlatform& desktop, const json& options) {
  return desktop.call("main", "create_tab_webview", {{"options", options}});
}

std::string error_of(const platform::IpcAnswer& answer) {
  EXPECT_FALSE(answer.ok) << answer.json_text;
  auto parsed = json::parse(answer.json_text, nullptr, false);
  return parsed.is_string() ? parsed.get<std::string>() : answer.json_text;
}

// The tab's own scripts: the framework puts its plugins' scripts first.
std::vector<std::string> own_scripts(const platform::headless::WebviewSnapshot& tab) {
  std::vector<std::string> out;
  for (const auto& script : tab.init_scripts) {
    if (script.starts_with("if (window.top === window.self) {\n")) out.push_back(script);
  }
  return out;
}

void listen(HeadlessPlatform& desktop, const char* event) {
  ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", event}}).ok);
}

TEST(CreateTabWebview, EachCheckInOrderWithItsText) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    sync::sync_start_hold_until().store(0);
    struct Case {
      const char* what;
      json options;
      std::string expected;  // exact, or the start of the text when `prefix`
      bool prefix = false;
    };
    const Case cases[] = {
        {"a label that is not a tab's comes before everything else",
         options_for("main", {{"width", 0}, {"url", "nope"}}), "The tab identifier is invalid"},
        {"bounds before the URL", options_for("tab-a", {{"width", 0}, {"url", "nope"}}),
         "The tab webview bounds are invalid"},
        {"a NaN-free negative y", options_for("tab-a", {{"y", -1}}), "The tab webview bounds are invalid"},
        {"a URL that does not parse", options_for("tab-a", {{"url", "nope"}}), "Invalid tab URL: ", true},
        {"the plain web scheme", options_for("tab-a", {{"url", "http://www.tessaran.com/app"}}),
         "The tab URL is outside the allowed Tessaran product origins"},
        {"a sub-domain", options_for("tab-a", {{"url", "https://x.www.tessaran.com/app"}}),
         "The tab URL is outside the allowed Tessaran product origins"},
    };
    for (const auto& c : cases) {
      auto answer = create(desktop, c.options);
      if (c.prefix) {
        EXPECT_THAT(error_of(answer), StartsWith(c.expected)) << c.what;
        EXPECT_GT(error_of(answer).size(), c.expected.size()) << c.what;
      } else {
        EXPECT_EQ(error_of(answer), c.expected) << c.what;
      }
    }
    // Nothing so far was created.
    EXPECT_FALSE(desktop.has_webview("tab-a"));
    // The engine's start-up raises the same hold (to 15 s ahead) at any moment of this test.
    EXPECT_LE(sync::sync_start_hold_until().load(), unix_now_secs() + 15);

    // A bad user agent fails after the Sync hold was raised.
    const auto before = unix_now_secs();
    EXPECT_EQ(error_of(create(desktop, options_for("tab-a", {{"nativeUserAgent", " TessaranDesktop/2.0 "}}))),
              "The native user agent is invalid");
    EXPECT_GE(sync::sync_start_hold_until().load(), before + 15);
    EXPECT_FALSE(desktop.has_webview("tab-a"));

    // A missing argument is the framework's own error.
    EXPECT_THAT(error_of(desktop.call("main", "create_tab_webview", json::object())), HasSubstr("options"));

    // The translation state.
    app.state<i18n::NativeCopyState>().poison_for_test();
    EXPECT_EQ(error_of(create(desktop, options_for("tab-a"))), "Native translation state is unavailable");
    EXPECT_FALSE(desktop.has_webview("tab-a"));
  });
}

TEST(CreateTabWebview, BuildsAHiddenChildOfMainWithTheDesktopAgentAndTheScripts) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    desktop.set_window_scale("main", 2.0);
    auto created = create(desktop, options_for("explore", {{"devicePixelRatio", 3.0}, {"focus", false}}));
    ASSERT_TRUE(created.ok) << created.json_text;
    EXPECT_EQ(created.json_text, "null");

    auto tab = desktop.webview("explore");
    ASSERT_TRUE(tab);
    EXPECT_TRUE(tab->child);
    EXPECT_EQ(tab->window_label, "main");
    EXPECT_FALSE(tab->visible);
    EXPECT_EQ(tab->url, "https://www.tessaran.com/app/explore");
    EXPECT_EQ(tab->user_agent, std::string(kPageAgent) + " TessaranDesktop/" + app_version());
    EXPECT_EQ(tab->data_store_id, kWebDataStoreIdentifier);
    // CSS pixels at a device pixel ratio of 3 in a window of scale 2: times 1.5.
    EXPECT_EQ(tab->bounds.x, 15);
    EXPECT_EQ(tab->bounds.y, 30);
    EXPECT_EQ(tab->bounds.width, 450);
    EXPECT_EQ(tab->bounds.height, 300);
    EXPECT_EQ(tab->zoom, 1.0);
    EXPECT_EQ(desktop.operation_count(Op::WebviewSetZoom), 0u);

    // 22 scripts without a current work, then the opened-video script of local media, each
    // wrapped for the top frame.
    auto scripts = own_scripts(*tab);
    ASSERT_EQ(scripts.size(), 23u);
    EXPECT_EQ(tab->init_scripts.end()[-23], scripts[0]) << "the tab's scripts come last";
    for (const auto& script : scripts) {
      EXPECT_THAT(script, StartsWith("if (window.top === window.self) {\n"));
      EXPECT_THAT(script, Not(HasSubstr("__SHELL_BRIDGE_TOKEN__")));
    }
    EXPECT_THAT(scripts[0], HasSubstr("__tessaranDesktopErrorLog"));
    EXPECT_THAT(scripts[3], HasSubstr("var locale = \"en_US\";"));
    EXPECT_THAT(scripts[6], HasSubstr("var theme = \"dark\";"));
    EXPECT_THAT(scripts[21], HasSubstr("var PINNED_SECTION = \"explore\";"));
    EXPECT_THAT(scripts[22], HasSubstr("http://127.0.0.1:"));

    // The page's own agent, trimmed, is what the shell keeps.
    {
      auto stored = desktop_state(app).native_user_agent.lock();
      ASSERT_TRUE(stored);
      EXPECT_EQ(**stored, std::string(kPageAgent) + " TessaranDesktop/1.0.0");
    }

    // A second call for the same label leaves the first tab alone.
    EXPECT_EQ(error_of(create(desktop, options_for("explore", {{"url", "https://www.tessaran.com/x"}}))),
              "A webview with this tab identifier already exists");
    EXPECT_EQ(desktop.webview("explore")->url, "https://www.tessaran.com/app/explore");

    // With a usable current work the 23rd script carries it as JSON.
    auto with_work =
        create(desktop,
               options_for("tab-w", {{"currentWork", {{"projectReference", "p_1"}, {"folderReference", "bad ref"}}}}));
    ASSERT_TRUE(with_work.ok) << with_work.json_text;
    auto work = desktop.webview("tab-w");
    ASSERT_TRUE(work);
    auto work_scripts = own_scripts(*work);
    ASSERT_EQ(work_scripts.size(), 24u);
    EXPECT_THAT(work_scripts[22], HasSubstr(R"(var work = {"projectReference":"p_1","folderReference":null};)"));
    EXPECT_THAT(work_scripts[21], HasSubstr("var PINNED_SECTION = \"\";"));
    // An unusable one only leaves the script out.
    ASSERT_TRUE(
        create(desktop, options_for("tab-v", {{"currentWork", {{"projectReference", std::string(129, 'a')}}}})).ok);
    EXPECT_EQ(own_scripts(*desktop.webview("tab-v")).size(), 23u);
  });
}

TEST(CreateTabWebview, FailuresOfTheDesktopAndTheStartUpLines) {
  Program program;
  first_tab_created().store(false);
  run_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    // A first call that fails a check writes neither line.
    EXPECT_EQ(error_of(create(desktop, options_for("Home"))), "The tab identifier is invalid");

    // Creation fails: the first line is written all the same.
    first_tab_created().store(false);
    desktop.fail_operation(Op::WebviewAdd, "no engine", 1);
    EXPECT_EQ(error_of(create(desktop, options_for("tab-a"))), "Could not create tab webview: no engine");

    // Hiding fails: the tab is closed again, so a retry succeeds.
    desktop.fail_operation(Op::WebviewHide, "cannot park", 1);
    EXPECT_EQ(error_of(create(desktop, options_for("tab-a"))), "Could not hide tab webview while loading: cannot park");
    EXPECT_FALSE(desktop.has_webview("tab-a"));
    EXPECT_TRUE(create(desktop, options_for("tab-a")).ok);
    EXPECT_TRUE(desktop.has_webview("tab-a"));
  });
  const std::string log = program.log_text();
  auto count = [&log](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("startup: first-tab-webview-native-created duration_ms="), 1u);
  EXPECT_EQ(count("startup: first-tab-webview-command-finished duration_ms="), 0u);
}

TEST(CreateTabWebview, TheFirstSuccessfulCallWritesBothStartUpLinesOnce) {
  Program program;
  first_tab_created().store(false);
  run_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    EXPECT_TRUE(create(desktop, options_for("home")).ok);
    EXPECT_TRUE(create(desktop, options_for("tools")).ok);
  });
  const std::string log = program.log_text();
  EXPECT_THAT(log, HasSubstr("startup: first-tab-webview-native-created duration_ms="));
  EXPECT_THAT(log, HasSubstr("startup: first-tab-webview-command-finished duration_ms="));
  EXPECT_EQ(log.find("first-tab-webview-command-finished"), log.rfind("first-tab-webview-command-finished"));
}

TEST(SetInterfaceScale, ValidatesBothThenZoomsEveryWebviewByItsKind) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    ASSERT_TRUE(create(desktop, options_for("home")).ok);
    platform::WindowSpec preferences;
    preferences.webview.label = "preferences";
    ASSERT_TRUE(app.create_window(preferences));
    auto scale = [&](json shell, json content) {
      return desktop.call("main", "set_interface_scale", {{"shellScale", shell}, {"contentScale", content}});
    };

    const std::string limits = "The interface scale must be between 0.25 and 5";
    EXPECT_EQ(error_of(scale(0.2, 1.0)), limits);
    EXPECT_EQ(error_of(scale(1.0, 5.01)), limits);
    EXPECT_EQ(current_interface_scale(desktop_state(app).shell_scale), 1.0);
    EXPECT_EQ(current_interface_scale(desktop_state(app).content_scale), 1.0);
    EXPECT_EQ(desktop.operation_count(Op::WebviewSetZoom), 0u);

    auto done = scale(5, 0.25);
    ASSERT_TRUE(done.ok) << done.json_text;
    EXPECT_EQ(done.json_text, "null");
    EXPECT_EQ(desktop.webview("main")->zoom, 5);
    EXPECT_EQ(desktop.webview("home")->zoom, 0.25);
    EXPECT_EQ(desktop.webview("preferences")->zoom, 1.0);
    EXPECT_EQ(desktop.operation_count(Op::WebviewSetZoom), 2u);

    // A new tab takes the content scale before it is hidden.
    ASSERT_TRUE(scale(1.0, 1.5).ok);
    ASSERT_TRUE(create(desktop, options_for("tools")).ok);
    EXPECT_EQ(desktop.webview("tools")->zoom, 1.5);
    auto ops = desktop.operations();
    auto zoom_at = std::find(ops.rbegin(), ops.rend(), Op::WebviewSetZoom);
    auto hide_at = std::find(ops.rbegin(), ops.rend(), Op::WebviewHide);
    EXPECT_LT(hide_at - ops.rbegin(), zoom_at - ops.rbegin()) << "zoom comes before hide";

    // Back at 1.0 the existing tabs are set explicitly, a new one gets no zoom call.
    ASSERT_TRUE(scale(1.0, 1.0).ok);
    EXPECT_EQ(desktop.webview("tools")->zoom, 1.0);
    const auto zooms = desktop.operation_count(Op::WebviewSetZoom);
    ASSERT_TRUE(create(desktop, options_for("library")).ok);
    EXPECT_EQ(desktop.operation_count(Op::WebviewSetZoom), zooms);
  });
}

TEST(TabReports, TitlesAndLoadsGoToMainWithTheirKeysInOrder) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    listen(desktop, "tessaran://tab-title");
    listen(desktop, "tessaran://tab-load");
    ASSERT_TRUE(create(desktop, options_for("projects")).ok);

    desktop.fire_title("projects", "Board");
    desktop.fire_title("projects", "");
    // A title that is not UTF-8 cannot be written as JSON: no event.
    desktop.fire_title("projects", "\xff");
    desktop.run_until_idle();
    auto titles = desktop.delivered_events("main", "tessaran://tab-title");
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0]["payload"].dump(),
              R"({"tabId":"projects","title":"Board","url":"https://www.tessaran.com/app/explore"})");
    EXPECT_EQ(titles[1]["payload"]["title"], "");

    report_tab_loaded(app, "projects", *Url::parse("https://www.tessaran.com/app/projects"), true);
    desktop.run_until_idle();
    auto loads = desktop.delivered_events("main", "tessaran://tab-load");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["payload"].dump(),
              R"({"tabId":"projects","url":"https://www.tessaran.com/app/projects","loaded":true,"painted":true})");

    // Until the page bridge lands: the top frame stays on product pages, subframes pass,
    // and downloads go to the downloads' handlers.
    EXPECT_FALSE(desktop.request_navigation("projects", "https://other.example/", true));
    EXPECT_FALSE(desktop.request_navigation("projects", "tessaran-ready://loaded?url=x&bridge=y", true));
    EXPECT_TRUE(desktop.request_navigation("projects", "https://www.tessaran.com/app/library", true));
    EXPECT_TRUE(desktop.request_navigation("projects", "https://embed.example/", false));
    EXPECT_TRUE(desktop.fire_download("projects", "https://www.tessaran.com/file.zip"));
  });
}

TEST(ProductTabLookup, TheFirstErrorKindThatAppliesAndTheThemeFallback) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    using Kind = ProductTabError::Kind;
    platform::WindowSpec preferences;
    preferences.webview.label = "preferences";
    preferences.webview.url = "https://www.tessaran.com/app";
    ASSERT_TRUE(app.create_window(preferences));
    auto add = [&](const std::string& label, const std::string& url) {
      platform::ChildWebviewSpec spec;
      spec.webview.label = label;
      spec.webview.url = url;
      spec.bounds = {0, 0, 10, 10};
      ASSERT_TRUE(app.add_child_webview("main", spec));
    };
    add("tab-p", "https://www.tessaran.com/app/p");
    add("tab-o", "https://other.example/x");

    EXPECT_EQ(product_webview_url(app, "preferences").error().kind, Kind::InvalidLabel);
    EXPECT_EQ(product_webview_url(app, "tab-missing").error().kind, Kind::Unavailable);
    auto foreign = product_webview_url(app, "tab-o");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind, Kind::NotProductUrl);
    ASSERT_TRUE(foreign.error().url);
    EXPECT_EQ(foreign.error().url->href(), "https://other.example/x");
    desktop.fail_operation(Op::WebviewUrl, "gone", 1);
    EXPECT_EQ(product_webview_url(app, "tab-p").error().kind, Kind::Uninspectable);
    auto page = product_webview_url(app, "tab-p");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->webview.label(), "tab-p");
    EXPECT_EQ(page->url.href(), "https://www.tessaran.com/app/p");

    EXPECT_EQ(shell_theme(app), "dark");
    if (auto theme = desktop_state(app).theme.lock()) **theme = "light";
    EXPECT_EQ(shell_theme(app), "light");
    desktop_state(app).theme.poison_for_test();
    EXPECT_EQ(shell_theme(app), "dark");
    desktop_state(app).content_scale.poison_for_test();
    EXPECT_EQ(current_interface_scale(desktop_state(app).content_scale), 1.0);
    // A poisoned theme still builds a tab, with the dark theme.
    ASSERT_TRUE(create(desktop, options_for("tab-t")).ok);
    EXPECT_THAT(own_scripts(*desktop.webview("tab-t"))[6], HasSubstr("var theme = \"dark\";"));
  });
}

}  // namespace
}  // namespace tessaran::tabs
