/*
 * Resolves the per-user base folders from the environment or the password database, and tightens
 * the permissions of the application's own folders. Each app getter joins an identifier to the
 * base that xdg_dir finds, and xdg_dir falls back on user_home_dir, so a missing home travels up
 * as an error. The getters only compute paths; the folders themselves are touched by the two make_
 * functions, which both end in narrow_existing.
 */
#include "base/app_dirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs/file_system.h"

namespace tessaran::app_dirs {
namespace {

// An empty or relative value counts as unset, so no result depends on the working directory.
bool is_absolute_text(const char* value) { return value != nullptr && value[0] == '/'; }

// Narrows an existing folder of this user to 0700; nothing when it is missing.
Result<void> narrow_existing(const std::filesystem::path& folder) {
  // Check and change go through one descriptor, so both reach the same folder even if the path is
  // replaced in between. O_NOFOLLOW fails on a link in the last component.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("Could not open {}: {}", folder.string(), std::strerror(errno)));
  }
  struct stat info {};
  // Carried to the end instead of returned early, so the descriptor is closed on each path.
  Result<void> out;
  // Mode 0755 & 077 gives 055, so fchmod runs; 0700 gives 0 and nothing changes. Another user's
  // folder is left alone and counts as success.
  if (::fstat(fd, &info) != 0) {
    out = fail(fmt::format("Could not read {}: {}", folder.string(), std::strerror(errno)));
  } else if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    out = fail(fmt::format("Could not make {} private: {}", folder.string(), std::strerror(errno)));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::filesystem::path> user_home_dir() {
  if (const char* home = std::getenv("HOME"); is_absolute_text(home)) return std::filesystem::path(home);
  // sysconf gives -1 when the system names no limit; the fixed size serves then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A zero return with a null `found` means the account has no entry. pw_dir points into `buffer`,
  // so the path is copied out before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      is_absolute_text(found->pw_dir)) {
    return std::filesystem::path(found->pw_dir);
  }
  return fail(std::string("no home folder: $HOME is unset and the account has none"));
}

Result<std::filesystem::path> xdg_dir(const char* variable, std::string_view fallback) {
  if (const char* value = std::getenv(variable); is_absolute_text(value)) return std::filesystem::path(value);
  auto home = user_home_dir();
  if (!home) return fail(std::move(home.error()));
  // `fallback` must be relative, since joining an absolute path would drop the home folder.
  return *home / std::filesystem::path(fallback);
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / std::filesystem::path(identifier);
}

Result<std::filesystem::path> app_share_dir(std::string_view identifier) {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / std::filesystem::path(identifier);
}

Result<std::filesystem::path> app_cache_dir(std::string_view identifier) {
  auto base = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!base) return base;
  return *base / std::filesystem::path(identifier);
}

Result<void> make_private_dir(const std::filesystem::path& folder) {
  if (auto made = fs::make_folders(fs::real_file_system(), folder, 0700); !made) {
    return fail(fmt::format("Could not create {}: {}", folder.string(), made.error().message()));
  }
  // A folder that was already there may have a wider mode, so narrowing follows creation.
  return narrow_existing(folder);
}

Result<void> make_app_dirs_private(std::string_view identifier) {
  auto data = app_data_dir(identifier);
  if (!data) return propagate(data);
  if (auto made = make_private_dir(*data); !made) return made;
  auto state = xdg_dir("XDG_STATE_HOME", ".local/state");
  if (state) *state /= std::string(identifier);
  // A base that can't be resolved is skipped here, while a failed narrowing ends the loop with its
  // error.
  for (const Result<std::filesystem::path>& folder : {app_share_dir(identifier), app_cache_dir(identifier), state}) {
    if (!folder) continue;
    if (auto narrowed = narrow_existing(*folder); !narrowed) return narrowed;
  }
  return {};
}

}  // namespace tessaran::app_dirs
