/*
 * Finds a desktop settings program in PATH, starts it and waits for it on a detached thread.
 * Candidates are tried in list order until one starts; the caller learns only whether the thread
 * could be created.
 */
#include "notifications/settings_opener.h"

#include <unistd.h>

#include <cstdlib>

#include "base/log/log.h"
#include "base/process.h"
#include "base/threads.h"

namespace tessaran::notifications {
namespace {

constexpr std::string_view kExternalOpenTarget = "tessaran_desktop_lib::external_open";

}  // namespace

const std::vector<SettingsProgram>& notification_settings_programs() {
  // The order is the preference: when both programs are installed, the first one that starts wins.
  static const std::vector<SettingsProgram> programs{{"gnome-control-center", {"notifications"}},
                                                     {"systemsettings", {"kcm_notifications"}}};
  return programs;
}

std::optional<std::filesystem::path> find_program_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view folders(path);
  while (true) {
    // Without a further colon, end is npos and substr takes the rest, so the last folder is
    // searched before the loop stops. "/usr/bin::/bin" yields "/usr/bin", an empty entry and
    // "/bin".
    const auto end = folders.find(':');
    const auto folder = folders.substr(0, end);
    // An empty entry would mean the working folder: never searched.
    if (!folder.empty() && folder.front() == '/') {
      auto candidate = std::filesystem::path(folder) / name;
      std::error_code error;
      // The error code overload keeps an unreadable folder from throwing; it just counts as no
      // match.
      if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (end == std::string_view::npos) break;
    folders.remove_prefix(end + 1);
  }
  return std::nullopt;
}

void run_notification_settings_opener() {
  std::string refusal = "no notification settings program was found";
  for (const auto& settings : notification_settings_programs()) {
    auto program = find_program_in_path(settings.program);
    if (!program) continue;
    process::ChildProcess::Spec spec{*program, settings.args, process::Stream::Null, process::Stream::Null};
    auto child = process::ChildProcess::start(spec);
    if (!child) {
      // The last start failure replaces the "not found" text, so the warning names the more
      // telling reason.
      refusal = child.error();
      continue;
    }
    log::info(kExternalOpenTarget, "open-external: opener finished");
    // The settings window stays as long as the user keeps it; then the child is reaped.
    (void)(*child)->wait();
    return;
  }
  log::warn(kExternalOpenTarget, "open-external: opener refused ({})", refusal);
}

Result<void> start_notification_settings_opener() {
  auto thread = threads::spawn_named_thread("open-external", [] { run_notification_settings_opener(); });
  if (!thread) return fail("could not start opener: " + thread.error());
  // The thread's body captures nothing, so it can outlive this call. Without detaching, destroying
  // a joinable thread handle could end the process.
  thread->detach();
  return {};
}

}  // namespace tessaran::notifications
