#pragma once

// What a product tab is and where a managed webview goes. A product tab exists
// exactly when the framework holds a webview with a product-tab label; the shell
// keeps no list of its own.
//
//   if (is_product_tab_label(label)) {
//     auto webview = get_webview_by_label(app, label);
//     auto url = webview ? webview_current_url(*webview) : fail("no tab");
//     if (url && is_product_url(*url)) ...
//   }

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.h"
#include "base/result.h"
#include "base/url/url.h"
#include "framework/app.h"

namespace tessaran::tabs {

// "home", "tools", "explore", "library", "projects", or "tab-" followed by ASCII
// letters, digits and "-" (5 to 128 bytes in all). Exact and case-sensitive.
bool is_product_tab_label(std::string_view label);

// An https URL whose host is exactly the product's web host; port, path, query and
// fragment do not matter.
bool is_product_url(const Url& url);
// The same for a text, which must parse as a URL first.
bool is_product_url_text(std::string_view url);
// A product URL on the product's origin exactly: no user information and the default
// port. For URLs from outside the program (deep links, notification actions), so that
// neither "https://user:pass@host/" nor another service on the host's other ports is
// opened as the product's.
bool is_product_origin_url(const Url& url);

// Any webview of the application with exactly this label, tab or not.
std::optional<framework::Webview> get_webview_by_label(const framework::App& app, std::string_view label);

// Whether the window is the desktop's foreground window (false when that cannot be
// told); any thread, from the backend's own record.
using framework::is_foreground_window;

// The document address the webview shows now, parsed; fails when it cannot be read
// or does not parse.
Result<Url> webview_current_url(const framework::Webview& webview);

// Why a label does not lead to a product page, first applicable kind in this order.
struct ProductTabError {
  enum class Kind { InvalidLabel, Unavailable, Uninspectable, NotProductUrl };
  Kind kind = Kind::InvalidLabel;
  std::optional<Url> url;  // NotProductUrl: the URL the tab shows
};

struct ProductTabPage {
  framework::Webview webview;
  Url url;
};

// The tab's webview and the product URL it shows, or the first error kind that applies.
Expected<ProductTabPage, ProductTabError> product_webview_url(const framework::App& app, std::string_view label);

// All four finite; x and y within 0 to 100000; width and height within 1 to 32768.
bool validate_webview_bounds(double x, double y, double width, double height);

// A window's scale factor (physical pixels per logical pixel), or the framework's error.
Result<double> window_scale_factor(const framework::Window& window);

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// The window's content size in logical pixels; nothing when the size or the scale
// factor cannot be read, or the scale factor is not a positive finite number.
std::optional<LogicalSize> managed_webview_rect(const framework::Window& window);

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

// The front end's CSS-pixel bounds as a rectangle in the window's logical pixels:
// scaled by devicePixelRatio / scale factor (1.0 unless both are usable and the
// quotient lies within 0.25..11.25), then clamped into the content area when the
// content size is known and the left edge lies inside it. `shell_scale` is the zoom of
// the page that measured the bounds: where the engine's devicePixelRatio does not carry
// it (WebKitGTK's zoom leaves it alone, so the quotient is 1), it scales the bounds.
LogicalRect clamp_webview_rect(double x, double y, double width, double height,
                               std::optional<double> device_pixel_ratio, std::optional<double> window_scale,
                               std::optional<LogicalSize> content, double shell_scale = 1.0);

}  // namespace tessaran::tabs
