#pragma once

// Notification preferences: notification-settings.json and its strict reader.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_system.h"
#include "base/result.h"

namespace tessaran::notifications {

inline constexpr std::string_view kNotificationSettingsFileName = "notification-settings.json";

enum class NotificationKind { Image, Video, Audio, Other };
enum class NotificationSound {
  System,
  None,
  Chime,
  Sparkle,
  Droplet,
  Bloom,
  Success,
  Ready,
  Pulse,
  Scan,
  Arrival,
  Error
};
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

// Compact JSON, keys and kinds in field order, appended to `out`.
void write_preferences_json(const Preferences& preferences, std::string& out);
std::string preferences_json(const Preferences& preferences);

// Writes notification-settings.json through its ".tmp" sibling (synced, then renamed; the
// folder synced after). A failure gives "unknown path" or the system's text and keeps the old file.
Result<void> write_notification_preferences_file(const Result<std::filesystem::path>& app_data_dir,
                                                 const Preferences& preferences,
                                                 fs::FileSystem& files = fs::real_file_system());

// The preferences in the app-data folder; nothing when missing, unreadable or invalid.
std::optional<Preferences> read_notification_preferences(const Result<std::filesystem::path>& app_data_dir,
                                                         fs::FileSystem& files = fs::real_file_system());

}  // namespace tessaran::notifications
