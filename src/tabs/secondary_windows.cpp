#include "tabs/secondary_windows.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/background_threads.h"
#include "base/guarded.h"
#include "base/json_depth.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "base/text_escape.h"
#include "config/config.h"
#include "health/health.h"
#include "i18n/i18n.h"
#include "tabs/desktop_state.h"
#include "tabs/product_tabs.h"
#include "tabs/tab_creation.h"

namespace tessaran::tabs {

namespace {

constexpr std::string_view kPreferencesLabel = "preferences";
constexpr std::string_view kFeedbackLabel = "feedback";
constexpr std::string_view kAboutLabel = "about";
constexpr std::size_t kShellDebugChars = 2048;
constexpr platform::Rgba kDarkBackground{16, 16, 16, 255};
constexpr platform::Rgba kLightBackground{245, 245, 246, 255};

Guarded<std::optional<SyncEngineAccess>>& sync_access() {
  static Guarded<std::optional<SyncEngineAccess>> access;
  return access;
}

std::optional<SyncEngineAccess> current_sync_access() {
  auto slot = sync_access().lock();
  if (!slot) return std::nullopt;
  return **slot;
}

Guarded<NativeMenuWriteAllowed>& menu_guard() {
  static Guarded<NativeMenuWriteAllowed> guard;
  return guard;
}

Guarded<std::optional<SettingsPane>>& pending_pane() {
  static Guarded<std::optional<SettingsPane>> slot;
  return slot;
}

constexpr std::chrono::seconds kPrewarmDelay{3};
// How often a waiting prewarm reads the clock again: a test's clock moves without waking it.
constexpr std::chrono::milliseconds kPrewarmClockPoll{20};

// One application's prewarm: the pending flag and a runtime timer that waits out the
// delay by the clock in force. The application's exit cancels it before it posts anything.
class PrewarmSchedule {
 public:
  PrewarmSchedule() = default;
  PrewarmSchedule(const PrewarmSchedule&) = delete;
  PrewarmSchedule& operator=(const PrewarmSchedule&) = delete;
  ~PrewarmSchedule() { end(); }

  bool pending() const { return shared_->pending.load(std::memory_order_acquire); }

  void schedule(const framework::App& app) {
    if (shared_->pending.exchange(true)) return;
    const auto due = clock().now_steady() + kPrewarmDelay;
    std::lock_guard lock(shared_->mutex);
    if (shared_->ending) return;
    arm_locked(shared_, framework::WeakApp(app), due);
  }

  // Ends a waiting prewarm before it posts anything; later requests do nothing.
  void end() {
    std::lock_guard lock(shared_->mutex);
    shared_->ending = true;
    shared_->timer.cancel();
  }

 private:
  // Shared with the timer's callback, which may run while the schedule goes.
  struct Shared {
    std::atomic<bool> pending{false};
    std::mutex mutex;
    bool ending = false;
    runtime::TimerHandle timer;
  };

  static void arm_locked(const std::shared_ptr<Shared>& shared, framework::WeakApp weak, Clock::SteadyTime due) {
    const auto left = std::max<std::chrono::nanoseconds>(due - clock().now_steady(), std::chrono::nanoseconds::zero());
    shared->timer = runtime::global().after(std::min<std::chrono::nanoseconds>(left, kPrewarmClockPoll),
                                            [shared, weak, due] { tick(shared, weak, due); });
  }

