#include "feedback/commands.h"

#include "feedback/report.h"
#include "feedback/settings_snapshot.h"

namespace tessaran::feedback {

Result<void> add_feedback_commands(framework::CommandTable& table) {
  using framework::RunOn;
  if (auto added = table.add("send_log_report", RunOn::Task, send_log_report); !added) return added;
  // The snapshot's file is written with a sync to disk: off the main thread, whose turn it
  // would hold as long as the disk takes. The page sends one save at a time (its queue), so
  // they arrive in order; one queued before a reset is dropped by its generation.
  for (auto [name, handler] : {std::pair{"save_shell_settings_snapshot", &save_shell_settings_snapshot},
                               std::pair{"load_shell_settings_snapshot", &load_shell_settings_snapshot}}) {
    if (auto added = table.add(name, RunOn::Task, handler); !added) return added;
  }
  return {};
}

}  // namespace tessaran::feedback
