/*
 * Builds and shows the popups the page asks for, and sends the chosen context-menu action back to
 * it. The commands read their arguments and call a show function, which checks for the main
 * window, gets or builds its menu in the current texts, and hands it to pop_up, where the popup
 * guard is held for as long as the menu is up. Tab and link entries carry their action and tab id
 * inside the menu id, and emit_context_menu_action splits that id again, so the builders and the
 * parser must keep the same format.
 */
#include "menus/popups.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log/log.h"
#include "i18n/i18n.h"
#include "menus/menu_objects.h"
#include "menus/native_menu_guard.h"
#include "menus/native_menus.h"

namespace tessaran::menus {

namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib";
constexpr std::string_view kNoMainWindow = "Main window is not available";

struct Colour {
  std::string_view name;
  // A pointer to member rather than a text, so the constant table can be read against whichever
  // language is current when the menu is built.
  const std::string i18n::NativeTabContextMenuCopy::*label;
  std::uint8_t r, g, b;
};
// The names do double duty: they form the "color-" action ids and are compared with the request's
// custom_color, so renaming one changes both.
constexpr Colour kColours[] = {
    {"pink", &i18n::NativeTabContextMenuCopy::colorPink, 236, 72, 153},
    {"purple", &i18n::NativeTabContextMenuCopy::colorPurple, 167, 139, 250},
    {"blue", &i18n::NativeTabContextMenuCopy::colorBlue, 96, 165, 250},
    {"green", &i18n::NativeTabContextMenuCopy::colorGreen, 52, 211, 153},
    {"yellow", &i18n::NativeTabContextMenuCopy::colorYellow, 250, 204, 21},
    {"orange", &i18n::NativeTabContextMenuCopy::colorOrange, 251, 146, 60},
};

i18n::NativeShellTranslations current_copy(const framework::App& app) {
  return i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>()).translations;
}

// Enters the guard, shows, leaves (the replay may run), then gives the popup's outcome.
Result<void> pop_up(const framework::App& app, NativePopupKind kind, const MenuHandle& menu, double x, double y,
                    std::string_view failure_prefix) {
  // If another popup is open, its refusal is returned and nothing is shown.
  auto guard = enter_native_popup(kind);
  if (!guard) return propagate(guard);
  auto shown = app.popup_menu("main", menu->to_platform(), platform::LogicalPoint{x, y});
  // Released before the outcome is checked, so a failed popup also restores the phase and lets
  // skipped writes replay. The guard's destructor then finds nothing left to do.
  guard->release();
  if (!shown) return fail(fmt::format("{}{}", failure_prefix, shown.error()));
  return {};
}

}  // namespace

