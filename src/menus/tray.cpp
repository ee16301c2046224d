// The tray, its Sync entries and the status line, and the native-shell set-up.

#include <algorithm>

#include <fmt/format.h>

#include "base/lifecycle.h"
#include "base/log/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "menus/native_menu_guard.h"
#include "menus/native_menus.h"
#include "tabs/tabs.h"

namespace tessaran::menus {

namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib";

// One reader for the whole process, made on first use. It is empty until set_sync_flag_reader
// fills it, and until then the requested visibility stands.
SyncFlagReader& sync_flag_reader() {
  static SyncFlagReader reader;
  return reader;
}

// Sets the main-thread phase for a block and restores the one it found.
class PhaseScope {
 public:
  // The old phase is saved in the initialiser, before the body replaces it, so nested scopes
  // unwind to the phase each one found.
  explicit PhaseScope(AppPhase phase) : saved_(current_app_phase()) { set_app_phase(phase); }
  ~PhaseScope() { set_app_phase(saved_); }
  // A copy would restore the saved phase a second time, possibly over a newer one.
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;

 private:
  AppPhase saved_;
};

// The format arrives as a parameter, so fmt cannot check it while compiling: each text passed here
// must have exactly one {} for the error.
void warn_failed(const Result<void>& outcome, std::string_view format_text) {
  if (!outcome) log::warn(kTarget, fmt::runtime(format_text), outcome.error());
}

// A menu's changes of one main-loop turn go to the desktop together, in a task after them;
// not while a popup holds the menus (its nested loop runs tasks): its close renders them.
MenuRenderPoster turn_poster(const framework::App& app) {
  // The menu keeps this poster and the application keeps the menu, so a strong handle here would
  // make a cycle that holds both alive. Once the application has ended the task is dropped.
  return [weak = framework::WeakApp(app)](std::function<void()> task) {
    auto live = weak.lock();
    if (!live) return;
    // The guard is asked when the task runs, not when it is posted, since a popup may open in
    // between.
    live->post_to_main([task = std::move(task)] {
      if (native_menu_render_allowed()) task();
    });
  };
}

}  // namespace

void set_sync_flag_reader(SyncFlagReader reader) { sync_flag_reader() = std::move(reader); }

// Only kinds 1 and 5 use the count; the others return a fixed text. For kind 5 and count 3, the
// locale's plural form for 3 is picked from upToDateWithPaused and "3" replaces its count
// placeholder. A kind above 5 reads as up to date.
std::string sync_status_text(const i18n::NativeShellTranslations& copy, std::string_view locale, std::uint8_t kind,
                             std::uint64_t count) {
  const auto& status = copy.sync.status;
  switch (kind) {
    case 0:
      return status.noFolders;
    case 1:
    case 5: {
      const auto& forms = kind == 1 ? status.attention : status.upToDateWithPaused;
      return fill_template_placeholder(i18n::select_cardinal_form(locale, count, forms), "count",
                                       std::to_string(count));
    }
    case 2:
      return status.syncing;
    case 3:
      return status.starting;
    case 4:
      return status.allPaused;
    default:
      return status.upToDate;
  }
}

