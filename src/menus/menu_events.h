#pragma once

// Every chosen native menu item ends here: acted on natively, or forwarded to the shell
// window as `tessaran://desktop-action`. What lives in the application core or in a
// subsystem not in the program yet comes in as neighbours; an unset one is skipped.
//
//   install_menu_event_handler(app, neighbours);   // setup, once
//   handle_menu_event(app, "new-tab");               // the listener does this

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"

namespace tessaran::menus {

inline constexpr std::string_view kDesktopActionEvent = "tessaran://desktop-action";

struct LocalMediaOpened {
  bool first = false;
  bool second = false;
};

struct MenuEventNeighbours {
  // window_state_io: un-minimise, show and focus `main`.
  std::function<void(const framework::App&)> show_main_window;
  // Emits the event with a JSON-string payload to the label.
  std::function<Result<void>(const framework::App&, std::string_view label, std::string_view event,
                             std::string_view payload)>
      emit_desktop_action;
  std::function<void(const framework::App&)> clear_job_badge_on_focus;
  // The effective downloads folder, or none.
  std::function<std::optional<std::filesystem::path>(const framework::App&)> resolve_download_directory;
  // Opens one local file in the product (local media); unset: the import item does nothing.
  std::function<LocalMediaOpened(const framework::App&, const std::filesystem::path&)> open_local_media;
};

// Stores the neighbours and registers the one menu-event listener.
void install_menu_event_handler(const framework::App& app, MenuEventNeighbours neighbours);
void set_menu_event_neighbours(MenuEventNeighbours neighbours);
// The neighbours set last (the program's wiring is checked against them).
MenuEventNeighbours installed_menu_event_neighbours();

// Main thread.
void handle_menu_event(const framework::App& app, std::string_view id);

// The steps behind "edit-undo"/"edit-redo", "edit-select-all", "close-tab" and
// "open-downloads-folder".
void apply_edit_history(const framework::App& app, bool redo);
void apply_select_all(const framework::App& app);
void close_shortcut(const framework::App& app);
[[nodiscard]] Result<void> open_downloads_folder(const framework::App& app);

// ---- the log export

// "x86_64" → "x64", "aarch64" → "arm64", others unchanged.
std::string normalize_arch_label(std::string_view name);
struct UtcParts {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};
UtcParts utc_parts_from_unix_seconds(std::uint64_t seconds);
// A-Z lower-cased; anything but ASCII letters, digits, "-" and "." removed.
std::string file_name_slug(std::string_view text);

struct SystemFacts {
  std::string version;       // "1.5.0"
  std::string build_arch;    // as the build names it, "x86_64"
  std::string machine_arch;  // uname's machine, "x86_64"
  std::string os_pretty_name;
  std::string os_id;  // os-release ID, "debian"
  std::string kernel;
  std::string ui_locale;  // "unknown" when unreadable
  std::uint64_t unix_seconds = 0;
};
// The machine's facts now: os-release, uname, the clock and the translation state.
SystemFacts read_system_facts(const framework::App& app);
// The seven "key: value\n" lines.
std::string system_information_text(const SystemFacts& facts);
// "tessaran-logs-<version>-<tag>-YYYYMMDD-HHMMSS.zip"; tag = slug(ID) "-" slug(build) [+ "-emulated"].
std::string default_log_archive_name(const SystemFacts& facts);

// Asks where to save this run's logs, then writes the archive on the blocking pool.
void export_logs_from_menu(const framework::App& app);

}  // namespace tessaran::menus
