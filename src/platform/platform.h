#pragma once

// The one interface between the program and the desktop. The framework (src/framework)
// calls down through `Platform`; the backend calls up through `PlatformHost`, which the
// framework implements. Two backends exist: `headless` (deterministic, driven by tests)
// and `gtk` (GTK 3 + WebKitGTK, what users run). Nothing above this folder includes a
// toolkit header.
//
// One checked entry for every backend: the public calls of `WindowSystem`, `WebviewSystem`,
// `Shell`, `System` and `Platform` are not virtual. Each checks what it can check without
// the desktop (the thread, a new label's form, a picture's size, a zoom or volume range),
// refusing with the same text whichever backend runs, then calls the backend's private
// `do_…`. A backend implements the `do_…` calls and `on_main_thread`, nothing public.
//
// Threading contract, for every backend:
// - `EventLoop::post`, the reply/responder callbacks handed to the host, the system
//   handlers (`open_url`, `open_path`, `reveal_path`), `decode_png`, `is_window_active`,
//   `forward_to_primary` and the system facts (folders, free disk space, memory, OS
//   version, modifier keys) may be called from any thread. Everything else is called
//   on the main thread only; from another thread it is refused ("platform: `window.show`
//   may only be called on the main thread"), logged as an error, and never reaches the
//   backend.
// - Every `PlatformHost` callback is made on the main thread, from inside the loop.
//
// Labels: a window and the webview it holds share one label; child webviews have labels
// of their own. A new label is letters, digits, `-`, `/`, `:` and `_` (`check_label`).
// The framework keeps labels unique; a backend may rely on that, and says a taken or
// unknown label in the words of `label_taken` and `not_found`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/menu.h"

namespace tessaran::platform {

// The error a backend's creation gives when it cannot open a display.
inline constexpr std::string_view kNoDisplayError = "platform: cannot open a display";

// The refusals every backend gives in the same words.
// Not empty, and only letters, digits, `-`, `/`, `:` and `_`: labels and event names alike.
bool is_label_text(std::string_view text);
// A label for a new window or webview: is_label_text, or the refusal in its words.
Result<void> check_label(std::string_view label);
// "window `main` not found" (`what`: window, webview, tray).
std::string not_found(std::string_view what, std::string_view label);
// A new window or webview whose label another one has.
std::string label_taken(std::string_view label);

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Geometry

struct LogicalPoint {
  double x = 0;
  double y = 0;
};
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};

// A monitor's full bounds in physical pixels, and its scale factor.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// A picture as RGBA rows from the top, 4 bytes a pixel.
struct Image {
  Bytes rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class Theme { Light, Dark, System };
enum class ResizeEdge { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

// ---------------------------------------------------------------------------
// Windows and webviews

// Settings of a webview, whether a window's own or a child.
struct WebviewSpec {
  std::string label;
  std::string url;
  std::optional<std::string> user_agent;
  // Run at document start, in this order, in the top frame of every page the webview loads.
  std::vector<std::string> init_scripts;
  // When not empty, the init scripts run only in documents whose URL matches one of these
  // patterns ("https://host/*": "*" matches any text), so scripts that carry secrets never
  // reach another site's page. The backend's own bridge runtime is not affected.
  std::vector<std::string> init_script_origins;
  // Every webview of the program shares one data store (cookies, local storage).
  std::string data_store_id;
  // The label of a webview whose engine process this one shares, to spare a process per
  // window of the program's own pages. Honoured only when both pages have one origin (a
  // page of another origin always gets a process of its own); empty: a process of its own.
  std::string share_process_with;
  std::optional<Rgba> background;
  bool transparent = false;
  bool focus = false;
  bool devtools = false;
};

// A top-level window with its own webview (same label as the window).
struct WindowSpec {
  WebviewSpec webview;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  // Placed in the middle of the screen when first shown.
  bool center = false;
  std::optional<Rgba> background;
  // Set before the window is first shown; pixels that do not match the size fail the build.
  std::optional<Image> icon;
  // The theme it shows from the start, as `set_theme` sets it. GTK has one theme for the
  // process: set as the window is built, its reload restyles no window of its own.
  std::optional<Theme> theme;
};

// A child webview placed over a window's content, in logical pixels.
struct ChildWebviewSpec {
  WebviewSpec webview;
  LogicalRect bounds;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  std::optional<std::int64_t> expires_unix_secs;  // none: a session cookie
  bool secure = false;
  bool http_only = false;
};

// What every interface below shares: the thread check its public calls make before the
// backend runs them. A backend overrides `on_main_thread` (and `on_refused`) once for all.
class CheckedEntry {
 protected:
  ~CheckedEntry() = default;
  // Refuses `call` ("window.show") on any thread but the main one.
  Result<void> main_thread_only(std::string_view call);

