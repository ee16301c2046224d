#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tabs/product_tabs.h"

namespace tessaran::tabs {
namespace {

TEST(ProductTabLabel, PinnedLabelsAndTheDynamicForm) {
  struct Case {
    std::string label;
    bool expected;
  };
  const Case cases[] = {
      {"home", true},
      {"tools", true},
      {"explore", true},
      {"library", true},
      {"projects", true},
      {"tab-", false},
      {"tab-a", true},
      {"tab-AZ09-x", true},
      {"tab-" + std::string(124, 'x'), true},   // 128 bytes
      {"tab-" + std::string(125, 'x'), false},  // 129 bytes
      {"tab-a_b", false},
      {"tab-a.b", false},
      {"tab-a b", false},
      {"tab-\xc3\xa9", false},
      {"HOME", false},
      {"home ", false},
      {"Tab-a", false},
      {"main", false},
      {"preferences", false},
      {"desktop-overlay", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_product_tab_label(c.label), c.expected) << c.label;
}

// Every caller takes the scheme and host alone; the URLs that come from outside the
// program (deep links, notification actions) must name the origin exactly as well.
TEST(ProductUrl, HttpsOnTheWebHostAndTheOriginExactlyForOutsideUrls) {
  struct Case {
    const char* url;
    bool product;
    bool origin;
  };
  const Case cases[] = {
      {"https://www.tessaran.com/app/x?y#z", true, true},
      {"https://www.tessaran.com:443/", true, true},
      {"https://www.tessaran.com:8443/", true, false},
      {"https://www.tessaran.com:0/", true, false},
      {"https://user:pass@www.tessaran.com/", true, false},
      {"https://user@www.tessaran.com/", true, false},
      {"https://:pass@www.tessaran.com/", true, false},
      {"https://@www.tessaran.com/", true, true},  // an empty user information is no user information
      {"https://evil.test@www.tessaran.com/", true, false},
      {"https://www.tessaran.com@evil.test/", false, false},
      {"HTTPS://WWW.Tessaran.COM/", true, true},
      {"http://www.tessaran.com/", false, false},
      {"http://www.tessaran.com:443/", false, false},
      {"https://sub.www.tessaran.com/", false, false},
      {"https://www.tessaran.com./", false, false},
      {"https://tessaran.com/", false, false},
      {"https://www.tessaran.com.evil.test/", false, false},
      {"https://evil.test/?www.tessaran.com", false, false},
      {"tessaran://job-result", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_product_url_text(c.url), c.product) << c.url;
    const auto parsed = Url::parse(c.url);
    EXPECT_EQ(parsed && is_product_origin_url(*parsed), c.origin) << c.url;
  }
}

TEST(ClampWebviewRect, RatioFromDevicePixelRatioAndScale) {
  EXPECT_EQ(clamp_webview_rect(10, 20, 30, 40, 1.5, 1.0, std::nullopt), (LogicalRect{15, 30, 45, 60}));
  // Out of range, missing or unusable values leave the ratio at 1.
  EXPECT_EQ(clamp_webview_rect(10, 20, 30, 40, 12.0, 1.0, std::nullopt), (LogicalRect{10, 20, 30, 40}));
  EXPECT_EQ(clamp_webview_rect(10, 20, 30, 40, std::nullopt, 2.0, std::nullopt), (LogicalRect{10, 20, 30, 40}));
  EXPECT_EQ(clamp_webview_rect(10, 20, 30, 40, 2.0, 0.0, std::nullopt), (LogicalRect{10, 20, 30, 40}));
  EXPECT_EQ(clamp_webview_rect(10, 20, 30, 40, std::numeric_limits<double>::quiet_NaN(), 1.0, std::nullopt),
            (LogicalRect{10, 20, 30, 40}));
  EXPECT_EQ(clamp_webview_rect(10, 20, 30, 40, 2.0, 2.0, std::nullopt), (LogicalRect{10, 20, 30, 40}));
}

// At 125 % the shell's page is zoomed: WebKitGTK keeps devicePixelRatio at the window's
// scale, so the CSS-pixel bounds are scaled by the interface scale; an engine whose
// ratio already carries the zoom is not scaled twice.
TEST(ClampWebviewRect, TheInterfaceScaleWhereTheRatioDoesNotCarryIt) {
  const LogicalSize window{1180, 780};
  // The top bar is 52 CSS pixels: the tab starts right below it and fills the rest.
  EXPECT_EQ(clamp_webview_rect(0, 52, 944, 572, 1.0, 1.0, window, 1.25), (LogicalRect{0, 65, 1180, 715}));
  EXPECT_EQ(clamp_webview_rect(0, 52, 944, 572, 2.0, 2.0, window, 1.25), (LogicalRect{0, 65, 1180, 715}));
  EXPECT_EQ(clamp_webview_rect(0, 52, 944, 572, 1.25, 1.0, window, 1.25), (LogicalRect{0, 65, 1180, 715}));
  EXPECT_EQ(clamp_webview_rect(0, 52, 1180, 728, 1.0, 1.0, window, 1.0), (LogicalRect{0, 52, 1180, 728}));
}

TEST(ClampWebviewRect, ClampsIntoTheWindowOnlyWhenTheLeftEdgeIsInside) {
  const LogicalSize window{1000, 800};
  EXPECT_EQ(clamp_webview_rect(990, 10, 100, 100, std::nullopt, 1.0, window), (LogicalRect{990, 10, 10, 100}));
  EXPECT_EQ(clamp_webview_rect(1000, 10, 100, 100, std::nullopt, 1.0, window), (LogicalRect{1000, 10, 100, 100}));
  EXPECT_EQ(clamp_webview_rect(0, 900, 50, 50, std::nullopt, 1.0, window), (LogicalRect{0, 799, 50, 1}));
  // A parked tab far to the right stays where it was put.
  EXPECT_EQ(clamp_webview_rect(100000, 0, 800, 600, std::nullopt, 1.0, window), (LogicalRect{100000, 0, 800, 600}));
  // A window smaller than one pixel is not clamped into.
  EXPECT_EQ(clamp_webview_rect(0, 0, 50, 50, std::nullopt, 1.0, LogicalSize{0.5, 800}), (LogicalRect{0, 0, 50, 50}));
}

TEST(WebviewBounds, ValidationTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y, width, height;
    bool valid;
  };
  const std::vector<Case> cases = {
      {0, 0, 1, 1, true},       {100000, 100000, 32768, 32768, true},
      {-0.5, 0, 10, 10, false}, {100000.5, 0, 10, 10, false},
      {0, 0, 0.5, 10, false},   {0, 0, 10, 32769, false},
      {nan, 0, 10, 10, false},  {0, inf, 10, 10, false},
      {0, 0, -inf, 10, false},  {0, 0, 10, nan, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_webview_bounds(c.x, c.y, c.width, c.height), c.valid)
        << c.x << " " << c.y << " " << c.width << " " << c.height;
  }
}

}  // namespace
}  // namespace tessaran::tabs
