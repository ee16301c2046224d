#pragma once

// The shell settings snapshot: the shell front end's settings as string keys and
// values in "shell-settings-snapshot.json", bounded, and dropped when a reset (sign-out,
// clearing the app data) happened after the page learned its generation.
//
//   auto generation = feedback::save_settings_snapshot(path, values, page_generation);
//   auto snapshot = feedback::load_settings_snapshot(path);  // nullopt: none usable

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/dispatch.h"
#include "platform/platform.h"

namespace tessaran::feedback {

inline constexpr std::string_view kSettingsSnapshotFileName = "shell-settings-snapshot.json";
inline constexpr std::string_view kShellSettingsTarget = "tessaran_desktop_lib::shell_settings";
inline constexpr std::size_t kSnapshotMaxEntries = 32;
inline constexpr std::size_t kSnapshotMaxKeyBytes = 128;
inline constexpr std::size_t kSnapshotMaxValueBytes = 131072;

using SnapshotValues = std::map<std::string, std::string>;  // byte order of keys

// Orders a save's generation test and file write against the reset.
std::mutex& settings_snapshot_lock();
// The reset generation of this run; only the reset advances it, under the lock.
std::atomic<std::uint64_t>& settings_snapshot_generation();

// The snapshot file in the application-data folder, or
// "Could not resolve the app data directory: {}".
Result<std::filesystem::path> shell_settings_snapshot_path(const Result<std::filesystem::path>& app_data_dir);

// Nothing, or the text of the first limit broken.
std::optional<std::string> check_settings_snapshot_limits(const SnapshotValues& values);

// Writes the snapshot unless a reset happened since `generation`; gives the current generation.
Result<std::uint64_t> save_settings_snapshot(const std::filesystem::path& path, const SnapshotValues& values,
                                             std::uint64_t generation);

// The stored snapshot as compact JSON text; nothing when there is none usable; an
// error only when the file exists and cannot be read.
Result<std::optional<std::string>> load_settings_snapshot(const std::filesystem::path& path);

// What the shell window's document carries for its first frame, as JSON object text:
// {"settingsSnapshot": the answer load_shell_settings_snapshot gives}; "{}" when that answer
// would be an error, so the page asks and hears why.
std::string shell_document_data(const Result<std::filesystem::path>& app_data_dir);

// One value the shell page stored, for the native side at start (before any page runs);
// nothing when the snapshot, or the key in it, is missing or unusable.
std::optional<std::string> stored_shell_setting(const std::filesystem::path& path, std::string_view key);

// The reset: advances the generation under the lock, then deletes the snapshot and
// its temporary sibling. Fails with the resolver's text, or
// "Could not discard the settings snapshot: {}".
Result<void> discard_settings_snapshot(const Result<std::filesystem::path>& snapshot_path);

// App commands.
void save_shell_settings_snapshot(framework::Invoke& call);
void load_shell_settings_snapshot(framework::Invoke& call);

}  // namespace tessaran::feedback
