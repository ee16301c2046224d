#pragma once

// The web engine's absence: recognised from the error text, and told to the user in
// a blocking dialog before the process ends with exit code 1 (never a panic).

#include <string_view>

#include "platform/platform.h"

namespace tessaran::app {

// The text a backend's error carries when the web engine is not installed.
inline constexpr std::string_view kWebviewRuntimeMarker = "Could not find the webview runtime";

// True when `error_text` holds the marker (case-sensitive, anywhere).
bool check_webview_runtime(std::string_view error_text);

// The dialog: built-in English title and body (never the current translation), the
// error icon, one OK button, no owner window.
platform::MessageBoxSpec runtime_missing_dialog();

// Records "webview.runtime-missing", shows the dialog and waits for it, flushes the
// crash reports for at most 2 seconds and ends the process with exit code 1.
// Main thread only.
[[noreturn]] void show_fatal_error_dialog(platform::Platform& platform, std::string_view error_text);

}  // namespace tessaran::app
