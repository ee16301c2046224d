// The two Recent Downloads submenus and the list the shell page hands over.

#include <algorithm>

#include <fmt/format.h>

#include "menus/native_menu_guard.h"
#include "menus/native_menus.h"

namespace tessaran::menus {

Result<MenuHandle> recent_downloads_submenu(const i18n::NativeShellTranslations& copy) {
  auto submenu = MenuNode::submenu(copy.recentDownloads.title);
  if (auto filled = fill_recent_downloads_menu(submenu, {}, copy); !filled) return propagate(filled);
  return submenu;
}

Result<void> fill_recent_downloads_menu(const MenuHandle& submenu, const std::vector<RecentDownloadMenuItem>& entries,
                                        const i18n::NativeShellTranslations& copy) {
  std::vector<MenuHandle> next;
  if (entries.empty()) {
    next.push_back(MenuNode::item("no-recent-downloads", copy.recentDownloads.empty, false));
  } else {
    const std::size_t shown = std::min(entries.size(), kMaxRecentDownloadsShown);
    for (std::size_t i = 0; i < shown; ++i) next.push_back(MenuNode::item(entries[i].id, entries[i].label));
    next.push_back(MenuNode::separator());
    next.push_back(MenuNode::item("clear-recent-downloads", copy.recentDownloads.clear));
  }
  // One render for the whole list.
  return replace_entries(submenu, std::move(next));
}

Result<std::vector<RecentDownloadMenuItem>> recent_downloads_shown(RecentDownloadsMenus& menus) {
  auto items = menus.items.lock();
  if (!items) return fail("Recent downloads are unavailable");
  // Only what the menus show is copied, however long the stored list is.
  const auto& all = **items;
  const auto shown = static_cast<std::ptrdiff_t>(std::min(all.size(), kMaxRecentDownloadsShown));
  return std::vector<RecentDownloadMenuItem>(all.begin(), all.begin() + shown);
}

Result<void> refresh_tray_menu(const framework::App& app) {
  auto* menus = app.try_state<RecentDownloadsMenus>();
  if (menus == nullptr) return {};
  auto entries = recent_downloads_shown(*menus);
  if (!entries) return propagate(entries);
  const auto copy = i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>()).translations;
  // Each menu is shown at once, so the page hears of a desktop that refused it; what was
  // written stays, and the next refresh rebuilds it whole.
  for (const auto& [submenu, refused] : {std::pair{&menus->app_submenu, "Could not update the app menu: {}"},
                                         std::pair{&menus->tray_submenu, "Could not update the tray menu: {}"}}) {
    auto filled = fill_recent_downloads_menu(*submenu, *entries, copy);
    if (filled) filled = show_now(*submenu);
    if (!filled) return fail(fmt::format(fmt::runtime(refused), filled.error()));
  }
  return {};
}

Result<void> replace_recent_downloads(const framework::App& app, std::vector<RecentDownloadMenuItem> items) {
  for (const auto& item : items) {
    if (!item.id.starts_with(kRecentDownloadPrefix)) {
      return fail("Recent download menu ids must use the reserved prefix");
    }
  }
  auto* menus = app.try_state<RecentDownloadsMenus>();
  if (menus == nullptr) return fail("Native menus are not available");
  {
    auto stored = menus->items.lock();
    if (!stored) return fail("Recent downloads are unavailable");
    **stored = std::move(items);
  }
  if (!native_menu_write_allowed(kWriteRecentDownloadsMenu)) return {};
  return refresh_tray_menu(app);
}

}  // namespace tessaran::menus
