/*
 * Walks a folder tree with its own stack instead of recursion, so depth costs heap and not call
 * stack, and adds up regular files as it goes. A folder that cannot be listed is logged and passed
 * over, so the totals may be too low but the walk goes on.
 */
#include "sync/local/usage.h"

#include <limits>
#include <vector>

#include "base/log/log.h"

namespace tessaran::sync {

namespace stdfs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "tessaran_desktop_lib::sync::usage";

void add_saturating(std::uint64_t& total, std::uint64_t amount) {
  // Tests the room left before adding, as the sum itself would wrap: 5 below the maximum, an
  // amount of 6 gives the maximum.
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
    auto entries = files.list_folder_info(current);
    if (!entries) {
      log::debug(kTarget, "sync: skipped {} while measuring a folder: {}", current.string(), entries.error().message());
      continue;
    }
    for (const fs::FolderEntryInfo& entry : *entries) {
      if (entry.info.type == fs::FileType::Folder) {
        stack.push_back(current / entry.name);
        continue;
      }
      // Links are not followed, and only regular files count.
      if (entry.info.type != fs::FileType::Regular) continue;
      add_saturating(usage.bytes, entry.info.size);
      add_saturating(usage.files, 1);
    }
  }
  return usage;
}

}  // namespace tessaran::sync
