#pragma once

// The three popups the shell page asks for, and the context-menu action events.
//
//   add_menu_commands(table);   // show_app_menu, show_tab_context_menu, show_link_context_menu

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "framework/dispatch.h"

namespace tessaran::menus {

inline constexpr std::string_view kTabContextMenuActionEvent = "tessaran://tab-context-menu-action";
inline constexpr std::string_view kLinkContextMenuActionEvent = "tessaran://link-context-menu-action";

// 16 x 16 RGBA, an anti-aliased disc of the colour.
std::array<std::uint8_t, 1024> colour_swatch(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// "tab-ctx-menu:" + action + ":" + tab id.
std::string tab_context_menu_item_id(std::string_view action, std::string_view tab_id);

struct TabContextMenuRequest {
  std::string tab_id;
  std::string tab_title;
  double x = 0;
  double y = 0;
  bool can_add_tab = false;
  bool can_duplicate = false;
  bool can_close = false;
  bool can_close_others = false;
  bool can_close_to_right = false;
  bool can_reopen = false;
  bool can_rename = false;
  bool can_reset_name = false;
  bool show_project_name = false;
  std::optional<std::string> custom_color;
};

// Main thread; each returns after the popup closed.
[[nodiscard]] Result<void> show_app_menu(const framework::App& app, double x, double y);
[[nodiscard]] Result<void> show_link_context_menu(const framework::App& app, const std::string& tab_id, double x,
                                                  double y);
[[nodiscard]] Result<void> show_tab_context_menu(const framework::App& app, const TabContextMenuRequest& request);

// For a chosen "tab-ctx-menu:" or "link-ctx-menu:" id: emits the action event to `main`.
void emit_context_menu_action(const framework::App& app, std::string_view id);

Result<void> add_menu_commands(framework::CommandTable& table);

}  // namespace tessaran::menus
