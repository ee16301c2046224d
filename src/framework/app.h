#pragma once

// The application: plugins, managed state, the setup hook, run and window events,
// windows and webviews by label, the event bus, the IPC bridge and URI schemes, over
// one platform backend.
//
//   AppBuilder builder;
//   builder.plugin(std::make_unique<LogPlugin>())
//          .manage(DesktopState{})
//          .access_control(authority)
//          .invoke_handler([&](Invoke& call) { return commands.dispatch(call); })
//          .setup([](App& app) -> Result<void> { return create_main_window(app); });
//   auto app = std::move(builder).build(platform);
//   if (!app) return fail(app.error().text);
//   return app->run();
//
// Threads: windows, webviews, menus and tray are touched on the main thread only.
// `App` methods that touch them may be called from any thread; they run on the main
// thread and wait for it (inline when already there).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/expected.h"
#include "base/reply.h"
#include "base/result.h"
#include "framework/events.h"
#include "framework/ipc.h"
#include "framework/state.h"
#include "platform/platform.h"

namespace tessaran::framework {

using platform::LoadState;
using platform::NavigationRequest;
using platform::WindowEvent;

// ---------------------------------------------------------------------------
// Run events

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  int code = 0;               // ExitRequested: the requested exit code
  bool prevent_exit = false;  // ExitRequested: set to keep running
};

// ---------------------------------------------------------------------------
// Webview callbacks, given when a webview is created. All run on the main thread.

struct WebviewHandlers {
  // False cancels. Absent: every navigation is allowed.
  std::function<bool(App&, const NavigationRequest&)> on_navigation;
  std::function<void(App&, const std::string& label, LoadState, const std::string& url)> on_page_load;
  // The page could not be loaded; true when the program shows that itself.
  std::function<bool(App&, const std::string& label, const std::string& url, const std::string& error)>
      on_page_load_failed;
  std::function<void(App&, const std::string& label, const std::string& title)> on_title_changed;
  // A page asked for a new window; the framework never opens one itself.
  std::function<void(App&, const std::string& label, const std::string& url)> on_new_window;
  std::function<void(App&, const std::string& label, platform::ProcessTerminationReason)> on_process_terminated;
  // What the backend learnt of the web process's answers (platform::Responsiveness).
  std::function<void(App&, const std::string& label, platform::Responsiveness)> on_responsiveness_changed;
  // The webview is gone (closed, or its window destroyed).
  std::function<void(App&, const std::string& label)> on_closed;
  // False cancels the engine's own download. Absent: cancelled, so nothing is saved unasked.
  std::function<bool(App&, const std::string& label, const std::string& url)> on_download;
  // The path an allowed download is written to, and its end.
  std::function<platform::DownloadDecision(App&, const platform::DownloadRequest&)> on_download_destination;
  std::function<void(App&, const platform::DownloadFinished&)> on_download_finished;
};

// ---------------------------------------------------------------------------
// Plugins

// A framework plugin. Every hook does nothing unless overridden. Plugins see each run
// and window event before the program's own handler does.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // At build time, in registration order; a failure stops the build with
  // "failed to initialize plugin `{}`: {}".
  virtual Result<void> initialize(App& app);
  // Scripts put into every webview at document start, before the webview's own.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  virtual void on_run_event(App& app, RunEvent& event);
  virtual void on_window_event(App& app, const std::string& window_label, WindowEvent& event);
  // False cancels the navigation for every webview.
  virtual bool on_navigation(App& app, const NavigationRequest& request);
  // Commands called as "plugin:<name>|<command>"; the ACL check has passed. Return false
  // for a command the plugin does not have.
  virtual bool handle_command(Invoke& call, std::string_view command);
  // Reserved command families ("window", "webview", "app", ...) this plugin answers as
  // "plugin:<family>|<command>", besides its own name. One plugin per family; "core"
  // and "event" stay the framework's.
  virtual std::vector<std::string> core_command_families() const { return {}; }
};

// ---------------------------------------------------------------------------
// Windows and webviews by label

class Window;
class Webview;

// A custom URI scheme's handler: runs on the main thread; the responder may be called
// later from any thread.
using SchemeHandler = std::function<void(App&, platform::SchemeRequest, platform::SchemeResponder)>;

