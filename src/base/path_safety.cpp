#include "base/path_safety.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace tessaran {

namespace {
std::atomic<bool> pretend_unsupported{false};
}  // namespace

bool is_plain_relative_path(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::filesystem::path> join_inside(const std::filesystem::path& folder, std::string_view relative) {
  if (!is_plain_relative_path(relative)) {
    return fail(fmt::format("\"{}\" is not a path inside \"{}\"", relative, folder.string()));
  }
  std::filesystem::path joined = folder;
  std::size_t start = 0;
  bool checking = true;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    joined /=
        std::string(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (checking) {
      struct stat info {};
      if (::lstat(joined.c_str(), &info) != 0) {
        // Nothing below a missing component exists yet, so there is no link to follow.
        checking = false;
      } else if (S_ISLNK(info.st_mode)) {
        return fail(fmt::format("\"{}\" leads through the symbolic link \"{}\"", relative, joined.string()));
      }
    }
    if (slash == std::string_view::npos) return joined;
    start = slash + 1;
  }
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!pretend_unsupported.load()) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return {error, std::generic_category()};
  }
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return {EEXIST, std::generic_category()};
  if (errno != ENOENT) return {errno, std::generic_category()};
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

void set_no_replace_unsupported_for_test(bool unsupported) { pretend_unsupported.store(unsupported); }

}  // namespace tessaran
