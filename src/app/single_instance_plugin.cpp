/*
 * Asks the platform for the single-instance lock under the app's identifier during initialize,
 * then either stays as the primary or forwards its start and ends the process.
 */
#include "app/single_instance_plugin.h"

#include "app/process_exit.h"
#include "base/log/log.h"

namespace tessaran::app {

namespace {
constexpr std::string_view kLogTarget = "tessaran_desktop_lib::single_instance";
}

Result<void> SingleInstancePlugin::initialize(framework::App& app) {
  auto primary = app.platform().system().acquire_single_instance(app.identifier());
  if (!primary) return propagate(primary);
  if (*primary) {
    if (callback_) app.on_second_instance(callback_);
    return {};
  }
  // A failed hand-over returns the error before end_process is reached, so a start that was not
  // delivered does not end with code 0 here.
  if (auto forwarded = app.platform().system().forward_to_primary(args_, cwd_); !forwarded) {
    return propagate(forwarded);
  }
  log::info(kLogTarget, "single-instance: handed this start over to the running instance");
  end_process(0, std::chrono::seconds(1));
}

void SingleInstancePlugin::on_run_event(framework::App& app, framework::RunEvent& event) {
  if (event.kind == framework::RunEvent::Kind::Exit) app.platform().system().release_single_instance();
}

}  // namespace tessaran::app
