#pragma once

// What a synced folder holds, as the journeys compare it with the world: every file by
// its path below the folder, with its bytes.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::journeys {

// Where the program keeps what left a synced folder.
inline constexpr std::string_view kTrash = ".tessaran-trash";

// Calls `each` with every regular file below `root` and its path relative to it, the trash
// left out; a file that goes meanwhile is skipped, nothing throws.
void for_each_file_below(
    const std::filesystem::path& root,
    const std::function<void(const std::filesystem::path& file, const std::string& relative)>& each);
// Every file below `root` (its trash and partial downloads left out), by path relative to
// it, with its bytes.
std::map<std::string, std::string> files_below(const std::filesystem::path& root);
// The path of a file with these bytes.
std::optional<std::string> path_with(const std::map<std::string, std::string>& files, const std::string& bytes);
std::vector<std::string> names_of(const std::map<std::string, std::string>& files);

}  // namespace tessaran::journeys
