#pragma once

// DesktopState: the shell-wide record that tabs, windows and commands share. Each
// field has its own guard, so a holder of one never blocks users of another; no code
// path holds two of them at once. A poisoned guard is never fatal here: each reader
// below says what it gives instead.
//
//   auto& desktop = desktop_state(app);
//   const double zoom = current_interface_scale(desktop.content_scale);
//   if (desktop.keep_running_in_tray.load()) ...

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "framework/app.h"

namespace tessaran::tabs {

struct DesktopState {
  Guarded<std::string> theme{std::string("dark")};
  Guarded<std::optional<std::string>> native_user_agent;
  Guarded<std::optional<std::string>> last_watched_folders_json;
  Guarded<std::optional<std::string>> last_sync_state_json;
  // Sync link folder -> whether it was there when last checked; the checks run off the
  // main thread (a folder on a hung mount must not freeze the window), one at a time.
  Guarded<std::map<std::string, bool>> sync_folders_present;
  std::atomic<bool> sync_folder_check_running{false};
  std::atomic<bool> sync_folder_check_wanted{false};
  Guarded<double> shell_scale{1.0};
  Guarded<double> content_scale{1.0};
  // Tab label -> the last product URL it showed.
  Guarded<std::map<std::string, std::string>> tab_urls;
  // Guards no data: held by the session vault's save and delete while they run.
  std::mutex vault_lock;
  std::atomic<bool> keep_running_in_tray{true};
};

// The registered record; its absence is a programming error that ends the process.
DesktopState& desktop_state(const framework::App& app);
DesktopState* try_desktop_state(const framework::App& app);

// The theme text; "dark" when its lock is poisoned.
std::string shell_theme(const framework::App& app);

// A scale field's value; 1.0 when its lock is poisoned.
double current_interface_scale(Guarded<double>& scale);

// The last product URL recorded for a tab; nothing when none is or the lock is poisoned.
std::optional<std::string> recorded_tab_url(DesktopState& state, const std::string& label);

// The configured product name, else "Tessaran Desktop"; and the configured version.
std::string app_product_name();
std::string app_version();

}  // namespace tessaran::tabs
