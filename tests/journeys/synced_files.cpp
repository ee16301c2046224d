/*
 * Walks a folder on disk into a map from relative path to bytes, which the lookups then search
 * without touching the disk again.
 */
#include "synced_files.h"

#include "desktop.h"

namespace tessaran::journeys {

namespace fs = std::filesystem;

void for_each_file_below(const fs::path& root,
                         const std::function<void(const fs::path& file, const std::string& relative)>& each) {
  std::error_code ec;
  // A missing root sets ec, so the loop never runs and callers see an empty folder.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == kTrash) {
      it.disable_recursion_pending();
      continue;
    }
    // Kept apart from ec, so a failed type query skips one entry instead of ending the walk.
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    each(it->path(), it->path().lexically_relative(root).string());  // never throws for a file just gone
  }
}

std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for_each_file_below(root, [&](const fs::path& file, const std::string& relative) {
    // Only the last extension counts: "victim.part" is dropped, "a.part.png" kept.
    if (file.extension() != ".part") out[relative] = read_text(file);
  });
  return out;
}

std::optional<std::string> path_with(const std::map<std::string, std::string>& files, const std::string& bytes) {
  // The map is sorted, so among equal files the lowest path wins.
  for (const auto& [path, content] : files) {
    if (content == bytes) return path;
  }
  return std::nullopt;
}

std::vector<std::string> names_of(const std::map<std::string, std::string>& files) {
  std::vector<std::string> names;
  for (const auto& [path, bytes] : files) names.push_back(path);
  return names;
}

}  // namespace tessaran::journeys
