// The plugins behind the program's own access lists: each shell window and product tab
// reaches exactly the plugin commands its capabilities grant.
#include "config/access_control.h"
#include "plugins_fixture.h"

namespace tessaran::framework::testing {
namespace {

// Calls plugin commands from shell windows and tabs under the access lists the program ships with,
// and compares each answer with a table. SetUp adds the runtime capabilities to the access control
// before the app is built with it, then opens three windows and two tabs, one of them on the
// product's own host. Every case shares this one app, so the order of the table matters where a
// call changes a window.
class ShippedGrantsTest : public PluginsTest {
 protected:
  void SetUp() override {
    auto real = config::make_access_control();
    ASSERT_TRUE(real) << real.error();
    // As setup adds them in a local run: a loopback API base keeps every text as built.
    for (const auto& text : config::runtime_capabilities_for("http://127.0.0.1:8080")) {
      ASSERT_TRUE((*real)->add_capability(text));
    }
    // The access control goes in through the customise hook, which runs after the fixture has
    // registered its plugins.
    build_plugins([&](AppBuilder& builder) { builder.access_control(*real); });
    for (const char* label : {"main", "about", "preferences"}) open_window(label);
    product_origin = fmt::format("https://{}", config::product_web_host());
    open_tab("library", product_origin + "/library");
    open_tab("tab-a1", "http://localhost:3000/");
  }
  std::string product_origin;
};

TEST_F(ShippedGrantsTest, EachPageReachesWhatItsCapabilitiesGrant) {
  desktop.set_notification_permission(platform::NotificationPermission::Granted);
  struct Case {
    const char* label;
    const char* command;
    Json payload;
    bool allowed;
  };
  const Json notify = {{"options", {{"title", "t"}}}};
  // The pairs show how narrow the grants are: `about` may close itself but not hide itself, it may
  // ask for the notification permission but not notify, and of the two tabs only `library` may
  // notify.
  const Case cases[] = {
      {"about", "plugin:window|hide", {{"label", "about"}}, false},
      {"about", "plugin:app|framework_version", {}, true},
      {"about", "plugin:notification|is_permission_granted", {}, true},
      {"about", "plugin:notification|notify", notify, false},
      {"preferences", "plugin:autostart|is_enabled", {}, true},
      {"preferences", "plugin:window|is_visible", {}, true},
      {"main", "plugin:autostart|is_enabled", {}, false},
      {"main", "plugin:window|is_maximized", {}, true},
      {"main", "plugin:webview|get_all_webviews", {}, true},
      {"main", "plugin:process|exit", {{"code", 0}}, false},
      {"main", "plugin:notification|notify", notify, false},
      {"main", "plugin:dialog|message", {{"message", "m"}}, false},
      {"main", "plugin:dialog|confirm", {{"message", "m"}}, false},
      {"main", "plugin:opener|open_url", {{"url", "https://example.com"}}, false},
      {"library", "plugin:notification|notify", notify, true},
      {"library", "plugin:notification|request_permission", {}, true},
      {"library", "plugin:dialog|message", {{"message", "m"}}, false},
      {"library", "plugin:window|hide", {}, false},
      {"tab-a1", "plugin:notification|notify", notify, false},
      {"about", "plugin:window|close", {{"label", "about"}}, true},  // last: it closes the window
  };
  for (const auto& c : cases) {
    // An empty `{}` in the table makes a null payload, which is turned into an empty object here,
    // as a call without arguments.
    auto answer = desktop.call(c.label, c.command, c.payload.is_null() ? Json::object() : c.payload);
    if (c.allowed) {
      EXPECT_TRUE(answer.ok) << c.label << " " << c.command << ": " << answer.json_text;
    } else {
      // The exact text is compared, so a call that was let through and then failed for its
      // arguments does not count as refused.
      EXPECT_EQ(error(answer), fmt::format("Command {} not allowed by ACL", c.command)) << c.label;
    }
  }
  EXPECT_EQ(desktop.notifications().size(), 1u);  // the product tab's only
  EXPECT_TRUE(desktop.message_boxes().empty());
  // The table includes a refused exit with code 0. An empty optional shows that it did not end the
  // loop.
  EXPECT_FALSE(desktop.quit_code());
}

}  // namespace
}  // namespace tessaran::framework::testing