 private:
  virtual bool on_main_thread() const = 0;
  // Told of each call refused for its thread (the test desktop keeps a record of them).
  virtual void on_refused(std::string_view call) { (void)call; }
};

class WindowSystem : public CheckedEntry {
 public:
  virtual ~WindowSystem() = default;

  Result<void> create_window(const WindowSpec& spec);
  // Closes the window (and its child webviews) without asking; the backend reports
  // `WindowEvent::Destroyed` through the host.
  Result<void> destroy_window(const std::string& label);

  Result<void> show(const std::string& label);
  Result<void> hide(const std::string& label);
  Result<bool> is_visible(const std::string& label);
  // Whether the window has the keyboard focus (is the active window).
  Result<bool> is_focused(const std::string& label);
  Result<void> set_focus(const std::string& label);
  // Any thread: whether the window is the active (foreground) one, as the backend last
  // learnt it from the desktop on the main thread.
  Result<bool> is_window_active(const std::string& label);
  Result<void> minimize(const std::string& label);
  Result<void> unminimize(const std::string& label);
  Result<bool> is_minimized(const std::string& label);
  Result<void> maximize(const std::string& label);
  Result<void> unmaximize(const std::string& label);
  Result<bool> is_maximized(const std::string& label);
  Result<void> set_title(const std::string& label, const std::string& title);
  Result<void> set_theme(const std::string& label, Theme theme);
  // The theme the window shows now, light or dark: its own, or the desktop's when it
  // follows the system.
  Result<Theme> theme(const std::string& label);
  Result<void> set_icon(const std::string& label, const Bytes& rgba, std::uint32_t width, std::uint32_t height);
  // Any thread: the pixels of a PNG file (window icons are decoded when a window is built).
  Result<Image> decode_png(std::span<const std::uint8_t> png);

  Result<PhysicalPosition> outer_position(const std::string& label);
  Result<void> set_outer_position(const std::string& label, PhysicalPosition position);
  Result<PhysicalSize> inner_size(const std::string& label);
  Result<void> set_inner_size(const std::string& label, PhysicalSize size);
  Result<double> scale_factor(const std::string& label);
  Result<std::vector<Monitor>> available_monitors();

  // Hand the pointer to the window manager for a move or an edge resize.
  Result<void> start_dragging(const std::string& label);
  Result<void> start_resize_dragging(const std::string& label, ResizeEdge edge);