std::array<std::uint8_t, 1024> colour_swatch(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  std::array<std::uint8_t, 1024> out{};
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      // Distance from the centre of the grid, which lies between pixels 7 and 8. Alpha is full up
      // to distance 6, fades to nothing at 7: pixel (7,7) is 0.71 away and gets 255, row 7 column
      // 1 is 6.52 away and gets 122, and the corner at 10.6 gets 0.
      const double d = std::sqrt((c - 7.5) * (c - 7.5) + (r - 7.5) * (r - 7.5));
      const double alpha = std::clamp(255.0 * std::min(1.0, std::max(0.0, 7.0 - d)), 0.0, 255.0);
      // Four bytes a pixel, row by row: row 1, column 2 starts at (16 + 2) * 4 = 72.
      const auto at = static_cast<std::size_t>((r * 16 + c) * 4);
      out[at] = red;
      out[at + 1] = green;
      out[at + 2] = blue;
      out[at + 3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return out;
}

// The action must not contain a colon, since the id is split at the first one after the prefix;
// the tab id may.
std::string tab_context_menu_item_id(std::string_view action, std::string_view tab_id) {
  return fmt::format("tab-ctx-menu:{}:{}", action, tab_id);
}

Result<void> show_app_menu(const framework::App& app, double x, double y) {
  // "main" is also the window pop_up shows the menu on, so its absence is reported before the
  // guard is entered.
  if (!app.get_window("main")) return fail(std::string(kNoMainWindow));
  auto* installed = app.try_state<InstalledAppMenu>();
  if (installed == nullptr || !installed->menu_bar) return fail("The application menu is not available");
  return pop_up(app, NativePopupKind::AppMenu, installed->menu_bar, x, y, "Could not show the application menu: ");
}

Result<void> show_link_context_menu(const framework::App& app, const std::string& tab_id, double x, double y) {
  if (!app.get_window("main")) return fail(std::string(kNoMainWindow));
  const auto copy = current_copy(app);
  auto menu = MenuNode::menu();
  // Same shape as the tab ids: prefix, action, colon, tab id. The page receives the action
  // "open-new-tab".
  if (auto added =
          append(menu, MenuNode::item("link-ctx-menu:open-new-tab:" + tab_id, copy.contextMenus.link.openInNewTab));
      !added) {
    return fail(fmt::format("Could not build the link context menu: {}", added.error()));
  }
  return pop_up(app, NativePopupKind::LinkContextMenu, menu, x, y, "Could not show the link context menu: ");
}

Result<void> show_tab_context_menu(const framework::App& app, const TabContextMenuRequest& request) {
  if (!app.get_window("main")) return fail(std::string(kNoMainWindow));
  const auto copy = current_copy(app);
  // A reference into copy, which must therefore stay a named local for as long as t is used.
  const auto& t = copy.contextMenus.tab;
  const std::string& tab = request.tab_id;

  // Shares can_rename with the rename entry, so the two follow one permission.
  auto colours = MenuNode::submenu(t.colorMenu, request.can_rename);
  if (auto added = append(colours, MenuNode::check(tab_context_menu_item_id("color-automatic", tab), t.colorAutomatic,
                                                   true, !request.custom_color.has_value()));
      !added) {
    return added;
  }
  for (const auto& colour : kColours) {
    std::string label = t.*colour.label;
    // Icon entries are given no checked state here, so the current colour is marked in its label.
    // A custom colour that matches no name in the table leaves every entry unmarked, the automatic
    // one included.
    if (request.custom_color && *request.custom_color == colour.name) label = fmt::format("{} \u2713", label);
    const auto swatch = colour_swatch(colour.r, colour.g, colour.b);
    // The 16 by 16 size has to agree with the 1024 bytes colour_swatch returns.
    auto item = MenuNode::icon(tab_context_menu_item_id(fmt::format("color-{}", colour.name), tab), std::move(label),
                               true, std::vector<std::uint8_t>(swatch.begin(), swatch.end()), 16, 16);
    if (auto added = append(colours, std::move(item)); !added) return added;
  }

  auto item = [&](std::string_view action, const std::string& label, bool enabled) {
    return MenuNode::item(tab_context_menu_item_id(action, tab), label, enabled);
  };
  auto rename = item("rename", t.rename, request.can_rename);
  // Left out of the menu altogether when it does not apply, unlike the other entries, which stay
  // and are given a false flag. The null handle must not reach append.
  MenuHandle reset_name = request.can_reset_name ? item("reset-name", t.resetName, true) : nullptr;
  auto project_name = MenuNode::check(tab_context_menu_item_id("toggle-project-name", tab), t.showProjectName, true,
                                      request.show_project_name);
  // The order of this list is the order in which entries are appended. The rename entry comes last
  // here so that reset-name, when present, lands right after it.
  std::vector<MenuHandle> entries{item("new-tab", t.newTab, request.can_add_tab),
                                  item("reload", t.reload, true),
                                  item("duplicate", t.duplicate, request.can_duplicate),
                                  item("close-tab", t.closeTab, request.can_close),
                                  MenuNode::separator(),
                                  rename};
  if (reset_name) entries.push_back(reset_name);
  entries.insert(entries.end(), {colours, project_name, MenuNode::separator(), item("copy-url", t.copyUrl, true),
                                 item("open-in-browser", t.openInBrowser, true), MenuNode::separator(),
                                 item("close-others", t.closeOthers, request.can_close_others),
                                 item("close-right", t.closeRight, request.can_close_to_right),
                                 item("reopen", t.reopen, request.can_reopen)});
  auto menu = MenuNode::menu();
  for (auto& entry : entries) {
    if (auto added = append(menu, entry); !added) {
      return fail(fmt::format("Could not build the tab context menu: {}", added.error()));
    }
  }
  log::debug(kTarget, "show_tab_context_menu: tab={} x={} y={}", request.tab_title, request.x, request.y);
  return pop_up(app, NativePopupKind::TabContextMenu, menu, request.x, request.y,
                "Could not show the tab context menu: ");
}

// Ids with neither prefix are ignored, so this can be handed the id of any menu entry.
// "tab-ctx-menu:color-blue:t7" becomes action "color-blue" and tabId "t7".
void emit_context_menu_action(const framework::App& app, std::string_view id) {
  std::string_view event;
  std::string_view rest;
  if (id.starts_with("tab-ctx-menu:")) {
    event = kTabContextMenuActionEvent;
    // 13 is the length of "tab-ctx-menu:", and 14 below that of "link-ctx-menu:"; change them
    // together with the prefixes.
    rest = id.substr(13);
  } else if (id.starts_with("link-ctx-menu:")) {
    event = kLinkContextMenuActionEvent;
    rest = id.substr(14);
  } else {
    return;
  }
  // The first colon ends the action, so further colons stay in the tab id. Without one, no event
  // is sent.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return;
  framework::Json payload = framework::Json::object();
  payload["type"] = "action";
  payload["action"] = std::string(rest.substr(0, colon));
  payload["tabId"] = std::string(rest.substr(colon + 1));
  (void)app.emit_to("main", event, std::move(payload));
}

// Stops at the first command the table refuses and returns that error; commands added before it
// are not taken back.
Result<void> add_menu_commands(framework::CommandTable& table) {
  using framework::Invoke;
  using framework::RunOn;
  auto added = table.add("show_app_menu", RunOn::Main, [](Invoke& call) {
    auto x = call.arg<double>("x");
    if (!x) return call.reject(x.error());
    auto y = call.arg<double>("y");
    if (!y) return call.reject(y.error());
    // The show function returns once the popup has closed, so the page's call stays unanswered
    // until then.
    call.answer(show_app_menu(call.app(), *x, *y));
  });
  if (!added) return added;
  added = table.add("show_link_context_menu", RunOn::Main, [](Invoke& call) {
    auto tab = call.arg<std::string>("tabId");
    if (!tab) return call.reject(tab.error());
    auto x = call.arg<double>("x");
    if (!x) return call.reject(x.error());
    auto y = call.arg<double>("y");
    if (!y) return call.reject(y.error());
    call.answer(show_link_context_menu(call.app(), *tab, *x, *y));
  });
  if (!added) return added;
  return table.add("show_tab_context_menu", RunOn::Main, [](Invoke& call) {
    TabContextMenuRequest request;
    auto text = [&](std::string_view key, std::string& out) {
      auto value = call.arg<std::string>(key);
      // The comma rejects the call first and then yields false, which tells the chain below to
      // stop.
      if (!value) return call.reject(value.error()), false;
      out = std::move(*value);
      return true;
    };
    auto number = [&](std::string_view key, double& out) {
      auto value = call.arg<double>(key);
      if (!value) return call.reject(value.error()), false;
      out = *value;
      return true;
    };
    auto flag = [&](std::string_view key, bool& out) {
      auto value = call.arg<bool>(key);
      if (!value) return call.reject(value.error()), false;
      out = *value;
      return true;
    };
    // The || chain ends at the first argument that fails, so the call is rejected once and no
    // later argument is read.
    if (!text("tabId", request.tab_id) || !text("tabTitle", request.tab_title) || !number("x", request.x) ||
        !number("y", request.y) || !flag("canAddTab", request.can_add_tab) ||
        !flag("canDuplicate", request.can_duplicate) || !flag("canClose", request.can_close) ||
        !flag("canCloseOthers", request.can_close_others) || !flag("canCloseToRight", request.can_close_to_right) ||
        !flag("canReopen", request.can_reopen) || !flag("canRename", request.can_rename) ||
        !flag("canResetName", request.can_reset_name) || !flag("showProjectName", request.show_project_name)) {
      return;
    }
    // When no colour is given, custom_color stays empty, and that is what ticks the automatic
    // entry.
    auto colour = call.optional_arg<std::string>("customColor");
    if (!colour) return call.reject(colour.error());
    request.custom_color = std::move(*colour);
    call.answer(show_tab_context_menu(call.app(), request));
  });
}

}  // namespace tessaran::menus
