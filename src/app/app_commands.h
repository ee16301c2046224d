#pragma once

// App commands the dispatcher carries out itself, on the main thread inside the call:
// shell-event forwarding to a product tab, placing a managed child webview, and the
// (unavailable) webview diagnostics.
//
//   add_core_commands(table);  // from build_command_table()

#include <string_view>

#include "framework/dispatch.h"

namespace tessaran::app {

inline constexpr std::string_view kWebviewDiagnosticsUnavailable =
    "Webview diagnostics are not available in this build";

Result<void> add_core_commands(framework::CommandTable& table);

void forward_shell_event_to_braze(framework::Invoke& call);
void set_managed_webview_bounds(framework::Invoke& call);
void get_webview_diagnostics(framework::Invoke& call);

}  // namespace tessaran::app