 private:
  virtual Result<void> do_create_window(const WindowSpec& spec) = 0;
  virtual Result<void> do_destroy_window(const std::string& label) = 0;
  virtual Result<void> do_show(const std::string& label) = 0;
  virtual Result<void> do_hide(const std::string& label) = 0;
  virtual Result<bool> do_is_visible(const std::string& label) = 0;
  virtual Result<bool> do_is_focused(const std::string& label) = 0;
  virtual Result<void> do_set_focus(const std::string& label) = 0;
  virtual Result<bool> do_is_window_active(const std::string& label) = 0;
  virtual Result<void> do_minimize(const std::string& label) = 0;
  virtual Result<void> do_unminimize(const std::string& label) = 0;
  virtual Result<bool> do_is_minimized(const std::string& label) = 0;
  virtual Result<void> do_maximize(const std::string& label) = 0;
  virtual Result<void> do_unmaximize(const std::string& label) = 0;
  virtual Result<bool> do_is_maximized(const std::string& label) = 0;
  virtual Result<void> do_set_title(const std::string& label, const std::string& title) = 0;
  virtual Result<void> do_set_theme(const std::string& label, Theme theme) = 0;
  virtual Result<Theme> do_theme(const std::string& label) = 0;
  virtual Result<void> do_set_icon(const std::string& label, const Bytes& rgba, std::uint32_t width,
                                   std::uint32_t height) = 0;
  virtual Result<Image> do_decode_png(std::span<const std::uint8_t> png) = 0;
  virtual Result<PhysicalPosition> do_outer_position(const std::string& label) = 0;
  virtual Result<void> do_set_outer_position(const std::string& label, PhysicalPosition position) = 0;
  virtual Result<PhysicalSize> do_inner_size(const std::string& label) = 0;
  virtual Result<void> do_set_inner_size(const std::string& label, PhysicalSize size) = 0;
  virtual Result<double> do_scale_factor(const std::string& label) = 0;
  virtual Result<std::vector<Monitor>> do_available_monitors() = 0;
  virtual Result<void> do_start_dragging(const std::string& label) = 0;
  virtual Result<void> do_start_resize_dragging(const std::string& label, ResizeEdge edge) = 0;
};

class WebviewSystem : public CheckedEntry {
 public:
  virtual ~WebviewSystem() = default;

  Result<void> add_child_webview(const std::string& window_label, const ChildWebviewSpec& spec);
  // Child webviews only; a window's own webview goes with its window.
  Result<void> close_webview(const std::string& label);

  Result<void> set_bounds(const std::string& label, LogicalRect bounds);
  Result<LogicalRect> bounds(const std::string& label);
  Result<void> show_webview(const std::string& label);
  Result<void> hide_webview(const std::string& label);
  Result<void> focus_webview(const std::string& label);
  // Puts a child webview above its siblings.
  Result<void> raise_webview(const std::string& label);

  // Fire and forget: the script's outcome is not reported.
  Result<void> eval(const std::string& label, const std::string& script);
  // Hands one bridge message (a JSON text: an event for the page's listeners) to the
  // page's bridge runtime, which parses it as data; it is never run as script.
  Result<void> deliver_message(const std::string& label, const std::string& json_text);

  // The URL of the top-level document, as the engine knows it.
  Result<std::string> url(const std::string& label);
  Result<void> navigate(const std::string& label, const std::string& url);
  Result<void> reload(const std::string& label, bool bypass_cache);
  // Ends the webview's web process; the backend then reports the termination with
  // `ProcessTerminationReason::TerminatedByApi`. A reload starts a new process.
  Result<void> terminate_web_process(const std::string& label);
  // Whether the webview is shown, from the backend's own record (a parked child is hidden).
  Result<bool> is_webview_visible(const std::string& label);
  Result<bool> can_go_back(const std::string& label);
  Result<void> go_back(const std::string& label);
  Result<void> open_devtools(const std::string& label);
  Result<void> set_zoom(const std::string& label, double factor);

  // Cookies of the shared data store that would be sent to `url`.
  Result<std::vector<Cookie>> cookies_for_url(const std::string& url);
  Result<void> delete_cookie(const Cookie& cookie);
  // Every cookie of the shared data store, whatever its URL.
  Result<std::vector<Cookie>> all_cookies();
  // The same list, handed to `reply` on the main thread once the engine answers: nothing
  // waits for the engine meanwhile. `reply` may run before this returns.
  void all_cookies_async(std::function<void(Result<std::vector<Cookie>>)> reply);
  // Adds or replaces one cookie. A domain beginning with "." makes a cookie for the
  // domain and its subdomains; one without, a host-only cookie.
  Result<void> set_cookie(const Cookie& cookie);
  Result<void> clear_browsing_data();
  // What pages stored in the shared data store: local and session storage, IndexedDB,
  // Cache Storage and service workers. Cookies and the network cache stay.
  Result<void> clear_page_storage();

