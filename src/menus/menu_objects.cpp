#include "menus/menu_objects.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/log/log.h"

namespace tessaran::menus {

namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib::menus";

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

Result<void> changed(MenuNode& node, std::function<void()> undo);
void render_pending(const std::weak_ptr<MenuNode>& weak);

namespace {

// Takes back every change not yet rendered, newest first.
void undo_pending(std::vector<std::function<void()>>& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
  undo.clear();
}

}  // namespace

Result<void> render(const MenuHandle& root) {
  if (!root || !root->renderer_) return {};
  // A render posted and not run (held back by a popup) does not keep later changes from posting.
  root->render_posted_ = false;
  auto undo = std::exchange(root->undo_, {});
  const platform::Menu menu = root->to_platform();
  auto shown = root->renderer_(menu);
  if (shown) {
    root->shown_text_ = menu.render_text();
    return shown;
  }
  undo_pending(undo);
  // An entry re-labelled while out of the menu comes back with its new text: the desktop is
  // given the tree once more (also when what it shows is not known yet), so it shows what
  // the menu holds.
  const platform::Menu model = root->to_platform();
  if (std::string text = model.render_text(); text != root->shown_text_) {
    if (root->renderer_(model)) root->shown_text_ = std::move(text);
  }
  return shown;
}

Result<void> show_now(const MenuHandle& node) {
  if (!node) return {};
  MenuNode* root = node.get();
  while (auto parent = root->parent_.lock()) root = parent.get();
  if (!root->renderer_ || root->undo_.empty()) return {};
  // A render posted for these changes finds nothing left to show.
  root->undo_.clear();
  const platform::Menu menu = root->to_platform();
  auto shown = root->renderer_(menu);
  if (shown) root->shown_text_ = menu.render_text();
  return shown;
}

void render_pending(const std::weak_ptr<MenuNode>& weak) {
  auto root = weak.lock();
  if (!root) return;
  root->render_posted_ = false;
  if (root->undo_.empty()) return;  // rendered already, by render()
  const std::size_t changes = root->undo_.size();
  if (auto shown = render(root); !shown) {
    log::warn(kTarget, "menu: could not show {} change(s) to a menu, so they were undone: {}", changes, shown.error());
  }
}

// `undo` takes back the change just made to `node`. Rendered at once without a poster (the
// change undone when that fails), with the turn's others otherwise; success when nothing
// above is shown.
Result<void> changed(MenuNode& node, std::function<void()> undo) {
  MenuNode* root = &node;
  while (auto parent = root->parent_.lock()) root = parent.get();
  if (!root->renderer_) return {};
  if (!root->poster_) {
    if (auto shown = root->renderer_(root->to_platform()); !shown) {
      undo();
      return shown;
    }
    return {};
  }
  root->undo_.push_back(std::move(undo));
  if (!std::exchange(root->render_posted_, true)) {
    root->poster_([weak = root->self_] { render_pending(weak); });
  }
  return {};
}

// The undo steps hold the menus weakly: a root keeps its steps, and a menu that is gone
// has nothing to take back.
Result<void> set_text(const MenuHandle& node, std::string text) {
  std::string old = std::exchange(node->text_, std::move(text));
  return changed(*node, [weak = node->self_, old = std::move(old)]() mutable {
    if (auto live = weak.lock()) live->text_ = std::move(old);
  });
}

Result<void> set_enabled(const MenuHandle& node, bool enabled) {
  const bool old = std::exchange(node->enabled_, enabled);
  return changed(*node, [weak = node->self_, old] {
    if (auto live = weak.lock()) live->enabled_ = old;
  });
}

Result<void> insert(const MenuHandle& menu, MenuHandle child, std::size_t position) {
  if (!menu->is_container()) return fail("menu entry is not a menu");
  if (child->attached()) return fail("menu entry is already in a menu");
  position = std::min(position, menu->children_.size());
  child->parent_ = menu->self_;
  menu->children_.insert(menu->children_.begin() + static_cast<std::ptrdiff_t>(position), child);
  return changed(*menu, [weak = menu->self_, child] {
    auto live = weak.lock();
    if (!live) return;
    auto& children = live->children_;
    if (auto it = std::find(children.begin(), children.end(), child); it != children.end()) children.erase(it);
    child->parent_.reset();
  });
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
  return changed(*menu, [weak = menu->self_, child, index] {
    auto live = weak.lock();
    // An entry put into another menu since stays there.
    if (!live || child->attached()) return;
    auto& entries = live->children_;
    entries.insert(entries.begin() + std::min(index, static_cast<std::ptrdiff_t>(entries.size())), child);
    child->parent_ = live->self_;
  });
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
  return changed(*menu, [weak = menu->self_, old = std::move(old)]() mutable {
    auto live = weak.lock();
    if (!live) return;
    for (const auto& entry : live->children_) entry->parent_.reset();
    live->children_.clear();
    // An entry put into another menu since stays there.
    for (auto& entry : old) {
      if (entry->attached()) continue;
      entry->parent_ = live->self_;
      live->children_.push_back(std::move(entry));
    }
  });
}

MenuHandle find_menu_item_by_id(const MenuHandle& menu, std::string_view id) {
  if (!menu) return nullptr;
  for (const auto& entry : menu->entries()) {
    if (entry->kind() != NodeKind::Separator && entry->id() == id) return entry;
  }
  return nullptr;
}

}  // namespace tessaran::menus
