// The desktop overlay raised above a shown product tab in WebKitGTK under the shared
// Xvfb: the pixel under both says which one is on top.

#include <gdk/gdk.h>

#include <string>

#include "gtk_fixture.h"
#include "tabs/desktop_overlay.h"

namespace tessaran::tabs {
namespace {

using namespace platform::gtk::testing_support;
using platform::ChildWebviewSpec;
using platform::WindowSpec;

class OverlayStacking : public GtkBackendTest {
 protected:
  void SetUp() override {
    host_.pages = {
        {"/blank.html", "<!doctype html><body style='margin:0;background:#0000ff'></body>"},
        {"/tab.html", "<!doctype html><body style='margin:0;background:#ff0000'></body>"},
        {"/overlay.html", "<!doctype html><body style='margin:0;background:#00ff00'></body>"},
    };
    GtkBackendTest::SetUp();
  }

  // The colour on screen at a point of the main window, as 0xRRGGBB.
  std::optional<unsigned> colour_at(int x, int y) {
    auto position = platform_->outer_position("main");
    if (!position) return std::nullopt;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, position->x + x, position->y + y, 1, 1);
    if (shot == nullptr) return std::nullopt;
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    const unsigned rgb = (static_cast<unsigned>(p[0]) << 16) | (static_cast<unsigned>(p[1]) << 8) | p[2];
    g_object_unref(shot);
    return rgb;
  }

  bool shows(unsigned rgb) {
    return pump_until([&] { return colour_at(40, 40) == rgb; }, std::chrono::seconds(20));
  }
};

TEST_F(OverlayStacking, RaisedAboveAShownTab) {
  WindowSpec main;
  main.webview.label = "main";
  main.webview.url = "tessaran-test://app/blank.html";
  main.inner_size = {400, 300};
  ASSERT_TRUE(platform_->create_window(main));
  ASSERT_TRUE(platform_->show("main"));

  ChildWebviewSpec overlay;
  overlay.webview.label = std::string(kDesktopOverlayLabel);
  overlay.webview.url = "tessaran-test://app/overlay.html";
  overlay.bounds = {0, 0, 200, 150};
  ASSERT_TRUE(platform_->add_child_webview("main", overlay));
  ChildWebviewSpec tab;
  tab.webview.label = "tab-t";
  tab.webview.url = "tessaran-test://app/tab.html";
  tab.bounds = {0, 0, 400, 300};
  ASSERT_TRUE(platform_->add_child_webview("main", tab));
  // The tab came later, so it covers the overlay until the overlay is raised.
  ASSERT_TRUE(shows(0xff0000)) << std::hex << colour_at(40, 40).value_or(0);
  ASSERT_TRUE(platform_->raise_webview(std::string(kDesktopOverlayLabel)));
  EXPECT_TRUE(shows(0x00ff00)) << std::hex << colour_at(40, 40).value_or(0);
  // Outside the overlay the tab still shows.
  EXPECT_TRUE(pump_until([&] { return colour_at(300, 250) == 0xff0000u; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tessaran::tabs
