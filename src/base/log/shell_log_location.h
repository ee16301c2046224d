#pragma once

// Where this run's shell log lives: chosen once per process, proven writable,
// and every unwritable candidate reported as "log.dir-unwritable".
//
// Candidates, in order:
//   1. $XDG_STATE_HOME/<identifier>/logs (default ~/.local/state/<identifier>/logs)
//   2. a private temporary place: $XDG_RUNTIME_DIR/<identifier>, or when there is
//      no runtime folder $XDG_CACHE_HOME/<identifier>/logs (default ~/.cache/...).
// Never a fixed name in the shared /tmp, where another user could plant it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::log {

// The application identifier that names our folders ("com.drovane.tessaran.desktop").
std::string_view app_identifier();

// An I/O failure as the log reports it: the kind's CamelCase name and the OS code, if any.
struct IoFailure {
  std::string kind;
  std::optional<int> os_code;
};

// NotFound, PermissionDenied, ReadOnlyFilesystem, StorageFull, … for an errno.
std::string io_error_kind_name(int os_code);
IoFailure io_failure_from_errno(int os_code);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> real_env(const char* name);

// `path` as logs show it: "~/" and the rest when it lies below the home folder
// (HOME, or USERPROFILE when HOME is not set at all), else the whole path.
std::string display_log_dir(const std::filesystem::path& path, const EnvLookup& env = real_env);

class ShellLogLocator {
 public:
  struct Options {
    EnvLookup env = real_env;
    // Test hook: a failure to take for a candidate instead of touching it.
    std::function<std::optional<IoFailure>(const std::filesystem::path&)> inject_failure;
  };

  ShellLogLocator();
  explicit ShellLogLocator(Options options);

  // The candidates for the current environment, in the order they are tried.
  std::vector<std::filesystem::path> candidates() const;
  // Computed on the first call (which may report); later calls touch nothing.
  std::optional<std::filesystem::path> shell_log_dir();
  // None while the log is disabled, else shell_log_dir().
  std::optional<std::filesystem::path> shell_log_folder();
  void set_disabled();

 private:
  std::optional<IoFailure> check(const std::filesystem::path& candidate) const;

  Options options_;
  std::once_flag once_;
  std::optional<std::filesystem::path> dir_;
  std::atomic<bool> disabled_{false};
};

// The process-wide locator, reading the real environment.
ShellLogLocator& process_shell_log_locator();
std::optional<std::filesystem::path> shell_log_folder();
// Set by the application core when the log plugin failed to start; never cleared.
void set_shell_log_disabled();

}  // namespace tessaran::log