 private:
  virtual Result<void> do_add_child_webview(const std::string& window_label, const ChildWebviewSpec& spec) = 0;
  virtual Result<void> do_close_webview(const std::string& label) = 0;
  virtual Result<void> do_set_bounds(const std::string& label, LogicalRect bounds) = 0;
  virtual Result<LogicalRect> do_bounds(const std::string& label) = 0;
  virtual Result<void> do_show_webview(const std::string& label) = 0;
  virtual Result<void> do_hide_webview(const std::string& label) = 0;
  virtual Result<void> do_focus_webview(const std::string& label) = 0;
  virtual Result<void> do_raise_webview(const std::string& label) = 0;
  virtual Result<void> do_eval(const std::string& label, const std::string& script) = 0;
  virtual Result<void> do_deliver_message(const std::string& label, const std::string& json_text) = 0;
  virtual Result<std::string> do_url(const std::string& label) = 0;
  virtual Result<void> do_navigate(const std::string& label, const std::string& url) = 0;
  virtual Result<void> do_reload(const std::string& label, bool bypass_cache) = 0;
  virtual Result<void> do_terminate_web_process(const std::string& label) = 0;
  virtual Result<bool> do_is_webview_visible(const std::string& label) = 0;
  virtual Result<bool> do_can_go_back(const std::string& label) = 0;
  virtual Result<void> do_go_back(const std::string& label) = 0;
  virtual Result<void> do_open_devtools(const std::string& label) = 0;
  virtual Result<void> do_set_zoom(const std::string& label, double factor) = 0;
  virtual Result<std::vector<Cookie>> do_cookies_for_url(const std::string& url) = 0;
  virtual Result<void> do_delete_cookie(const Cookie& cookie) = 0;
  virtual Result<std::vector<Cookie>> do_all_cookies() = 0;
  // A backend whose engine answers later overrides this; the others answer at once.
  virtual void do_all_cookies_async(std::function<void(Result<std::vector<Cookie>>)> reply) { reply(do_all_cookies()); }
  virtual Result<void> do_set_cookie(const Cookie& cookie) = 0;
  virtual Result<void> do_clear_browsing_data() = 0;
  virtual Result<void> do_clear_page_storage() = 0;
};

// ---------------------------------------------------------------------------
// IPC and URI schemes

// What a page's bridge answers a call with: a JSON value, or an error (a JSON string).
struct IpcAnswer {
  bool ok = false;
  std::string json_text;  // the value, or the error as a JSON string
};
// One-shot, callable from any thread; the backend marshals to the main thread itself.
using IpcReply = std::function<void(IpcAnswer)>;

// A call a page made through its bridge. `webview_label`, `url` and `top_frame` come
// from the backend's own record of the webview that delivered the message, never from
// the message.
struct IpcMessage {
  std::string webview_label;
  std::string url;        // the top-level document's URL
  bool top_frame = true;  // false: the call came from a subframe
  std::string command;
  std::variant<std::string, Bytes> payload;  // JSON text, or a raw byte body
  IpcReply reply;
};

struct SchemeRequest {
  std::string webview_label;  // empty when no webview of ours asked
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};
// One-shot, callable from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;

struct SchemeOptions {
  bool secure = true;  // counts as a secure context (https pages may load it)
  bool cors_enabled = false;
};

// ---------------------------------------------------------------------------
// Shell surfaces: menus, tray, dialogs, clipboard, notifications, badge, sound

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::string icon_name;
  Menu menu;
  bool menu_on_left_click = true;
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };
struct MessageBoxSpec {
  std::optional<std::string> parent_label;  // none: no owner window
  std::string title;
  std::string body;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  // Labels for the first (OK/Yes) and second (Cancel/No) buttons; none: the usual ones.
  std::optional<std::string> ok_label = std::nullopt;
  std::optional<std::string> cancel_label = std::nullopt;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
struct FolderPickSpec {
  std::optional<std::string> parent_label;
  std::string title;
  std::optional<std::filesystem::path> start_folder;
};
struct FilePickSpec {
  std::optional<std::string> parent_label;
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  std::vector<FileFilter> filters;
  bool multiple = false;
};

struct SaveFileSpec {
  std::optional<std::string> parent_label;
  std::string title;
  std::string default_name;
  std::optional<std::filesystem::path> start_folder;
  std::vector<FileFilter> filters;
};

struct NotificationSpec {
  std::string title;
  std::string body;  // plain text; the backend escapes it for its markup
  std::optional<std::string> icon_path;
  // Handed back with the activation, so the program knows what was clicked.
  Json extra = Json::object();
  // The label of the default action's button; none: no button (a click still activates).
  std::optional<std::string> action_label = std::nullopt;
  // True: the desktop plays no sound of its own for it.
  bool silent = false;
};
enum class NotificationPermission { Granted, Denied, Unknown };

// A sound that plays. Any thread may wait for its end or stop it.
class SoundPlayback {
 public:
  virtual ~SoundPlayback() = default;
  // True once the sound has ended (played out or stopped) within `limit`.
  virtual bool wait_for(std::chrono::milliseconds limit) = 0;
  // Ends the sound at once; nothing when it already ended.
  virtual void stop() = 0;
};

class Shell : public CheckedEntry {
 public:
  virtual ~Shell() = default;

