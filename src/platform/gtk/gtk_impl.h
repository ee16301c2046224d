#pragma once

// The backend's state, shared by its source files. Includes GTK: never include this
// outside src/platform/gtk.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_owners.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/gtk_sound.h"
#include "platform/single_instance.h"

namespace tessaran::platform::gtk {

struct WebviewRecord {
  std::string label;
  std::string window_label;
  bool child = false;
  WebKitWebView* view = nullptr;  // owned by its GTK container
  WebKitUserContentManager* content = nullptr;
  LogicalRect bounds;
  std::string first_url;  // as the WebviewSpec gave it
  // Hidden child webviews stay mapped but are placed outside the window, so the engine
  // keeps them visible and running (a hidden widget gets its timers throttled).
  bool parked = false;
  // Responsiveness: a ping (a script evaluation) is on its way, and whether the host was
  // last told that the web process does not answer.
  bool ping_pending = false;
  bool reported_unresponsive = false;
  // The page the view shows: the engine's URI as of the last commit or same-document
  // change. During a load that has not committed yet the engine already reports the
  // address it is going to, which must not speak for the page still shown.
  // Before the first commit it is the engine's URI (the first load's address).
  std::optional<std::string> committed_uri;
  bool provisional = false;
  std::string page_uri() const {
    if (committed_uri) return *committed_uri;
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
  }
  // Our handlers on the view and its content manager, disconnected with the record.
  std::vector<SignalConnection> connections;
  // URLs let through as subframe loads. Should one answer in the main frame, the guess was
  // wrong: it is decided again as a top-frame navigation.
  // The latest few only: a guess older than that has long been settled.
  std::deque<std::string> allowed_as_subframe;
  void remember_subframe(const std::string& url) {
    allowed_as_subframe.push_back(url);
    if (allowed_as_subframe.size() > 32) allowed_as_subframe.pop_front();
  }
  // Whether `url` was let through as a subframe load; forgets it.
  bool forget_subframe(const std::string& url) {
    auto it = std::find(allowed_as_subframe.begin(), allowed_as_subframe.end(), url);
    if (it == allowed_as_subframe.end()) return false;
    allowed_as_subframe.erase(it);
    return true;
  }
};

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  bool minimized = false;
  // The latest button press on the window (shared: records are copied).
  std::shared_ptr<GdkEvent> last_press;
};

struct TrayRecord {
  std::string id;
  std::string icon_name;
  GObjectPtr<AppIndicator> indicator;
  GtkWidget* menu = nullptr;
};

// Tasks for the main thread. Shared with reply and responder callbacks, which may outlive
// the backend: once it is gone, late posts are dropped instead of touching freed state.
class TaskQueue : public std::enable_shared_from_this<TaskQueue> {
 public:
  explicit TaskQueue(std::thread::id main_thread) : main_thread_(main_thread) {}
  void post(std::function<void()> task);
  // Runs `task` inline on the main thread, else posts it.
  void run_or_post(std::function<void()> task);
  // Lets go of toolkit objects on the main thread: inline there, else from an idle of the
  // main context, which outlives the backend (a closed queue would drop the release).
  void release_on_main(std::function<void()> release) const;
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Stops the queue: drops queued tasks and removes the pending idle source.
  void close();

 private:
  static gboolean drain(gpointer self);

  std::thread::id main_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  guint source_ = 0;
  bool open_ = true;
};

struct GtkPlatform::Impl {
  GtkPlatformOptions options;
  PlatformHost* host = nullptr;
  std::thread::id main_thread;

  std::shared_ptr<TaskQueue> tasks;

  MainLoopPtr main_loop;
  int exit_code = 0;

  GObjectPtr<WebKitWebsiteDataManager> data_manager;
  GObjectPtr<WebKitWebContext> context;
  // A page-less view whose web process starts with the backend; the first webview built
  // is its related view and takes that process over, then the spare goes.
  GObjectPtr<WebKitWebView> spare_view;

  std::map<std::string, WindowRecord> windows;
  std::map<std::string, WebviewRecord> webviews;
  std::map<std::string, std::unique_ptr<TrayRecord>> trays;
  Menu app_menu;
  // While a popup runs: its clicks, reported once the popup call has returned.
  std::vector<std::string>* popup_clicks = nullptr;
  std::unique_ptr<SoundOutput> sound;  // made on the first sound
  // Whether a notification server answers on the session bus, asked once (libnotify
  // itself warns on stderr at every call that finds none).
  std::once_flag notification_server_probe;
  bool notification_server = false;
  bool notifications_available();
  // Whether the desktop shows StatusNotifier items (a host is registered), asked once:
  // without one AppIndicator falls back to a status icon that Wayland cannot show.
  std::once_flag tray_host_probe;
  bool tray_host = false;
  bool tray_host_present();
  GObjectPtr<GtkAccelGroup> accel_group;  // the app menu's accelerators, on every window

