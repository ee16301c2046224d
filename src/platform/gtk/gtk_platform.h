#pragma once

// The desktop a user runs: GTK 3 windows, WebKitGTK 4.1 webviews stacked in a GtkOverlay,
// AppIndicator tray, libnotify toasts, GIO for opening things. This header includes no
// toolkit header, so main.cpp can build the backend without seeing GTK.
//
// The thread that calls `create` becomes the main thread; GTK is initialised there.
//
//   auto desktop = GtkPlatform::create({.data_dir = app_data / "webview"});
//   if (!desktop) { ... no display ... }
//   AppBuilder().platform(**desktop) ...
//
// Page side of the bridge (installed in the top frame of every webview, at document start):
//   window.__TESSARAN_BRIDGE__ with invoke, listen, unlisten, emit, emitTo and receive, as
//     src/framework/README.md describes; invoke(cmd, args) -> Promise of the command's
//     value, rejected with the error value.
//   window.__TESSARAN_BRIDGE__.addMessageListener(fn): fn(message) for every message the
//     program delivers (events: {"event": name, "payload": value}).
//   window.__TESSARAN_BRIDGE__.shellMessage(url): a shell-message URL for the webview's
//     navigation handler. WebKitGTK drops all but the last of several `location.href`
//     assignments in a row, so on this backend page scripts send shell messages through
//     here instead: each reaches `PlatformHost::on_navigation` as a top-frame navigation
//     request, once and in order, and the page never navigates.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessaran::platform {
class PrimaryInstance;
}  // namespace tessaran::platform

