/*
 * Registers three main-thread commands and carries them out, answering each call once through
 * resolve or reject. The two working handlers take the same path: read the arguments, check them,
 * find webviews by label, then act through the tabs helpers. Forwarding hands its targets and
 * hooks to forward_shell_event, while placing a webview clamps the requested rectangle before
 * applying it. The diagnostics command always rejects.
 */
#include "app/app_commands.h"

#include <algorithm>
#include <cstdio>

#include "app/managed_states.h"
#include "app/managed_webview_bounds.h"
#include "app/shell_event_forwarding.h"
#include "app/window_state.h"
#include "base/json_depth.h"
#include "framework/app.h"
#include "tabs/tabs.h"

namespace tessaran::app {

Result<void> add_core_commands(framework::CommandTable& table) {
  using framework::RunOn;
  for (auto [name, handler] : {std::pair{"forward_shell_event_to_braze", &forward_shell_event_to_braze},
                               std::pair{"set_managed_webview_bounds", &set_managed_webview_bounds},
                               std::pair{"get_webview_diagnostics", &get_webview_diagnostics}}) {
    // The first failed registration ends the loop and is returned; names added before it stay in
    // the table.
    if (auto added = table.add(name, RunOn::Main, handler); !added) return added;
  }
  return {};
}

void forward_shell_event_to_braze(framework::Invoke& call) {
  auto name = call.arg<std::string>("name");
  if (!name) return call.reject(name.error());
  auto raw = call.optional_arg<framework::Json>("properties");
  if (!raw) return call.reject(raw.error());
  // The event is written with its keys in byte order: the sorted JSON kind.
  std::optional<nlohmann::json> sorted;
  // Two layers: the outer result has already rejected an unreadable argument, and the inner
  // optional is empty when no properties were given.
  if (*raw) {
    try {
      // Going through text rebuilds the value in a type that sorts its keys: {"b":1,"a":2} becomes
      // {"a":2,"b":1}.
      sorted = json_depth::parse_bounded<nlohmann::json>((**raw).dump());
    } catch (const std::exception&) {
      // Text that cannot be written (not UTF-8) drops the event, as an oversized one.
      return call.resolve(nullptr);
    }
  }
  auto properties = read_shell_event_properties(sorted ? &*sorted : nullptr);
  if (!properties) return call.reject(framework::invalid_args_text("properties", call.command(), properties.error()));

  framework::App app = call.app();
  std::vector<WebviewUrl> webviews;
  for (const auto& label : app.webview_labels()) {
    // Only product tabs can be targets; other webviews' addresses are not read.
    if (!tabs::is_product_tab_label(label)) continue;
    auto webview = tabs::get_webview_by_label(app, label);
    if (!webview) continue;
    auto url = tabs::webview_current_url(*webview);
    // A tab whose address cannot be read stays in the list with no URL, leaving the decision to
    // forward_shell_event.
    webviews.push_back({label, url ? std::optional<std::string>(url->href()) : std::nullopt});
  }
  // The eval hook looks the webview up again by label, so one that has gone gives an error. It
  // holds `app` by reference, so the hooks must not outlive this call.
  ForwardHooks hooks{
      .is_product_tab_label = tabs::is_product_tab_label,
      .is_product_url = tabs::is_product_url_text,
      .eval = [&app](std::string_view label, const std::string& script) -> Result<void> {
        auto webview = tabs::get_webview_by_label(app, label);
        if (!webview) return fail("the webview is gone");
        return webview->eval(script);
      },
      .stderr_line = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
  };
  // The caller gets null whether or not a tab received the event; only bad arguments are rejected.
  forward_shell_event(*name, *properties, webviews, hooks);
  call.resolve(nullptr);
}

void set_managed_webview_bounds(framework::Invoke& call) {
  auto label = call.arg<std::string>("label");
  if (!label) return call.reject(label.error());
  auto bounds = call.arg_strict<ManagedWebviewBounds>(
      "bounds", [](strict_json::Reader& reader) { return read_managed_webview_bounds(reader); });
  if (!bounds) return call.reject(bounds.error());
  // The label and bounds are checked before any lookup or state change, so a refused request
  // leaves the recorded tab untouched.
  auto decision = check_managed_webview_request(*label, *bounds, tabs::is_product_tab_label);
  if (!decision) return call.reject(decision.error());

  framework::App app = call.app();
  auto webview = tabs::get_webview_by_label(app, *label);
  // Recorded only once the tab is known to exist, so the notifications never take a
  // tab the user cannot see for the one on screen.
  if (decision->record_as_shown_tab && webview) {
    if (auto* jobs = app.try_state<notifications::JobNotificationState>()) {
      // The visible tab is held weakly: if its owner is gone, nothing is recorded and the placing
      // goes on.
      if (auto visible = jobs->visible_tab.lock()) **visible = *label;
    }
  }
  if (!webview) return call.reject("The managed webview is not available");

  // Both stay empty when the main window is missing, and the clamp takes them as optionals; the
  // shell scale likewise falls back to 1.0 without a DesktopState.
  std::optional<double> scale;
  std::optional<tabs::LogicalSize> content;
  if (auto main = app.get_window(kMainWindowLabel)) {
    if (auto factor = tabs::window_scale_factor(*main)) scale = *factor;
    content = tabs::managed_webview_rect(*main);
  }
  double shell_scale = 1.0;
  if (auto* desktop = app.try_state<tabs::DesktopState>())
    shell_scale = tabs::current_interface_scale(desktop->shell_scale);
  const auto rect = tabs::clamp_webview_rect(bounds->x, bounds->y, bounds->width, bounds->height,
                                             bounds->device_pixel_ratio, scale, content, shell_scale);
  auto placed = webview->set_bounds(platform::LogicalRect{rect.x, rect.y, rect.width, rect.height});
  if (!placed) return call.reject(fmt::format("Could not set managed webview bounds: {}", placed.error()));
  call.resolve(nullptr);
}

// Being registered, the command answers with this fixed text instead of as an unknown name.
void get_webview_diagnostics(framework::Invoke& call) { call.reject(std::string(kWebviewDiagnosticsUnavailable)); }

}  // namespace tessaran::app
