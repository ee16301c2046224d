/*
 * Picks the folder for the shell log by trying candidates in order, and turns errno values into
 * the names its reports carry. shell_log_dir() does the search once: candidates() builds the list
 * from the environment, check() creates the folder and opens the log file in it, each failure is
 * reported, and the first candidate to pass stays in dir_. shell_log_folder() looks at the
 * disabled flag before asking for that result. The environment is read through the EnvLookup in
 * the options.
 */
#include "base/log/shell_log_location.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/log/log.h"
#include "base/log/shell_log_sink.h"

namespace tessaran::log {
namespace fs = std::filesystem;

std::string_view app_identifier() { return TESSARAN_APP_IDENTIFIER; }

std::string io_error_kind_name(int os_code) {
  switch (os_code) {
    case ENOENT:
      return "NotFound";
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EEXIST:
      return "AlreadyExists";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case ELOOP:
      return "FilesystemLoop";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EINVAL:
      return "InvalidInput";
    case EINTR:
      return "Interrupted";
    case EAGAIN:
      return "WouldBlock";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EFBIG:
      return "FileTooLarge";
    case EXDEV:
      return "CrossesDevices";
    case EMLINK:
      return "TooManyLinks";
    case ESPIPE:
      return "NotSeekable";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case ENOMEM:
      return "OutOfMemory";
    case ENOSYS:
      return "Unsupported";
    case ETIMEDOUT:
      return "TimedOut";
    case EPIPE:
      return "BrokenPipe";
    case EDEADLK:
      return "Deadlock";
    default:
      // The number still travels beside this name in IoFailure, so a report on an unlisted code
      // can be told apart.
      return "Uncategorized";
  }
}

IoFailure io_failure_from_errno(int os_code) { return IoFailure{io_error_kind_name(os_code), os_code}; }

std::optional<std::string> real_env(const char* name) {
  // A variable set to nothing comes back as an empty string, not as nullopt; display_log_dir
  // depends on that difference.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// An absolute, non-empty folder from the environment, as the XDG rules want it.
std::optional<fs::path> env_folder(const EnvLookup& env, const char* name) {
  auto value = env(name);
  // A relative or empty value counts as unset, so candidates() moves on to its next choice.
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

// A path ending in "/" iterates with an empty last part, which would match nothing in a path below
// it. That part is dropped here, while the root stays "/".
fs::path without_trailing_separator(fs::path path) {
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return path;
}

}  // namespace

std::string display_log_dir(const fs::path& path, const EnvLookup& env) {
  std::optional<std::string> home = env("HOME");
  if (!home) home = env("USERPROFILE");
  // A HOME that is set but empty ends up here; USERPROFILE is not asked then.
  if (!home || home->empty()) return path.string();
  const fs::path base = without_trailing_separator(fs::path(*home));
  auto base_part = base.begin();
  auto part = path.begin();
  // Whole parts are compared, not characters: with HOME "/home/u/", "/home/u/.cache/x" becomes
  // "~/.cache/x", but "/home/u2/x" stays as it is.
  for (; base_part != base.end(); ++base_part, ++part) {
    if (part == path.end() || *part != *base_part) return path.string();
  }
  fs::path rest;
  for (; part != path.end(); ++part) rest /= *part;
  return "~/" + rest.string();
}

ShellLogLocator::ShellLogLocator() : ShellLogLocator(Options{}) {}

ShellLogLocator::ShellLogLocator(Options options) : options_(std::move(options)) {
  // Calling an empty std::function throws, so an env left empty by the caller is replaced.
  if (!options_.env) options_.env = real_env;
}

std::vector<fs::path> ShellLogLocator::candidates() const {
  const EnvLookup& env = options_.env;
  const std::optional<fs::path> home = env_folder(env, "HOME");
  std::vector<fs::path> out;
  if (auto state = env_folder(env, "XDG_STATE_HOME")) {
    out.push_back(*state / app_identifier() / "logs");
  } else if (home) {
    out.push_back(*home / ".local" / "state" / app_identifier() / "logs");
  }
  if (auto runtime = env_folder(env, "XDG_RUNTIME_DIR")) {
    out.push_back(*runtime / app_identifier());
  } else if (auto cache = env_folder(env, "XDG_CACHE_HOME")) {
    out.push_back(*cache / app_identifier() / "logs");
  } else if (home) {
    out.push_back(*home / ".cache" / app_identifier() / "logs");
  }
  // Holds at most two folders, and none when no variable gives an absolute path; shell_log_dir()
  // then yields nullopt without a report.
  return out;
}

std::optional<IoFailure> ShellLogLocator::check(const fs::path& candidate) const {
  if (options_.inject_failure) {
    // A hook that returns nullopt lets the real check go on.
    if (auto failure = options_.inject_failure(candidate)) return failure;
  }
  if (const int error = detail::create_private_dirs(candidate); error != 0) return io_failure_from_errno(error);
  // Opening the file itself also catches one that can't be written in a usable folder. It leaves
  // an empty log file behind if there was none.
  const int fd = detail::open_log_file(candidate / kShellLogFileName);
  if (fd < 0) return io_failure_from_errno(-fd);
  ::close(fd);
  return std::nullopt;
}

std::optional<fs::path> ShellLogLocator::shell_log_dir() {
  // Reporting runs inside the call_once, so it must not ask this locator for the folder again:
  // that would wait on itself.
  std::call_once(once_, [this] {
    for (const fs::path& candidate : candidates()) {
      const std::optional<IoFailure> failure = check(candidate);
      if (!failure) {
        dir_ = candidate;
        return;
      }
      record_shell_operation(ReportLevel::Warning, "log.dir-unwritable", "Shell log directory is not writable",
                             {{"log.dir", display_log_dir(candidate, options_.env)},
                              {"log.error_kind", failure->kind},
                              {"log.errno", failure->os_code ? std::to_string(*failure->os_code) : "none"}});
    }
  });
  // Needs no lock, since dir_ is written only inside the call_once, which each caller has seen
  // finish.
  return dir_;
}

std::optional<fs::path> ShellLogLocator::shell_log_folder() {
  if (disabled_.load()) return std::nullopt;
  return shell_log_dir();
}

void ShellLogLocator::set_disabled() { disabled_.store(true); }

ShellLogLocator& process_shell_log_locator() {
  static ShellLogLocator locator;
  return locator;
}

std::optional<fs::path> shell_log_folder() { return process_shell_log_locator().shell_log_folder(); }
void set_shell_log_disabled() { process_shell_log_locator().set_disabled(); }

}  // namespace tessaran::log
