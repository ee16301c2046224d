#include "sync/local/usage.h"

#include <limits>
#include <vector>

#include "base/log/log.h"

namespace tessaran::sync {

namespace stdfs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "tessaran_desktop_lib::sync::usage";

void add_saturating(std::uint64_t& total, std::uint64_t amount) {
  total = amount > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + amount;
}
}  // namespace

FolderUsage measure_local_folder(const stdfs::path& folder, fs::FileSystem& files) {
  FolderUsage usage;
  std::vector<stdfs::path> stack{folder};
  while (!stack.empty()) {
    const stdfs::path current = std::move(stack.back());
    stack.pop_back();
    auto entries = files.list_folder(current);
    if (!entries) {
      log::debug(kTarget, "sync: skipped {} while measuring a folder: {}", current.string(), entries.error().message());
      continue;
    }
    for (const fs::FolderEntry& entry : *entries) {
      const stdfs::path path = current / entry.name;
      if (entry.type == fs::FileType::Link) continue;
      if (entry.type == fs::FileType::Folder) {
        stack.push_back(path);
        continue;
      }
      if (entry.type != fs::FileType::Regular) continue;
      auto info = files.lstat(path);
      if (!info) continue;
      add_saturating(usage.bytes, info->size);
      add_saturating(usage.files, 1);
    }
  }
  return usage;
}

}  // namespace tessaran::sync