  // The application menu (no menubar is shown by this program, but the menu exists).
  Result<void> set_app_menu(const Menu& menu);
  // Shows a popup at a point of the window, in logical pixels, and returns after it
  // closed. A click on an item is reported through `PlatformHost::on_menu_event` from a
  // task posted to the loop, so it arrives after this returned.
  Result<void> popup_menu(const std::string& window_label, const Menu& menu, LogicalPoint position);

  Result<void> create_tray(const TraySpec& spec);
  Result<void> set_tray_menu(const std::string& tray_id, const Menu& menu);
  Result<void> set_tray_tooltip(const std::string& tray_id, const std::string& text);
  Result<void> set_tray_visible(const std::string& tray_id, bool visible);
  // Replaces the tray's image with an RGBA picture (rows from the top).
  Result<void> set_tray_icon(const std::string& tray_id, const Bytes& rgba, std::uint32_t width, std::uint32_t height);

  // Blocking; true for OK/Yes.
  Result<bool> message_box(const MessageBoxSpec& spec);
  // Blocking; nothing when the user cancelled.
  Result<std::optional<std::filesystem::path>> pick_folder(const FolderPickSpec& spec);
  // Blocking; empty when the user cancelled.
  Result<std::vector<std::filesystem::path>> pick_files(const FilePickSpec& spec);
  // Blocking; nothing when the user cancelled. Asks before replacing an existing file.
  Result<std::optional<std::filesystem::path>> pick_save_file(const SaveFileSpec& spec);
  // Registers the file with the desktop's recently used documents.
  Result<void> add_recent_document(const std::filesystem::path& path);

  Result<void> clipboard_write_text(const std::string& text);
  Result<std::string> clipboard_read_text();
  // Puts files on the clipboard for pasting into a file manager, as a copy.
  Result<void> clipboard_write_files(const std::vector<std::filesystem::path>& paths);

  Result<void> show_notification(const NotificationSpec& spec);
  Result<NotificationPermission> notification_permission();
  // The taskbar badge; none clears it.
  Result<void> set_badge_count(std::optional<std::int64_t> count);
  // Plays a WAV sound at a volume of 0 to 100 (0 plays silence for the sound's length);
  // returns once playback started.
  Result<std::shared_ptr<SoundPlayback>> play_sound(const Bytes& wav, std::uint8_t volume);

