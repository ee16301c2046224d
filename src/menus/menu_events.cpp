/*
 * Carries out menu, tray and context-menu choices and writes the log export. handle_menu_event
 * receives an id and either forwards it to the main window's page, acts on the window that has the
 * keyboard, or opens a window, folder or dialog. Functions from other parts of the program are
 * reached through one mutex-guarded set of callbacks, which has to be installed first, since a
 * missing callback turns its action into nothing or an error. Slow work leaves the main thread:
 * the import and export go on in the blocking pool and the downloads folder is opened from a
 * background thread.
 */
#include "menus/menu_events.h"

#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "base/background_threads.h"
#include "base/log/log.h"
#include "base/log/shell_log_location.h"
#include "base/runtime.h"
#include "bridge/bridge.h"
#include "feedback/feedback.h"
#include "i18n/i18n.h"
#include "menus/popups.h"
#include "notifications/notifications.h"
#include "tabs/tabs.h"

#ifndef TESSARAN_APP_VERSION
#define TESSARAN_APP_VERSION "0.0.0"
#endif

namespace tessaran::menus {

namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib";

// Function-local statics are created on first use, so the order in which source files are
// initialised does not matter.
std::mutex& neighbours_mutex() {
  static std::mutex mutex;
  return mutex;
}
MenuEventNeighbours& stored_neighbours() {
  static MenuEventNeighbours neighbours;
  return neighbours;
}
// Returns a copy made under the lock. Callers run the callback after the lock is released, so a
// callback may itself replace the set without a deadlock.
MenuEventNeighbours neighbours() {
  std::lock_guard lock(neighbours_mutex());
  return stored_neighbours();
}

}  // namespace

MenuEventNeighbours installed_menu_event_neighbours() { return neighbours(); }

namespace {

void show_main(const framework::App& app) {
  if (auto show = neighbours().show_main_window) show(app);
}

// A failed emit is dropped: the choice then has no visible effect.
void forward(const framework::App& app, std::string_view text) {
  if (auto emit = neighbours().emit_desktop_action) (void)emit(app, "main", kDesktopActionEvent, text);
}

// Shows the window before sending the id, for choices whose effect appears in the main window.
void show_and_forward(const framework::App& app, std::string_view id) {
  show_main(app);
  forward(app, id);
}

// "Open" from the tray: the main window, and the newest job result when notifications are unread.
void open_from_tray(const framework::App& app) {
  auto newest = notifications::take_newest_job_result(app);
  show_main(app);
  if (newest) notifications::open_job_result(app, *newest);
  forward(app, "main-window-opened-native-menu");
}

// The first window that has the keyboard, in the framework's order.
std::optional<framework::Window> focused_window(const framework::App& app, bool webview_windows_only) {
  for (const auto& label : app.window_labels()) {
    // A window without a webview has no page to run a script in, so callers that need one skip it.
    if (webview_windows_only && !app.get_webview(label)) continue;
    auto window = app.get_window(label);
    if (!window) continue;
    // A failed focus query counts as not focused, and the search goes on.
    auto focused = window->is_focused();
    if (focused && *focused) return window;
  }
  return std::nullopt;
}

void run_in_focused_window(const framework::App& app, std::string_view forwarded, const std::string& script,
                           std::string_view none_line, std::string_view failure_prefix) {
  // The main window gets the action id and leaves the work to its page; any other window gets the
  // script run directly in its webview. Having no focused window is normal and is logged at debug
  // level only.
  auto window = focused_window(app, true);
  if (!window) {
    log::debug(kTarget, "{}", none_line);
    return;
  }
  if (window->label() == "main") return forward(app, forwarded);
  auto webview = app.get_webview(window->label());
  if (!webview) return;
  if (auto evaluated = webview->eval(script); !evaluated) {
    log::debug(kTarget, "{}[{}]: could not reach the page: {}", failure_prefix, window->label(), evaluated.error());
  }
}

void import_picker(const framework::App& app) {
  auto open = neighbours().open_local_media;
  if (!open) return;  // no local-media opener in the program yet
  const auto copy = i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>()).translations;
  platform::FilePickSpec spec;
  spec.filters.push_back({copy.dialogs.importMediaFilter, {"jpg", "jpeg", "png", "webp", "mp4", "mov", "webm", "m4v"}});
  spec.multiple = true;
  // Returns at once; the picker runs from its own task and the files open off the main thread.
  app.post_to_main([app, spec, open] {
    auto picked = app.platform().shell().pick_files(spec);
    if (!picked || picked->empty()) return;
    (void)runtime::global().spawn_blocking([app, open, files = std::move(*picked)]() mutable {
      // The closure is mutable so that app can be moved out of it below. From a const closure the
      // move would be a copy, and the original would be released on the pool thread.
      bool any = false;
      for (const auto& file : files) {
        // The call stands on its own line, so each file is opened even once any is true. Inside
        // the or-expression, later files would be skipped.
        const auto flags = open(app, file);
        any = any || flags.first || flags.second;
      }
      // The handle goes back to the main thread with the last step and is let go there, so
      // the application never ends on this pool thread.
      auto box = std::make_shared<std::optional<framework::App>>(std::move(app));
      (*box)->post_to_main([box, any] {
        if (any) show_main(**box);
        // Empties the shared box here, so a copy of the pointer that outlives this step no longer
        // holds the application.
        box->reset();
      });
    });
  });
}

