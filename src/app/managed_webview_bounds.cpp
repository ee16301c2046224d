/*
 * Decodes the rectangle the front end sends for a child webview and decides whether the request
 * may go ahead. Decoding checks only the shape of the data; label and range are judged afterwards,
 * and the resulting decision says whether the webview counts as the shown tab.
 */
#include "app/managed_webview_bounds.h"

#include "base/strict_json.h"
#include "tabs/tabs.h"

namespace tessaran::app {
namespace {

constexpr double kOnScreenMaxX = 10000.0;

}  // namespace

Result<ManagedWebviewBounds> read_managed_webview_bounds(strict_json::Reader& reader) {
  namespace sj = strict_json;
  ManagedWebviewBounds bounds;
  // Also four or five numbers in that order.
  static const sj::Shape shape{"struct ManagedWebviewBounds",
                               {{"x"}, {"y"}, {"width"}, {"height"}, {"devicePixelRatio", "", false}},
                               sj::UnknownKeys::Ignore,
                               true,
                               {},
                               true};
  auto status = sj::read_struct(reader, shape, [&](std::size_t field) -> sj::Status {
    // The index follows the order of the keys in the shape above: 0 to 3 pick a slot below and 4
    // is the pixel ratio. Reordering the keys means changing both.
    if (field == 4) {
      auto null = reader.take_null();
      if (!null) return propagate(null);
      if (*null) {
        bounds.device_pixel_ratio.reset();
        return {};
      }
      return sj::assign(bounds.device_pixel_ratio, reader.read_f64());
    }
    double* slots[] = {&bounds.x, &bounds.y, &bounds.width, &bounds.height};
    auto number = reader.read_f64();
    if (!number) return propagate(number);
    *slots[field] = *number;
    return {};
  });
  // Trailing input is checked only after a good read, so the first error is the one reported.
  if (status) status = reader.finish();
  if (!status) return fail(status.error().to_string());
  return bounds;
}

bool is_on_screen_tab_bounds(const ManagedWebviewBounds& bounds) {
  // A negative x still counts as on screen, a negative y does not; a width or height of exactly 1
  // is too small.
  return bounds.x < kOnScreenMaxX && bounds.y >= 0 && bounds.width > 1 && bounds.height > 1;
}

Result<ManagedWebviewDecision> check_managed_webview_request(
    std::string_view label, const ManagedWebviewBounds& bounds,
    const std::function<bool(std::string_view)>& is_product_tab_label) {
  const bool product_tab = is_product_tab_label(label);
  if (label != kDesktopOverlayLabel && !product_tab) return fail("The managed webview identifier is invalid");
  if (!tabs::validate_webview_bounds(bounds.x, bounds.y, bounds.width, bounds.height)) {
    return fail("The managed webview bounds are invalid");
  }
  // The overlay passes the label check but always gives false here, as does a tab at x = 10000 or
  // beyond.
  return ManagedWebviewDecision{product_tab && is_on_screen_tab_bounds(bounds)};
}

}  // namespace tessaran::app