  // The system's handlers. Any thread, and they may block (a handler looked up, the file
  // stat'ed, the desktop asked, a program started): callers keep them off the main thread.
  Result<void> open_url(const std::string& url);
  Result<void> open_path(const std::filesystem::path& path);
  Result<void> reveal_path(const std::filesystem::path& path);

 private:
  virtual Result<void> do_set_app_menu(const Menu& menu) = 0;
  virtual Result<void> do_popup_menu(const std::string& window_label, const Menu& menu, LogicalPoint position) = 0;
  virtual Result<void> do_create_tray(const TraySpec& spec) = 0;
  virtual Result<void> do_set_tray_menu(const std::string& tray_id, const Menu& menu) = 0;
  virtual Result<void> do_set_tray_tooltip(const std::string& tray_id, const std::string& text) = 0;
  virtual Result<void> do_set_tray_visible(const std::string& tray_id, bool visible) = 0;
  virtual Result<void> do_set_tray_icon(const std::string& tray_id, const Bytes& rgba, std::uint32_t width,
                                        std::uint32_t height) = 0;
  virtual Result<bool> do_message_box(const MessageBoxSpec& spec) = 0;
  virtual Result<std::optional<std::filesystem::path>> do_pick_folder(const FolderPickSpec& spec) = 0;
  virtual Result<std::vector<std::filesystem::path>> do_pick_files(const FilePickSpec& spec) = 0;
  virtual Result<std::optional<std::filesystem::path>> do_pick_save_file(const SaveFileSpec& spec) = 0;
  virtual Result<void> do_add_recent_document(const std::filesystem::path& path) = 0;
  virtual Result<void> do_clipboard_write_text(const std::string& text) = 0;
  virtual Result<std::string> do_clipboard_read_text() = 0;
  virtual Result<void> do_clipboard_write_files(const std::vector<std::filesystem::path>& paths) = 0;
  virtual Result<void> do_show_notification(const NotificationSpec& spec) = 0;
  virtual Result<NotificationPermission> do_notification_permission() = 0;
  virtual Result<void> do_set_badge_count(std::optional<std::int64_t> count) = 0;
  virtual Result<std::shared_ptr<SoundPlayback>> do_play_sound(const Bytes& wav, std::uint8_t volume) = 0;
  virtual Result<void> do_open_url(const std::string& url) = 0;
  virtual Result<void> do_open_path(const std::filesystem::path& path) = 0;
  virtual Result<void> do_reveal_path(const std::filesystem::path& path) = 0;
};

// ---------------------------------------------------------------------------
// System integration and facts

struct Modifiers {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
};

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// The desktop session the program runs in, as the backend finds it.
struct DesktopSession {
  std::string display_backend;  // "X11", "Wayland", "headless"
  // Whether the desktop shows tray items (a StatusNotifier host runs).
  bool tray_shown = true;
  // The web engine and the toolkit as running, with their versions ("WebKitGTK 2.38.6",
  // "GTK 3.24.36"); empty where there are none (headless).
  std::string web_engine;
  std::string toolkit;
  bool operator==(const DesktopSession&) const = default;
};

class System : public CheckedEntry {
 public:
  virtual ~System() = default;

  // Launch at login, with these arguments after the program path.
  Result<void> enable_autostart(const std::vector<std::string>& args);
  Result<void> disable_autostart();
  Result<bool> is_autostart_enabled();

  // Single instance. True: this process is the first one and will receive later starts
  // through `PlatformHost::on_second_instance`. False: another instance runs; hand it the
  // arguments with `forward_to_primary` (any thread: it waits for the first instance's
  // answer and touches no toolkit state), then end.
  Result<bool> acquire_single_instance(const std::string& identifier);
  Result<void> forward_to_primary(const std::vector<std::string>& args, const std::filesystem::path& cwd);
  // Gives up being the first instance (a restart does so before its new process starts,
  // so that the new start does not hand itself to the ending one).
  void release_single_instance() { do_release_single_instance(); }