  // logind's sleep and shutdown signals, on a system-bus connection of our own.
  GObjectPtr<GCancellable> login_cancel;
  GObjectPtr<GDBusConnection> system_bus;
  std::vector<guint> login_signals;
  bool session_ended = false;
  // Every kUnresponsiveRepeat: pings each web process and reports those that did not answer
  // the previous ping (or that WebKit flags) as not answering, unless the tick itself ran
  // late. When the last tick ran (CLOCK_BOOTTIME, which goes on through a suspend) and
  // whether it was late.
  guint unresponsive_timer = 0;
  std::chrono::nanoseconds responsiveness_tick_at{0};
  bool responsiveness_tick_late = false;

  // What other threads may ask without the main thread: the keyboard's modifiers (as
  // Modifiers bits) and the windows that are active, both written here on the main thread.
  std::atomic<std::uint8_t> modifier_bits{0};
  std::mutex active_mutex;
  std::set<std::string> active_windows;
  // Told after each refresh (main thread only).
  std::function<void()> modifiers_listener;
  void refresh_modifiers();
  void set_window_active(const std::string& label, bool active);

  // The token of the user's last request to bring a window forward (a second start's
  // launcher, a notification's daemon), used by the next present.
  std::string activation_token;
  // This process's own launch token, taken before GDK consumes it: handed over when
  // this start is a second one.
  std::string launch_token;
  // "X11" or "Wayland", found once the display is open.
  std::string display_backend;
  // Presents the window, with the pending activation token if there is one.
  void present(GtkWindow* window);

  // Single instance: the listener while this process is the first one, or the
  // connection to the first one while it is a later start.
  std::unique_ptr<PrimaryInstance> instance_primary;
  std::optional<SecondaryInstance> instance_secondary;
  void release_single_instance();

  ~Impl();

  WindowRecord* window(const std::string& label);
  WebviewRecord* webview(const std::string& label);
  Result<WindowRecord*> need_window(const std::string& label);
  Result<WebviewRecord*> need_webview(const std::string& label);
  std::string label_of(WebKitWebView* view) const;

  // Cancelled when the backend goes: engine answers still on their way must not reach it.
  GObjectPtr<GCancellable> teardown;

  // Runs the main context until `done` holds or `limit` passed; gives whether it held.
  // Runs the loop until `done` holds or the limit passed (none: until `done`).
  bool wait_for(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> limit);

  // Handlers on objects that may outlive the backend (the process-wide GtkSettings and
  // keymap, the web context): last, so they are disconnected before anything they use goes.
  SignalConnection download_started;
  SignalConnection theme_changed[2];
  SignalConnection keymap_changed;
};

inline Result<void> missing(const std::string& what, const std::string& label) { return fail(not_found(what, label)); }

inline GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// A webview with the bridge scripts, the page's init scripts and our signal handlers.
Result<WebKitWebView*> make_webview(GtkPlatform::Impl& impl, const WebviewSpec& spec);
void register_webview(GtkPlatform::Impl& impl, const std::string& window_label, bool child, const WebviewSpec& spec,
                      WebKitWebView* view, LogicalRect bounds);
// Places child webviews at their bounds inside the window's overlay.
gboolean on_child_position(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation, gpointer impl);
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer impl);

// logind watch: resume from sleep and system shutdown reach the host.
void watch_login_manager(GtkPlatform::Impl& impl);
void unwatch_login_manager(GtkPlatform::Impl& impl);
// Rebuilds the accelerators from `app_menu` and puts them on every window; new windows
// get them through `attach_app_accelerators`.
void install_app_accelerators(GtkPlatform::Impl& impl);
void attach_app_accelerators(GtkPlatform::Impl& impl, GtkWidget* window);
// "Ctrl+Shift+T" → keyval and modifiers; false when a part is not understood.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods);
// Quit, Cut, Copy, ...: performed by the backend itself, after the menu closed.
void perform_standard(GtkPlatform::Impl& impl, StandardItem action);

// The window keeps its latest button press (`WindowRecord::last_press`) and, undecorated and
// resizable, starts a resize from a press on its border.
void watch_window_input(GtkPlatform::Impl& impl, GtkWidget* window);
// The edge or corner a point (window coordinates) of a window that size is on, if any.
std::optional<GdkWindowEdge> resize_edge_at(int width, int height, double x, double y);

// Builds a GtkMenu from our model; clicks report the item id to the host.
GtkWidget* build_gtk_menu(GtkPlatform::Impl& impl, const Menu& menu);

}  // namespace tessaran::platform::gtk
