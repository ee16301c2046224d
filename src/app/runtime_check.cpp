/*
 * Tells a missing web engine apart from other build failures and ends the process with a dialog
 * for it. The caller tests the error text first; when the marker is absent, it panics instead.
 */
#include "app/runtime_check.h"

#include "app/process_exit.h"
#include "base/log/log.h"
#include "i18n/i18n.h"

namespace tessaran::app {

bool check_webview_runtime(std::string_view error_text) {
  return error_text.find(kWebviewRuntimeMarker) != std::string_view::npos;
}

platform::MessageBoxSpec runtime_missing_dialog() {
  const auto catalog = i18n::load_bundled_native_catalog();
  platform::MessageBoxSpec spec;
  spec.title = catalog.dialogs.webviewRuntimeMissingTitle;
  spec.body = catalog.dialogs.webviewRuntimeMissingBody;
  spec.kind = platform::MessageKind::Error;
  spec.buttons = platform::MessageButtons::Ok;
  return spec;
}

void show_fatal_error_dialog(platform::Platform& platform, std::string_view error_text) {
  // Recorded before the dialog, which blocks until the user answers, so the report does not depend
  // on that answer.
  record_shell_operation(ReportLevel::Warning, "webview.runtime-missing",
                         "Webview runtime is not installed; exiting without panic",
                         {{"error", std::string(error_text)}});
  (void)platform.shell().message_box(runtime_missing_dialog());
  end_process(1, std::chrono::seconds(2));
}

}  // namespace tessaran::app
