#pragma once

// The four small state files read once at start (download settings, notification
// preferences, onboarding status and checklist), their strict readers, and the
// sign-out marker's start-up rule.
//
//   auto loaded = read_state_files(download_settings_path(app), app.paths().app_data_dir());
//   if (loaded.downloads) store(DownloadDirectory, *loaded.downloads);
//   if (loaded.notifications) store(NotificationPreferences, *loaded.notifications);
//   if (loaded.onboarding) store(OnboardingState, *loaded.onboarding);
//
// Each optional that is empty means "keep the registered value".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessaran::app {

inline constexpr std::string_view kNotificationSettingsFileName = "notification-settings.json";
inline constexpr std::string_view kOnboardingFileName = "onboarding.json";
inline constexpr std::string_view kOnboardingChecklistFileName = "onboarding-checklist.json";
inline constexpr std::uint32_t kDownloadSettingsVersion = 1;
inline constexpr std::size_t kMaxPreviousDownloadDirectories = 5;

// download-settings.json as written.
struct DownloadSettingsFile {
  std::uint32_t version = 0;
  std::optional<std::string> directory;
  std::vector<std::string> previous_directories;
  bool ask_each_time = false;
  std::optional<std::string> last_ask_directory;
};
Result<DownloadSettingsFile> load_download_settings_file(std::string_view text);

// What DownloadDirectory holds.
struct DownloadSettings {
  std::optional<std::filesystem::path> directory;
  std::vector<std::filesystem::path> previous_directories;
  std::optional<std::filesystem::path> last_ask_directory;
  bool ask_each_time = false;
  bool operator==(const DownloadSettings&) const = default;
};
// Trims the directories, drops blank previous entries and keeps the first five.
DownloadSettings normalise_download_settings(const DownloadSettingsFile& file);

enum class NotificationKind { Image, Video, Audio, Other };
enum class NotificationSound { System, None, Chime, Sparkle, Droplet, Bloom, Success, Ready, Pulse, Scan, Arrival, Error };
std::string_view notification_kind_name(NotificationKind kind);
std::string_view notification_sound_name(NotificationSound sound);

struct TypePreference {
  bool notify_all = false;
  NotificationSound sound = NotificationSound::System;
  bool operator==(const TypePreference&) const = default;
};

struct Preferences {
  bool completed = true;
  bool failed = true;
  bool sound_enabled = true;
  std::uint8_t volume = 70;
  std::map<NotificationKind, TypePreference> types;
  bool operator==(const Preferences&) const = default;
};
// The registered starting value: all four kinds, quiet, system sound.
Preferences default_notification_preferences();
Result<Preferences> load_notification_preferences(std::string_view bytes);
// Volume at most 100 and all four kinds: otherwise "Invalid notification preferences".
Result<void> validate_notification_preferences(const Preferences& preferences);

struct OnboardingStatus {
  bool completed = false;
};
Result<OnboardingStatus> load_onboarding_status(std::string_view bytes);

enum class ChecklistItem { Downloads, Sync, Import, Notifications };

struct FrozenChecklist {
  std::vector<ChecklistItem> items;
  bool folded = false;
  bool dismissed = false;
  bool operator==(const FrozenChecklist&) const = default;
};

struct OnboardingProgress {
  bool import = false;
  bool downloads = false;
  bool operator==(const OnboardingProgress&) const = default;
};

struct ChecklistDocument {
  std::optional<FrozenChecklist> checklist;
  OnboardingProgress progress;
};
Result<ChecklistDocument> load_onboarding_checklist(std::string_view bytes);

// What OnboardingState holds.
struct OnboardingStateValue {
  std::optional<FrozenChecklist> checklist;
  OnboardingProgress progress;
  bool completed = false;
  bool operator==(const OnboardingStateValue&) const = default;
};

struct LoadedStateFiles {
  std::optional<DownloadSettings> downloads;
  std::optional<Preferences> notifications;
  std::optional<OnboardingStateValue> onboarding;
};

// Reads the four files with their warnings. Never fails: a file that is missing,
// unreadable or invalid gives its default or keeps the state (empty optional).
LoadedStateFiles read_state_files(const Result<std::filesystem::path>& download_settings_path,
                                  const Result<std::filesystem::path>& app_data_dir);

// The sign-out marker's content at start: the sign-out time to restore when it lies
// 0 to 59 seconds in the past; otherwise nothing, and the marker is to be deleted.
// A time in the future counts as unreadable, so a wrong clock cannot sign the user
// out at every start.
std::optional<std::int64_t> recent_sign_out_from_marker(std::string_view text, std::int64_t now_secs);

}  // namespace tessaran::app
