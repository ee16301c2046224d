#include "app/builder.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/app_commands.h"
#include "app/deep_links.h"
#include "app/events.h"
#include "app/log_plugin.h"
#include "app/main_window.h"
#include "app/managed_states.h"
#include "app/managed_webview_bounds.h"
#include "app/process_exit.h"
#include "app/second_start.h"
#include "app/setup.h"
#include "app/single_instance_plugin.h"
#include "app/window_state_plugin.h"
#include "base/app_dirs.h"
#include "base/background_threads.h"
#include "base/log/log.h"
#include "base/threads.h"
#include "bridge/bridge.h"
#include "config/config.h"
#include "crash/crash.h"
#include "downloads/downloads.h"
#include "feedback/feedback.h"
#include "framework/plugins/plugins.h"
#include "framework/plugins/updater.h"
#include "health/health.h"
#include "local_media/local_media.h"
#include "menus/menus.h"
#include "notifications/notifications.h"
#include "onboarding/onboarding.h"
#include "session/session.h"
#include "sync/sync.h"
#include "tabs/tabs.h"
#include "video/video.h"

namespace tessaran::app {

namespace {

// Runs the factory on its own thread with the large stack, and waits for it.
std::shared_ptr<config::ApplicationContext> generate_context_on_own_thread(const ContextFactory& make_context) {
  auto thread = threads::spawn_named_thread(
      std::string(kContextThreadName),
      [&make_context]() -> Result<config::ApplicationContext> {
        auto context = make_context();
        // A context that cannot be built is a broken build: a panic of this thread.
        if (!context) threads::report_panic(context.error());
        return context;
      },
      kContextThreadStackBytes);
  if (!thread) panic_now("unable to create thread with 8MiB stack");
  auto joined = thread->join();
  if (!joined || !*joined) {
    std::fputs("error: the generated application context panicked during its creation\n", stderr);
    end_process(101, std::chrono::seconds(2));
  }
  return std::make_shared<config::ApplicationContext>(std::move(**joined));
}

// Without a usable entry the plugin has no endpoint: a check then fails visibly.
void configure_updater(framework::plugins::UpdaterSettings& settings, const config::ApplicationContext& context) {
  if (auto entry = context.configuration.plugins.find("updater"); entry != context.configuration.plugins.end()) {
    auto read = framework::plugins::updater_settings_from_config(entry->second);
    if (read) {
      settings = std::move(*read);
    } else {
      log::error("tessaran_desktop_lib::app::builder", "updater: {}", read.error());
    }
  }
  settings.current_version = context.configuration.version;
  if (auto cache = app_dirs::app_cache_dir(context.configuration.identifier)) settings.cache_folder = *cache;
  settings.download_folder = downloads::resolve_download_directory;
  crash::CrashOptions environment;
  crash::apply_crash_environment(environment);
  settings.proxy = environment.proxy;
}

}  // namespace

Result<void> check_registrations_against_command_table(const framework::CommandTable& table) {
  std::vector<std::string> faults;
  for (const config::CommandSpec& spec : config::command_table()) {
    const auto run_on = table.run_on(spec.name);
    if (!run_on) {
      faults.push_back(fmt::format("command `{}` has no handler", spec.name));
      continue;
    }
    const auto wanted = spec.mode == config::RunMode::Task ? framework::RunOn::Task : framework::RunOn::Main;
    if (*run_on != wanted) {
      faults.push_back(fmt::format("command `{}` is registered to run {}", spec.name,
                                   *run_on == framework::RunOn::Task ? "as a task" : "on the main thread"));
    }
  }
  for (const std::string& name : table.names()) {
    if (config::find_command(name) == nullptr) faults.push_back(fmt::format("command `{}` is not in the table", name));
  }
  if (faults.empty()) return {};
  std::string text;
  for (const auto& fault : faults) text += (text.empty() ? "" : "; ") + fault;
  return fail(text);
}

Result<std::shared_ptr<framework::CommandTable>> build_command_table() {
  // The other handlers arrive with their subsystems; until then those commands are absent.
  auto table = std::make_shared<framework::CommandTable>();
  // Every registration is checked: a name given twice is a fault of the build.
  std::vector<std::string> failures;
  auto check = [&failures](const Result<void>& added) {
    if (!added) failures.push_back(added.error());
  };
  check(add_core_commands(*table));
  check(video::add_video_commands(*table));
  check(video::add_media_export_commands(*table));
  check(session::add_session_commands(*table));
  check(tabs::add_tab_commands(*table));
  check(feedback::add_feedback_commands(*table));
  check(onboarding::add_onboarding_commands(*table));
  check(notifications::add_notification_commands(*table, [](const framework::App& app) {
    return tabs::show_settings_pane(app, tabs::SettingsPane::Notifications, std::nullopt);
  }));
  check(tabs::add_tab_navigation_commands(
      *table, [](const framework::Window& window) { return toggle_window_maximized(*window_ops(window)); }));
  check(tabs::add_secondary_window_commands(*table));
  check(tabs::add_desktop_overlay_commands(*table, [](strict_json::Reader& reader) -> Result<tabs::OverlayBounds> {
    auto bounds = read_managed_webview_bounds(reader);
    if (!bounds) return propagate(bounds);
    return tabs::OverlayBounds{bounds->x, bounds->y, bounds->width, bounds->height, bounds->device_pixel_ratio};
  }));
  check(bridge::add_bridge_commands(*table));
  check(local_media::add_local_media_commands(*table));
  check(menus::add_menu_commands(*table));
  check(menus::add_locale_commands(*table));
  check(sync::add_sync_commands(
      *table,
      sync::SyncCommandNeighbours{
          .show_sync_pane =
              [](const framework::App& app, std::optional<sync::AddFolderRequest> request) {
                std::optional<tabs::SyncAddFolderRequest> pane_request;
                if (request) {
                  pane_request = tabs::SyncAddFolderRequest{request->folder_reference, request->folder_name,
                                                            request->project_reference, request->project_name};
                }
                return tabs::show_settings_pane(app, tabs::SettingsPane::Sync, std::move(pane_request));
              },
          .is_product_tab_label = [](std::string_view label) { return tabs::is_product_tab_label(label); },
          .push_web_state_forced = [](const framework::App& app) { bridge::push_sync_state_to_tabs(app, true); },
          .apply_sync_menu_visibility = menus::apply_sync_menu_visibility,
          .spawn_sync_window_prewarm = tabs::spawn_sync_window_prewarm,
          .close_hidden_preferences =
              [](const framework::App& app) {
                auto window = tabs::get_webview_window(app, "preferences");
                if (!window) return;
                // An unreadable visibility leaves the window open; a failed close is ignored.
                auto visible = window->is_visible();
                if (visible && !*visible) (void)window->close();
              },
          .open_path_in_thread = bridge::spawn_reveal_in_file_manager,
          .show_main_window = show_main_window,
          .emit_text_to_main = bridge::emit_text_to_main}));
  check(downloads::add_download_commands(*table));
  check(health::add_health_commands(*table));
  check(check_registrations_against_command_table(*table));
  if (!failures.empty()) {
    std::string text;
    for (const auto& failure : failures) text += (text.empty() ? "" : "; ") + failure;
    return fail(text);
  }
  return table;
}

Expected<framework::App, framework::BuildError> build_app(platform::Platform& platform, const BuildInputs& inputs) {
  framework::AppBuilder builder;
  builder.plugin(std::make_unique<LogPlugin>(inputs.log_folder));
  builder.plugin(std::make_unique<SingleInstancePlugin>(inputs.args, inputs.cwd, on_single_instance));
  manage_initial_states(builder);
  // Opened local files, scrub frames and onboarding hero media, by identifier only.
  builder.register_uri_scheme(std::string(video::kLocalScheme), local_media::local_scheme_handler(),
                              platform::SchemeOptions{.secure = true, .cors_enabled = true});
  {
    health::HealthNeighbours neighbours = health::default_neighbours();
    neighbours.is_product_tab_label = [](std::string_view label) { return tabs::is_product_tab_label(label); };
    // When the shell window cannot be told that a tab's renderer died, the tab is brought
    // back in place instead.
    neighbours.restore_tab_location = [](const framework::App& app, const std::string& label) {
      return tabs::restore_tab_location(app, label);
    };
    neighbours.read_session_cookies = [](const framework::App&,
                                         std::string_view caller) -> Result<health::SessionCookieSummary> {
      auto cookies = session::read_session_cookies(caller);
      if (!cookies) return propagate(cookies);
      return health::SessionCookieSummary{cookies->size(), session::has_refresh_cookie_for_origin(*cookies),
                                          session::describe_session_cookies(*cookies)};
    };
    // The program's own way out (the shell log closed, the private bus ended); the reports
    // were flushed just before.
    neighbours.end_process = [](int code) { end_process(code, std::chrono::milliseconds(0)); };
    neighbours.signed_out_at_unix_secs = [] { return session::signed_out_at().load(); };
    neighbours.cooldown_until_unix_secs = [] { return bridge::server_error_cooldown_until().load(); };
    health::install_health(builder, std::move(neighbours));
  }

  auto table = build_command_table();
  if (!table) return tl::unexpected(framework::BuildError{std::nullopt, "command table: " + table.error()});
  auto commands = std::move(*table);
  builder.invoke_handler([commands](framework::Invoke& call) { return commands->dispatch(call); });

  std::vector<std::string> launch_args;
  if (inputs.args.size() > 1) launch_args.assign(inputs.args.begin() + 1, inputs.args.end());

  // The login entry starts the program with its main window hidden.
  builder.plugin(framework::plugins::autostart({std::string(kHiddenArgument)}));
  // Follows `main` only, and never restores it by itself: window_state_io does.
  builder.plugin(std::make_unique<WindowStatePlugin>());
  // The schemes come from the configuration, read below before the plugins start.
  auto deep_link_scheme_list = std::make_shared<std::vector<std::string>>();
  builder.plugin(std::make_unique<DeepLinkPlugin>(inputs.args, deep_link_scheme_list));
  builder.plugin(framework::plugins::notification());
  builder.plugin(framework::plugins::opener());
  builder.plugin(framework::plugins::process(framework::plugins::relaunch_self(launch_args)));
  // The update endpoint and key come from the configuration, read below before the plugins start.
  auto updater_settings = std::make_shared<framework::plugins::UpdaterSettings>();
  builder.plugin(framework::plugins::updater(updater_settings));
  builder.plugin(framework::plugins::dialog());

  builder.on_window_event(handle_window_event);
  builder.on_run_event(handle_run_event);
  // A failed setup is a panic carrying its text.
  builder.on_fatal([](const std::string& text) { panic_now(text); });

  auto context = generate_context_on_own_thread(inputs.make_context);
  if (auto settings = context->configuration.plugins.find("deep-link");
      settings != context->configuration.plugins.end()) {
    *deep_link_scheme_list = deep_link_schemes(settings->second);
  }
  configure_updater(*updater_settings, *context);
  auto authority = std::move(context->authority);
  auto access = std::make_shared<config::AuthorityAccessControl>(std::move(authority));
  builder.identifier(context->configuration.identifier)
      .local_scheme(std::string(config::kShellAssetScheme))
      .access_control(access);
  if (context->assets) {
    // The shell window's document brings what its first frame needs, so the page waits on no
    // command before it draws; the other windows' documents go out as built.
    auto document_data = [](const framework::App& app, const platform::SchemeRequest& request) -> std::string {
      if (request.webview_label != kMainWindowLabel) return {};
      return feedback::shell_document_data(app.platform().system().app_data_dir(app.identifier()));
    };
    builder.register_uri_scheme(std::string(config::kShellAssetScheme),
                                config::asset_scheme_handler(context, std::move(document_data)),
                                platform::SchemeOptions{.secure = true, .cors_enabled = true});
  }
  // Opened videos play from a loopback server of ours: the engine plays no media from a custom scheme.
  builder.emplace_state<local_media::LoopbackMediaServer>();
  builder.manage(tabs::ExtraTabScripts{{local_media::loopback_media_tab_script}});
  // The end of a run: the states that talk to pages go first, then the engines in this
  // order, each before the states its jobs reach by reference (the scrub sessions the
  // frames and the export engine, the media server the opened images).
  builder.end_last<ScrubEngine, FrameSessionState, ExportEngine, sync::SyncEngine, local_media::LoopbackMediaServer,
                   local_media::LocalImageOpenState>();
  builder.plugin(framework::plugins::core_commands({.name = context->configuration.product_name,
                                                    .version = context->configuration.version,
                                                    .identifier = context->configuration.identifier}));
  SetupInputs setup_inputs{.launch_args = std::move(launch_args), .product_name = context->configuration.product_name};
  builder.setup([setup_inputs](framework::App& app) { return setup_app(app, setup_inputs); });

  return std::move(builder).build(platform);
}

}  // namespace tessaran::app
