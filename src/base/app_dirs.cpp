#include "base/app_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tessaran::app_dirs {
namespace {

bool is_absolute_text(const char* value) { return value != nullptr && value[0] == '/'; }

}  // namespace

Result<std::filesystem::path> user_home_dir() {
  if (const char* home = std::getenv("HOME"); is_absolute_text(home)) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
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

}  // namespace tessaran::app_dirs