  // Any thread, as the folders below: facts that need no toolkit state.
  Result<std::uint64_t> free_disk_space(const std::filesystem::path& path);
  Result<MemoryInfo> memory();
  Result<std::string> os_version();
  Result<DesktopSession> desktop_session();
  // Any thread: the keyboard's modifiers as the backend last learnt them.
  Result<Modifiers> modifier_keys();
  // Main thread: `changed` runs on the main thread whenever the modifiers or the active
  // window may have changed, from the toolkit's own events; nothing runs while nothing
  // happens. Replaces the one before; empty: nobody listens.
  void watch_modifier_keys(std::function<void()> changed) { do_watch_modifier_keys(std::move(changed)); }

  // Folders: application data (state files), logs, downloads, home.
  Result<std::filesystem::path> app_data_dir(const std::string& identifier);
  Result<std::filesystem::path> app_log_dir(const std::string& identifier);
  Result<std::filesystem::path> download_dir();
  Result<std::filesystem::path> home_dir();

 private:
  virtual Result<void> do_enable_autostart(const std::vector<std::string>& args) = 0;
  virtual Result<void> do_disable_autostart() = 0;
  virtual Result<bool> do_is_autostart_enabled() = 0;
  virtual Result<bool> do_acquire_single_instance(const std::string& identifier) = 0;
  virtual Result<void> do_forward_to_primary(const std::vector<std::string>& args,
                                             const std::filesystem::path& cwd) = 0;
  virtual void do_release_single_instance() {}
  virtual Result<std::uint64_t> do_free_disk_space(const std::filesystem::path& path) = 0;
  virtual Result<MemoryInfo> do_memory() = 0;
  virtual Result<std::string> do_os_version() = 0;
  virtual Result<DesktopSession> do_desktop_session() = 0;
  virtual Result<Modifiers> do_modifier_keys() = 0;
  virtual void do_watch_modifier_keys(std::function<void()> changed) = 0;
  virtual Result<std::filesystem::path> do_app_data_dir(const std::string& identifier) = 0;
  virtual Result<std::filesystem::path> do_app_log_dir(const std::string& identifier) = 0;
  virtual Result<std::filesystem::path> do_download_dir() = 0;
  virtual Result<std::filesystem::path> do_home_dir() = 0;
};

// ---------------------------------------------------------------------------
// Events from the desktop, as the backend reports them to the framework

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged, ThemeChanged };
  Kind kind = Kind::Focused;
  bool focused = false;        // Focused: gained (true) or lost (false)
  PhysicalPosition position;   // Moved
  PhysicalSize size;           // Resized
  double scale_factor = 1.0;   // ScaleFactorChanged
  Theme theme = Theme::Dark;   // ThemeChanged
  bool prevent_close = false;  // CloseRequested: set by a handler to keep the window
};

enum class LoadState { Started, Finished };

enum class ProcessTerminationReason { Crashed, ExceededMemory, TerminatedByApi, Other };

// How often a backend repeats "not answering" while a web process stays unresponsive.
inline constexpr std::chrono::seconds kUnresponsiveRepeat{5};

// What a backend learnt of a web process's answers.
enum class Responsiveness {
  // It answers again after it was reported not answering.
  Answering,
  // It left the backend unanswered while the program itself ran on time; repeated every
  // `kUnresponsiveRepeat` while it stays so.
  NotAnswering,
  // After it was reported not answering, the program itself ran late (its main loop
  // stalled, the system slept or thrashed): what went unanswered meanwhile tells nothing
  // of the web process, and its count starts again.
  ProgramLate,
};

// A download a webview performs itself, once it knows the path it would write.
struct DownloadRequest {
  std::string webview_label;
  std::uint64_t id = 0;  // pairs the request with its finished report
  std::string url;
  std::filesystem::path proposed;  // the webview's own choice of folder and name
};
struct DownloadDecision {
  bool allow = false;
  std::optional<std::filesystem::path> destination;  // written here instead of `proposed`
};
struct DownloadFinished {
  std::string webview_label;
  std::uint64_t id = 0;
  std::string url;
  std::optional<std::filesystem::path> path;  // where the file was written, when known
  bool success = false;
};

