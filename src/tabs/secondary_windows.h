#pragma once

// The shell's secondary windows (Preferences, Feedback, About): built once from the
// embedded front end, then reused; and the Preferences window's panes and prewarm.
//
//   show_settings_pane(app, SettingsPane::General, std::nullopt);  // menu "preferences"
//   show_feedback_window(app);                                      // menu "send-feedback"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "framework/dispatch.h"
#include "platform/platform.h"

namespace tessaran::tabs {

enum class SettingsPane : std::uint8_t { General = 0, Notifications = 1, Sync = 2, Shortcuts = 3 };

std::string_view settings_pane_name(SettingsPane pane);
// "" for the general pane, else "&pane=<name>".
std::string settings_pane_suffix(SettingsPane pane);

struct SyncAddFolderRequest {
  std::string folder_reference;
  std::string folder_name;
  std::string project_reference;
  std::string project_name;
};
// {"folderReference", "folderName", "projectReference", "projectName"} in that order.
std::string add_folder_request_json(const SyncAddFolderRequest& request);

// What the Preferences window needs of the Sync engine, set once the engine is
// registered. Unset: a sync-pane request answers false and nothing prewarms.
struct SyncEngineAccess {
  std::function<bool()> flag_enabled;
  // Replaces the engine's pending add-folder request.
  std::function<void(SyncAddFolderRequest)> store_add_folder;
};
void set_sync_engine_access(std::optional<SyncEngineAccess> access);

// Asked before a prewarm builds anything (the native-menu popup guard); unset allows.
using NativeMenuWriteAllowed = std::function<bool(std::string_view write_name)>;
void set_native_menu_write_guard(NativeMenuWriteAllowed guard);

// The pending-pane slot: stored by every request, taken by the Preferences page.
void store_pending_settings_pane(SettingsPane pane);
std::optional<SettingsPane> take_pending_settings_pane();

// The window labelled `label` when it was built with its own webview of that label.
std::optional<framework::Window> get_webview_window(const framework::App& app, std::string_view label);

// Light, dark, or none (follow the system) for the shell theme text.
std::optional<platform::Theme> shell_window_theme(std::string_view theme);
platform::Rgba secondary_window_background(const framework::App& app);

// The shell's per-window menu bar (GTK shows none) and the watched labels.
void register_secondary_window(const framework::App& app, const framework::Window& window);

// True when the Preferences window was shown or built.
bool show_settings_pane(const framework::App& app, SettingsPane pane, std::optional<SyncAddFolderRequest> request);
// True when the window was built, hidden; unless prewarming it is shown and focused on the
// main loop's next turn.
bool open_preferences_window(const framework::App& app, bool prewarm, SettingsPane pane);
// Schedules one prewarm at a time per application: 3 s by the clock in force, then the
// main thread.
void spawn_sync_window_prewarm(const framework::App& app);
void prewarm_preferences_window(const framework::App& app);
bool preferences_prewarm_pending(const framework::App& app);
// At the application's exit: a waiting prewarm ends without building, its thread is
// joined, and later requests do nothing.
void end_sync_window_prewarm(const framework::App& app);

// Every step logged; the menu item ignores the outcome, the command answers it.
void show_feedback_window(const framework::App& app);
Result<void> open_feedback_window_now(const framework::App& app);
void show_about_window(const framework::App& app);

// Logs "shell: {}" (the first 2048 characters, control characters escaped) and adds a
// breadcrumb.
void log_shell_debug(std::string_view message);

// open_feedback_window, log_shell_debug and take_pending_settings_pane.
Result<void> add_secondary_window_commands(framework::CommandTable& table);

}  // namespace tessaran::tabs