// Reads one value from the first of the two files that opens. If that file lacks the key the
// result is empty, and the second file is not consulted.
std::string read_os_release_field(std::string_view key) {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    const std::string prefix = std::string(key) + "=";
    while (std::getline(in, line)) {
      if (!line.starts_with(prefix)) continue;
      std::string value = line.substr(prefix.size());
      // Removes one pair of matching quotes, so ID="linux" gives linux. A lone quote stays, as the
      // length check asks for two characters.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    return {};
  }
  return {};
}

// Prefers the desktop folder set in user-dirs.dirs and falls back to Desktop under the home
// folder. Without HOME there is no answer, and the save dialog gets no start folder.
std::optional<std::filesystem::path> desktop_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
  const std::filesystem::path config_dir =
      config != nullptr && *config == '/' ? std::filesystem::path(config) : std::filesystem::path(home) / ".config";
  std::ifstream in(config_dir / "user-dirs.dirs");
  std::string line;
  while (in && std::getline(in, line)) {
    if (!line.starts_with("XDG_DESKTOP_DIR=\"") || line.back() != '"') continue;
    // The prefix up to and including the opening quote is 17 characters long, and the closing
    // quote makes 18. With HOME at /home/u, the value $HOME/Desktop becomes /home/u/Desktop.
    std::string value = line.substr(17, line.size() - 18);
    if (value.starts_with("$HOME")) value = std::string(home) + value.substr(5);
    // An empty or relative value is passed over, and the search continues with the next line.
    if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  }
  std::error_code ec;
  auto fallback = std::filesystem::path(home) / "Desktop";
  if (std::filesystem::is_directory(fallback, ec)) return fallback;
  return std::nullopt;
}

}  // namespace

void set_menu_event_neighbours(MenuEventNeighbours next) {
  std::lock_guard lock(neighbours_mutex());
  stored_neighbours() = std::move(next);
}

void install_menu_event_handler(const framework::App& app, MenuEventNeighbours next) {
  // Stored before the handler is registered, so the first event already finds the callbacks.
  set_menu_event_neighbours(std::move(next));
  app.on_menu_event([](framework::App& handle, const std::string& id) { handle_menu_event(handle, id); });
}

// The id for the main window and the script for other windows both follow from redo, so the two
// routes do the same action.
void apply_edit_history(const framework::App& app, bool redo) {
  run_in_focused_window(app, redo ? "edit-redo" : "edit-undo", tabs::edit_history_script(redo),
                        "edit-history: no window has focus, nothing to undo", "edit-history");
}

void apply_select_all(const framework::App& app) {
  run_in_focused_window(app, "edit-select-all", std::string(tabs::select_all_script()),
                        "edit-select-all: no window has focus, nothing to select", "edit-select-all");
}

// In the main window this closes a tab, which is left to its page; any other focused window is
// closed whole. Windows without a webview count too, hence the false.
void close_shortcut(const framework::App& app) {
  auto window = focused_window(app, false);
  if (!window) {
    log::debug(kTarget, "close-shortcut: no window has focus, nothing to close");
    return;
  }
  if (window->label() == "main") return forward(app, "close-tab");
  if (auto closed = window->close(); !closed) {
    log::debug(kTarget, "close-shortcut[{}]: could not close the window: {}", window->label(), closed.error());
  }
}

Result<void> open_downloads_folder(const framework::App& app) {
  // A missing callback and a callback that finds no folder end in the same error.
  auto resolve = neighbours().resolve_download_directory;
  std::optional<std::filesystem::path> folder = resolve ? resolve(app) : std::nullopt;
  if (!folder) return fail("Could not resolve the downloads folder");
  std::error_code ec;
  // Only a folder is opened: a file named in the settings is never launched.
  if (!std::filesystem::is_directory(*folder, ec)) {
    return fail(fmt::format("The downloads folder no longer exists: {}", folder->string()));
  }
  // Success means that the opener thread started, not that the folder appeared. The path is copied
  // into the closure because the local one is gone when the thread runs.
  auto started = threads::spawn_background("open-external",
                                           [app, path = *folder] { bridge::open_with_system_handler(app, path); });
  if (!started) {
    return fail(fmt::format("Could not open the downloads folder: could not start opener: {}", started.error()));
  }
  return {};
}

