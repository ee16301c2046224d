/*
 * Builds and edits menu trees held as nested vectors of MenuItem, and renders them as text. Edits
 * by id go through a depth-first search of the whole tree. Insertions first pass check_ids_free,
 * which compares the new item's ids with each other and with the tree, so a refused insertion
 * changes nothing. Pointers returned by the search point into the vectors, so an insertion or
 * removal can invalidate them.
 */
#include "platform/menu.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessaran::platform {

namespace {

// Returns the first match in display order, a parent before its children. The pointer is good only
// until the vector holding the item, or one further up the tree, changes.
MenuItem* find_in(std::vector<MenuItem>& items, std::string_view id) {
  for (auto& item : items) {
    if (item.kind != MenuItem::Kind::Separator && item.id == id) return &item;
    if (auto* found = find_in(item.items, id)) return found;
  }
  return nullptr;
}

// Erasing a submenu takes everything below it along. The return straight after erase matters,
// because the loop's iterator is no longer valid.
bool remove_in(std::vector<MenuItem>& items, std::string_view id) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->kind != MenuItem::Kind::Separator && it->id == id) {
      items.erase(it);
      return true;
    }
    if (remove_in(it->items, id)) return true;
  }
  return false;
}

// A submenu's children follow directly after its own row, one level deeper. A checked item "Keep
// in tray" with the id "keep" inside a top-level submenu is rendered at depth 1 as two spaces and
// then "[x] Keep in tray #keep".
void render(const std::vector<MenuItem>& items, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  for (const auto& item : items) {
    out += indent;
    if (item.kind == MenuItem::Kind::Separator) {
      out += "---\n";
      continue;
    }
    if (!item.enabled) out += "[disabled] ";
    if (item.kind == MenuItem::Kind::Check) out += item.checked ? "[x] " : "[ ] ";
    if (item.kind == MenuItem::Kind::Icon) out += "[icon] ";
    if (item.kind == MenuItem::Kind::Standard) out += fmt::format("[standard:{}] ", standard_item_name(item.standard));
    out += item.text;
    if (item.kind == MenuItem::Kind::Submenu) out += " >";
    if (!item.accelerator.empty()) out += fmt::format(" ({})", item.accelerator);
    out += fmt::format(" #{}\n", item.id);
    if (item.kind == MenuItem::Kind::Submenu) render(item.items, depth + 1, out);
  }
}

// The views point into the item's own strings, so the item must stay alive and unmoved while the
// list is in use.
void collect_ids(const MenuItem& item, std::vector<std::string_view>& ids) {
  if (item.kind != MenuItem::Kind::Separator) ids.push_back(item.id);
  for (const auto& child : item.items) collect_ids(child, ids);
}

Result<void> not_found(std::string_view id) { return fail(fmt::format("menu item id `{}` not found", id)); }

}  // namespace