  static void tick(const std::shared_ptr<Shared>& shared, const framework::WeakApp& weak, Clock::SteadyTime due) {
    std::optional<framework::App> app;  // released after the lock: it may be the last handle
    std::unique_lock lock(shared->mutex);
    if (shared->ending) {
      shared->pending.store(false, std::memory_order_release);
      return;
    }
    if (clock().now_steady() < due) return arm_locked(shared, weak, due);
    shared->pending.store(false, std::memory_order_release);
    app = weak.lock();
    if (!app) return;
    app->post_to_main([weak] {
      if (auto live = weak.lock()) prewarm_preferences_window(*live);
    });
    lock.unlock();
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

bool sync_flag_on() {
  auto access = current_sync_access();
  return access && access->flag_enabled && access->flag_enabled();
}

struct WindowSettings {
  std::string_view label;
  std::string_view view;
  std::string url_suffix;
  std::string title_template;
  platform::LogicalSize inner;
  std::optional<platform::LogicalSize> min_inner;
  bool resizable = true;
  bool visible = true;
  platform::Image icon;
};

std::string window_title(const std::string& title_template) {
  std::string out = title_template;
  const std::string key = "{appName}";
  const std::string name = app_product_name();
  for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + name.size())) {
    out.replace(at, key.size(), name);
  }
  return out;
}

i18n::NativeCopySnapshot native_copy(const framework::App& app) {
  return i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>());
}

// Asked for each window built; the desktop decodes the file once and keeps its pixels.
Result<platform::Image> decode_window_icon(const framework::App& app) {
  Result<platform::Image> icon = fail("the program is ending");
  (void)app.with_live_platform(
      [&icon](platform::Platform& desktop) { icon = desktop.windows().decode_png(config::window_icon_png()); });
  return icon;
}

// Builds and registers the window; the failure's text for the window's open message.
Result<framework::Window> build_secondary_window(const framework::App& app, const WindowSettings& settings) {
  platform::WindowSpec spec;
  spec.webview.label = std::string(settings.label);
  spec.webview.url =
      fmt::format("{}://localhost/index.html?view={}{}", config::kShellAssetScheme, settings.view, settings.url_suffix);
  spec.webview.data_store_id = std::string(kWebDataStoreIdentifier);
  // The shell's pages run in the main window's web process; product pages never do.
  spec.webview.share_process_with = "main";
  const platform::Rgba background = secondary_window_background(app);
  spec.webview.background = background;
  spec.webview.focus = settings.visible;
  spec.title = window_title(settings.title_template);
  spec.inner_size = settings.inner;
  spec.min_inner_size = settings.min_inner;
  spec.visible = settings.visible;
  spec.decorations = true;
  spec.resizable = settings.resizable;
  spec.center = true;
  spec.background = background;
  spec.icon = settings.icon;
  spec.theme = shell_window_theme(shell_theme(app));
  auto window = app.create_window(std::move(spec));
  if (!window) return propagate(window);
  if (settings.visible) (void)window->set_focus();
  register_secondary_window(app, *window);
  return window;
}

void open_feedback_window(framework::Invoke& call) {
  framework::App app = call.app();
  framework::Responder responder = call.responder();
  auto job = runtime::global().spawn_blocking([app]() { return open_feedback_window_now(app); });
  job.on_done([responder](runtime::JoinResult<Result<void>> done) {
    if (!done) return responder.reject("Could not open the Feedback window: " + done.error().message);
    // A failed build is the page's answer too, not only a log line.
    if (!*done) return responder.reject("Could not open the Feedback window: " + done->error());
    responder.resolve(nullptr);
  });
}

}  // namespace

std::string_view settings_pane_name(SettingsPane pane) {
  switch (pane) {
    case SettingsPane::General:
      return "general";
    case SettingsPane::Notifications:
      return "notifications";
    case SettingsPane::Sync:
      return "sync";
    case SettingsPane::Shortcuts:
      return "shortcuts";
  }
  return "general";
}

std::string settings_pane_suffix(SettingsPane pane) {
  if (pane == SettingsPane::General) return "";
  return "&pane=" + std::string(settings_pane_name(pane));
}

std::string add_folder_request_json(const SyncAddFolderRequest& request) {
  nlohmann::ordered_json out;
  out["folderReference"] = request.folder_reference;
  out["folderName"] = request.folder_name;
  out["projectReference"] = request.project_reference;
  out["projectName"] = request.project_name;
  return out.dump();
}

void set_sync_engine_access(std::optional<SyncEngineAccess> access) {
  if (auto slot = sync_access().lock()) **slot = std::move(access);
}

void set_native_menu_write_guard(NativeMenuWriteAllowed guard) {
  if (auto slot = menu_guard().lock()) **slot = std::move(guard);
}

void store_pending_settings_pane(SettingsPane pane) {
  if (auto slot = pending_pane().lock()) **slot = pane;
}