struct NavigationRequest {
  std::string webview_label;
  std::string url;
  bool top_frame = true;
  bool user_gesture = false;
};

class PlatformHost {
 public:
  virtual ~PlatformHost() = default;

  virtual void on_window_event(const std::string& window_label, WindowEvent& event) = 0;
  // False cancels the navigation.
  virtual bool on_navigation(const NavigationRequest& request) = 0;
  // A page asked for a new window (target=_blank, window.open); never opened by the backend.
  virtual void on_new_window_requested(const std::string& webview_label, const std::string& url) = 0;
  virtual void on_page_load(const std::string& webview_label, LoadState state, const std::string& url) = 0;
  // The page itself could not be loaded (no such host, refused connection, TLS error); a
  // Finished load follows. True when the program shows the failure itself, so the
  // backend shows no error page of its own.
  virtual bool on_page_load_failed(const std::string& webview_label, const std::string& url, const std::string& error) {
    (void)webview_label;
    (void)url;
    (void)error;
    return false;
  }
  virtual void on_title_changed(const std::string& webview_label, const std::string& title) = 0;
  virtual void on_process_terminated(const std::string& webview_label, ProcessTerminationReason reason) = 0;
  // What the backend learnt of the web process's answers (see `Responsiveness`).
  virtual void on_responsiveness_changed(const std::string& webview_label, Responsiveness responsiveness) {
    (void)webview_label;
    (void)responsiveness;
  }
  // False cancels the download; the program downloads natively instead.
  virtual bool on_download_requested(const std::string& webview_label, const std::string& url) = 0;
  // Where an allowed download is written; the default cancels it.
  virtual DownloadDecision on_download_destination(const DownloadRequest& request) {
    (void)request;
    return {};
  }
  // After the file was closed (or the download failed or was cancelled).
  virtual void on_download_finished(const DownloadFinished& finished) { (void)finished; }

  virtual void on_ipc_message(IpcMessage message) = 0;
  virtual void on_scheme_request(const std::string& scheme, SchemeRequest request, SchemeResponder responder) = 0;

  virtual void on_menu_event(const std::string& item_id) = 0;
  // The standard Quit item was chosen.
  virtual void on_quit_requested() {}
  virtual void on_tray_event(const std::string& tray_id, const std::string& kind) = 0;
  virtual void on_notification_action(const Json& extra) = 0;
  virtual void on_second_instance(const std::vector<std::string>& args, const std::filesystem::path& cwd) = 0;
  virtual void on_system_resume() = 0;
  // The desktop session ends: the loop will not run again.
  virtual void on_session_end() = 0;
};

// ---------------------------------------------------------------------------
// The loop and the whole backend

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Any thread. Runs `task` on the main thread inside the loop, in posting order.
  virtual void post(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;
  // Runs the loop until `quit`; returns the code given to it.
  virtual int run() = 0;
  virtual void quit(int code) = 0;
};

class Platform : public CheckedEntry {
 public:
  virtual ~Platform() = default;

  // Called once by the framework before anything else; the host outlives the platform's use.
  void set_host(PlatformHost* host) { do_set_host(host); }
  // Schemes are registered before the first webview exists.
  Result<void> register_uri_scheme(const std::string& scheme, const SchemeOptions& options);

  // The parts of the backend (the loop is not checked: posting is for any thread).
  virtual EventLoop& loop() = 0;
  virtual WindowSystem& windows() = 0;
  virtual WebviewSystem& webviews() = 0;
  virtual Shell& shell() = 0;
  virtual System& system() = 0;

 private:
  virtual void do_set_host(PlatformHost* host) = 0;
  virtual Result<void> do_register_uri_scheme(const std::string& scheme, const SchemeOptions& options) = 0;
};

}  // namespace tessaran::platform
