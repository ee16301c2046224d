/*
 * Works out the local folder for a link and decides whether it may be used, without creating
 * anything. The parent is trimmed and checked first, the path is built from it, and the result is
 * confirmed to lie inside before its contents are looked at. Refusals are either sentences or
 * short codes beginning with "sync-error:".
 */
#include "sync/commands/destination.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/system_call.h"
#include "base/utf8.h"
#include "sync/commands/link_ops.h"
#include "sync/local/local_names.h"

namespace tessaran::sync {

namespace {

// Names a file manager leaves in a folder; they do not make it "not empty".
constexpr std::array<std::string_view, 3> kIgnoredNames = {".DS_Store", "Thumbs.db", "desktop.ini"};

}  // namespace

std::string trim_parent_text(std::string_view text) { return std::string(utf8::trim_white_space(text)); }

Result<void> check_link_parent_folder(std::string_view parent) {
  if (!parent.starts_with('/')) {
    return fail(fmt::format("\"{}\" is not a full path to a folder on this computer.", parent));
  }
  // Stays true while the parts are empty or ".", so "/", "//" and "/./" all count as the root,
  // while "/data" clears it.
  bool only_root = true;
  std::size_t start = 0;
  // `start` may equal the size after a trailing slash: "/a/" gives the parts "", "a" and "", the
  // last from start 3, which substr still allows.
  while (start <= parent.size()) {
    const std::size_t slash = parent.find('/', start);
    const std::string_view part =
        parent.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Whole parts are compared, so a folder named "a..b" is accepted.
    if (part == "..") return fail(fmt::format("\"{}\" cannot contain \"..\". Choose the folder again.", parent));
    if (!part.empty() && part != ".") only_root = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (only_root) return fail(fmt::format("\"{}\" is the root of a disk. Choose a folder inside it.", parent));
  struct stat info {};
  // A parent that is missing or cannot be read passes this check. stat follows symbolic links, so
  // a link to a folder counts as a folder.
  if (::stat(std::string(parent).c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    return fail(fmt::format("\"{}\" is not a folder.", parent));
  }
  return {};
}

std::string link_folder_path(std::string_view parent, std::string_view project_name, std::string_view folder_name,
                             bool project_root) {
  // Each name is made safe on its own before joining, since an absolute right-hand side of "/"
  // would replace the parent.
  std::filesystem::path folder = std::filesystem::path(std::string(parent)) / safe_local_name(project_name);
  if (!project_root) folder /= safe_local_name(folder_name);
  return folder.string();
}

Result<void> ensure_link_path_inside(std::string_view parent, std::string_view folder) {
  if (auto inside = relative_path_inside(std::string(parent), std::string(folder)); !inside) {
    log::warn(kCommandsLogTarget, "sync: refusing a link path outside the chosen folder: {}", inside.error());
    return fail("sync-error:folder-name-not-allowed");
  }
  return {};
}

Result<void> check_link_destination(std::string_view folder, bool allow_existing) {
  const std::string path(folder);
  struct stat info {};
  if (auto found = sys::checked(::stat(path.c_str(), &info)); !found) {
    // A missing path is the free case; any other stat error refuses, because what is there is
    // unknown.
    if (found.error() == std::errc::no_such_file_or_directory) return {};
    return fail(fmt::format("Could not read the local folder \"{}\": {}", folder, found.error().message()));
  }
  if (!S_ISDIR(info.st_mode)) return fail("sync-error:destination-not-a-folder");
  // Accepted before the folder is opened, so its contents are neither read nor counted.
  if (allow_existing) return {};
  auto opened = sys::checked(::opendir(path.c_str()));
  if (!opened) return fail(fmt::format("Could not read the local folder \"{}\": {}", folder, opened.error().message()));
  // Closes the directory on every return below.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(*opened, ::closedir);
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (std::find(kIgnoredNames.begin(), kIgnoredNames.end(), name) != kIgnoredNames.end()) continue;
    // Other hidden files do count: ".DS_Store", ".git" and "a.txt" give 2, reported as
    // "sync-error:destination-not-empty:2".
    ++count;
  }
  if (count > 0) return fail(fmt::format("sync-error:destination-not-empty:{}", count));
  return {};
}

}  // namespace tessaran::sync