std::optional<SettingsPane> take_pending_settings_pane() {
  auto slot = pending_pane().lock();
  if (!slot) return std::nullopt;
  return std::exchange(**slot, std::nullopt);
}

std::optional<framework::Window> get_webview_window(const framework::App& app, std::string_view label) {
  if (!get_webview_by_label(app, label)) return std::nullopt;
  auto window = app.get_window(label);
  if (!window) return std::nullopt;
  return window;
}

std::optional<platform::Theme> shell_window_theme(std::string_view theme) {
  if (theme == "light") return platform::Theme::Light;
  if (theme == "dark") return platform::Theme::Dark;
  return std::nullopt;
}

platform::Rgba secondary_window_background(const framework::App& app) {
  const std::string theme = shell_theme(app);
  if (theme == "dark") return kDarkBackground;
  if (theme == "light") return kLightBackground;
  // Following the system: the main window's theme as it shows now; dark without one.
  auto main = app.get_window("main");
  if (!main) return kDarkBackground;
  auto shown = main->theme();
  return shown && *shown == platform::Theme::Light ? kLightBackground : kDarkBackground;
}

void register_secondary_window(const framework::App& app, const framework::Window& window) {
  // The window's own empty menu leaves nothing to hide on GTK, which shows no menu bar.
  health::start_webview_process_watcher(app, window.label());
  health::sync_watched_webview_labels(app, app.webview_labels());
}

bool show_settings_pane(const framework::App& app, SettingsPane pane, std::optional<SyncAddFolderRequest> request) {
  if (pane == SettingsPane::Sync && !sync_flag_on()) return false;
  store_pending_settings_pane(pane);
  if (request) {
    if (auto access = current_sync_access(); access && access->store_add_folder) access->store_add_folder(*request);
  }
  auto window = get_webview_window(app, kPreferencesLabel);
  if (!window) return open_preferences_window(app, false, pane);
  const bool shown = window->show().has_value();
  (void)window->set_focus();
  (void)app.emit_to(kPreferencesLabel, "tessaran://settings-show-pane", std::string(settings_pane_name(pane)));
  if (request) {
    (void)app.emit_to(kPreferencesLabel, "tessaran://sync-add-folder-requested",
                      json_depth::parse_bounded<framework::Json>(add_folder_request_json(*request)));
  }
  return shown;
}

bool open_preferences_window(const framework::App& app, bool prewarm, SettingsPane pane) {
  auto icon = decode_window_icon(app);
  if (!icon) {
    std::fputs(("Could not load the Preferences window icon: " + icon.error() + "\n").c_str(), stderr);
    return false;
  }
  WindowSettings settings{.label = kPreferencesLabel,
                          .view = "preferences",
                          .url_suffix = settings_pane_suffix(pane),
                          .title_template = native_copy(app).translations.windows.preferences,
                          .inner = {760, 560},
                          .min_inner = platform::LogicalSize{680, 420},
                          .resizable = true,
                          .visible = false,
                          .icon = std::move(*icon)};
  auto window = build_secondary_window(app, settings);
  if (!window) {
    std::fputs(("Could not open the Preferences window: " + window.error() + "\n").c_str(), stderr);
    return false;
  }
  if (prewarm) {
    log::debug(log::kRootTarget, "sync: prewarmed the Preferences window");
    return true;
  }
  // Built hidden, shown on the next turn of the main loop: the build and the first show
  // (the toolkit's realize and map, the engine's view) each fit in a frame.
  app.post_to_main([weak = framework::WeakApp(app)] {
    auto live = weak.lock();
    if (!live) return;
    auto shown = get_webview_window(*live, kPreferencesLabel);
    if (!shown || !shown->show()) return;
    if (auto page = get_webview_by_label(*live, kPreferencesLabel)) (void)page->set_focus();
    (void)shown->set_focus();
  });
  return true;
}

bool preferences_prewarm_pending(const framework::App& app) {
  const auto* schedule = app.try_state<PrewarmSchedule>();
  return schedule != nullptr && schedule->pending();
}

void spawn_sync_window_prewarm(const framework::App& app) {
  (void)app.emplace_state<PrewarmSchedule>();
  app.state<PrewarmSchedule>().schedule(app);
}

