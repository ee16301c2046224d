#pragma once

// Native menus and tray: the application menu and its registry of translatable entries,
// the tray and its Sync entries, the Recent Downloads submenus, re-labelling in a new
// language, the replay of writes refused during a popup, and the native-shell set-up.
//
//   Result<void> set_up = setup_native_shell(app, neighbours);   // setup's phase
//   apply_sync_menu_visibility(app, true);                        // the Sync flag changed
//   store_tray_sync_status(app, {kind, count});                   // a new Sync state
//   (void)replace_recent_downloads(app, items);                  // the page's list
//
// Everything that touches a menu runs on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "framework/app.h"
#include "i18n/i18n.h"
#include "menus/menu_objects.h"

namespace tessaran::menus {

inline constexpr std::string_view kTrayId = "tessaran-tray";

// ---------------------------------------------------------------------------
// Registry

// The catalog string an entry shows: 0-49 the first fifty texts in declaration order,
// 50 `sync.folders`.
using NativeMenuItemKind = std::uint8_t;
inline constexpr NativeMenuItemKind kMaxNativeMenuItemKind = 50;

enum class NativeMenuEntryVariant : std::uint8_t { Item, Submenu, Standard };

struct NativeMenuEntry {
  NativeMenuEntryVariant variant = NativeMenuEntryVariant::Item;
  MenuHandle handle;
  NativeMenuItemKind kind = 0;
};

// Complete after setup and fixed afterwards.
struct NativeMenuRegistry {
  std::vector<NativeMenuEntry> entries;
};

const MenuHandle& register_menu_item(NativeMenuRegistry& registry, const MenuHandle& item, NativeMenuItemKind kind);
const MenuHandle& register_submenu(NativeMenuRegistry& registry, const MenuHandle& submenu, NativeMenuItemKind kind);
const MenuHandle& register_predefined_item(NativeMenuRegistry& registry, const MenuHandle& item,
                                           NativeMenuItemKind kind);

// The text of a kind; "{appName}" filled in the templates (0, 1, 6, 9, 48).
std::string native_menu_item_text(NativeMenuItemKind kind, const i18n::NativeShellTranslations& copy,
                                  std::string_view product_name);

// Every "{name}" in `text` replaced by `value`.
std::string fill_template_placeholder(std::string_view text, std::string_view name, std::string_view value);

// ---------------------------------------------------------------------------
// Application menu

struct AppMenuBuild {
  NativeMenuRegistry registry;
  MenuHandle menu_bar;
  MenuHandle recent_downloads;
  MenuHandle file_menu;
};

// The whole menu from the current texts; the first error of the facility ends it.
[[nodiscard]] Result<AppMenuBuild> build_app_menu(const framework::App& app);

// The application-wide menu as installed by setup (what `show_app_menu` pops up).
struct InstalledAppMenu {
  MenuHandle menu_bar;
};

// ---------------------------------------------------------------------------
// Recent Downloads

inline constexpr std::string_view kRecentDownloadPrefix = "recent-download-";
inline constexpr std::size_t kMaxRecentDownloadsShown = 10;

struct RecentDownloadMenuItem {
  std::string id;
  std::string label;
  bool operator==(const RecentDownloadMenuItem&) const = default;
};

struct RecentDownloadsMenus {
  RecentDownloadsMenus(MenuHandle app, MenuHandle tray) : app_submenu(std::move(app)), tray_submenu(std::move(tray)) {}
  MenuHandle app_submenu;
  MenuHandle tray_submenu;
  Guarded<std::vector<RecentDownloadMenuItem>> items;
};

// A submenu titled `recentDownloads.title`, filled with the empty list.
[[nodiscard]] Result<MenuHandle> recent_downloads_submenu(const i18n::NativeShellTranslations& copy);
// Rebuilds one submenu: at most ten entries, a separator and Clear; or the disabled
// "no-recent-downloads" for an empty list.
[[nodiscard]] Result<void> fill_recent_downloads_menu(const MenuHandle& submenu,
                                                      const std::vector<RecentDownloadMenuItem>& entries,
                                                      const i18n::NativeShellTranslations& copy);
// The first ten of the list (what the submenus show), or "Recent downloads are unavailable".
[[nodiscard]] Result<std::vector<RecentDownloadMenuItem>> recent_downloads_shown(RecentDownloadsMenus& menus);
// Both submenus from the stored list in the current texts; nothing before setup.
[[nodiscard]] Result<void> refresh_tray_menu(const framework::App& app);
// What `set_recent_downloads_menu` does once its argument is read: checks the prefix,
// replaces the list, and refreshes both submenus unless a popup is open (then the
// replay does). Errors: "Recent download menu ids must use the reserved prefix",
// "Native menus are not available", "Recent downloads are unavailable", or the refresh's.
[[nodiscard]] Result<void> replace_recent_downloads(const framework::App& app,
                                                    std::vector<RecentDownloadMenuItem> items);

// ---------------------------------------------------------------------------
// Tray and Sync entries

// The tray's aggregate Sync status: kind 0 noFolders, 1 attention (count), 2 syncing,
// 3 starting, 4 allPaused, 5 upToDateWithPaused (count), 6 upToDate.
struct TraySyncStatus {
  std::uint8_t kind = 0;
  std::uint64_t count = 0;
  bool operator==(const TraySyncStatus&) const = default;
};

struct NativeMenuHandles {
  NativeMenuHandles(MenuHandle file, MenuHandle tray, MenuHandle file_folders, MenuHandle tray_folders,
                    MenuHandle status_item, MenuHandle separator)
      : file_menu(std::move(file)),
        tray_menu(std::move(tray)),
        file_sync_folders(std::move(file_folders)),
        tray_sync_folders(std::move(tray_folders)),
        sync_status(std::move(status_item)),
        sync_separator(std::move(separator)) {}
  MenuHandle file_menu;
  MenuHandle tray_menu;
  MenuHandle file_sync_folders;
  MenuHandle tray_sync_folders;
  MenuHandle sync_status;
  MenuHandle sync_separator;
  Guarded<std::optional<TraySyncStatus>> status;
};

// The status line for a kind and count in these texts and locale.
std::string sync_status_text(const i18n::NativeShellTranslations& copy, std::string_view locale, std::uint8_t kind,
                             std::uint64_t count);

// Shows or hides the Sync entries: the engine's flag decides once a flag reader is set,
// else `requested`. Refused while a popup is open (the replay repeats it).
void set_sync_menu_visibility(const framework::App& app, bool requested);
// Posts set_sync_menu_visibility to the main thread.
void apply_sync_menu_visibility(const framework::App& app, bool visible);
// The Sync flag of the engine, set once the engine is managed; unset: the request decides.
using SyncFlagReader = std::function<std::optional<bool>(const framework::App&)>;
void set_sync_flag_reader(SyncFlagReader reader);

// Main thread: sets the tray's "sync-status" line from the cached status.
void update_tray_sync_status(const framework::App& app);
// Posts to the main thread: stores the status and updates the line unless a popup is open.
void store_tray_sync_status(const framework::App& app, TraySyncStatus status);

// ---------------------------------------------------------------------------
// Re-labelling and replay

// Writes the texts into every registered entry, both Recent Downloads submenus, the
// tray's status line and the secondary windows' titles; success without a write while
// a popup is open. The menus show the texts before it returns, each in one render; a menu
// that could not take them keeps its old texts, and its error is returned.
[[nodiscard]] Result<void> apply_native_locale(const framework::App& app, const i18n::NativeCopySnapshot& copy);

// Runs the recorded writes once each: visibility, locale, recent downloads, tray status,
// prewarm.
void replay_skipped_native_writes(const framework::App& app);

// ---------------------------------------------------------------------------
// Set-up

// Setup's native-shell phase: the replay slot, the application menu (installed, bar
// hidden), the tray and the Sync entries, the three states. The first error ends it.
[[nodiscard]] Result<void> setup_native_shell(const framework::App& app);

}  // namespace tessaran::menus
