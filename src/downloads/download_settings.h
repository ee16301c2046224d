#pragma once

// The download settings: download-settings.json, its strict reader, and what the
// shell keeps of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/file_system.h"
#include "base/result.h"

namespace tessaran::downloads {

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

// Reads the file at `path`: the first-run value (ask each time) when it is missing,
// the defaults when it is invalid, and nothing (keep the state) when it cannot be read.
std::optional<DownloadSettings> read_download_settings(const Result<std::filesystem::path>& path,
                                                       fs::FileSystem& files = fs::real_file_system());

}  // namespace tessaran::downloads
