#pragma once

// The notification commands the pages call.

#include <functional>

#include "base/result.h"
#include "framework/dispatch.h"

namespace tessaran::framework {
class App;
}

namespace tessaran::notifications {

// Brings up the Notifications pane of the Preferences window; whether it could be shown.
using ShowNotificationsPane = std::function<bool(const framework::App& app)>;

Result<void> add_notification_commands(framework::CommandTable& table, ShowNotificationsPane show_pane);

}  // namespace tessaran::notifications
