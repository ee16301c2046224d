/*
 * Passes a start to the instance already running and turns the outcome into an exit code.
 * hand_over_if_running looks for that instance and leaves the sending and logging to
 * hand_over_start.
 */
#include "app/hand_over.h"

#include <cstdio>

#include "base/lifecycle.h"
#include "base/log/log.h"

namespace tessaran::app {

namespace {
constexpr std::string_view kSingleInstanceTarget = "tessaran_desktop_lib::single_instance";
}

int hand_over_start(platform::SecondaryInstance& second, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& log_folder) {
  // Sent before the log is opened, so the outcome is held in `sent` and logged afterwards. Without
  // a log folder the log is not started here.
  auto sent = second.hand_over(platform::Handover{cwd.string(), args, platform::launch_activation_token()});
  if (log_folder) (void)log::init_shell_log(*log_folder, run_id());
  if (!sent) {
    log::error(kSingleInstanceTarget, "single-instance: the running instance did not take this start: {}",
               sent.error());
    std::fprintf(stderr, "Tessaran Desktop is running but did not take this start: %s\n", sent.error().c_str());
    return 1;
  }
  log::info(kSingleInstanceTarget, "single-instance: handed this start over to the running instance");
  return 0;
}

std::optional<int> hand_over_if_running(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                        std::string_view identifier,
                                        const std::optional<std::filesystem::path>& log_folder) {
  auto paths = platform::single_instance_paths(identifier);
  // No paths and no answering instance both give none, which tells the caller to go on with its
  // own start.
  if (!paths) return std::nullopt;
  auto second = platform::connect_to_running_instance(*paths);
  if (!second) return std::nullopt;
  return hand_over_start(*second, args, cwd, log_folder);
}

}  // namespace tessaran::app
