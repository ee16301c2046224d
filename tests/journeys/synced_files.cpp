#include "synced_files.h"

#include "desktop.h"

namespace tessaran::journeys {

namespace fs = std::filesystem;

std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == kTrash) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() != ".part") {
      out[fs::relative(it->path(), root).string()] = read_text(it->path());
    }
  }
  return out;
}

std::optional<std::string> path_with(const std::map<std::string, std::string>& files, const std::string& bytes) {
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
