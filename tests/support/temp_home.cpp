/*
 * Makes throwaway folders with mkdtemp and, for a home, points the process environment into one.
 * Both TempHome constructors end in point_env_here, whose set_env calls record what each variable
 * held before. The destructor replays that record first and deletes the folder afterwards, if this
 * object made it.
 */
#include "temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace tessaran::testing {

namespace {

std::filesystem::path make_temp_dir(const char* stem) {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable string; it then holds
  // the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

TempHome::TempHome() : root_(make_temp_dir("tessaran-home")) {
  for (const auto& dir : {config_home(), state_home(), data_home(), cache_home(), runtime_dir()}) {
    std::filesystem::create_directories(dir);
  }
  std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
  point_env_here();
}

TempHome::TempHome(std::filesystem::path existing) : root_(std::move(existing)), owned_(false) { point_env_here(); }

void TempHome::point_env_here() {
  set_env("HOME", root_.string());
  set_env("XDG_CONFIG_HOME", config_home().string());
  set_env("XDG_STATE_HOME", state_home().string());
  set_env("XDG_DATA_HOME", data_home().string());
  set_env("XDG_CACHE_HOME", cache_home().string());
  set_env("XDG_RUNTIME_DIR", runtime_dir().string());
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  if (!owned_) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void TempHome::set_env(const char* name, const std::string& value) {
  // Only the first call for a name saves the old value, so setting it again cannot overwrite what
  // must be restored.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  setenv(name, value.c_str(), 1);
}

TempDir::TempDir() : path_(make_temp_dir("tessaran-test")) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tessaran::testing