using InvokeHandler = std::function<bool(Invoke&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using WindowEventHandler = std::function<void(App&, const std::string& window_label, WindowEvent&)>;
using SetupHook = std::function<Result<void>(App&)>;
using FatalHandler = std::function<void(const std::string& text)>;
using TaskSpawner = std::function<void(std::function<void()>)>;

// A build failure; `plugin` names the plugin whose start failed.
struct BuildError {
  std::optional<std::string> plugin;
  std::string text;
};

// How long another thread waits for the main thread: a question the loop answers at
// once, and a dialog that waits for the person (no limit: a dialog may stay open as long
// as the person leaves it; the wait still ends when the loop goes).
inline constexpr std::chrono::milliseconds kMainThreadAnswerLimit{std::chrono::seconds(5)};
inline constexpr std::chrono::nanoseconds kPersonAnswerLimit = reply::kNoLimit;
// A call that waits for the web engine, which the desktop gives 30 s.
inline constexpr std::chrono::milliseconds kEngineAnswerLimit{std::chrono::seconds(40)};
inline constexpr std::string_view kMainThreadLate = "the main thread did not answer in time";
inline constexpr std::string_view kMainThreadGone = "the main thread is gone";
// What a weakly held callback answers once its application is gone.
inline constexpr std::string_view kAppGone = "the application has ended";

namespace detail {
class AppCore;
}

// A cheap, copyable handle to the running application.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // ---- managed state
  template <class T>
  bool manage(T value) const {
    return states().manage(std::move(value));
  }
  template <class T, class... Args>
  bool emplace_state(Args&&... args) const {
    return states().template emplace<T>(std::forward<Args>(args)...);
  }
  // The state of type T; its absence is a programming error and ends the program.
  template <class T>
  T& state() const {
    T* value = states().template try_get<T>();
    if (value == nullptr) missing_state(typeid(T).name());
    return *value;
  }
  template <class T>
  T* try_state() const {
    return states().template try_get<T>();
  }

  // ---- threads
  bool is_main_thread() const;
  // Any thread; runs `task` on the main thread later.
  void post_to_main(std::function<void()> task) const;
  // The same; false (and the task dropped) when the loop has ended and will run nothing.
  [[nodiscard]] bool try_post_to_main(std::function<void()> task) const;
  // Runs `fn` on the main thread and gives its value; inline when already there.
  // Otherwise it waits at most `limit`: kMainThreadAnswerLimit for a question the loop
  // answers at once, kPersonAnswerLimit for a dialog that waits for the person. Fails
  // with kMainThreadLate when the limit passed, kMainThreadGone when the loop ended
  // before the task ran.
  template <class F>
  auto run_on_main_within(std::chrono::nanoseconds limit, F&& fn) const -> Result<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if (is_main_thread()) {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    }
    auto answer = reply::run_posted_within([this](std::function<void()> task) { post_to_main(std::move(task)); }, limit,
                                           std::forward<F>(fn));
    if (!answer) {
      return fail(std::string(answer.error() == reply::NoReply::TimedOut ? kMainThreadLate : kMainThreadGone));
    }
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return std::move(*answer);
    }
  }
  // Starts `task` on the async runtime; not awaited.
  void spawn(std::function<void()> task) const;

  // ---- events
  // To every native listener and every page that listens. Native listeners run on the
  // calling thread.
  Result<void> emit(std::string_view event, Json payload = nullptr) const;
  // Only to the webview with exactly this label (and native listeners): a targeted event
  // never reaches another page.
  Result<void> emit_to(std::string_view label, std::string_view event, Json payload = nullptr) const;
  ListenerId listen(std::string_view event, EventCallback callback) const;
  void unlisten(ListenerId id) const;

  // ---- windows and webviews
  // A window with its own webview of the same label. A label already in use is refused:
  // "a webview with label `{}` already exists".
  Result<Window> create_window(platform::WindowSpec spec, WebviewHandlers handlers = {}) const;
  Result<Webview> add_child_webview(const std::string& window_label, platform::ChildWebviewSpec spec,
                                    WebviewHandlers handlers = {}) const;
  std::optional<Window> get_window(std::string_view label) const;
  std::optional<Webview> get_webview(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  std::vector<std::string> webview_labels() const;
  // Main thread only. Attaches process-failure handlers (termination, responsiveness,
  // closing) to an existing webview, replacing those given before; fails with
  // "webview `{}` not found" once it is gone.
  Result<void> set_process_failure_handlers(const std::string& label, WebviewHandlers handlers) const;

  // ---- shell
  // Run on the main thread (these wait for it when called from elsewhere).
  Result<void> set_app_menu(const platform::Menu& menu) const;
  Result<void> popup_menu(const std::string& window_label, const platform::Menu& menu,
                          platform::LogicalPoint position) const;
  Result<void> create_tray(const platform::TraySpec& spec) const;
  Result<void> set_tray_menu(const std::string& tray_id, const platform::Menu& menu) const;
  Result<void> set_tray_visible(const std::string& tray_id, bool visible) const;
  void on_menu_event(std::function<void(App&, const std::string& id)> handler) const;
  void on_second_instance(
      std::function<void(App&, const std::vector<std::string>& args, const std::filesystem::path& cwd)> handler) const;
  void on_system_resume(std::function<void(App&)> handler) const;

  // ---- access control
  // Adds a capability at run time (the setup sequence does this before any window exists).
  Result<void> add_capability(std::string_view json_text) const;
  // Whether a capability names the label (such webviews are made by native code only).
  bool label_named_by_capability(std::string_view label) const;

  // ---- the whole run
  // Asks to exit: ExitRequested (which a handler may prevent), then Exit, then the loop
  // ends with `code`. From any thread.
  void exit(int code) const;
  // Runs the loop until the exit; gives the exit code. Calls the setup hook first.
  int run() const;
  // Queues the setup hook and Ready without running the loop (tests pump themselves).
  void start() const;
  // Ends a run begun with start() as run() ends its own: the backend's host is let go and
  // handles still held elsewhere (a pool job's) post nothing, so they may outlive the
  // backend. Main thread, before the backend goes.
  void stop() const;
  // The end of the run: from here on no weak handle gives the application, so the
  // handles still held can only go, and the last one (the run's) ends it on the main
  // thread. Waits at most `limit` for the others to go; gives whether they did.
  bool end_weak_handles(std::chrono::milliseconds limit) const;

  // The backend, for what the framework does not wrap. Main thread only, except post.
  platform::Platform& platform() const;
  // Any thread: runs `use` with the backend unless the loop has ended (the backend may
  // be gone then); gives whether it ran. For the backend's any-thread operations.
  template <class F>
  bool with_live_platform(F&& use) const {
    auto gate = live_platform_gate();
    if (!gate.owns_lock()) return false;
    std::forward<F>(use)(platform());
    return true;
  }
  const std::string& identifier() const;

 private:
  friend class Window;
  friend class Webview;
  friend class WeakApp;
  StateRegistry& states() const;
  [[noreturn]] static void missing_state(const char* type_name);
  // Held while the loop has not ended; not owned once it has.
  std::shared_lock<std::shared_mutex> live_platform_gate() const;

  std::shared_ptr<detail::AppCore> core_;
};

