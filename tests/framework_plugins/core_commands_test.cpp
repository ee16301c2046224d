// The page's app, window and webview commands: answers, the platform effects, and that
// a page reaches only its own window and the webviews inside it.
#include "plugins_fixture.h"

namespace tessaran::framework::testing {
namespace {

class CoreCommandsTest : public PluginsTest {
 protected:
  void SetUp() override {
    build_plugins();
    open_window("main");
    open_window("about");
    open_tab("tab-a1", "https://app.example.com/home");
    open_tab("tab-b2", "https://app.example.com/explore");
  }
};

TEST_F(CoreCommandsTest, AppInfo) {
  EXPECT_EQ(value(granted_call("about", "plugin:app|name")), "Tessaran");
  EXPECT_EQ(value(granted_call("about", "plugin:app|version")), "1.5.0");
  EXPECT_EQ(value(granted_call("about", "plugin:app|identifier")), "com.example.test");
  EXPECT_EQ(value(granted_call("about", "plugin:app|framework_version")), plugins::kFrameworkVersion);
  EXPECT_EQ(error(desktop.call("main", "plugin:app|version")), "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(error(granted_call("about", "plugin:app|bundle_type")), "Command plugin:app|bundle_type not found");
}

TEST_F(CoreCommandsTest, WindowCommandsActOnTheCallersWindow) {
  access->grant("*", "main");
  auto call = [&](const char* command, Json payload = {{"label", "main"}}) {
    auto answer = desktop.call("main", std::string("plugin:window|") + command, payload);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json_text;
    return value(answer);
  };
  call("hide");
  EXPECT_FALSE(desktop.window("main")->visible);
  EXPECT_EQ(call("is_visible"), false);
  call("show", Json::object());  // no label: the caller's window
  EXPECT_EQ(call("is_visible"), true);
  call("minimize");
  EXPECT_EQ(call("is_minimized"), true);
  call("unminimize");
  call("toggle_maximize");
  EXPECT_TRUE(desktop.window("main")->maximized);
  EXPECT_EQ(call("is_maximized"), true);
  call("internal_toggle_maximize");
  EXPECT_FALSE(desktop.window("main")->maximized);
  call("set_title", {{"label", "main"}, {"value", "Tessaran"}});
  EXPECT_EQ(desktop.window("main")->title, "Tessaran");
  call("set_focus");
  call("start_dragging");
  call("start_resize_dragging", {{"value", "SouthEast"}});
  EXPECT_EQ(desktop.operation_count(Op::WindowStartResizeDragging), 1u);

  desktop.set_window_scale("main", 2.0);
  EXPECT_EQ(call("scale_factor"), 2.0);
  EXPECT_TRUE(call("inner_size").contains("width"));
  EXPECT_TRUE(call("outer_position").contains("x"));
  desktop.set_monitors({{"HDMI-1", {0, 0}, {2560, 1440}, 2.0}});
  EXPECT_EQ(call("available_monitors"),
            Json::parse(R"([{"name":"HDMI-1","position":{"x":0,"y":0},"size":{"width":2560,"height":1440},)"
                        R"("scaleFactor":2.0}])"));
  auto windows = call("get_all_windows");
  EXPECT_EQ(windows, Json::array({"about", "main"}));

  EXPECT_EQ(error(desktop.call("main", "plugin:window|set_title", {{"label", "main"}})),
            "invalid args `value` for command `plugin:window|set_title`: command plugin:window|set_title missing "
            "required key value");
  EXPECT_EQ(error(desktop.call("main", "plugin:window|start_resize_dragging", {{"value", "Up"}})),
            "invalid args `value` for command `plugin:window|start_resize_dragging`: unknown variant `Up`, expected "
            "one of `East`, `North`, `NorthEast`, `NorthWest`, `South`, `SouthEast`, `SouthWest`, `West`");
  EXPECT_EQ(error(desktop.call("main", "plugin:window|hide", {{"label", 5}})),
            "invalid args `label` for command `plugin:window|hide`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(error(desktop.call("main", "plugin:window|set_fullscreen", {{"label", "main"}})),
            "Command plugin:window|set_fullscreen not found");

  desktop.fail_operation(Op::WindowShow, "no display");
  EXPECT_EQ(error(desktop.call("main", "plugin:window|show")), "no display");
}

TEST_F(CoreCommandsTest, AWindowCannotControlAnother) {
  // The about window may close itself (its grant) but not the shell window.
  access->grant("plugin:window|close", "about");
  access->grant("plugin:window|hide", "main");
  EXPECT_EQ(error(desktop.call("about", "plugin:window|close", {{"label", "main"}})),
            "window `main` cannot be controlled from window `about`");
  EXPECT_EQ(error(desktop.call("main", "plugin:window|hide", {{"label", "about"}})),
            "window `about` cannot be controlled from window `main`");
  EXPECT_TRUE(desktop.has_window("main"));
  EXPECT_TRUE(desktop.window("about")->visible);

  // Not granted to about: refused before anything else.
  EXPECT_EQ(error(desktop.call("about", "plugin:window|hide", {{"label", "about"}})),
            "Command plugin:window|hide not allowed by ACL");

  ASSERT_TRUE(desktop.call("about", "plugin:window|close", {{"label", "about"}}).ok);
  desktop.run_until_idle();
  EXPECT_FALSE(desktop.has_window("about"));
  EXPECT_TRUE(desktop.has_window("main"));
}

class CloseAsksTest : public PluginsTest {};

TEST_F(CloseAsksTest, CloseAsksFirstLikeTheUser) {
  int asked = 0;
  build_plugins([&](AppBuilder& builder) {
    builder.on_window_event([&](App&, const std::string& label, WindowEvent& event) {
      if (label == "about" && event.kind == WindowEvent::Kind::CloseRequested) event.prevent_close = ++asked == 1;
    });
  });
  open_window("about");
  access->grant("plugin:window|close", "about");
  ASSERT_TRUE(desktop.call("about", "plugin:window|close").ok);
  desktop.run_until_idle();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(desktop.has_window("about"));  // the program kept it
  ASSERT_TRUE(desktop.call("about", "plugin:window|close").ok);
  desktop.run_until_idle();
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(desktop.has_window("about"));
}

TEST_F(CoreCommandsTest, FocusIsTrackedFromWindowEvents) {
  access->grant("plugin:window|is_focused", "main");
  EXPECT_EQ(value(desktop.call("main", "plugin:window|is_focused")), false);
  platform::WindowEvent focus;
  focus.kind = platform::WindowEvent::Kind::Focused;
  focus.focused = true;
  desktop.fire_window_event("main", focus);
  EXPECT_EQ(value(desktop.call("main", "plugin:window|is_focused")), true);
  focus.focused = false;
  desktop.fire_window_event("main", focus);
  EXPECT_EQ(value(desktop.call("main", "plugin:window|is_focused")), false);
}

TEST_F(CoreCommandsTest, WebviewCommandsReachTheWebviewsOfTheCallersWindow) {
  access->grant("*", "main");
  EXPECT_EQ(value(desktop.call("main", "plugin:webview|get_all_webviews")), Json::array({"main", "tab-a1", "tab-b2"}));

  ASSERT_TRUE(desktop.call("main", "plugin:webview|webview_hide", {{"label", "tab-a1"}}).ok);
  EXPECT_FALSE(desktop.webview("tab-a1")->visible);
  ASSERT_TRUE(desktop.call("main", "plugin:webview|webview_show", {{"label", "tab-a1"}}).ok);
  EXPECT_TRUE(desktop.webview("tab-a1")->visible);
  ASSERT_TRUE(desktop.call("main", "plugin:webview|set_webview_focus", {{"label", "tab-a1"}}).ok);
  ASSERT_TRUE(desktop.call("main", "plugin:webview|set_webview_zoom", {{"label", "tab-a1"}, {"value", 1.25}}).ok);
  EXPECT_EQ(desktop.webview("tab-a1")->zoom, 1.25);
  EXPECT_EQ(error(desktop.call("main", "plugin:webview|set_webview_zoom", {{"label", "tab-a1"}, {"value", 0}})),
            "invalid args `value` for command `plugin:webview|set_webview_zoom`: invalid value: floating point `0`, "
            "expected a positive zoom factor");

  desktop.set_window_scale("main", 2.0);
  ASSERT_TRUE(desktop
                  .call("main", "plugin:webview|set_webview_position",
                        {{"label", "tab-a1"}, {"value", {{"Logical", {{"x", 10}, {"y", 52}}}}}})
                  .ok);
  ASSERT_TRUE(desktop
                  .call("main", "plugin:webview|set_webview_size",
                        {{"label", "tab-a1"}, {"value", {{"Physical", {{"width", 1600}, {"height", 900}}}}}})
                  .ok);
  auto bounds = desktop.webview("tab-a1")->bounds;
  EXPECT_EQ(bounds.x, 10);
  EXPECT_EQ(bounds.y, 52);
  EXPECT_EQ(bounds.width, 800);
  EXPECT_EQ(bounds.height, 450);
  EXPECT_EQ(value(desktop.call("main", "plugin:webview|webview_position", {{"label", "tab-a1"}})),
            (Json{{"x", 20.0}, {"y", 104.0}}));
  EXPECT_EQ(value(desktop.call("main", "plugin:webview|webview_size", {{"label", "tab-a1"}})),
            (Json{{"width", 1600.0}, {"height", 900.0}}));
  EXPECT_EQ(error(desktop.call("main", "plugin:webview|set_webview_size",
                               {{"label", "tab-a1"}, {"value", {{"Logical", {{"width", 10}}}}}})),
            "invalid args `value` for command `plugin:webview|set_webview_size`: missing field `height`");
  EXPECT_EQ(error(desktop.call("main", "plugin:webview|set_webview_size",
                               {{"label", "tab-a1"}, {"value", {{"Logical", {{"width", -1}, {"height", 1}}}}}})),
            "invalid args `value` for command `plugin:webview|set_webview_size`: a size cannot be negative");

  ASSERT_TRUE(desktop.call("main", "plugin:webview|webview_close", {{"label", "tab-b2"}}).ok);
  EXPECT_FALSE(desktop.has_webview("tab-b2"));
  EXPECT_EQ(error(desktop.call("main", "plugin:webview|webview_close", {{"label", "tab-b2"}})),
            "webview `tab-b2` not found");
  EXPECT_EQ(error(desktop.call("main", "plugin:webview|webview_close", {{"label", "main"}})),
            "webview `main` belongs to its window; close the window");

  // Another window's webview is out of reach.
  EXPECT_EQ(error(desktop.call("main", "plugin:webview|webview_hide", {{"label", "about"}})),
            "webview `about` cannot be controlled from window `main`");
  EXPECT_TRUE(desktop.webview("about")->visible);
  access->grant("plugin:webview|get_all_webviews", "about");
  EXPECT_EQ(value(desktop.call("about", "plugin:webview|get_all_webviews")), Json::array({"about"}));
}

TEST_F(CoreCommandsTest, PagesCreateChildWebviewsInTheirOwnWindowOnly) {
  access->grant("plugin:webview|create_webview", "main");
  Json options = {{"label", "tab-c3"}, {"url", "https://app.example.com/library"}, {"x", 0}, {"y", 52}, {"width", 800},
                  {"height", 500}};
  ASSERT_TRUE(desktop.call("main", "plugin:webview|create_webview", {{"options", options}}).ok);
  auto created = desktop.webview("tab-c3");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->window_label, "main");
  EXPECT_TRUE(created->child);
  EXPECT_EQ(created->url, "https://app.example.com/library");
  // The plugins' page scripts are in it too.
  EXPECT_EQ(created->init_scripts.at(0), plugins::notification_page_script());

  EXPECT_EQ(error(desktop.call("main", "plugin:webview|create_webview", {{"options", options}})),
            "a webview with label `tab-c3` already exists");
  options["label"] = "tab-d4";
  options["windowLabel"] = "about";
  EXPECT_EQ(error(desktop.call("main", "plugin:webview|create_webview", {{"options", options}})),
            "a webview cannot be added to window `about` from window `main`");
  options["windowLabel"] = "main";
  options["label"] = "tab d4";
  EXPECT_EQ(error(desktop.call("main", "plugin:webview|create_webview", {{"options", options}})),
            "Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  options.erase("url");
  EXPECT_EQ(error(desktop.call("main", "plugin:webview|create_webview", {{"options", options}})),
            "invalid args `options` for command `plugin:webview|create_webview`: missing field `url`");
  EXPECT_FALSE(desktop.has_webview("tab-d4"));
}

TEST(CoreCommandFamilies, EachFamilyHasOnePluginAndTheFrameworkKeepsItsOwn) {
  class Claims final : public Plugin {
   public:
    explicit Claims(std::vector<std::string> families) : families_(std::move(families)) {}
    std::string name() const override { return "claims"; }
    std::vector<std::string> core_command_families() const override { return families_; }

   private:
    std::vector<std::string> families_;
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"window"}, "the command family `window` is answered twice"},
      {{"event"}, "plugin `claims` cannot answer the command family `event`"},
      {{"dialog"}, "plugin `claims` cannot answer the command family `dialog`"},
  };
  for (const auto& [families, text] : cases) {
    platform::headless::HeadlessPlatform desktop;
    AppBuilder builder;
    builder.plugin(plugins::core_commands({})).plugin(std::make_unique<Claims>(families));
    auto built = std::move(builder).build(desktop);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text, text);
  }
}

}  // namespace
}  // namespace tessaran::framework::testing
