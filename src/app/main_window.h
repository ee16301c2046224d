#pragma once

// The shell window `main`: built hidden and frameless over the shell's front end,
// with the two scripts every page of it runs first. Showing it belongs to
// window_state_io.

#include <memory>
#include <string>
#include <string_view>

#include "app/window_state.h"
#include "framework/app.h"
#include "tabs/tabs.h"

namespace tessaran::app {

// The shell's own page, served from the embedded front end.
inline constexpr std::string_view kMainWindowPage = "tessaran-shell://localhost/index.html";

// The one data store every webview of the program shares (16 bytes, hex).
inline constexpr std::string_view kWebDataStoreIdentifier = tabs::kWebDataStoreIdentifier;

// Paints the shell's background from the saved theme before the page draws, and keeps
// the engine's own context menu away.
std::string_view shell_background_script();

// The settings of the main window and its webview.
platform::WindowSpec main_window_spec(const std::string& product_name);

// Creates the hidden main window; the error is the framework's, unchanged.
Result<framework::Window> create_main_window(const framework::App& app, const std::string& product_name);

// The framework's main window as the window-state code sees it; null when there is
// no main window.
std::unique_ptr<WindowOps> main_window_ops(const framework::App& app);
// The same operations on any window.
std::unique_ptr<WindowOps> window_ops(framework::Window window);

}  // namespace tessaran::app