std::string_view standard_item_name(StandardItem item) {
  switch (item) {
    case StandardItem::Quit:
      return "quit";
    case StandardItem::Cut:
      return "cut";
    case StandardItem::Copy:
      return "copy";
    case StandardItem::Paste:
      return "paste";
    case StandardItem::FullScreen:
      return "full-screen";
    case StandardItem::Minimize:
      return "minimize";
    case StandardItem::Maximize:
      return "maximize";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

MenuItem MenuItem::icon(std::string id, std::string text, std::vector<std::uint8_t> rgba, std::uint32_t width,
                        std::uint32_t height) {
  MenuItem m;
  m.kind = Kind::Icon;
  m.id = std::move(id);
  m.text = std::move(text);
  m.icon_rgba = std::move(rgba);
  m.icon_width = width;
  m.icon_height = height;
  return m;
}

MenuItem MenuItem::standard_item(std::string id, StandardItem action, std::string text, std::string accelerator) {
  MenuItem m;
  m.kind = Kind::Standard;
  m.id = std::move(id);
  m.standard = action;
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::item(std::string id, std::string text, std::string accelerator) {
  MenuItem m;
  m.kind = Kind::Item;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::check(std::string id, std::string text, bool checked) {
  MenuItem m;
  m.kind = Kind::Check;
  m.id = std::move(id);
  m.text = std::move(text);
  m.checked = checked;
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

MenuItem MenuItem::submenu(std::string id, std::string text, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.id = std::move(id);
  m.text = std::move(text);
  m.items = std::move(items);
  return m;
}

Menu::Menu(std::vector<MenuItem> items) : items_(std::move(items)) {}

// Compares each id with the later ones of the same item and then with the tree, so a submenu with
// two children both called "open" is refused even by an empty menu. An empty id fails too, except
// on separators, which collect_ids leaves out.
Result<void> Menu::check_ids_free(const MenuItem& item) const {
  std::vector<std::string_view> ids;
  collect_ids(item, ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].empty()) return fail("menu item without an id");
    bool repeated = std::find(ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, ids.end(), ids[i]) != ids.end();
    if (repeated || contains(ids[i])) return fail(fmt::format("menu item id `{}` is already in use", ids[i]));
  }
  return {};
}

Result<void> Menu::append(MenuItem item) { return insert(items_.size(), std::move(item)); }

// The ids are checked before the item is moved from. A position past the end is clamped: 9 in a
// menu of 3 items inserts at 3.
Result<void> Menu::insert(std::size_t position, MenuItem item) {
  if (auto ok = check_ids_free(item); !ok) return ok;
  position = std::min(position, items_.size());
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
  return {};
}

// An unknown id gives position 0 here and is left to insert_into, which reports it in the same
// words as for a direct call.
Result<void> Menu::append_to(std::string_view submenu_id, MenuItem item) {
  const MenuItem* sub = find(submenu_id);
  std::size_t end = sub != nullptr ? sub->items.size() : 0;
  return insert_into(submenu_id, end, std::move(item));
}

Result<void> Menu::insert_into(std::string_view submenu_id, std::size_t position, MenuItem item) {
  MenuItem* sub = find_mutable(submenu_id);
  if (sub == nullptr) return not_found(submenu_id);
  if (sub->kind != MenuItem::Kind::Submenu) return fail(fmt::format("menu item `{}` is not a submenu", submenu_id));
  // This check only reads the tree, so the sub pointer found above is still valid for the
  // insertion.
  if (auto ok = check_ids_free(item); !ok) return ok;
  position = std::min(position, sub->items.size());
  sub->items.insert(sub->items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
  return {};
}

Result<void> Menu::remove(std::string_view id) {
  if (id.empty() || !remove_in(items_, id)) return not_found(id);
  return {};
}

Result<void> Menu::set_text(std::string_view id, std::string text) {
  MenuItem* item = find_mutable(id);
  if (item == nullptr) return not_found(id);
  item->text = std::move(text);
  return {};
}

Result<void> Menu::set_enabled(std::string_view id, bool enabled) {
  MenuItem* item = find_mutable(id);
  if (item == nullptr) return not_found(id);
  item->enabled = enabled;
  return {};
}

// Other kinds are refused, since render shows the checked flag for Check items alone.
Result<void> Menu::set_checked(std::string_view id, bool checked) {
  MenuItem* item = find_mutable(id);
  if (item == nullptr) return not_found(id);
  if (item->kind != MenuItem::Kind::Check) return fail(fmt::format("menu item `{}` is not a check item", id));
  item->checked = checked;
  return {};
}

// The const_cast lets one search serve both this and find_mutable. find_in itself modifies
// nothing, and the result is const again for the caller.
const MenuItem* Menu::find(std::string_view id) const {
  return id.empty() ? nullptr : find_in(const_cast<std::vector<MenuItem>&>(items_), id);
}

MenuItem* Menu::find_mutable(std::string_view id) { return id.empty() ? nullptr : find_in(items_, id); }

std::string Menu::render_text() const {
  std::string out;
  render(items_, 0, out);
  return out;
}

}  // namespace tessaran::platform
