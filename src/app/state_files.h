#pragma once

// The small state files read once at start (download settings, notification
// preferences, onboarding status and checklist), and the sign-out marker's
// start-up rule. Each file's reader lives with its subsystem.
//
//   auto loaded = read_state_files(download_settings_path(app), app.paths().app_data_dir());
//   if (loaded.downloads) store(DownloadDirectory, *loaded.downloads);
//
// Each optional that is empty means "keep the registered value".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_system.h"
#include "base/result.h"
#include "downloads/downloads.h"
#include "notifications/notifications.h"
#include "onboarding/onboarding.h"

namespace tessaran::app {

struct LoadedStateFiles {
  std::optional<downloads::DownloadSettings> downloads;
  std::optional<notifications::Preferences> notifications;
  std::optional<onboarding::OnboardingStateValue> onboarding;
  // "Keep running after closing", as the shell page last stored it; the page's own
  // default (off) when it stored none. Until the page runs, it decides what closing the
  // main window does.
  std::optional<bool> keep_running_in_tray;
  // The shell's theme ("light", "dark" or "system") as the page last stored it; nothing
  // keeps the page's default. The windows built before the page runs show it.
  std::optional<std::string> theme;
};

inline constexpr std::string_view kKeepRunningInTraySetting = "tessaran.desktop.keep-running-in-tray";
inline constexpr std::string_view kThemeSetting = "tessaran.desktop.theme";

// Reads the four files and the stored shell settings with their warnings. Never fails: a file that is missing,
// unreadable or invalid gives its default or keeps the state (empty optional).
LoadedStateFiles read_state_files(const Result<std::filesystem::path>& download_settings_path,
                                  const Result<std::filesystem::path>& app_data_dir,
                                  fs::FileSystem& files = fs::real_file_system());

// The sign-out marker's content at start: the sign-out time to restore when it lies
// 0 to 59 seconds in the past; otherwise nothing, and the marker is to be deleted.
// A time in the future counts as unreadable, so a wrong clock cannot sign the user
// out at every start.
std::optional<std::int64_t> recent_sign_out_from_marker(std::string_view text, std::int64_t now_secs);

}  // namespace tessaran::app
