#pragma once

// Native menu objects with identity: shared handles that the menu states keep, attached
// to at most one menu at a time, and kept alive (with their texts) while detached. A root
// menu bound to the desktop (the application menu, the tray menu) is rendered again
// through its renderer after every change below it; popup menus are rendered when shown.
//
//   auto file = MenuNode::submenu("File");
//   auto new_tab = MenuNode::item("new-tab", "New Tab", true, "CmdOrCtrl+T");
//   (void)append(file, new_tab);
//   (void)set_text(new_tab, "Neuer Tab");   // re-renders the menu that shows it
//
// Main thread only: nothing here locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/menu.h"

namespace tessaran::menus {

enum class NodeKind : std::uint8_t { Item, Check, Icon, Standard, Separator, Submenu, Menu };

class MenuNode;
using MenuHandle = std::shared_ptr<MenuNode>;
// Shows a root menu on the desktop; its error is the menu facility's.
using MenuRenderer = std::function<Result<void>(const platform::Menu&)>;

class MenuNode {
 public:
  static MenuHandle item(std::string id, std::string text, bool enabled = true, std::string accelerator = {});
  static MenuHandle check(std::string id, std::string text, bool enabled, bool checked);
  static MenuHandle icon(std::string id, std::string text, bool enabled, std::vector<std::uint8_t> rgba,
                         std::uint32_t width, std::uint32_t height);
  static MenuHandle standard(platform::StandardItem action, std::string text, std::string accelerator = {});
  static MenuHandle separator();
  static MenuHandle submenu(std::string text, bool enabled = true);
  // A root: a menu bar, the tray menu or a popup.
  static MenuHandle menu();

  NodeKind kind() const { return kind_; }
  // The program's id, or one the facility chose (separators, submenus, standard items).
  const std::string& id() const { return id_; }
  const std::string& text() const { return text_; }
  bool enabled() const { return enabled_; }
  bool checked() const { return checked_; }
  const std::string& accelerator() const { return accelerator_; }
  bool is_container() const { return kind_ == NodeKind::Submenu || kind_ == NodeKind::Menu; }
  const std::vector<MenuHandle>& entries() const { return children_; }
  bool attached() const { return !parent_.expired(); }

  // Roots only: where changes below are shown. None: not shown (yet).
  void set_renderer(MenuRenderer renderer) { renderer_ = std::move(renderer); }

  // The entries as the platform's plain tree.
  platform::Menu to_platform() const;

 private:
  friend Result<void> set_text(const MenuHandle&, std::string);
  friend Result<void> set_enabled(const MenuHandle&, bool);
  friend Result<void> insert(const MenuHandle&, MenuHandle, std::size_t);
  friend Result<void> remove(const MenuHandle&, const MenuHandle&);
  friend Result<void> replace_entries(const MenuHandle&, std::vector<MenuHandle>);
  friend Result<void> render(const MenuHandle&);
  friend Result<void> render_shown(MenuNode&);

  MenuNode(NodeKind kind, std::string id, std::string text);
  platform::MenuItem to_item() const;

  NodeKind kind_;
  std::string id_;
  std::string text_;
  bool enabled_ = true;
  bool checked_ = false;
  std::string accelerator_;
  platform::StandardItem standard_ = platform::StandardItem::Quit;
  std::vector<std::uint8_t> icon_rgba_;
  std::uint32_t icon_width_ = 0;
  std::uint32_t icon_height_ = 0;
  std::vector<MenuHandle> children_;
  std::weak_ptr<MenuNode> parent_;
  MenuRenderer renderer_;
  std::weak_ptr<MenuNode> self_;
};

// Each change re-renders the shown root above the object; when that fails the change is
// undone and the facility's error returned.
Result<void> set_text(const MenuHandle& node, std::string text);
Result<void> set_enabled(const MenuHandle& node, bool enabled);
// Refused when `child` is in a menu already; the position is clamped to the end.
Result<void> insert(const MenuHandle& menu, MenuHandle child, std::size_t position);
Result<void> append(const MenuHandle& menu, MenuHandle child);
// By identity: "menu entry not found" when `child` is not an entry of `menu`.
Result<void> remove(const MenuHandle& menu, const MenuHandle& child);
// All of the menu's entries at once, in one change and one render (a refilled submenu is
// shown to the desktop once, not once per entry); refused when an entry is in another
// menu already. A failed render puts the old entries back.
Result<void> replace_entries(const MenuHandle& menu, std::vector<MenuHandle> entries);
// Shows a root through its renderer (nothing without one).
Result<void> render(const MenuHandle& root);

// The top-level entry of `menu` with this id, or null.
MenuHandle find_menu_item_by_id(const MenuHandle& menu, std::string_view id);

}  // namespace tessaran::menus
