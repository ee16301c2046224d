#pragma once

// Making a product tab: `create_tab_webview` checks the front end's request in a
// fixed order, each failure with its own text, then builds a hidden child webview of
// `main` with the desktop user agent and the page scripts, placed and zoomed.
// `set_interface_scale` sets the two zoom factors and applies them to every webview.
//
//   add_tab_commands(table);  // from build_command_table()

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/strict_json.h"
#include "framework/app.h"
#include "framework/dispatch.h"
#include "tabs/page_scripts.h"

namespace tessaran::tabs {

// Every webview of the program shares this data store (16 bytes, hex).
inline constexpr std::string_view kWebDataStoreIdentifier = "7465737361726e2d6465736b746f7031";

inline constexpr std::string_view kInvalidNativeUserAgent = "The native user agent is invalid";

// Scripts other subsystems add to every product tab, after the tab's own (top frame,
// product origin only). Managed state fixed when the application is built; a provider
// giving nothing adds nothing.
struct ExtraTabScripts {
  std::vector<std::function<std::optional<std::string>(const framework::App&)>> providers;
};

struct CreateTabWebviewOptions {
  std::string label;
  std::string url;
  std::string native_user_agent;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool focus = true;  // accepted; creation does not depend on it
  std::optional<double> device_pixel_ratio;
  std::optional<TabCurrentWork> current_work;
};

// The `options` argument; a failure is the JSON reader's message. A listed key given
// twice fails ("duplicate field `url`"), as only a reader over the page's text can see.
Result<CreateTabWebviewOptions> read_create_tab_webview_options(strict_json::Reader& reader);

// False for the shell's own tokens: "TessaranDesktop", "TessaranDesktopShell" and any
// token beginning with "TessaranDesktop/".
bool validate_user_agent_token(std::string_view token);

// The page's user agent without the shell's tokens, then "TessaranDesktop/<version>";
// or "The native user agent is invalid".
Result<std::string> validate_native_user_agent(std::string_view native_user_agent, std::string_view version);

// Stores the trimmed text as the native user agent; nothing without the state or
// with its lock poisoned.
void store_native_user_agent(const framework::App& app, std::string_view native_user_agent);

// Whether a creation of this run has been made yet (set by every creation).
std::atomic<bool>& first_tab_created();

// The page bridge gives each new tab its navigation, new-window and page-load handlers
// (over the interim ones); installed once at setup, before any tab exists.
using TabHandlerHook = std::function<void(framework::WebviewHandlers& handlers, const std::string& label)>;
void install_tab_handler_hook(TabHandlerHook hook);

// The whole creation after decoding, on a blocking thread: success or the answer's text.
Result<void> build_tab_webview(const framework::App& app, const CreateTabWebviewOptions& options);

// The scale itself, or "The interface scale must be between 0.25 and 5".
Result<double> validate_interface_scale(double scale);

// Asks the webview to take the zoom factor.
Result<void> apply_interface_scale(const framework::Webview& webview, double factor);

// The command bodies.
void create_tab_webview(framework::Invoke& call);
void set_interface_scale(framework::Invoke& call);

// Registers create_tab_webview (task) and set_interface_scale (main thread).
Result<void> add_tab_commands(framework::CommandTable& table);

}  // namespace tessaran::tabs
