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
  // A wait for the engine (cookies, browsing data, the clipboard) ends by its limit: past
  // it the call fails instead of blocking the program for good. A wait for the user
  // (dialogs, pickers, popups) has none unless one is set here (tests): a person may leave
  // a dialog open as long as they like.
  std::chrono::milliseconds engine_wait_limit = std::chrono::seconds(30);
  std::optional<std::chrono::milliseconds> user_wait_limit = std::nullopt;
  // World builds: the webviews reach the world's hosts through its loopback proxy and
  // accept its certificate for them (nothing else); pages of those hosts that leave the
  // program open with the `browser` command (shell words; the URL is added last). Other
  // builds compile no code that reads it; it is here in every build so that this header
  // reads the same in all.
  struct World {
    std::string proxy_url;
    std::string certificate_pem;
    std::vector<std::string> hosts;
    std::string browser;
  };
  std::optional<World> world{};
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

 private:
  // ---- the backend behind the checked entry (platform.h)
  bool on_main_thread() const override { return is_main_thread(); }
  void do_set_host(PlatformHost* host) override;
  Result<void> do_register_uri_scheme(const std::string& scheme, const SchemeOptions& options) override;

  // ---- WindowSystem
  Result<void> do_create_window(const WindowSpec& spec) override;
  Result<void> do_destroy_window(const std::string& label) override;
  Result<void> do_show(const std::string& label) override;
  Result<void> do_hide(const std::string& label) override;
  Result<bool> do_is_visible(const std::string& label) override;
  Result<bool> do_is_focused(const std::string& label) override;
  Result<void> do_set_focus(const std::string& label) override;
  Result<bool> do_is_window_active(const std::string& label) override;
  Result<void> do_minimize(const std::string& label) override;
  Result<void> do_unminimize(const std::string& label) override;
  Result<bool> do_is_minimized(const std::string& label) override;
  Result<void> do_maximize(const std::string& label) override;
  Result<void> do_unmaximize(const std::string& label) override;
  Result<bool> do_is_maximized(const std::string& label) override;
  Result<void> do_set_title(const std::string& label, const std::string& title) override;
  Result<void> do_set_theme(const std::string& label, Theme theme) override;
  Result<Theme> do_theme(const std::string& label) override;
  Result<void> do_set_icon(const std::string& label, const Bytes& rgba, std::uint32_t width,
                           std::uint32_t height) override;
  Result<Image> do_decode_png(std::span<const std::uint8_t> png) override;
  Result<PhysicalPosition> do_outer_position(const std::string& label) override;
  Result<void> do_set_outer_position(const std::string& label, PhysicalPosition position) override;
  Result<PhysicalSize> do_inner_size(const std::string& label) override;
  Result<void> do_set_inner_size(const std::string& label, PhysicalSize size) override;
  Result<double> do_scale_factor(const std::string& label) override;
  Result<std::vector<Monitor>> do_available_monitors() override;
  Result<void> do_start_dragging(const std::string& label) override;
  Result<void> do_start_resize_dragging(const std::string& label, ResizeEdge edge) override;

  // ---- WebviewSystem
  Result<void> do_add_child_webview(const std::string& window_label, const ChildWebviewSpec& spec) override;
  Result<void> do_close_webview(const std::string& label) override;
  Result<void> do_set_bounds(const std::string& label, LogicalRect bounds) override;
  Result<LogicalRect> do_bounds(const std::string& label) override;
  Result<void> do_show_webview(const std::string& label) override;
  Result<void> do_hide_webview(const std::string& label) override;
  Result<void> do_focus_webview(const std::string& label) override;
  Result<void> do_raise_webview(const std::string& label) override;
  Result<void> do_eval(const std::string& label, const std::string& script) override;
  Result<void> do_deliver_message(const std::string& label, const std::string& json_text) override;
  Result<std::string> do_url(const std::string& label) override;
  Result<void> do_navigate(const std::string& label, const std::string& url) override;
  Result<void> do_reload(const std::string& label, bool bypass_cache) override;
  Result<void> do_terminate_web_process(const std::string& label) override;
  Result<bool> do_is_webview_visible(const std::string& label) override;
  Result<bool> do_can_go_back(const std::string& label) override;
  Result<void> do_go_back(const std::string& label) override;
  Result<void> do_open_devtools(const std::string& label) override;
  Result<void> do_set_zoom(const std::string& label, double factor) override;
  Result<std::vector<Cookie>> do_cookies_for_url(const std::string& url) override;
  Result<void> do_delete_cookie(const Cookie& cookie) override;
  Result<std::vector<Cookie>> do_all_cookies() override;
  void do_all_cookies_async(std::function<void(Result<std::vector<Cookie>>)> reply) override;
  Result<void> do_set_cookie(const Cookie& cookie) override;
  Result<void> do_clear_browsing_data() override;
  Result<void> do_clear_page_storage() override;

  // ---- Shell
  Result<void> do_set_app_menu(const Menu& menu) override;
  Result<void> do_popup_menu(const std::string& window_label, const Menu& menu, LogicalPoint position) override;
  Result<void> do_create_tray(const TraySpec& spec) override;
  Result<void> do_set_tray_menu(const std::string& tray_id, const Menu& menu) override;
  Result<void> do_set_tray_tooltip(const std::string& tray_id, const std::string& text) override;
  Result<void> do_set_tray_visible(const std::string& tray_id, bool visible) override;
  Result<void> do_set_tray_icon(const std::string& tray_id, const Bytes& rgba, std::uint32_t width,
                                std::uint32_t height) override;
  Result<bool> do_message_box(const MessageBoxSpec& spec) override;
  Result<std::optional<std::filesystem::path>> do_pick_folder(const FolderPickSpec& spec) override;
  Result<void> do_add_recent_document(const std::filesystem::path& path) override;
  Result<std::vector<std::filesystem::path>> do_pick_files(const FilePickSpec& spec) override;
  Result<std::optional<std::filesystem::path>> do_pick_save_file(const SaveFileSpec& spec) override;
  Result<void> do_clipboard_write_text(const std::string& text) override;
  Result<std::string> do_clipboard_read_text() override;
  Result<void> do_clipboard_write_files(const std::vector<std::filesystem::path>& paths) override;
  Result<void> do_show_notification(const NotificationSpec& spec) override;
  Result<NotificationPermission> do_notification_permission() override;
  Result<void> do_set_badge_count(std::optional<std::int64_t> count) override;
  Result<std::shared_ptr<SoundPlayback>> do_play_sound(const Bytes& wav, std::uint8_t volume) override;
  Result<void> do_open_url(const std::string& url) override;
  Result<void> do_open_path(const std::filesystem::path& path) override;
  Result<void> do_reveal_path(const std::filesystem::path& path) override;

  // ---- System
  Result<void> do_enable_autostart(const std::vector<std::string>& args) override;
  Result<void> do_disable_autostart() override;
  Result<bool> do_is_autostart_enabled() override;
  Result<bool> do_acquire_single_instance(const std::string& identifier) override;
  Result<void> do_forward_to_primary(const std::vector<std::string>& args, const std::filesystem::path& cwd) override;
  void do_release_single_instance() override;
  Result<std::uint64_t> do_free_disk_space(const std::filesystem::path& path) override;
  Result<MemoryInfo> do_memory() override;
  Result<std::string> do_os_version() override;
  Result<DesktopSession> do_desktop_session() override;
  Result<Modifiers> do_modifier_keys() override;
  void do_watch_modifier_keys(std::function<void()> changed) override;
  Result<std::filesystem::path> do_app_data_dir(const std::string& identifier) override;
  Result<std::filesystem::path> do_app_log_dir(const std::string& identifier) override;
  Result<std::filesystem::path> do_download_dir() override;
  Result<std::filesystem::path> do_home_dir() override;

 public:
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
