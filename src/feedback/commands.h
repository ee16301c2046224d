#pragma once

// Registers the feedback, log and settings commands with the dispatcher.

#include "base/result.h"
#include "framework/dispatch.h"

namespace tessaran::feedback {

Result<void> add_feedback_commands(framework::CommandTable& table);

}  // namespace tessaran::feedback