// Applications of this process not yet destroyed.
int live_applications();

// A handle that does not keep the application alive: for callbacks stored in the
// application's own states, which would otherwise hold it for ever.
class WeakApp {
 public:
  struct Life;  // shared by the application and its weak handles

  explicit WeakApp(const App& app);
  // The application while it exists and its run has not ended (end_weak_handles).
  std::optional<App> lock() const;
  // No handle holds the application any more.
  bool expired() const { return core_.expired(); }
  // How many handles hold it.
  long holders() const { return core_.use_count(); }

 private:
  std::weak_ptr<detail::AppCore> core_;
  std::shared_ptr<Life> life_;
};

// A window by label. Every operation runs on the main thread (waiting for it when
// called elsewhere) and fails once the window is gone.
class Window {
 public:
  Window(App app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  App& app() { return app_; }

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> close() const;  // asks first: CloseRequested, as a user's close
  Result<void> destroy() const;
  Result<void> set_focus() const;
  Result<void> minimize() const;
  Result<void> unminimize() const;
  Result<void> maximize() const;
  Result<void> unmaximize() const;
  Result<bool> is_maximized() const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  // Whether it is the active window, the one that takes the keyboard.
  Result<bool> is_focused() const;
  // Any thread, without waiting for the main thread: whether it is the foreground window.
  Result<bool> is_active() const;
  Result<void> set_title(const std::string& title) const;
  Result<void> set_theme(platform::Theme theme) const;
  // Light or dark, as the window shows it now.
  Result<platform::Theme> theme() const;
  Result<platform::PhysicalPosition> outer_position() const;
  Result<void> set_outer_position(platform::PhysicalPosition position) const;
  Result<platform::PhysicalSize> inner_size() const;
  Result<void> set_inner_size(platform::PhysicalSize size) const;
  Result<double> scale_factor() const;
  Result<std::vector<platform::Monitor>> available_monitors() const;
  Result<void> start_dragging() const;
  Result<void> start_resize_dragging(platform::ResizeEdge edge) const;

 private:
  App app_;
  std::string label_;
};

// True when `window` is the desktop's foreground window; false when that cannot be told.
// Any thread; takes no lock of the caller's and changes nothing.
bool is_foreground_window(const Window& window);

class Webview {
 public:
  Webview(App app, std::string label, std::string window_label)
      : app_(std::move(app)), label_(std::move(label)), window_label_(std::move(window_label)) {}
  const std::string& label() const { return label_; }
  const std::string& window_label() const { return window_label_; }
  Window window() const { return Window(app_, window_label_); }

