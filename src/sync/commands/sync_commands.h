#pragma once

// The sync's app commands, registered into the program's command table.

#include "base/result.h"
#include "framework/dispatch.h"

namespace tessaran::sync {

[[nodiscard]] Result<void> add_sync_commands(framework::CommandTable& table);

}  // namespace tessaran::sync