namespace tessaran::platform::gtk {

struct GtkPlatformOptions {
  // Where the shared website data (cookies, local storage, caches) lives.
  std::filesystem::path data_dir;
  // The program's identifier (desktop file name of the autostart entry, notification app name).
  std::string identifier = "tessaran";
  // URL schemes a page may hand to `shellMessage` (see above); anything else is refused.
  std::vector<std::string> shell_message_schemes = {"tessaran-link-context", "tessaran-tab",       "tessaran-theme",
                                                    "tessaran-network",      "tessaran-web-event", "tessaran-ready"};
  // Every nested loop the backend runs ends by these limits: a wait for the engine (cookies,
  // browsing data, the clipboard), and a wait for the user (dialogs, pickers, popups). Past
  // the limit the call fails instead of blocking the program for good.
  std::chrono::milliseconds engine_wait_limit = std::chrono::seconds(30);
  std::chrono::milliseconds user_wait_limit = std::chrono::hours(1);
#if TESSARAN_WORLD_BUILD
  // World builds: the webviews reach the world's hosts through its loopback proxy and
  // accept its certificate for them (nothing else); pages of those hosts that leave the
  // program open with the `browser` command (shell words; the URL is added last).
  struct World {
    std::string proxy_url;
    std::string certificate_pem;
    std::vector<std::string> hosts;
    std::string browser;
  };
  std::optional<World> world{};
#endif
};

class GtkPlatform final : public Platform,
                          public EventLoop,
                          public WindowSystem,
                          public WebviewSystem,
                          public Shell,
                          public System {
 public:
  // Fails when GTK cannot open a display.
  static Result<std::unique_ptr<GtkPlatform>> create(GtkPlatformOptions options);
  ~GtkPlatform() override;
  GtkPlatform(const GtkPlatform&) = delete;
  GtkPlatform& operator=(const GtkPlatform&) = delete;

  // ---- Platform
  void set_host(PlatformHost* host) override;
  Result<void> register_uri_scheme(const std::string& scheme, const SchemeOptions& options) override;
  EventLoop& loop() override { return *this; }
  WindowSystem& windows() override { return *this; }
  WebviewSystem& webviews() override { return *this; }
  Shell& shell() override { return *this; }
  System& system() override { return *this; }

  // ---- EventLoop
  void post(std::function<void()> task) override;
  bool is_main_thread() const override;
  int run() override;
  void quit(int code) override;

  // ---- WindowSystem
  Result<void> create_window(const WindowSpec& spec) override;
  Result<void> destroy_window(const std::string& label) override;
  Result<void> show(const std::string& label) override;
  Result<void> hide(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<bool> is_focused(const std::string& label) override;
  Result<void> set_focus(const std::string& label) override;
  Result<bool> is_window_active(const std::string& label) override;
  Result<void> minimize(const std::string& label) override;
  Result<void> unminimize(const std::string& label) override;
  Result<bool> is_minimized(const std::string& label) override;
  Result<void> maximize(const std::string& label) override;
  Result<void> unmaximize(const std::string& label) override;
  Result<bool> is_maximized(const std::string& label) override;
  Result<void> set_title(const std::string& label, const std::string& title) override;
  Result<void> set_theme(const std::string& label, Theme theme) override;
  Result<Theme> theme(const std::string& label) override;
  Result<void> set_icon(const std::string& label, const Bytes& rgba, std::uint32_t width,
                        std::uint32_t height) override;
  Result<Image> decode_png(std::span<const std::uint8_t> png) override;
  Result<PhysicalPosition> outer_position(const std::string& label) override;
  Result<void> set_outer_position(const std::string& label, PhysicalPosition position) override;
  Result<PhysicalSize> inner_size(const std::string& label) override;
  Result<void> set_inner_size(const std::string& label, PhysicalSize size) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<void> start_dragging(const std::string& label) override;
  Result<void> start_resize_dragging(const std::string& label, ResizeEdge edge) override;

  // ---- WebviewSystem
  Result<void> add_child_webview(const std::string& window_label, const ChildWebviewSpec& spec) override;
  Result<void> close_webview(const std::string& label) override;
  Result<void> set_bounds(const std::string& label, LogicalRect bounds) override;
  Result<LogicalRect> bounds(const std::string& label) override;
  Result<void> show_webview(const std::string& label) override;
  Result<void> hide_webview(const std::string& label) override;
  Result<void> focus_webview(const std::string& label) override;
  Result<void> raise_webview(const std::string& label) override;
  Result<void> eval(const std::string& label, const std::string& script) override;
  Result<void> deliver_message(const std::string& label, const std::string& json_text) override;
  Result<std::string> url(const std::string& label) override;
  Result<void> navigate(const std::string& label, const std::string& url) override;
  Result<void> reload(const std::string& label, bool bypass_cache) override;
  Result<void> terminate_web_process(const std::string& label) override;
  Result<bool> is_webview_visible(const std::string& label) override;
  Result<bool> can_go_back(const std::string& label) override;
  Result<void> go_back(const std::string& label) override;
  Result<void> open_devtools(const std::string& label) override;
  Result<void> set_zoom(const std::string& label, double factor) override;
  Result<std::vector<Cookie>> cookies_for_url(const std::string& url) override;
  Result<void> delete_cookie(const Cookie& cookie) override;
  Result<std::vector<Cookie>> all_cookies() override;
  Result<void> set_cookie(const Cookie& cookie) override;
  Result<void> clear_browsing_data() override;
  Result<void> clear_page_storage() override;

  // ---- Shell
  Result<void> set_app_menu(const Menu& menu) override;
  Result<void> popup_menu(const std::string& window_label, const Menu& menu, LogicalPoint position) override;
  Result<void> create_tray(const TraySpec& spec) override;
  Result<void> set_tray_menu(const std::string& tray_id, const Menu& menu) override;
  Result<void> set_tray_tooltip(const std::string& tray_id, const std::string& text) override;
  Result<void> set_tray_visible(const std::string& tray_id, bool visible) override;
  Result<void> set_tray_icon(const std::string& tray_id, const Bytes& rgba, std::uint32_t width,
                             std::uint32_t height) override;
  Result<bool> message_box(const MessageBoxSpec& spec) override;
  Result<std::optional<std::filesystem::path>> pick_folder(const FolderPickSpec& spec) override;
  Result<void> add_recent_document(const std::filesystem::path& path) override;
  Result<std::vector<std::filesystem::path>> pick_files(const FilePickSpec& spec) override;
  Result<std::optional<std::filesystem::path>> pick_save_file(const SaveFileSpec& spec) override;
  Result<void> clipboard_write_text(const std::string& text) override;
  Result<std::string> clipboard_read_text() override;
  Result<void> clipboard_write_files(const std::vector<std::filesystem::path>& paths) override;
  Result<void> show_notification(const NotificationSpec& spec) override;
  Result<NotificationPermission> notification_permission() override;
  Result<void> set_badge_count(std::optional<std::int64_t> count) override;
  Result<std::shared_ptr<SoundPlayback>> play_sound(const Bytes& wav, std::uint8_t volume) override;
  Result<void> open_url(const std::string& url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> reveal_path(const std::filesystem::path& path) override;

  // ---- System
  Result<void> enable_autostart(const std::vector<std::string>& args) override;
  Result<void> disable_autostart() override;
  Result<bool> is_autostart_enabled() override;
  Result<bool> acquire_single_instance(const std::string& identifier) override;
  Result<void> forward_to_primary(const std::vector<std::string>& args, const std::filesystem::path& cwd) override;
  void release_single_instance() override;
  Result<std::uint64_t> free_disk_space(const std::filesystem::path& path) override;
  Result<MemoryInfo> memory() override;
  Result<std::string> os_version() override;
  Result<Modifiers> modifier_keys() override;
  Result<std::filesystem::path> app_data_dir(const std::string& identifier) override;
  Result<std::filesystem::path> app_log_dir(const std::string& identifier) override;
  Result<std::filesystem::path> download_dir() override;
  Result<std::filesystem::path> home_dir() override;

  // Navigation decisions waiting for the engine to say which frame navigates, across every
  // backend of the process (one may outlive its backend until the engine answers).
  static std::size_t navigation_decisions_in_flight();

  struct Impl;

 private:
  explicit GtkPlatform(std::unique_ptr<Impl> impl);
  // A WebKitWebsiteDataTypes mask.
  Result<void> clear_data_of_types(unsigned types);
  Result<bool> listen_as_primary(std::unique_ptr<PrimaryInstance> primary);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaran::platform::gtk
