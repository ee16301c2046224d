#pragma once

// setup_app: the setup hook. Once, on the main thread, when the event loop is ready:
// it takes the application from "built" to "running" in named phases, each stored as
// the current phase while it runs and logged with the milliseconds since setup began.
// Phases whose subsystems are not in the program yet keep their place and their line.

#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace tessaran::app {

inline constexpr std::string_view kHiddenArgument = "--hidden";
inline constexpr std::string_view kDownloadSettingsFileName = "download-settings.json";

struct SetupInputs {
  // The command-line arguments after the program path, in order.
  std::vector<std::string> launch_args;
  // The configured product name: the main window's title.
  std::string product_name;
};

// Success, or the error that ends the program (a refused capability, a main window
// that could not be created). A missing web engine ends the process through the
// fatal dialog instead.
Result<void> setup_app(framework::App& app, const SetupInputs& inputs);

}  // namespace tessaran::app