// May be called repeatedly with the same value: entries are looked up by id first, so one already
// present is not inserted twice and one already absent is not removed. The phase is set before the
// guard is asked and is restored on each return.
void set_sync_menu_visibility(const framework::App& app, bool requested) {
  PhaseScope phase(AppPhase::SyncMenuUpdate);
  if (!native_menu_write_allowed(kWriteSyncMenuVisibility)) return;
  bool visible = requested;
  // The flag, when the reader can give one, overrides the request. With no reader or no answer,
  // the request is used as it came.
  if (const auto& reader = sync_flag_reader()) {
    if (auto flag = reader(app)) visible = *flag;
  }
  auto* handles = app.try_state<NativeMenuHandles>();
  if (handles == nullptr) {
    log::warn(kTarget, "sync: no menu handles yet, dropping the visible={} request; the next verdict re-applies it",
              visible);
    return;
  }
  const auto& tray = handles->tray_menu;
  const auto& file = handles->file_menu;
  if (visible) {
    Result<void> shown;
    // The positions count from the order in setup_native_shell, where "open" is first. Status at 0
    // and separator at 1 push "open" to 2, so the folders entry at 3 lands right below it.
    if (!find_menu_item_by_id(tray, "sync-status")) {
      shown = insert(tray, handles->sync_status, 0);
      if (shown) shown = insert(tray, handles->sync_separator, 1);
    }
    // A default Result counts as success, so this also runs when the status line was there
    // already. After a failed insert it is skipped, since position 3 relies on the entries above
    // it.
    if (shown && !find_menu_item_by_id(tray, "sync-folders")) shown = insert(tray, handles->tray_sync_folders, 3);
    warn_failed(shown, "sync: could not show the tray's Sync entries: {}");
    // The File menu has its own check and its own warning, so trouble in the tray does not keep
    // its entry from appearing.
    if (!find_menu_item_by_id(file, "sync-folders")) {
      warn_failed(insert(file, handles->file_sync_folders, 4),
                  "sync: could not show the File menu's Sync Folders\u2026 entry: {}");
    }
    return;
  }
  // Starts as success, and each later tray removal runs only while the ones before it worked.
  Result<void> hidden;
  if (auto item = find_menu_item_by_id(tray, "sync-folders")) hidden = remove(tray, item);
  if (auto status = find_menu_item_by_id(tray, "sync-status"); hidden && status) {
    hidden = remove(tray, status);
    // The separator is removed as the object it is, never as "the entry now first": after
    // a failed insert that entry is "open".
    const auto& entries = tray->entries();
    if (hidden && std::find(entries.begin(), entries.end(), handles->sync_separator) != entries.end()) {
      hidden = remove(tray, handles->sync_separator);
    }
  }
  warn_failed(hidden, "sync: could not hide the tray's Sync entries: {}");
  if (auto item = find_menu_item_by_id(file, "sync-folders")) {
    warn_failed(remove(file, item), "sync: could not hide the File menu's Sync Folders\u2026 entry: {}");
  }
}

// Returns before the menus change: the work is posted to the main thread, and the captured
// application handle serves it there.
void apply_sync_menu_visibility(const framework::App& app, bool visible) {
  app.post_to_main([app, visible] { set_sync_menu_visibility(app, visible); });
}

// Takes no status of its own but reads the cached one and the current texts, so a replay after a
// popup shows the latest of both. It does nothing while no status is stored or the line is not in
// the tray.
void update_tray_sync_status(const framework::App& app) {
  auto* handles = app.try_state<NativeMenuHandles>();
  if (handles == nullptr) return;
  std::optional<TraySyncStatus> cached;
  {
    auto status = handles->status.lock();
    if (!status) {
      log::warn(kTarget, "sync: could not read the tray's logical Sync status");
      return;
    }
    cached = **status;
  }
  if (!cached) return;
  auto item = find_menu_item_by_id(handles->tray_menu, "sync-status");
  if (!item) return;
  const auto copy = i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>());
  const std::string text = sync_status_text(copy.translations, copy.locale, cached->kind, cached->count);
  // Covers the write alone; the early returns above leave the phase untouched.
  PhaseScope phase(AppPhase::SyncMenuUpdate);
  if (auto set = menus::set_text(item, text); !set) {
    log::warn(kTarget, "sync: could not update the tray's Sync status line: {}", set.error());
  }
}

// The cache is filled even when the menu may not be written, so nothing is lost during a popup. If
// counts 2, 5 and 4 arrive while one is open, the cache ends with 4, and a single replay shows
// that.
void store_tray_sync_status(const framework::App& app, TraySyncStatus status) {
  app.post_to_main([app, status] {
    if (auto* handles = app.try_state<NativeMenuHandles>()) {
      // This lock must end with its block, because update_tray_sync_status takes the same one
      // again.
      auto cache = handles->status.lock();
      if (!cache) {
        log::warn(kTarget, "sync: could not retain the tray's logical Sync status");
        return;
      }
      **cache = status;
    }
    if (native_menu_write_allowed(kWriteTraySyncStatus)) update_tray_sync_status(app);
  });
}

