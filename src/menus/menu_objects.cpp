#include "menus/menu_objects.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace tessaran::menus {

namespace {

// Ids for the objects the program names none for; nothing matches them.
std::string facility_id(std::string_view kind) {
  static std::atomic<std::uint64_t> next{1};
  return fmt::format("tessaran-{}-{}", kind, next.fetch_add(1));
}

MenuHandle make(MenuNode* node) { return MenuHandle(node); }

}  // namespace

MenuNode::MenuNode(NodeKind kind, std::string id, std::string text)
    : kind_(kind), id_(std::move(id)), text_(std::move(text)) {}

MenuHandle MenuNode::item(std::string id, std::string text, bool enabled, std::string accelerator) {
  auto node = make(new MenuNode(NodeKind::Item, std::move(id), std::move(text)));
  node->enabled_ = enabled;
  node->accelerator_ = std::move(accelerator);
  node->self_ = node;
  return node;
}

MenuHandle MenuNode::check(std::string id, std::string text, bool enabled, bool checked) {
  auto node = make(new MenuNode(NodeKind::Check, std::move(id), std::move(text)));
  node->enabled_ = enabled;
  node->checked_ = checked;
  node->self_ = node;
  return node;
}

MenuHandle MenuNode::icon(std::string id, std::string text, bool enabled, std::vector<std::uint8_t> rgba,
                          std::uint32_t width, std::uint32_t height) {
  auto node = make(new MenuNode(NodeKind::Icon, std::move(id), std::move(text)));
  node->enabled_ = enabled;
  node->icon_rgba_ = std::move(rgba);
  node->icon_width_ = width;
  node->icon_height_ = height;
  node->self_ = node;
  return node;
}

MenuHandle MenuNode::standard(platform::StandardItem action, std::string text, std::string accelerator) {
  auto node = make(new MenuNode(NodeKind::Standard, facility_id("standard"), std::move(text)));
  node->standard_ = action;
  node->accelerator_ = std::move(accelerator);
  node->self_ = node;
  return node;
}

MenuHandle MenuNode::separator() {
  auto node = make(new MenuNode(NodeKind::Separator, facility_id("separator"), {}));
  node->self_ = node;
  return node;
}

MenuHandle MenuNode::submenu(std::string text, bool enabled) {
  auto node = make(new MenuNode(NodeKind::Submenu, facility_id("submenu"), std::move(text)));
  node->enabled_ = enabled;
  node->self_ = node;
  return node;
}

MenuHandle MenuNode::menu() {
  auto node = make(new MenuNode(NodeKind::Menu, facility_id("menu"), {}));
  node->self_ = node;
  return node;
}

platform::MenuItem MenuNode::to_item() const {
  using platform::MenuItem;
  MenuItem out;
  switch (kind_) {
    case NodeKind::Item:
      out = MenuItem::item(id_, text_, accelerator_);
      break;
    case NodeKind::Check:
      out = MenuItem::check(id_, text_, checked_);
      break;
    case NodeKind::Icon:
      out = MenuItem::icon(id_, text_, icon_rgba_, icon_width_, icon_height_);
      break;
    case NodeKind::Standard:
      out = MenuItem::standard_item(id_, standard_, text_, accelerator_);
      break;
    case NodeKind::Separator:
      return MenuItem::separator();
    case NodeKind::Submenu:
    case NodeKind::Menu: {
      std::vector<MenuItem> items;
      items.reserve(children_.size());
      for (const auto& child : children_) items.push_back(child->to_item());
      out = MenuItem::submenu(id_, text_, std::move(items));
      break;
    }
  }
  out.enabled = enabled_;
  return out;
}

platform::Menu MenuNode::to_platform() const {
  std::vector<platform::MenuItem> items;
  items.reserve(children_.size());
  for (const auto& child : children_) items.push_back(child->to_item());
  // Ids may repeat (two Recent Downloads entries of one id): the tree is taken as it is.
  return platform::Menu(std::move(items));
}

// The shown root above `node`, rendered again; success when nothing above is shown.
Result<void> render_shown(MenuNode& node) {
  MenuNode* current = &node;
  while (auto parent = current->parent_.lock()) current = parent.get();
  if (!current->renderer_) return {};
  return current->renderer_(current->to_platform());
}

Result<void> render(const MenuHandle& root) {
  if (!root || !root->renderer_) return {};
  return root->renderer_(root->to_platform());
}

Result<void> set_text(const MenuHandle& node, std::string text) {
  std::string old = std::exchange(node->text_, std::move(text));
  if (auto shown = render_shown(*node); !shown) {
    node->text_ = std::move(old);
    return shown;
  }
  return {};
}

Result<void> set_enabled(const MenuHandle& node, bool enabled) {
  const bool old = std::exchange(node->enabled_, enabled);
  if (auto shown = render_shown(*node); !shown) {
    node->enabled_ = old;
    return shown;
  }
  return {};
}

Result<void> insert(const MenuHandle& menu, MenuHandle child, std::size_t position) {
  if (!menu->is_container()) return fail("menu entry is not a menu");
  if (child->attached()) return fail("menu entry is already in a menu");
  position = std::min(position, menu->children_.size());
  child->parent_ = menu->self_;
  menu->children_.insert(menu->children_.begin() + static_cast<std::ptrdiff_t>(position), child);
  if (auto shown = render_shown(*menu); !shown) {
    menu->children_.erase(menu->children_.begin() + static_cast<std::ptrdiff_t>(position));
    child->parent_.reset();
    return shown;
  }
  return {};
}

Result<void> append(const MenuHandle& menu, MenuHandle child) {
  const std::size_t end = menu->entries().size();
  return insert(menu, std::move(child), end);
}

Result<void> remove(const MenuHandle& menu, const MenuHandle& child) {
  auto& children = menu->children_;
  auto it = std::find(children.begin(), children.end(), child);
  if (it == children.end()) return fail("menu entry not found");
  const auto index = it - children.begin();
  children.erase(it);
  child->parent_.reset();
  if (auto shown = render_shown(*menu); !shown) {
    children.insert(children.begin() + index, child);
    child->parent_ = menu->self_;
    return shown;
  }
  return {};
}

Result<void> replace_entries(const MenuHandle& menu, std::vector<MenuHandle> entries) {
  if (!menu->is_container()) return fail("menu entry is not a menu");
  for (const auto& entry : entries) {
    if (entry->attached() && entry->parent_.lock() != menu) return fail("menu entry is already in a menu");
  }
  std::vector<MenuHandle> old = std::exchange(menu->children_, {});
  for (const auto& entry : old) entry->parent_.reset();
  for (const auto& entry : entries) entry->parent_ = menu->self_;
  menu->children_ = std::move(entries);
  if (auto shown = render_shown(*menu); !shown) {
    for (const auto& entry : menu->children_) entry->parent_.reset();
    menu->children_ = std::move(old);
    for (const auto& entry : menu->children_) entry->parent_ = menu->self_;
    return shown;
  }
  return {};
}

MenuHandle find_menu_item_by_id(const MenuHandle& menu, std::string_view id) {
  if (!menu) return nullptr;
  for (const auto& entry : menu->entries()) {
    if (entry->kind() != NodeKind::Separator && entry->id() == id) return entry;
  }
  return nullptr;
}

}  // namespace tessaran::menus
