#include "framework/plugins/plugins.h"

#include "dialog.js.h"
#include "notification.js.h"

namespace tessaran::framework::plugins {

// The page side of each plugin. They run at document start, after the bridge runtime
// and before the page's own scripts. Where a call is refused (the access lists decide
// per webview), a page keeps working: alert and confirm fall back to the engine's own
// dialogs, and the permission probe leaves the permission at "default".

const std::string& dialog_page_script() {
  static const std::string script(scripts::kDialogPageScript.substr(0, scripts::kDialogPageScript.size() - 1));
  return script;
}

const std::string& notification_page_script() {
  static const std::string script(
      scripts::kNotificationPageScript.substr(0, scripts::kNotificationPageScript.size() - 1));
  return script;
}

}  // namespace tessaran::framework::plugins
