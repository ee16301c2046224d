#pragma once

// Menu and tray menu trees as plain data: the framework edits them, each backend
// renders them (GTK menus, AppIndicator, or text in the headless backend).
//
//   Menu menu;
//   menu.append(MenuItem::item("quit", "Quit", "Ctrl+Q"));
//   menu.insert(0, MenuItem::separator());
//   menu.set_text("quit", "Beenden");

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>

#include "base/result.h"

namespace tessaran::platform {

// The desktop's own items: the backend performs them (quit through the host, editing on
// the focused webview, window states); a click on one is never a menu event.
enum class StandardItem : std::uint8_t { Quit, Cut, Copy, Paste, FullScreen, Minimize, Maximize };
// "quit", "cut", "copy", "paste", "full-screen", "minimize", "maximize".
std::string_view standard_item_name(StandardItem item);

struct MenuItem {
  enum class Kind { Item, Check, Separator, Submenu, Icon, Standard };

  Kind kind = Kind::Item;
  std::string id;  // empty only for separators; clicks report it
  std::string text;
  bool enabled = true;
  bool checked = false;                        // Check items only
  std::string accelerator;                     // "Ctrl+Shift+T"; empty for none
  std::vector<MenuItem> items;                 // Submenu items only
  StandardItem standard = StandardItem::Quit;  // Standard items only
  std::vector<std::uint8_t> icon_rgba;         // Icon items: rows top to bottom, 4 bytes a pixel
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;

  static MenuItem item(std::string id, std::string text, std::string accelerator = {});
  static MenuItem check(std::string id, std::string text, bool checked);
  static MenuItem separator();
  static MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> items);
  static MenuItem icon(std::string id, std::string text, std::vector<std::uint8_t> rgba, std::uint32_t width,
                       std::uint32_t height);
  static MenuItem standard_item(std::string id, StandardItem action, std::string text, std::string accelerator = {});
};

// A tree of items. Ids are unique across the whole tree; operations that name an id
// search every level.
class Menu {
 public:
  Menu() = default;
  explicit Menu(std::vector<MenuItem> items);

  const std::vector<MenuItem>& items() const { return items_; }

  // Refused with "menu item id `{}` is already in use" when an id (of the item or of
  // anything below it) exists already.
  Result<void> append(MenuItem item);
  Result<void> insert(std::size_t position, MenuItem item);  // position is clamped to the end
  // Appends to / inserts into the submenu with that id.
  Result<void> append_to(std::string_view submenu_id, MenuItem item);
  Result<void> insert_into(std::string_view submenu_id, std::size_t position, MenuItem item);

  Result<void> remove(std::string_view id);
  Result<void> set_text(std::string_view id, std::string text);
  Result<void> set_enabled(std::string_view id, bool enabled);
  Result<void> set_checked(std::string_view id, bool checked);

  const MenuItem* find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != nullptr; }

  // One line per item, two spaces of indent per level:
  //   "Open Tessaran" / "[disabled] Sync paused" / "[x] Keep in tray" / "---" /
  //   "Help >" followed by the submenu; "[icon] " before an icon item's text,
  //   "[standard:quit] " before a standard item's; " (Ctrl+Q)" after an accelerator;
  //   the id in "#id" at the end. Used by the headless backend and by tests.
  std::string render_text() const;

 private:
  MenuItem* find_mutable(std::string_view id);
  Result<void> check_ids_free(const MenuItem& item) const;

  std::vector<MenuItem> items_;
};

}  // namespace tessaran::platform