// The order matters: the menu bar is shown first, the tray is created before its renderer is
// attached, and the states are stored once their menus are complete. The first error returns at
// once and does not undo the steps already done.
Result<void> setup_native_shell(const framework::App& app) {
  {
    auto slot = lock_native_popup_deferred();
    // Weak: the slot is process-wide and would otherwise keep the application past its
    // desktop, to be destroyed at the program's exit or by the next set-up.
    slot.callback = std::make_shared<std::function<void()>>([weak = framework::WeakApp(app)] {
      if (auto live = weak.lock()) replay_skipped_native_writes(*live);
    });
  }
  auto built = build_app_menu(app);
  if (!built) return propagate(built);
  // Installing it on the desktop; the shell window shows no menu bar on this desktop.
  // Weak: the menus live in the application's states.
  built->menu_bar->set_renderer(
      [weak = framework::WeakApp(app)](const platform::Menu& menu) -> Result<void> {
        auto live = weak.lock();
        if (!live) return fail("the application has ended");
        return live->set_app_menu(menu);
      },
      turn_poster(app));
  if (auto installed = render(built->menu_bar); !installed) return installed;

  const auto copy = i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>()).translations;
  const std::string product = tabs::app_product_name();
  // A reference into built, whose registry is moved into the application near the end. Items have
  // to be registered before that move.
  auto& reg = built->registry;
  auto open = register_menu_item(reg, MenuNode::item("open", copy.tray.open), 44);
  auto preferences = register_menu_item(reg, MenuNode::item("preferences", copy.tray.preferences), 45);
  auto updates = register_menu_item(reg, MenuNode::item("check-updates", copy.tray.checkForUpdates), 46);
  auto feedback = register_menu_item(reg, MenuNode::item("send-feedback", copy.tray.sendFeedback), 47);
  auto recent = recent_downloads_submenu(copy);
  if (!recent) return propagate(recent);
  register_submenu(reg, *recent, 49);
  auto quit = register_menu_item(
      reg, MenuNode::item("quit", fill_template_placeholder(copy.tray.quit, "appName", product)), 48);
  auto tray_menu = MenuNode::menu();
  // set_sync_menu_visibility inserts by fixed position into this list, so a change of order near
  // the top needs its positions changed as well.
  for (const auto& entry :
       {open, *recent, MenuNode::separator(), preferences, updates, feedback, MenuNode::separator(), quit}) {
    if (auto added = append(tray_menu, entry); !added) return added;
  }
  app.emplace_state<RecentDownloadsMenus>(built->recent_downloads, *recent);

  platform::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.tooltip = product;
  // Named for the desktop; the built-in picture replaces it below, so the icon shows
  // whether or not an install put the themed one in place.
  spec.icon_name = "tessaran-desktop";
  // The first menu travels with the spec. Later changes go through the renderer, which is attached
  // only after create_tray because it addresses the tray by its id.
  spec.menu = tray_menu->to_platform();
  spec.menu_on_left_click = true;
  if (auto tray = app.create_tray(spec); !tray) return tray;
  const auto builtin = config::default_window_icon();
  // A failure here is only logged, since the tray already exists and works without this picture.
  if (auto shown = app.platform().shell().set_tray_icon(
          spec.id, platform::Bytes(builtin.rgba.begin(), builtin.rgba.end()), builtin.width, builtin.height);
      !shown) {
    log::warn(log::kRootTarget, "tray: could not show the built-in icon: {}", shown.error());
  }
  tray_menu->set_renderer(
      [weak = framework::WeakApp(app)](const platform::Menu& menu) -> Result<void> {
        auto live = weak.lock();
        if (!live) return fail("the application has ended");
        return live->set_tray_menu(std::string(kTrayId), menu);
      },
      turn_poster(app));
  tabs::set_tray_lookup([](const framework::App&, std::string_view id) { return id == kTrayId; });

  // Two items with one id, since each menu needs its own node; lookups name the menu, so they do
  // not clash. Both are registered though neither is in a menu yet, so a change of language
  // reaches them while they are hidden.
  auto file_folders = register_menu_item(reg, MenuNode::item("sync-folders", copy.sync.folders), 50);
  auto tray_folders = register_menu_item(reg, MenuNode::item("sync-folders", copy.sync.folders), 50);
  auto status = MenuNode::item("sync-status", copy.sync.status.base);
  // The line only informs, so it is disabled and cannot be chosen.
  if (auto disabled = menus::set_enabled(status, false); !disabled) return disabled;

  // Until this state exists, set_sync_menu_visibility drops its requests with a warning. The
  // status line, separator and folder entries are merely held here; none is visible before that
  // function inserts it.
  app.emplace_state<NativeMenuHandles>(built->file_menu, tray_menu, file_folders, tray_folders, status,
                                       MenuNode::separator());
  app.manage(std::move(built->registry));
  app.manage(InstalledAppMenu{built->menu_bar});
  tabs::set_native_menu_write_guard([](std::string_view write) { return native_menu_write_allowed(write); });
  return {};
}

}  // namespace tessaran::menus
