#include "sync/local/usage.h"

#include <limits>
#include <vector>

#include "base/log/log.h"

namespace tessaran::sync {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "tessaran_desktop_lib::sync::usage";

void add_saturating(std::uint64_t& total, std::uint64_t amount) {
  total = amount > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + amount;
}
}  // namespace

FolderUsage measure_local_folder(const fs::path& folder) {
  FolderUsage usage;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) {
      log::debug(kTarget, "sync: skipped {} while measuring a folder: {}", current.string(), ec.message());
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      const fs::file_status status = it->symlink_status(entry_ec);
      if (entry_ec || fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
        continue;
      }
      const std::uintmax_t size = it->file_size(entry_ec);
      if (entry_ec) continue;
      add_saturating(usage.bytes, size);
      add_saturating(usage.files, 1);
    }
  }
  return usage;
}

}  // namespace tessaran::sync