  Result<std::string> url() const;
  Result<void> eval(const std::string& script) const;
  Result<void> navigate(const std::string& url) const;
  Result<void> reload(bool bypass_cache = false) const;
  // Ends the web process; the termination comes back as TerminatedByApi.
  Result<void> terminate_web_process() const;
  // Whether it is shown (a parked tab is not).
  Result<bool> is_visible() const;
  Result<bool> can_go_back() const;
  Result<void> go_back() const;
  Result<void> open_devtools() const;
  Result<void> set_zoom(double factor) const;
  Result<void> set_bounds(platform::LogicalRect bounds) const;
  Result<platform::LogicalRect> bounds() const;
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> set_focus() const;
  Result<void> raise() const;
  // Child webviews only.
  Result<void> close() const;

 private:
  App app_;
  std::string label_;
  std::string window_label_;
};

// ---------------------------------------------------------------------------
// Building

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  // The application identifier (folders, single instance).
  AppBuilder& identifier(std::string id);
  // Pages served from this scheme are the shell's own ("local") pages.
  AppBuilder& local_scheme(std::string scheme);
  // Plugins start in the order given. Names must be unique and not reserved ("core",
  // "event", "window", "webview", "app", "path", "menu", "tray", "image", "resources").
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  // One state per type: a second registration makes the build fail.
  template <class T>
  AppBuilder& manage(T value) {
    if (!states_->manage(std::move(value))) note_duplicate_state(typeid(T).name());
    return *this;
  }
  template <class T, class... Args>
  AppBuilder& emplace_state(Args&&... args) {
    if (!states_->template emplace<T>(std::forward<Args>(args)...)) note_duplicate_state(typeid(T).name());
    return *this;
  }
  // At the end of the run these states go after every other, in this order.
  template <class... T>
  AppBuilder& end_last() {
    states_->end_last({std::type_index(typeid(T))...});
    return *this;
  }
  AppBuilder& access_control(std::shared_ptr<AccessControl> access);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& register_uri_scheme(std::string scheme, SchemeHandler handler, platform::SchemeOptions options = {});
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_run_event(RunEventHandler handler);
  AppBuilder& on_window_event(WindowEventHandler handler);
  // What happens to a fatal error (a failed setup): by default it is logged and the
  // program ends with exit code 101.
  AppBuilder& on_fatal(FatalHandler handler);

  // Starts the plugins in order and gives the application, bound to `platform` (which
  // must outlive it).
  Expected<App, BuildError> build(platform::Platform& platform) &&;

 private:
  void note_duplicate_state(const char* type_name);

  std::shared_ptr<StateRegistry> states_;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tessaran::framework
