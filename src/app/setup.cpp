#include "app/setup.h"

#include <algorithm>
#include <chrono>

#include <malloc.h>
#include <unistd.h>

#include "app/deep_links.h"
#include "app/events.h"
#include "app/main_window.h"
#include "app/managed_states.h"
#include "app/runtime_check.h"
#include "app/second_start.h"
#include "app/state_files.h"
#include "app/window_state.h"
#include "base/json_depth.h"
#include "base/lifecycle.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "bridge/bridge.h"
#include "config/config.h"
#include "crash/crash.h"
#include "downloads/downloads.h"
#include "feedback/feedback.h"
#include "health/health.h"
#include "i18n/i18n.h"
#include "local_media/local_media.h"
#include "menus/menus.h"
#include "notifications/notifications.h"
#include "product_api/product_api.h"
#include "session/session.h"
#include "sync/sync.h"
#include "tabs/tabs.h"
#include "video/video.h"

namespace tessaran::app {

namespace {

constexpr std::string_view kProductShortcutsTarget = "tessaran_desktop_lib::product_shortcuts";
// After the Preferences prewarm (3 s) and the 10 s an idle blocking thread stays.
constexpr std::chrono::seconds kStartupTrimDelay{14};
#ifdef NDEBUG
constexpr bool kDebugAssertions = false;
#else
constexpr bool kDebugAssertions = true;
#endif

std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// The phase lines all measure from the one start instant.
class PhaseLog {
 public:
  PhaseLog() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::time_point start() const { return start_; }
  void ended(std::string_view phase) const {
    log::info(log::kRootTarget, "startup: native-phase={} elapsed_ms={}", phase,
              whole_millis(std::chrono::steady_clock::now() - start_));
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

Result<std::filesystem::path> app_data_dir(const framework::App& app) {
  return app.platform().system().app_data_dir(app.identifier());
}

// Once the engine is ending (the program exits), its services reach nothing of the
// desktop, which may go before a slow step of the engine ends.
bool sync_engine_ending(const framework::App& app) {
  auto* engine = app.try_state<sync::SyncEngine>();
  return engine != nullptr && engine->tasks->stopping.load();
}

// What the engine reaches of the application: its folder, notifications and events. The
// engine is one of its states: it holds the application weakly.
sync::SyncEngineServices sync_engine_services(const framework::App& app) {
  sync::SyncEngineServices services;
  // Resolved here, on the main thread: the engine asks from its own threads.
  services.app_data_dir = [dir = app_data_dir(app)] { return dir; };
  // The desktop is reached on the main thread; the engine asks from its own.
  services.show_notification = [weak = framework::WeakApp(app)](const std::string& title,
                                                                const std::string& body) -> Result<void> {
    const auto held = weak.lock();
    if (!held || sync_engine_ending(*held)) return fail("the program is ending");
    held->post_to_main([held, title, body] {
      if (auto shown =
              held->platform().shell().show_notification(platform::NotificationSpec{title, body, std::nullopt, {}});
          !shown) {
        log::warn(log::kRootTarget, "sync: could not show the low disk space notification: {}", shown.error());
      }
    });
    return {};
  };
  services.emit_event = [weak = framework::WeakApp(app)](std::string_view event, const std::string& payload) {
    const auto held = weak.lock();
    if (!held || sync_engine_ending(*held)) return;
    // Ordered, so the members keep their order; a failed emit is dropped.
    auto json = json_depth::parse_bounded<platform::Json>(payload);
    if (!json.is_discarded()) (void)held->emit(event, std::move(json));
  };
  services.signed_in_user_id = [weak = framework::WeakApp(app)]() -> std::optional<std::string> {
    const auto held = weak.lock();
    if (!held || sync_engine_ending(*held)) return std::nullopt;
    return session::fetch_signed_in_user_id(*held);
  };
  services.transfer.user_agent = [](bool shell_mark) { return session::shell_user_agent(shell_mark); };
  services.transfer.api.user_agent = [] { return session::shell_user_agent(false); };
  services.transfer.locale = [weak = framework::WeakApp(app)]() -> std::optional<std::string> {
    const auto held = weak.lock();
    if (!held) return std::nullopt;
    auto* copy = held->try_state<i18n::NativeCopyState>();
    if (copy == nullptr) return std::nullopt;
    auto snapshot = i18n::snapshot_native_copy(*copy);
    if (!snapshot) return std::nullopt;
    return snapshot->locale;
  };
  services.transfer.api.cookie_header =
      [weak = framework::WeakApp(app),
       recent = std::make_shared<session::RecentSessionCookies>("sync")](const Url& url) -> Result<std::string> {
    const auto held = weak.lock();
    if (!held || sync_engine_ending(*held)) return fail("the program is ending");
    auto cookies = recent->read();
    if (!cookies) return fail(cookies.error());
    return session::cookie_header_for_url(*cookies, url);
  };
  services.post_tray_status = [weak = framework::WeakApp(app)](const sync::TraySyncStatus& status) {
    const auto held = weak.lock();
    if (!held || sync_engine_ending(*held)) return;
    menus::store_tray_sync_status(
        *held, menus::TraySyncStatus{static_cast<std::uint8_t>(status.state), status.count.value_or(0)});
  };
  services.push_state_to_tabs = [weak = framework::WeakApp(app)](const sync::SyncWebState& state) {
    const auto held = weak.lock();
    if (!held || sync_engine_ending(*held)) return;
    if (auto* engine = held->try_state<sync::SyncEngine>())
      bridge::push_sync_state_to_tabs(*held, *engine, state, false);
  };
  return services;
}

// The downloads folder of the settings, else the desktop's Downloads folder.
std::optional<std::filesystem::path> resolve_download_directory(const framework::App& app) {
  if (auto* settings = app.try_state<downloads::DownloadDirectory>()) {
    if (auto value = settings->value.lock(); value && (*value)->directory) return *(*value)->directory;
  }
  auto folder = app.platform().system().download_dir();
  if (!folder) return std::nullopt;
  return *folder;
}

}  // namespace

Result<void> setup_app(framework::App& app, const SetupInputs& inputs) {
  // The start of setup.
  const PhaseLog phases;
  phases.ended("setup-start");
  log::info(log::kRootTarget, "startup: native-run-to-setup elapsed_ms={}",
            whole_millis(phases.start() - process_start_instant()));
  log::info(log::kRootTarget, "setup: Tessaran Desktop v1.5.0 pid={} (debug_assertions={})", ::getpid(),
            kDebugAssertions);
  health::start_hang_watchdog(app);
  add_redacted_breadcrumb("setup", fmt::format("Tessaran API base is {}", product_api::api_base_url()));

  // the capabilities of the other webviews; the first refusal is fatal.
  set_app_phase(AppPhase::RegisterWebviewCapabilities);
  for (const std::string& capability : config::runtime_capabilities_for(product_api::api_base_url())) {
    if (auto added = app.add_capability(capability); !added) return added;
  }
  phases.ended("register-webview-capabilities");

  // the saved state. The launch arguments were captured by the builder.
  set_app_phase(AppPhase::LoadDownloadSettings);
  {
    const auto data_dir = app_data_dir(app);
    const Result<std::filesystem::path> settings_path =
        data_dir ? Result<std::filesystem::path>(*data_dir / kDownloadSettingsFileName)
                 : Result<std::filesystem::path>(tl::unexpected(data_dir.error()));
    store_loaded_state_files(app, read_state_files(settings_path, data_dir));
    // The recent-downloads list the page side sends for the menus, and the tabs' own downloads.
    app.emplace_state<downloads::RecentDownloads>();
    downloads::install_download_neighbours(downloads::DownloadNeighbours{
        .build_notice = notifications::build_notice,
        .notify_download_started = notifications::notify_download_started,
        .refresh_recent_downloads_menus = [](const framework::App& handle) -> Result<void> {
          std::vector<menus::RecentDownloadMenuItem> items;
          for (auto& item : downloads::recent_download_items(handle)) {
            items.push_back({std::move(item.id), std::move(item.label)});
          }
          return menus::replace_recent_downloads(handle, std::move(items));
        }});
    tabs::install_webview_download_handlers(
        tabs::WebviewDownloadHandlers{.destination =
                                          [](const framework::App& handle, const platform::DownloadRequest& request) {
                                            return downloads::handle_webview_download_requested(handle, request);
                                          },
                                      .finished =
                                          [](const framework::App& handle, const platform::DownloadFinished& finished) {
                                            downloads::handle_webview_download_finished(handle, finished);
                                          }});
    // The page's user agent, kept by the tabs, goes into every native request.
    session::install_native_user_agent_store(session::NativeUserAgentStore{
        .validate = [](std::string_view agent, std::string_view version) -> std::optional<std::string> {
          auto normalised = tabs::validate_native_user_agent(agent, version);
          if (!normalised) return std::nullopt;
          return *normalised;
        },
        .store =
            [weak = framework::WeakApp(app)](std::string_view agent) {
              if (auto live = weak.lock()) tabs::store_native_user_agent(*live, agent);
            },
        .stored = [weak = framework::WeakApp(app)]() -> std::optional<std::string> {
          auto live = weak.lock();
          if (!live) return std::nullopt;
          auto* desktop = live->try_state<tabs::DesktopState>();
          if (desktop == nullptr) return std::nullopt;
          auto agent = desktop->native_user_agent.lock();
          if (!agent) return std::nullopt;
          return **agent;
        }});
    // The session vault's folder and key store.
    session::install_session_storage(data_dir);
    session::install_cookie_jar(session::make_app_cookie_jar(app));
    session::install_session_neighbours(session::SessionNeighbours{
        .is_log_in_page = [](const Url& url) { return bridge::is_log_in_page(url); },
        .restore_tab_location =
            [](const framework::App& handle, const std::string& label) {
              // The heal ignores a request that could not be handed over.
              (void)tabs::restore_tab_location(handle, label);
            },
        .forget_recorded_tab_urls =
            [](const framework::App& handle) {
              if (auto* desktop = handle.try_state<tabs::DesktopState>()) {
                if (auto urls = desktop->tab_urls.lock()) (*urls)->clear();
              }
            },
        .server_error_cooldown_until = [] { return bridge::server_error_cooldown_until().load(); },
        .discard_settings_snapshot = [](const framework::App& handle) -> Result<void> {
          return feedback::discard_settings_snapshot(feedback::shell_settings_snapshot_path(app_data_dir(handle)));
        }});
    // Reports an earlier run left staged are queued, then the outbox is delivered.
    if (data_dir) {
      feedback::recover_feedback_outbox(*data_dir);
      feedback::start_feedback_outbox_thread(*data_dir, feedback::kStartupFirstDelaySecs);
    }
    // Video export reaches pages, downloads and the product API through these; scrub
    // folders an earlier run left are removed.
    video::configure_export_services(app, [&app](video::ExportServices& services) {
      // Sources are redirected only to the media hosts the build settings name.
      services.source_redirect_allowed = [](const Url& url) {
        return bridge::is_video_cdn_url(url) || bridge::is_local_backend_storage_url(url);
      };
      // Exports go where the downloads' settings say, the desktop's folder without one.
      services.ask_each_time = [weak = framework::WeakApp(app)] {
        const auto handle = weak.lock();
        auto* directory = handle ? handle->try_state<downloads::DownloadDirectory>() : nullptr;
        if (directory == nullptr) return false;
        auto value = directory->value.lock();
        return value && (*value)->ask_each_time;
      };
      services.download_directory = [weak = framework::WeakApp(app),
                                     system =
                                         std::move(services.download_directory)]() -> Result<std::filesystem::path> {
        const auto handle = weak.lock();
        if (auto* directory = handle ? handle->try_state<downloads::DownloadDirectory>() : nullptr) {
          if (auto value = directory->value.lock(); value && (*value)->directory) return *(*value)->directory;
        }
        return system();
      };
    });
    video::reset_scrub_work_folders(app);
    // The product tabs' navigation, new-window and page-load handlers.
    bridge::install_page_bridge(bridge::BridgeNeighbours{
        .handle_user_signed_out = [](const framework::App& handle) { session::handle_user_signed_out(handle); },
        .start_feedback_outbox =
            [](const std::filesystem::path& folder) {
              feedback::start_feedback_outbox_thread(folder, feedback::kOnlineFirstDelaySecs);
            },
        .spawn_native_download = [](const framework::App& handle,
                                    const Url& url) { downloads::spawn_native_download(handle, url); },
        .show_link_opened_notice =
            [](const framework::App& handle, const std::string& label, const Url& url) {
              notifications::notify_link_opened(handle, label, url.host().value_or(""));
            },
        .spawn_copy_video =
            [](const framework::App& handle, const std::string& label, const video::CopyVideoRequest& request) {
              downloads::spawn_copy_video(handle, label, request);
            },
        .reply_copy_video = [](const framework::App& handle, const std::string& label, const std::string& id,
                               video::CopyVideoCode code) { downloads::reply_copy_video(handle, label, id, code); },
        .handle_media_export =
            [](const framework::App& handle, std::string_view name, const bridge::WebJson& payload) {
              if (auto* engine = handle.try_state<video::ExportEngine>()) {
                video::handle_media_export_request(*engine, name, payload, bridge::is_allowed_video_source_url);
              }
            },
        .show_settings_pane =
            [](const framework::App& handle, std::string_view pane) {
              if (pane == "notifications")
                (void)tabs::show_settings_pane(handle, tabs::SettingsPane::Notifications, {});
            },
        .push_owned_states =
            [](const framework::App& handle, const framework::Webview& webview) {
              if (auto* engine = handle.try_state<video::ExportEngine>()) {
                (void)webview.eval(video::export_state_page_script(*engine));
              }
              if (auto script = video::scrub_state_page_script(handle); !script.empty()) (void)webview.eval(script);
            }});
  }
  phases.ended("load-download-settings");
  // Both HTTP clients of the session code, built before their first use.
  (void)runtime::global().spawn_blocking([] { session::warm_http_clients(); });

  // the hidden shell window.
  set_app_phase(AppPhase::CreateMainWindow);
  log::debug(log::kRootTarget, "create_main_window: building main window with data_store_identifier={:?}",
             kWebDataStoreIdentifier);
  log::info(log::kRootTarget, "startup: main-window-create-start epoch_ms={}", now_unix_millis());
  if (auto created = create_main_window(app, inputs.product_name); !created) {
    if (check_webview_runtime(created.error())) show_fatal_error_dialog(app.platform(), created.error());
    return propagate(created);
  }
  log::info(log::kRootTarget, "startup: main-window-created epoch_ms={}", now_unix_millis());
  health::start_webview_process_watcher(app, "main");
  health::sync_watched_webview_labels(app, app.webview_labels());
  take_window_state_snapshot(app_data_dir(app));
  phases.ended("create-main-window");
  log::debug(kProductShortcutsTarget,
             "product-shortcut: no native key monitor on this platform; the injected bridge is the "
             "only route");
  health::start_modifier_watch(app);

  // a sign-out just before this start keeps its quiet window and purge.
  session::restore_logout_marker(app, recent_sign_out_from_marker);
  phases.ended("restore-logout-marker");

  // the application menu and the tray.
  set_app_phase(AppPhase::SetupNativeShell);
  if (auto shell = menus::setup_native_shell(app); !shell) return shell;
  // Crash reports, the fatal-signal handler's too, name the native popup open then.
  crash::register_native_popup_reader(
      []() noexcept { return menus::native_popup_kind_name(menus::open_native_popup()); });
  menus::install_menu_event_handler(
      app, menus::MenuEventNeighbours{.show_main_window =
                                          [](const framework::App& handle) {
                                            auto window = main_window_ops(handle);
                                            window_state_io(window.get(), WindowStateHooks{.app_data_dir = [handle] {
                                                              return app_data_dir(handle);
                                                            }});
                                          },
                                      .emit_desktop_action = emit_desktop_action,
                                      .clear_job_badge_on_focus = clear_job_badge_on_focus,
                                      .resolve_download_directory = resolve_download_directory,
                                      .open_local_media =
                                          [](const framework::App& handle, const std::filesystem::path& path) {
                                            const auto opened = local_media::open_local_media(handle, path);
                                            return menus::LocalMediaOpened{opened.opened, opened.reported};
                                          }});
  phases.ended("setup-native-shell");
  register_notification_action_listener(app);
  notifications::set_show_main_window([](const framework::App& handle) { show_main_window(handle); });
  notifications::set_reveal_download(
      [](const framework::App& handle, const std::string& path) { return downloads::reveal_download(handle, path); });

  // the sync engine, as managed state, and its run task. The links are read before
  // the engine is managed, so no command can save an empty list over the file.
  set_app_phase(AppPhase::StartSyncEngine);
  {
    sync::LoadedSyncLinks loaded;
    if (auto dir = app_data_dir(app)) loaded = sync::load_sync_links(sync::sync_links_path(*dir));
    app.emplace_state<sync::SyncEngine>(sync_engine_services(app));
    auto& engine = app.state<sync::SyncEngine>();
    // Cleared when the program exits, before the engine goes.
    tabs::set_sync_engine_access(tabs::SyncEngineAccess{
        .flag_enabled = [&engine] { return engine.sync_enabled.load(); },
        .store_add_folder =
            [&engine](tabs::SyncAddFolderRequest request) {
              sync::store_pending_add_folder(engine,
                                             sync::AddFolderRequest{request.folder_reference, request.folder_name,
                                                                    request.project_reference, request.project_name});
            }});
    sync::use_engine_reconciliation(engine);
    // The links installed and the start hold begun now. The rest of the start-up (the
    // ledger opened and repaired, cut-short downloads put in place, the count, the first
    // push) runs in the run task: the first window waits for none of it, however big the
    // ledger or slow a synced folder's disk.
    sync::begin_engine_startup(engine, loaded);
    sync::spawn_sync_engine_run(engine, std::move(loaded));
    // The Sync entries follow the engine's flag from here on.
    menus::set_sync_flag_reader([](const framework::App& handle) -> std::optional<bool> {
      auto* managed = handle.try_state<sync::SyncEngine>();
      if (managed == nullptr) return std::nullopt;
      return managed->sync_enabled.load();
    });
    menus::apply_sync_menu_visibility(app, true);
    // Whatever the flag: the prewarm reads it when it comes due.
    tabs::spawn_sync_window_prewarm(app);
  }
  health::start_system_resume_watcher(app);
  phases.ended("start-sync-engine");
  // No export job or scrub session outlives a run: their work folder goes.
  if (auto tools = video::ffmpeg_tools_dir(app.identifier())) {
    runtime::global().spawn_blocking([work = *tools / std::string(video::kWorkFolderName)] {
      std::error_code ignored;
      std::filesystem::remove_all(work, ignored);
    });
  }

  // deep links the program was started with, and later ones.
  set_app_phase(AppPhase::RegisterDeepLinks);
  handle_deep_link_urls(app, current_deep_links(app));
  register_deep_link_listener(app);
  phases.ended("register-deep-links");

  // local files among the arguments: pictures and videos, then designs.
  set_app_phase(AppPhase::ReadLaunchArguments);
  const bool acted_on_argument = local_media::offer_local_files(app, inputs.launch_args);
  phases.ended("read-launch-arguments");

  // a start at login stays hidden unless a file argument was acted on.
  const bool hidden = !acted_on_argument && std::find(inputs.launch_args.begin(), inputs.launch_args.end(),
                                                      kHiddenArgument) != inputs.launch_args.end();
  if (hidden) {
    add_redacted_breadcrumb("setup", "starting hidden");
  } else {
    // Shown.
    set_app_phase(AppPhase::ShowMainWindow);
    add_redacted_breadcrumb("setup", "showing main window");
    auto window = main_window_ops(app);
    window_state_io(window.get(), WindowStateHooks{.app_data_dir = [app] { return app_data_dir(app); }});
    phases.ended("show-main-window");
  }

  // Done.
  set_app_phase(AppPhase::SetupFinished);
  phases.ended("setup-finished");
  log::info(log::kRootTarget, "setup: finished");
  // The start-up's memory goes back to the system once its work is over: the prewarm has
  // run and the blocking threads it used have ended (they stay 10 s after their last job).
  // Freed pages still held by the allocator's per-thread arenas are otherwise kept for the
  // whole run.
  (void)runtime::global().after(kStartupTrimDelay, [] { ::malloc_trim(0); });
  return {};
}

}  // namespace tessaran::app
