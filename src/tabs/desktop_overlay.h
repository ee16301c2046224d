#pragma once

// The desktop overlay: one transparent child webview of `main`, labelled
// `desktop-overlay`, showing the front end's onboarding dock above the product tabs.
//
//   add_desktop_overlay_commands(table, read_bounds);  // from build_command_table()

#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/strict_json.h"
#include "framework/app.h"
#include "framework/dispatch.h"

namespace tessaran::tabs {

inline constexpr std::string_view kDesktopOverlayLabel = "desktop-overlay";

// The front end's CSS-pixel bounds, as the app core decodes `bounds`.
struct OverlayBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<double> device_pixel_ratio;
};
using ReadOverlayBounds = std::function<Result<OverlayBounds>(strict_json::Reader&)>;

// Only the shell's own page with view=desktop-overlay, on the asset scheme's three
// forms; a refusal logs the scheme only.
bool is_desktop_overlay_url(std::string_view url);

// Creates the overlay hidden at the bounds, or hides and reloads an existing one.
// Overlapping calls run one after the other. Blocks: not for the main thread.
Result<void> desktop_overlay_control(const framework::App& app, const OverlayBounds& bounds);

// Puts the overlay above its sibling webviews inside `main`.
Result<void> raise_overlay(const framework::App& app);

Result<void> add_desktop_overlay_commands(framework::CommandTable& table, ReadOverlayBounds read_bounds);

}  // namespace tessaran::tabs