void end_sync_window_prewarm(const framework::App& app) {
  if (auto* schedule = app.try_state<PrewarmSchedule>()) schedule->end();
}

void prewarm_preferences_window(const framework::App& app) {
  NativeMenuWriteAllowed guard;
  if (auto slot = menu_guard().lock()) guard = **slot;
  if (guard && !guard("sync-window-prewarm")) return;
  if (get_webview_window(app, kPreferencesLabel)) return;
  if (!sync_flag_on()) return;
  (void)open_preferences_window(app, true, SettingsPane::General);
}

void show_feedback_window(const framework::App& app) { (void)open_feedback_window_now(app); }

Result<void> open_feedback_window_now(const framework::App& app) {
  log_shell_debug("feedback-window: requested");
  if (auto window = get_webview_window(app, kFeedbackLabel)) {
    log_shell_debug("feedback-window: reusing the existing window");
    const bool shown = window->show().has_value();
    const bool focused = window->set_focus().has_value();
    log_shell_debug(fmt::format("feedback-window: reuse show_ok={} focus_ok={}", shown, focused));
    return {};
  }
  // Only written out: the page's answer carries it.
  auto icon = decode_window_icon(app);
  if (!icon) {
    std::fputs(("Could not load the Feedback icon: " + icon.error() + "\n").c_str(), stderr);
    return propagate(icon);
  }
  WindowSettings settings{.label = kFeedbackLabel,
                          .view = "feedback",
                          .url_suffix = "",
                          .title_template = native_copy(app).translations.windows.feedback,
                          .inner = {460, 400},
                          .min_inner = platform::LogicalSize{400, 360},
                          .resizable = true,
                          .visible = true,
                          .icon = std::move(*icon)};
  auto window = build_secondary_window(app, settings);
  if (!window) {
    log_shell_debug("feedback-window: build failed: " + window.error());
    std::fputs(("Could not open the Feedback window: " + window.error() + "\n").c_str(), stderr);
    return propagate(window);
  }
  log_shell_debug("feedback-window: built");
  const bool focused = window->set_focus().has_value();
  log_shell_debug(fmt::format("feedback-window: post-build focus_ok={}", focused));
  return {};
}

void show_about_window(const framework::App& app) {
  if (auto window = get_webview_window(app, kAboutLabel)) {
    (void)window->show();
    (void)window->set_focus();
    return;
  }
  auto icon = decode_window_icon(app);
  if (!icon) {
    std::fputs(("Could not load the About icon: " + icon.error() + "\n").c_str(), stderr);
    return;
  }
  WindowSettings settings{.label = kAboutLabel,
                          .view = "about",
                          .url_suffix = "",
                          .title_template = native_copy(app).translations.windows.about,
                          .inner = {400, 340},
                          .min_inner = std::nullopt,
                          .resizable = false,
                          .visible = true,
                          .icon = std::move(*icon)};
  if (auto window = build_secondary_window(app, settings); !window) {
    std::fputs(("Could not open the About window: " + window.error() + "\n").c_str(), stderr);
  }
}

void log_shell_debug(std::string_view message) {
  const std::string kept = escaped(log_excerpt(message, kShellDebugChars), EscapeStyle::Controls);
  log::info(log::kRootTarget, "shell: {}", kept);
  add_redacted_breadcrumb("shell", kept);
}

Result<void> add_secondary_window_commands(framework::CommandTable& table) {
  using framework::RunOn;
  if (auto added = table.add("open_feedback_window", RunOn::Task, open_feedback_window); !added) return added;
  if (auto added = table.add("log_shell_debug", RunOn::Main,
                             [](framework::Invoke& call) {
                               auto message = call.arg<std::string>("message");
                               if (!message) return call.reject(message.error());
                               log_shell_debug(*message);
                               call.resolve(nullptr);
                             });
      !added) {
    return added;
  }
  return table.add("take_pending_settings_pane", RunOn::Main, [](framework::Invoke& call) {
    auto pane = take_pending_settings_pane();
    if (!pane) return call.resolve(nullptr);
    call.resolve(std::string(settings_pane_name(*pane)));
  });
}

}  // namespace tessaran::tabs