// The ids come from the menu bar, the tray and the context menus, and must match those given when
// the items were built. An id that matches no branch is ignored.
void handle_menu_event(const framework::App& app, std::string_view id) {
  if (id == "new-tab" || id == "reopen-closed-tab" || id == "check-updates" || id == "welcome-tour" ||
      id == "reload-tab" || id == "open-assistant" || id == "debug-open-active-tab" || id == "debug-log-webviews" ||
      id == "debug-simulate-night" || id == "debug-simulate-blank") {
    return show_and_forward(app, id);
  }
  // Forwarded without raising the main window, unlike the group above.
  if (id == "view-original-size" || id == "view-zoom-in" || id == "view-zoom-out" || id == "clear-recent-downloads") {
    return forward(app, id);
  }
  if (id == "import-image") return import_picker(app);
  if (id == "open-downloads-folder") {
    if (auto opened = open_downloads_folder(app); !opened) log::warn(kTarget, "downloads: {}", opened.error());
    return;
  }
  if (id == "close-tab") return close_shortcut(app);
  // Closes the main window whichever window has the focus, whereas close-tab goes by focus.
  if (id == "close-window") {
    if (auto main = tabs::get_webview_window(app, "main")) (void)main->close();
    return;
  }
  if (id == "preferences") return (void)tabs::show_settings_pane(app, tabs::SettingsPane::General, std::nullopt);
  if (id == "sync-folders") {
    // The page is told only if the settings pane could be shown.
    if (tabs::show_settings_pane(app, tabs::SettingsPane::Sync, std::nullopt)) {
      forward(app, "sync-window-opened-native-menu");
    }
    return;
  }
  if (id == "keyboard-shortcuts") {
    return (void)tabs::show_settings_pane(app, tabs::SettingsPane::Shortcuts, std::nullopt);
  }
  if (id == "send-feedback") return tabs::show_feedback_window(app);
  if (id == "export-logs") return export_logs_from_menu(app);
  if (id == "about") return tabs::show_about_window(app);
  if (id == "edit-undo") return apply_edit_history(app, false);
  if (id == "edit-redo") return apply_edit_history(app, true);
  if (id == "edit-select-all") return apply_select_all(app);
  if (id == "open") return open_from_tray(app);
  if (id == "quit") return app.exit(0);
  // Here the prefix alone is tested and the whole id is passed on, so its suffix reaches the page.
  if (id.starts_with("recent-download-")) return forward(app, id);
  if (id.starts_with("tab-ctx-menu:") || id.starts_with("link-ctx-menu:")) return emit_context_menu_action(app, id);
}

// ---------------------------------------------------------------------------
// The log export

std::string normalize_arch_label(std::string_view name) {
  // Both architecture names go through this before they are compared, so build and machine use the
  // same labels. Unknown names pass unchanged.
  if (name == "x86_64") return "x64";
  if (name == "aarch64") return "arm64";
  return std::string(name);
}

UtcParts utc_parts_from_unix_seconds(std::uint64_t seconds) {
  // Days to civil date (proleptic Gregorian), in 64-bit arithmetic.
  const auto days = static_cast<std::int64_t>(seconds / 86400);
  const auto rest = static_cast<unsigned>(seconds % 86400);
  // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its year. Seconds are
  // unsigned, so z is never negative and plain division rounds the right way. For 951782400
  // seconds, days is 11016 and z is 730484.
  const std::int64_t z = days + 719468;
  // 146097 is the number of days in 400 Gregorian years. The example gives era 4 and day 146096
  // within it.
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. In the example this is 145999 / 365, so year
  // 399 of the era and day 365 counted from March.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and (153 * mp + 2) / 5 is the number of days before month mp.
  // Day 365 gives mp 11, which starts at day 337, so the date is the 29th.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year: 399
  // + 1600 + 1 is 2000, and the example ends as 2000-02-29.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  // A rest of 45296 seconds gives 12:34:56.
  return UtcParts{year, month, day, rest / 3600, rest % 3600 / 60, rest % 60};
}

