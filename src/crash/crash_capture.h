#pragma once

// Fatal errors the process cannot survive: a C++ std::terminate and the signals
// SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL. Their envelopes are prepared
// ahead of time; at the crash the handler only fills in the time, the phase and
// the open popup and writes the file (open/write/close, then the signal is
// raised again). The next start sends the files and removes those the service
// accepted.
//
//   auto folder = crash::crash_outbox_dir();
//   if (folder) {
//     (void)crash::spawn_pending_crash_upload(guard->shared_client(), *folder);  // last run's crash
//     (void)crash::install_crash_capture(guard->shared_client(), *folder);
//   }

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/log/shell_log_location.h"
#include "base/result.h"
#include "crash/crash_reporting.h"

namespace tessaran::crash {

inline constexpr std::string_view kCrashFileSuffix = ".envelope";

// The private folder for crash files: $XDG_STATE_HOME/<identifier>/crash-reports
// (default ~/.local/state/...), made 0700 and checked to be our own folder and
// not a link. Fails when there is no home to put it under.
[[nodiscard]] Result<std::filesystem::path> crash_outbox_dir(const log::EnvLookup& env = log::real_env);

// Prepares the envelopes from `client` and the process scope as they are now,
// and installs the terminate handler and the signal handlers (once per process;
// a later call only prepares again, for example with the scope of a later phase).
[[nodiscard]] Result<void> install_crash_capture(std::shared_ptr<CrashClient> client, std::filesystem::path folder);

// The file this process writes when it crashes (empty before install).
std::filesystem::path crash_file_path();

struct PendingCrashOutcome {
  std::size_t sent = 0;       // accepted and removed
  std::size_t kept = 0;       // not delivered now; tried again at the next start
  std::size_t discarded = 0;  // unreadable, or refused by the service for good; removed
};

// Sends every crash file of an earlier run in `folder` now, on the calling thread.
PendingCrashOutcome send_pending_crash_reports(CrashTransport& transport, const std::filesystem::path& folder);

// The same on a thread of its own ("crash-outbox"), so the start never waits on the network.
[[nodiscard]] Result<void> spawn_pending_crash_upload(std::shared_ptr<CrashClient> client,
                                                      std::filesystem::path folder);

}  // namespace tessaran::crash
