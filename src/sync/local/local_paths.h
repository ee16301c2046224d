#pragma once

// How the sync compares and carries local paths, and stamps file dates.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/file_system.h"
#include "base/result.h"

namespace tessaran::sync {

// 100-ns intervals since 1601-01-01 UTC, the unit file dates travel in.
using FileTime = std::uint64_t;
inline constexpr FileTime kUnixEpochAsFileTime = 116444736000000000ULL;

FileTime file_time_from_system(std::chrono::system_clock::time_point time);
// The time as the file system sets it: whole seconds since 1970 (negative before) and
// the nanoseconds past them.
timespec timespec_from_file_time(FileTime time);

// The absolute path split into components ("/" for the root, then the names),
// with "." and ".." resolved lexically and the longest existing ancestor put in
// its canonical form; names past that ancestor are kept as they are.
std::vector<std::string> normalized_path_components(const std::filesystem::path& path);

// True when `a` names a folder that strictly contains `b`. Names compare exactly: on
// Linux "Photos" and "photos" are different folders.
bool is_strict_component_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b);

// `path` carried from under `old_base` to under `new_base`, or none when it is not
// at or under `old_base` (whole components).
std::optional<std::filesystem::path> rebase_path(const std::filesystem::path& path,
                                                 const std::filesystem::path& old_base,
                                                 const std::filesystem::path& new_base);

// True when the folder can be listed and holds at least one entry.
bool folder_has_entries(const std::filesystem::path& folder, fs::FileSystem& files = fs::real_file_system());

// Sets a file's access and write times. The creation time cannot be set on
// Linux; it is accepted and left alone.
[[nodiscard]] Result<void> set_file_times(const std::filesystem::path& file, FileTime time,
                                          std::optional<FileTime> created,
                                          fs::FileSystem& files = fs::real_file_system());

}  // namespace tessaran::sync
