/*
 * Builds the scrub folder tree with each level it makes closed to other users. Resetting the cache
 * and starting a work folder both go through make_private_dirs, which walks down from a root one
 * level at a time. Failures come back as text in the Result.
 */
#include "video/scrub_folders.h"

#include <sys/stat.h>

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/system_call.h"
#include "video/frame_folders.h"

namespace tessaran::video {
namespace {

Result<void> make_private_dir(const std::filesystem::path& dir) {
  if (auto made = sys::checked(::mkdir(dir.c_str(), 0700)); !made) {
    if (made.error() != std::errc::file_exists) {
      return fail(fmt::format("could not create {}: {}", dir.string(), made.error().message()));
    }
    // file_exists only says that the name is taken. lstat does not follow a link, so a symlink to
    // a folder is refused as well.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return fail(fmt::format("{} is not a folder", dir.string()));
    }
  }
  // The umask may have narrowed less than asked; never wider than the owner.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(fmt::format("could not protect {}", dir.string()));
  return {};
}

}  // namespace

std::filesystem::path scrub_cache_root(const std::filesystem::path& app_cache_dir) { return app_cache_dir / "scrub"; }

// `within` keeps its own permissions; the levels below it become 0700. From /c to /c/scrub/ab it
// makes /c/scrub, then /c/scrub/ab.
Result<void> make_private_dirs(const std::filesystem::path& within, const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(within, error);
  if (error) return fail(fmt::format("could not create {}: {}", within.string(), error.message()));
  auto relative = dir.lexically_relative(within);
  if (relative.empty() || *relative.begin() == "..") return fail("the folder is outside its root");
  std::filesystem::path current = within;
  for (const auto& part : relative) {
    current /= part;
    if (auto made = make_private_dir(current); !made) return made;
  }
  return {};
}

Result<void> reset_scrub_cache(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::remove_all(root, error);
  if (error) return fail(fmt::format("could not empty {}: {}", root.string(), error.message()));
  return make_private_dirs(root.parent_path(), root);
}

Result<std::filesystem::path> make_scrub_work_dir(const std::filesystem::path& root) {
  auto dir = root / new_frame_token();
  // Starting from the root's parent makes the root itself private too, even when it was missing.
  if (auto made = make_private_dirs(root.parent_path(), dir); !made) return propagate(made);
  return dir;
}

}  // namespace tessaran::video
