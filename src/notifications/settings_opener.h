#pragma once

// Opens the desktop's own notification settings on a thread of its own
// ("open-external"); the outcome only reaches the log.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessaran::notifications {

struct SettingsProgram {
  std::string program;
  std::vector<std::string> args;
};

// GNOME's, then KDE's notification settings, each started by argument vector.
const std::vector<SettingsProgram>& notification_settings_programs();

// The first executable file `name` in the folders of PATH.
std::optional<std::filesystem::path> find_program_in_path(std::string_view name);

// The thread's body: starts the first settings program found and logs
// "open-external: opener finished", or "open-external: opener refused ({})".
void run_notification_settings_opener();

// Starts the thread and lets it go; the failure text when it cannot be started.
Result<void> start_notification_settings_opener();

}  // namespace tessaran::notifications
