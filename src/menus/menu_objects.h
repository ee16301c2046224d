#pragma once

// Native menu objects with identity: shared handles that the menu states keep, attached
// to at most one menu at a time, and kept alive (with their texts) while detached. A root
// menu bound to the desktop (the application menu, the tray menu) is rendered again
// through its renderer after the changes below it: once per main-loop turn when the root
// was given a poster, however many entries changed, otherwise after each change; popup
// menus are rendered when shown.
//
//   auto file = MenuNode::submenu("File");
//   auto new_tab = MenuNode::item("new-tab", "New Tab", true, "CmdOrCtrl+T");
//   (void)append(file, new_tab);
//   (void)set_text(new_tab, "Neuer Tab");   // the menu that shows it renders once this turn ends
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
// Runs `task` on the main thread once the work queued before it ran (App::post_to_main).
using MenuRenderPoster = std::function<void(std::function<void()> task)>;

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

  // Roots only: where changes below are shown. None: not shown (yet). With a poster the
  // changes of one turn are rendered together, by a task posted at the first of them.
  void set_renderer(MenuRenderer renderer, MenuRenderPoster poster = {}) {
    renderer_ = std::move(renderer);
    poster_ = std::move(poster);
  }
  // Roots only: changes made and not yet rendered.
  std::size_t pending_changes() const { return undo_.size(); }

  // The entries as the platform's plain tree.
  platform::Menu to_platform() const;

 private:
  friend Result<void> set_text(const MenuHandle&, std::string);
  friend Result<void> set_enabled(const MenuHandle&, bool);
  friend Result<void> insert(const MenuHandle&, MenuHandle, std::size_t);
  friend Result<void> remove(const MenuHandle&, const MenuHandle&);
  friend Result<void> replace_entries(const MenuHandle&, std::vector<MenuHandle>);
  friend Result<void> render(const MenuHandle&);
  friend Result<void> show_now(const MenuHandle&);
  friend Result<void> changed(MenuNode&, std::function<void()>);
  friend void render_pending(const std::weak_ptr<MenuNode>&);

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
  MenuRenderPoster poster_;
  // Roots only: how to take back each change not yet rendered, oldest first.
  std::vector<std::function<void()>> undo_;
  bool render_posted_ = false;
  // Roots only: the text of the tree the desktop last took; empty before the first render.
  std::string shown_text_;
  std::weak_ptr<MenuNode> self_;
};

// Each change is shown through the root above the object. Without a poster it renders at
// once; when that fails the change is undone and the facility's error returned. With one
// the change succeeds and is rendered with the turn's others; when that render fails,
// every change it carried is undone, newest first, so the menus hold what the desktop
// shows, and the facility's error is logged.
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
// Shows a root through its renderer now (nothing without one), with the changes not yet
// rendered; when that fails those changes are undone.
Result<void> render(const MenuHandle& root);
// Shows the root above `node` now, with the changes not yet rendered, for a writer that
// must answer with the desktop's refusal: when that fails the changes stay in the menus
// (the next render shows them) and the facility's error is returned.
Result<void> show_now(const MenuHandle& node);

// The top-level entry of `menu` with this id, or null.
MenuHandle find_menu_item_by_id(const MenuHandle& menu, std::string_view id);

}  // namespace tessaran::menus
