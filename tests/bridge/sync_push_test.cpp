// The sync state pushed into pages, on the headless desktop with the whole program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/sync_push.h"
#include "program_fixture.h"
#include "tabs/bridge_token.h"

namespace tessaran::bridge {
namespace {

using app::testing_support::HeadlessPlatform;
using app::testing_support::Program;
using json = nlohmann::json;

constexpr const char* kExplore = "https://www.tessaran.com/app/explore";

void run_program(Program& program, const std::function<void(framework::App&, HeadlessPlatform&)>& body) {
  bool ran = false;
  app::run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    struct Exit {
      framework::App& app;
      ~Exit() { app.exit(0); }
    } exit{app};
    ran = true;
    body(app, desktop);
  }));
  EXPECT_TRUE(ran);
  reset_bridge_neighbours_for_test();
}

void open_tab(HeadlessPlatform& desktop, const std::string& label) {
  json options = {
      {"label", label}, {"url", kExplore}, {"nativeUserAgent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15"},
      {"x", 0},         {"y", 0},          {"width", 300},
      {"height", 200}};
  auto answer = desktop.call("main", "create_tab_webview", {{"options", options}});
  ASSERT_TRUE(answer.ok) << answer.json_text;
  ASSERT_TRUE(desktop.navigate_page(label, kExplore));
}

std::size_t scripts_with(HeadlessPlatform& desktop, const std::string& label, std::string_view needle) {
  std::size_t count = 0;
  for (const auto& script : desktop.evaluated_scripts(label)) {
    if (script.find(needle) != std::string::npos) ++count;
  }
  return count;
}

TEST(SyncStatePush, CachesHoldBackUnchangedTextsAndOnlyPagesOfTheProductGetThem) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto* engine = app.try_state<sync::SyncEngine>();
    ASSERT_NE(engine, nullptr);
    open_tab(desktop, "tab-a");
    ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", "tessaran://sync-state-changed"}}).ok);
    desktop.run_until_idle();
    auto watched = [&] { return scripts_with(desktop, "tab-a", "setWatchedFolders("); };
    auto state = [&] { return scripts_with(desktop, "tab-a", "setDesktopSyncState("); };

    push_sync_state_to_tabs(app, true);
    desktop.run_until_idle();
    const std::size_t watched_before = watched();
    const std::size_t state_before = state();
    ASSERT_GE(watched_before, 1u);
    push_sync_state_to_tabs(app, false);  // nothing changed: nothing evaluated
    desktop.run_until_idle();
    EXPECT_EQ(watched(), watched_before);
    EXPECT_EQ(state(), state_before);

    // A new link: each script once, with the link's reference in it.
    const std::filesystem::path folder = program.home.root() / "Linked";
    std::filesystem::create_directories(folder);
    sync::SyncLink link;
    link.folder_reference = "F1";
    link.folder_name = "Linked";
    link.project_reference = "P1";
    link.project_name = "Project";
    link.local_path = folder.string();
    {
      std::lock_guard lock(engine->links_mutex);
      engine->links.push_back(link);
    }
    sync::emit_sync_state_changed(*engine);
    sync::emit_sync_state_changed(*engine);
    desktop.run_until_idle();
    EXPECT_EQ(watched(), watched_before + 1);
    EXPECT_EQ(state(), state_before + 1);
    EXPECT_EQ(scripts_with(desktop, "tab-a", "const refs = [\"F1\"];"), 1u);
    EXPECT_EQ(scripts_with(desktop, "main", "setWatchedFolders("), 0u);
    EXPECT_FALSE(desktop.delivered_events("main", "tessaran://sync-state-changed").empty());
  });
}

TEST(SyncStatePush, RememberAndFillRules) {
  Guarded<std::optional<std::string>> cache;
  EXPECT_TRUE(remember_pushed_json(cache, "[1]", false));
  EXPECT_FALSE(remember_pushed_json(cache, "[1]", false));
  EXPECT_TRUE(remember_pushed_json(cache, "[1]", true));
  EXPECT_TRUE(remember_pushed_json(cache, "[2]", false));
  cache.poison_for_test();
  EXPECT_TRUE(remember_pushed_json(cache, "[2]", false));
  EXPECT_EQ(fill_sync_script("a X b X", "X", "[\"r\"]"), "a [\"r\"] b [\"r\"]");
  // Local paths go to pages of the product and of the shell only.
  EXPECT_TRUE(may_receive_sync_state(kExplore));
  EXPECT_TRUE(may_receive_sync_state("tessaran-shell://localhost/index.html"));
  EXPECT_FALSE(may_receive_sync_state("https://other.example/page"));
  EXPECT_FALSE(may_receive_sync_state("about:blank"));
  EXPECT_FALSE(may_receive_sync_state("not a url"));
}

}  // namespace
}  // namespace tessaran::bridge
