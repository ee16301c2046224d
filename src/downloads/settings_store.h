#pragma once

// The download settings of a running program: the managed record, its file
// (download-settings.json, written atomically), the folder check, the system
// Downloads folder and the folder downloads go to now. Any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "downloads/download_settings.h"
#include "framework/app.h"

namespace tessaran::downloads {

inline constexpr std::string_view kDownloadSettingsFile = "download-settings.json";

// A copy of the held record; the built-in value without the state or with its lock poisoned.
DownloadSettings load_download_settings(const framework::App& app);
Result<std::filesystem::path> download_settings_path(const framework::App& app);
// Writes the file, then replaces the held record.
Result<void> save_download_settings(const framework::App& app, const DownloadSettings& settings);
// The file's text: version 1, two-space indentation, paths as lossy text.
std::string download_settings_json(const DownloadSettings& settings);

// Absolute, present (links followed) and a folder.
Result<void> require_absolute_download_folder(const std::filesystem::path& path);
// The desktop's named Downloads folder, else $HOME/Downloads when it passes the check.
std::optional<std::filesystem::path> system_downloads_folder(const framework::App& app);
// The same as the folder downloads go to (no folder chosen, or the chosen one unusable): the
// home's Downloads folder is made first when missing, once a run.
std::optional<std::filesystem::path> system_downloads_folder_in_use(const framework::App& app);
// The chosen folder when it passes the check, else system_downloads_folder_in_use.
std::optional<std::filesystem::path> resolve_download_directory(const framework::App& app);

// Equal component by component ("a//b/./c" is "a/b/c"; nothing is resolved).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A path from the platform, asked on the main thread.
Result<std::filesystem::path> platform_path(const framework::App& app,
                                            Result<std::filesystem::path> (*ask)(platform::System&,
                                                                                 const std::string&));

}  // namespace tessaran::downloads
