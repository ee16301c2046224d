#pragma once

// Where the shell's front end places a managed child webview (a product tab or the
// desktop overlay), in logical pixels, and the checks made before it is moved.
//
//   auto bounds = read_managed_webview_bounds(reader);                // error: invalid-args text
//   auto checked = check_managed_webview_request(label, *bounds, is_product_tab_label);
//   if (!checked) return checked.error();                            // the answer's error text

#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/strict_json.h"

namespace tessaran::app {

inline constexpr std::string_view kDesktopOverlayLabel = "desktop-overlay";

struct ManagedWebviewBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<double> device_pixel_ratio;  // absent or null: unknown
};

// Decodes the `bounds` object; a missing member or a wrong kind gives the reader's message.
// A key of the table given twice fails ("duplicate field `x`") where the reader reads text.
Result<ManagedWebviewBounds> read_managed_webview_bounds(strict_json::Reader& reader);

// A product tab placed where the user can see it (parked tabs sit at x = 100000).
bool is_on_screen_tab_bounds(const ManagedWebviewBounds& bounds);

struct ManagedWebviewDecision {
  // A product tab on screen: the notifications' shown-tab label becomes this label.
  bool record_as_shown_tab = false;
};

// The label check ("The managed webview identifier is invalid") before the bounds
// check ("The managed webview bounds are invalid").
Result<ManagedWebviewDecision> check_managed_webview_request(
    std::string_view label, const ManagedWebviewBounds& bounds,
    const std::function<bool(std::string_view)>& is_product_tab_label);

}  // namespace tessaran::app