// Lowers ASCII capitals and drops whatever is not a letter, digit, hyphen or dot, so "My OS_2.1"
// becomes "myos2.1". The result can be empty.
std::string file_name_slug(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out += c;
    }
  }
  return out;
}

SystemFacts read_system_facts(const framework::App& app) {
  SystemFacts facts;
  facts.version = TESSARAN_APP_VERSION;
#if defined(__x86_64__)
  // Fixed when the program is compiled, while machine_arch comes from the running kernel. The
  // difference between the two is what marks an emulated run.
  facts.build_arch = "x86_64";
#elif defined(__aarch64__)
  facts.build_arch = "aarch64";
#else
  facts.build_arch = "unknown";
#endif
  struct utsname uts {};
  if (::uname(&uts) == 0) {
    facts.machine_arch = uts.machine;
    facts.kernel = uts.release;
  } else {
    // Without an answer from the kernel the two are made equal, so the report does not claim
    // emulation.
    facts.machine_arch = facts.build_arch;
  }
  facts.os_pretty_name = read_os_release_field("PRETTY_NAME");
  if (facts.os_pretty_name.empty()) facts.os_pretty_name = "Linux";
  facts.os_id = read_os_release_field("ID");
  if (facts.os_id.empty()) facts.os_id = "linux";
  // Stays "unknown" when there is no translation state or its snapshot fails.
  facts.ui_locale = "unknown";
  if (auto* state = app.try_state<i18n::NativeCopyState>()) {
    if (auto copy = i18n::snapshot_native_copy(*state)) facts.ui_locale = copy->locale;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number.
  facts.unix_seconds = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  return facts;
}

// Gives one "name: value" line per fact, with the time in UTC. The kernel part is left out when
// uname gave none.
std::string system_information_text(const SystemFacts& facts) {
  const std::string build = normalize_arch_label(facts.build_arch);
  const std::string machine = normalize_arch_label(facts.machine_arch);
  const std::string os =
      facts.kernel.empty() ? facts.os_pretty_name : fmt::format("{} (kernel {})", facts.os_pretty_name, facts.kernel);
  const UtcParts t = utc_parts_from_unix_seconds(facts.unix_seconds);
  return fmt::format(
      "app: {}\nbuild: {}\nos: {}\nmachine: {}\ntranslated: {}\nui_locale: {}\nexported_at: "
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z\n",
      facts.version, build, os, machine, build == machine ? "no" : "yes (emulated)", facts.ui_locale, t.year, t.month,
      t.day, t.hour, t.minute, t.second);
}

// Uses the same facts as the information text, so the time in the name matches exported_at.
// Version 0.0.0 with id linux on x64 at the time traced above gives
// tessaran-logs-0.0.0-linux-x64-20000229-000000.zip.
std::string default_log_archive_name(const SystemFacts& facts) {
  const std::string build = normalize_arch_label(facts.build_arch);
  const std::string machine = normalize_arch_label(facts.machine_arch);
  std::string tag = file_name_slug(facts.os_id) + "-" + file_name_slug(build);
  if (build != machine) tag += "-emulated";
  const UtcParts t = utc_parts_from_unix_seconds(facts.unix_seconds);
  return fmt::format("tessaran-logs-{}-{}-{:04}{:02}{:02}-{:02}{:02}{:02}.zip", facts.version, tag, t.year, t.month,
                     t.day, t.hour, t.minute, t.second);
}

void export_logs_from_menu(const framework::App& app) {
  auto logs = log::shell_log_folder();
  // With no log folder the user is told at once, before a save dialog is offered.
  if (!logs) {
    log::warn(kTarget, "export-logs: this run has no shell log directory");
    feedback::show_export_logs_failed_dialog(app,
                                             feedback::ExportLogsError{feedback::ExportLogsError::NothingToExport{}});
    return;
  }
  // Read once, before the dialog opens, so the file name and the text carry the time of the menu
  // choice and not of the save.
  const SystemFacts facts = read_system_facts(app);
  platform::SaveFileSpec spec;
  spec.default_name = default_log_archive_name(facts);
  spec.filters.push_back({"ZIP", {"zip"}});
  spec.start_folder = desktop_folder();
  // Returns at once: the dialog runs from its own task, the archive is written on the blocking pool.
  app.post_to_main([app, spec, text = system_information_text(facts), folder = *logs] {
    auto chosen = app.platform().shell().pick_save_file(spec);
    if (!chosen || !*chosen) return;  // cancelled, or the dialog could not be shown
    (void)runtime::global().spawn_blocking(
        [app, path = **chosen, text, folder] { feedback::export_shell_logs_zip(app, path, text, folder); });
  });
}

}  // namespace tessaran::menus
