/*
 * Starts the shell log under the run's id and returns its result.
 */
#include "app/log_plugin.h"

#include "base/lifecycle.h"
#include "base/log/log.h"

namespace tessaran::app {

Result<void> LogPlugin::initialize(framework::App&) { return log::init_shell_log(folder_, run_id()); }

}  // namespace tessaran::app
