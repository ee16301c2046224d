// Re-labelling every native text in place, and the replay of writes refused during a popup.

#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "menus/native_menu_guard.h"
#include "menus/native_menus.h"
#include "tabs/tabs.h"

namespace tessaran::menus {

namespace {
constexpr std::string_view kTarget = "tessaran_desktop_lib";
}  // namespace

// Everything that is only read (the recent downloads, the cached Sync status) is read before the
// first write, so a failed read leaves every label as it was. After that the first failing write
// ends the run, and the labels already changed keep their new text. A refusal by the guard also
// returns success, so the caller cannot tell it from a finished relabel.
Result<void> apply_native_locale(const framework::App& app, const i18n::NativeCopySnapshot& copy) {
  if (!native_menu_write_allowed(kWriteNativeLocaleApply)) return {};
  const std::string product = tabs::app_product_name();
  const auto& texts = copy.translations;

  // A null pointer means the menus are not set up, and their step below is skipped. The entries
  // are read once, so the app and tray submenus are refilled from the same list.
  auto* recent = app.try_state<RecentDownloadsMenus>();
  std::vector<RecentDownloadMenuItem> entries;
  if (recent != nullptr) {
    auto snapshot = recent_downloads_shown(*recent);
    if (!snapshot) return propagate(snapshot);
    entries = std::move(*snapshot);
  }
  auto* handles = app.try_state<NativeMenuHandles>();
  std::optional<TraySyncStatus> cached;
  if (handles != nullptr) {
    // The guard lives only in this block, so the status lock is free again before any menu or
    // window is written.
    auto status = handles->status.lock();
    if (!status) return fail("The cached Sync status is unavailable");
    cached = **status;
  }

  // An entry keeps its kind, from which its text is worked out afresh. The tray's ordinary items
  // and both Sync Folders entries share this registry with the app menu. The Sync status line is
  // not in it, because its text also depends on the cached status, so it has its own step below.
  if (auto* registry = app.try_state<NativeMenuRegistry>()) {
    for (const auto& entry : registry->entries) {
      if (auto set = menus::set_text(entry.handle, native_menu_item_text(entry.kind, texts, product)); !set) {
        return fail(fmt::format("Could not update native menu text: {}", set.error()));
      }
    }
  }
  if (recent != nullptr) {
    if (auto filled = fill_recent_downloads_menu(recent->app_submenu, entries, texts); !filled) {
      return fail(fmt::format("Could not update app recent downloads: {}", filled.error()));
    }
    if (auto filled = fill_recent_downloads_menu(recent->tray_submenu, entries, texts); !filled) {
      return fail(fmt::format("Could not update tray recent downloads: {}", filled.error()));
    }
  }
  // Written through the handle and not looked up in the tray, so a line that is hidden at the
  // moment is relabelled too. With no status stored yet it gets the base text.
  if (handles != nullptr) {
    const std::string line =
        cached ? sync_status_text(texts, copy.locale, cached->kind, cached->count) : texts.sync.status.base;
    if (auto set = menus::set_text(handles->sync_status, line); !set) {
      return fail(fmt::format("Could not update tray Sync status: {}", set.error()));
    }
  }
  // Shown now rather than at the turn's end, so the caller hears of a menu that refused them;
  // the texts written stay (the next render shows them), as every write before a failure does.
  std::vector<MenuHandle> roots;
  if (const auto* installed = app.try_state<InstalledAppMenu>()) roots.push_back(installed->menu_bar);
  if (handles != nullptr) roots.push_back(handles->tray_menu);
  for (const auto& root : roots) {
    if (!root || root->pending_changes() == 0) continue;
    if (auto shown = show_now(root); !shown) {
      return fail(fmt::format("Could not update native menu text: {}", shown.error()));
    }
  }
  const std::pair<std::string_view, const std::string*> titles[] = {{"about", &texts.windows.about},
                                                                    {"feedback", &texts.windows.feedback},
                                                                    {"preferences", &texts.windows.preferences}};
  // A window that is not open has no title to change and is passed over; this is no failure.
  for (const auto& [label, title] : titles) {
    auto window = tabs::get_webview_window(app, label);
    if (!window) continue;
    if (auto set = window->set_title(fill_template_placeholder(*title, "appName", product)); !set) {
      return fail(fmt::format("Could not update the {} window title: {}", label, set.error()));
    }
  }
  return {};
}

// Runs from the callback that setup_native_shell stores in the popup slot. One step's failure is
// logged and the next still runs. Visibility comes before the status text because
// update_tray_sync_status writes only a line it finds in the tray, and the first step may be what
// puts it there.
void replay_skipped_native_writes(const framework::App& app) {
  const std::uint8_t skipped = take_skipped_native_writes();
  if (skipped == 0) return;
  log::debug(kTarget, "native-menu: replaying skipped writes");
  // Each write from the state of this moment; the engine's flag decides visibility.
  if (skipped & kSkippedSyncMenuVisibility) set_sync_menu_visibility(app, true);
  if (skipped & kSkippedNativeLocaleApply) {
    const auto copy = i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>());
    if (auto applied = apply_native_locale(app, copy); !applied) {
      log::warn(kTarget, "native-menu: could not replay locale apply: {}", applied.error());
    }
  }
  if (skipped & kSkippedRecentDownloadsMenu) {
    if (auto refreshed = refresh_tray_menu(app); !refreshed) {
      log::warn(kTarget, "native-menu: could not replay recent downloads: {}", refreshed.error());
    }
  }
  // This call does not ask the guard itself; on the usual path store_tray_sync_status does so
  // before calling it.
  if (skipped & kSkippedTraySyncStatus) update_tray_sync_status(app);
  if (skipped & kSkippedSyncWindowPrewarm) tabs::spawn_sync_window_prewarm(app);
  // Last: the writes above are shown with what waited for the popup to close.
  if (skipped & kSkippedMenuRender) {
    std::vector<MenuHandle> roots;
    if (const auto* installed = app.try_state<InstalledAppMenu>()) roots.push_back(installed->menu_bar);
    if (const auto* handles = app.try_state<NativeMenuHandles>()) roots.push_back(handles->tray_menu);
    for (const auto& root : roots) {
      // A menu already brought up to date by an earlier step, such as the locale replay, has
      // nothing pending and is not sent again.
      if (root->pending_changes() == 0) continue;
      if (auto shown = render(root); !shown) {
        log::warn(kTarget, "native-menu: could not show the menu changes made before the popup: {}", shown.error());
      }
    }
  }
}

}  // namespace tessaran::menus
