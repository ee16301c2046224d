/*
 * Describes and creates the main window, and wraps framework windows in the WindowOps interface
 * that the window-state code works with. main_window_spec holds the fixed properties;
 * create_main_window adds the icon and theme, which need the running application. main_window_ops
 * later finds the window by its label, so both sides must use kMainWindowLabel.
 */
#include "app/main_window.h"

#include "config/config.h"
#include "shell_background.js.h"
#include "tabs/tabs.h"

namespace tessaran::app {

namespace {

// A view of the embedded script without its last character; nothing is copied.
constexpr std::string_view kShellBackgroundScript =
    scripts::kShellBackgroundScript.substr(0, scripts::kShellBackgroundScript.size() - 1);

// Forwards each call to the framework window it owns and hands back its result, so errors reach
// the caller unchanged.
class FrameworkWindowOps final : public WindowOps {
 public:
  explicit FrameworkWindowOps(framework::Window window) : window_(std::move(window)) {}
  Result<void> unminimize() override { return window_.unminimize(); }
  Result<void> show() override { return window_.show(); }
  Result<void> set_focus() override { return window_.set_focus(); }
  Result<bool> is_maximized() override { return window_.is_maximized(); }
  Result<void> maximize() override { return window_.maximize(); }
  Result<void> unmaximize() override { return window_.unmaximize(); }
  Result<void> set_outer_position_phys(std::int32_t x, std::int32_t y) override {
    return window_.set_outer_position({x, y});
  }
  Result<void> set_inner_size_phys(std::uint32_t width, std::uint32_t height) override {
    return window_.set_inner_size({width, height});
  }
  // Flattens each monitor into x, y, width and height, in the order the framework lists them. A
  // failed query is passed on as an error, not as an empty list.
  Result<std::vector<MonitorRect>> available_monitors() override {
    auto monitors = window_.available_monitors();
    if (!monitors) return propagate(monitors);
    std::vector<MonitorRect> out;
    for (const auto& monitor : *monitors) {
      out.push_back({monitor.position.x, monitor.position.y, monitor.size.width, monitor.size.height});
    }
    return out;
  }

 private:
  framework::Window window_;
};

}  // namespace

std::string_view shell_background_script() { return kShellBackgroundScript; }

platform::WindowSpec main_window_spec(const std::string& product_name) {
  // Opaque dark grey, given to both the window and its web view so that the two match.
  const platform::Rgba background{16, 16, 16, 255};
  platform::WindowSpec spec;
  spec.webview.label = std::string(kMainWindowLabel);
  spec.webview.url = std::string(kMainWindowPage);
  spec.webview.init_scripts = {std::string(shell_background_script()), std::string(tabs::pinch_zoom_guard_script())};
  spec.webview.data_store_id = std::string(kWebDataStoreIdentifier);
  spec.webview.background = background;
  spec.title = product_name;
  spec.inner_size = {1180, 780};
  // The lower limit for resizing; the starting size above must not fall below it.
  spec.min_inner_size = platform::LogicalSize{760, 560};
  // Created hidden, so the window stays out of sight until something shows it, as show_main_window
  // does.
  spec.visible = false;
  spec.decorations = false;
  spec.resizable = true;
  spec.background = background;
  return spec;
}

Result<framework::Window> create_main_window(const framework::App& app, const std::string& product_name) {
  // The spec is complete before create_window gets it: icon and theme are added to this copy and
  // then moved in with it.
  auto spec = main_window_spec(product_name);
  // The built-in icon, as the other windows have it; a picture that cannot be decoded
  // leaves the window without one.
  if (auto icon = app.platform().windows().decode_png(config::window_icon_png())) spec.icon = std::move(*icon);
  // The theme the page will ask for: the toolkit's reload is paid here, before any window shows.
  spec.theme = tabs::shell_window_theme(tabs::shell_theme(app));
  return app.create_window(std::move(spec));
}

std::unique_ptr<WindowOps> window_ops(framework::Window window) {
  return std::make_unique<FrameworkWindowOps>(std::move(window));
}

// Gives null when no window has the main label, for instance before it is created, so the result
// can't be used unchecked.
std::unique_ptr<WindowOps> main_window_ops(const framework::App& app) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return nullptr;
  return std::make_unique<FrameworkWindowOps>(std::move(*window));
}

}  // namespace tessaran::app
