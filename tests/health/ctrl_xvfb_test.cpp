// The Ctrl watcher on the GTK backend under the shared Xvfb: real key presses through
// XTest reach the backend's keyboard record on the main thread, and the shell window's
// active state comes from the desktop.

#include <gmock/gmock.h>

#include "gtk_fixture.h"
#include "health/health.h"
#include "health/watchers.h"
#include "health_harness.h"

// X11 last: its macros (None, Bool) clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace tessaran::health::testing {
namespace {

using namespace platform::gtk::testing_support;
using ::testing::ElementsAre;

class CtrlHeldUnderXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no Xvfb to run the GTK backend on");
    platform::gtk::GtkPlatformOptions options;
    options.data_dir = home_.root() / "webview";
    options.identifier = "tessaran-ctrl-test";
    auto created = platform::gtk::GtkPlatform::create(options);
    ASSERT_TRUE(created) << created.error();
    platform_ = std::move(*created);
    HealthNeighbours n = default_neighbours();
    n.emit_to_main = [this](const framework::App&, std::string_view event, framework::Json payload) -> Result<void> {
      emitted_.push_back(std::string(event) + " " + payload.dump());
      return {};
    };
    framework::AppBuilder builder;
    builder.identifier("com.example.ctrl");
    install_health(builder, std::move(n));
    auto built = std::move(builder).build(*platform_);
    ASSERT_TRUE(built) << built.error().text;
    app_.emplace(*built);
    app_->start();
    pump_until([] { return false; }, 0s);
    display_ = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  }
  void TearDown() override {
    if (display_ != nullptr) {
      for (KeySym key : {XK_Control_L, XK_Shift_L}) key_event(key, false);
    }
    if (app_) app_->stop();  // handles still held elsewhere may then outlive the backend
    app_.reset();
    platform_.reset();
  }

  void key_event(KeySym key, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), down ? True : False, 0);
    XFlush(display_);
  }
  platform::Modifiers keys() { return *platform_->modifier_keys(); }
  void sample() { last_ = modifier_watch_step(*app_, last_).value(); }

  tessaran::testing::TempHome home_;
  std::unique_ptr<platform::gtk::GtkPlatform> platform_;
  std::optional<framework::App> app_;
  Display* display_ = nullptr;
  std::vector<std::string> emitted_;
  bool last_ = false;
};

TEST_F(CtrlHeldUnderXvfb, CtrlWithTheShellWindowInFrontIsHeldAndShiftAloneIsNot) {
  platform::WindowSpec main;
  main.webview.label = "main";
  main.webview.url = "data:text/html,<title>shell</title>";
  main.webview.focus = true;
  ASSERT_TRUE(app_->create_window(main));
  ASSERT_TRUE(app_->get_window("main")->set_focus());
  ASSERT_TRUE(pump_until([&] { return framework::is_foreground_window(*app_->get_window("main")); }))
      << "the shell window never became active";

  // From here on only the desktop's own notices drive the watcher: nothing samples.
  start_modifier_watch(*app_);
  key_event(XK_Shift_L, true);
  ASSERT_TRUE(pump_until([&] { return keys().shift; }));
  key_event(XK_Shift_L, false);
  ASSERT_TRUE(pump_until([&] { return !keys().shift; }));
  EXPECT_TRUE(emitted_.empty());

  key_event(XK_Control_L, true);
  ASSERT_TRUE(pump_until([&] { return emitted_.size() == 1; }));
  key_event(XK_Control_L, false);
  ASSERT_TRUE(pump_until([&] { return emitted_.size() == 2; }));
  EXPECT_THAT(emitted_, ElementsAre("tessaran://modifier-held-changed true", "tessaran://modifier-held-changed false"));
}

// The backend's records are read off the main thread without touching GTK.
TEST_F(CtrlHeldUnderXvfb, TheWatcherThreadReadsTheBackendsRecords) {
  platform::WindowSpec main;
  main.webview.label = "main";
  main.webview.url = "data:text/html,<title>shell</title>";
  ASSERT_TRUE(app_->create_window(main));
  ASSERT_TRUE(app_->get_window("main")->set_focus());
  ASSERT_TRUE(pump_until([&] { return framework::is_foreground_window(*app_->get_window("main")); }));
  key_event(XK_Control_L, true);
  ASSERT_TRUE(pump_until([&] { return keys().control; }));
  std::optional<bool> held;
  std::thread watcher([&] { held = sample_modifier_held(*app_); });
  watcher.join();
  EXPECT_EQ(held, std::optional<bool>(true));
}

}  // namespace
}  // namespace tessaran::health::testing
