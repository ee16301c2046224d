/*
 * Connects the export engine to the app and answers the pages' export commands.
 * configure_export_services builds a set of callbacks, lets the program adjust it and stores it in
 * the engine, from where engine_services hands it out; the engine must already be in the app's
 * state, or nothing is configured. The commands look the engine up in that same state and act on
 * its jobs or its installed tools. Removing the tools touches the most shared state, so it checks
 * the jobs and takes the install lock before it deletes anything.
 */
#include "video/export_app.h"

#include <sys/stat.h>

#include <mutex>

#include "base/app_dirs.h"
#include "base/json_depth.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "notifications/notifications.h"
#include "session/session.h"
#include "sync/sync.h"
#include "video/commands.h"
#include "video/export_placement.h"
#include "video/export_queue.h"
#include "video/export_state.h"

namespace tessaran::video {
namespace {

constexpr std::string_view kDownloadsTarget = "tessaran_desktop_lib::downloads";

// A volume that can't be measured gives none rather than zero, so callers can tell "unknown" from
// "full".
std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& path) {
  auto space = sync::measure_volume_space(path);
  if (!space) return std::nullopt;
  return space->free_bytes;
}

}  // namespace

// The callbacks that need the app hold it weakly and lock it on each call. The engine lives in the
// app's state and keeps these services, so a strong handle here could keep the app alive through
// its own state. Once the app is gone they give an empty list, an error or none, or do nothing.
std::shared_ptr<ExportServices> export_services_for(const framework::App& app) {
  auto services = std::make_shared<ExportServices>();
  services->pages.labels = [weak = framework::WeakApp(app)] {
    const auto held = weak.lock();
    return held ? held->webview_labels() : std::vector<std::string>{};
  };
  services->pages.eval = [weak = framework::WeakApp(app)](const std::string& label,
                                                          const std::string& script) -> Result<void> {
    const auto held = weak.lock();
    if (!held) return fail(std::string(framework::kAppGone));
    auto webview = held->get_webview(label);
    if (!webview) return fail(fmt::format("no webview `{}`", label));
    return webview->eval(script);
  };
  services->pages.emit = [weak = framework::WeakApp(app)](const std::string& label, const std::string& event,
                                                          const nlohmann::ordered_json& payload) -> Result<void> {
    const auto held = weak.lock();
    if (!held) return fail(std::string(framework::kAppGone));
    return held->emit_to(label, event, payload);
  };
  // The result of the spawn is dropped, so nothing here waits for the task or learns how it ended.
  services->spawn = [](std::function<void()> task) { (void)runtime::global().spawn_blocking(std::move(task)); };
  services->install_context = [weak = framework::WeakApp(app)] {
    const auto held = weak.lock();
    // With the app gone the context starts from its defaults, but still gets the user agent and
    // the free-space check below.
    InstallContext context = held ? install_context_for(*held) : InstallContext{};
    context.user_agent = session::shell_user_agent(true);
    context.free_space = volume_free_bytes;
    return context;
  };
  // Needs only the identifier, copied here, so it works without the app. configure_export_services
  // deletes this whole folder, so nothing lasting may be kept in it.
  services->work_root = [identifier = app.identifier()]() -> std::optional<std::filesystem::path> {
    auto cache = app_dirs::app_cache_dir(identifier);
    if (!cache) return std::nullopt;
    return *cache / "export";
  };
  services->user_agent = [] { return session::shell_user_agent(true); };
  // The downloads' settings are not known here: the program's setup gives both (see
  // app/setup.cpp); alone, every export goes to the desktop's Downloads folder.
  services->ask_each_time = [] { return false; };
  services->download_directory = [weak = framework::WeakApp(app)]() -> Result<std::filesystem::path> {
    const auto held = weak.lock();
    if (!held) return fail(std::string(framework::kAppGone));
    // The desktop's folders are asked on the main thread.
    auto fallback = held->run_on_main_within(framework::kMainThreadAnswerLimit,
                                             [held] { return held->platform().system().download_dir(); });
    // Two layers of result: this one fails when the main thread gave no answer, while the inner
    // one is the folder lookup's own and is returned as it stands.
    if (!fallback) return propagate(fallback);
    if (*fallback) log::warn(kDownloadsTarget, "downloads: no download folder set; using {}", (*fallback)->string());
    return *fallback;
  };
  services->ask_save_path =
      [weak = framework::WeakApp(app)](const std::string& suggested) -> std::optional<std::filesystem::path> {
    const auto held = weak.lock();
    if (!held) return std::nullopt;
    // The task takes its own copies of the app handle and the name, so it doesn't depend on this
    // frame should it run after the wait has ended.
    auto picked = held->run_on_main_within(framework::kPersonAnswerLimit, [held, suggested] {
      platform::SaveFileSpec spec;
      spec.parent_label = "main";
      spec.default_name = suggested;
      if (auto folder = held->platform().system().download_dir()) spec.start_folder = *folder;
      return held->platform().shell().pick_save_file(spec);
    });
    if (!picked || !*picked) {
      log::warn(kDownloadsTarget, "downloads: save dialog ended without a reply (panel thread dropped the sender)");
      return std::nullopt;
    }
    // Here the dialog did answer, but without a path. That is an ordinary outcome, so unlike the
    // missing reply above it isn't logged.
    if (!**picked) return std::nullopt;
    const std::filesystem::path& path = ***picked;
    return unique_path_in_folder(path.parent_path(), path.filename().string());
  };
  services->add_recent_document = [weak = framework::WeakApp(app)](const std::filesystem::path& path) {
    const auto held = weak.lock();
    if (!held) return;
    (void)held->run_on_main_within(framework::kMainThreadAnswerLimit,
                                   [held, path] { return held->platform().shell().add_recent_document(path); });
  };
  services->build_notice = [weak = framework::WeakApp(app)](const std::string& file_name,
                                                            const std::filesystem::path& path) {
    if (const auto held = weak.lock()) notifications::build_notice(*held, true, file_name, path.string(), true);
  };
  services->emit_download_finished = [weak = framework::WeakApp(app)](const nlohmann::ordered_json& payload) {
    if (const auto held = weak.lock()) (void)held->emit_to("main", "tessaran://download-finished", payload);
  };
  services->api_context = [] {
    product_api::ApiContext context;
    context.user_agent = [] { return session::shell_user_agent(true); };
    // Cookies are read anew for each request, so the header follows the session as it is then. A
    // failed read is passed on as an error instead of sending the request without cookies.
    context.cookie_header = [](const Url& url) -> Result<std::string> {
      auto cookies = session::read_session_cookies("media_export");
      if (!cookies) return fail(cookies.error());
      return session::cookie_header_for_url(*cookies, url);
    };
    return context;
  };
  services->free_space = volume_free_bytes;
  return services;
}

// Copies the shared pointer under the lock and lets the lock go on return. A caller can go on
// using its set while configure_export_services puts another in place; null means the lock gave no
// access.
std::shared_ptr<const ExportServices> engine_services(ExportEngine& engine) {
  auto services = engine.services.lock();
  if (!services) return nullptr;
  return **services;
}

// Call this before exports start: it empties the work root, which would take a running export's
// files with it. The adjustment comes first, so the cleanup uses the final work_root and the
// engine receives a finished set. A failed cleanup is ignored and doesn't stop the setup.
void configure_export_services(const framework::App& app, const std::function<void(ExportServices&)>& adjust) {
  auto* engine = app.try_state<ExportEngine>();
  if (engine == nullptr) return;
  auto services = export_services_for(app);
  if (adjust) adjust(*services);
  // Work folders a crashed run left behind.
  if (auto root = services->work_root ? services->work_root() : std::nullopt) {
    std::error_code ignored;
    std::filesystem::remove_all(*root, ignored);
  }
  if (auto held = engine->services.lock()) **held = std::move(services);
}

Result<void> add_media_export_commands(framework::CommandTable& table) {
  using framework::RunOn;
  for (auto [name, handler] :
       {std::pair{"get_media_export_state", &get_media_export_state},
        std::pair{"cancel_media_export", &cancel_media_export}, std::pair{"retry_media_export", &retry_media_export},
        std::pair{"get_media_export_tools_size", &get_media_export_tools_size},
        std::pair{"remove_media_export_tools", &remove_media_export_tools}}) {
    // Stops at the first name the table refuses and hands that error to the caller. The handlers
    // run on the main thread, so they shouldn't block for long.
    if (auto added = table.add(name, RunOn::Main, handler); !added) return added;
  }
  return {};
}

void get_media_export_state(framework::Invoke& call) {
  auto* engine = call.app().try_state<ExportEngine>();
  if (engine == nullptr) return call.reject("the export engine is not available");
  std::string json;
  media_export_state_json(build_media_export_state(*engine), json);
  // The state is written as text first and then parsed back, with a bound on depth, into the value
  // the call resolves with.
  call.resolve(json_depth::parse_bounded<framework::Json>(json));
}

void cancel_media_export(framework::Invoke& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.reject(id.error());
  // Resolves with null even when there is no engine; only a missing or unreadable id is rejected.
  if (auto* engine = call.app().try_state<ExportEngine>()) cancel_export_job(*engine, *id);
  call.resolve(nullptr);
}

void retry_media_export(framework::Invoke& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.reject(id.error());
  if (auto* engine = call.app().try_state<ExportEngine>()) retry_export_job(*engine, *id);
  call.resolve(nullptr);
}

// Adds up sizes recursively without following links, so a link loop can't trap it and files
// outside the folder aren't counted. A folder that can't be opened counts as 0, and an entry that
// can't be read is skipped.
std::uint64_t folder_size_bytes(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return 0;
  std::uint64_t total = 0;
  for (const auto& entry : it) {
    std::error_code entry_error;
    auto status = entry.symlink_status(entry_error);
    if (entry_error) continue;
    if (std::filesystem::is_directory(status)) {
      total += folder_size_bytes(entry.path());
    } else if (std::filesystem::is_symlink(status)) {
      // lstat measures the link itself: on Linux that is the length of its target path, so a link
      // to "ffmpeg-8" adds 8 bytes.
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_size);
    } else {
      auto size = entry.file_size(entry_error);
      if (!entry_error) total += size;
    }
  }
  return total;
}

void get_media_export_tools_size(framework::Invoke& call) {
  auto tools = ffmpeg_tools_dir(call.app().identifier());
  if (!tools) return call.resolve(0);
  const std::uint64_t total = folder_size_bytes(*tools);
  const std::uint64_t work = folder_size_bytes(*tools / std::string(kWorkFolderName));
  // The two walks happen one after the other, so the work folder may have grown in between. With a
  // total of 500 and work of 520, the unsigned subtraction would wrap to a huge number; this gives
  // 0.
  call.resolve(total >= work ? total - work : 0);
}

// The refusals come first, before anything is deleted: system tools, then an active job, then a
// running install. Past those, the folder's error or the deletion's becomes the outcome, but the
// reset and the push to the pages happen either way.
Result<void> remove_export_tools(ExportEngine& engine, const ComponentResult<std::filesystem::path>& tools_dir) {
  if (auto system = system_tools()) {
    log::info(kInstallLogTarget, "{}", system_tools_removal_text(*system));
    return fail(std::string(kSystemToolsCode));
  }
  if (auto jobs = engine.jobs.lock()) {
    for (const auto& entry : **jobs) {
      if (is_active_phase(entry.job.phase)) return fail("busy");
    }
  }
  // An install in progress would write into the folder being removed.
  std::unique_lock install(engine.install_lock, std::try_to_lock);
  // Refuses at once instead of waiting, since the command runs on the main thread and an install
  // can take long.
  if (!install.owns_lock()) return fail("busy");
  Result<void> outcome;
  if (!tools_dir) {
    outcome = fail(std::string(job_error_code(tools_dir.error())));
  } else {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(*tools_dir, error);
    // A folder that doesn't exist counts as removed. The status is the link's own, so a dangling
    // link still counts as existing, and remove_all then deletes the link and not its target.
    if (!error && std::filesystem::exists(status)) {
      std::filesystem::remove_all(*tools_dir, error);
      if (error) outcome = fail("permission");
    }
  }
  // Forgotten even after a failed removal, which may already have deleted some of the files the
  // record points to.
  if (auto component = engine.component.lock()) (*component)->reset();
  install.unlock();
  push_export_state(engine);
  return outcome;
}

void remove_media_export_tools(framework::Invoke& call) {
  auto* engine = call.app().try_state<ExportEngine>();
  if (engine == nullptr) return call.reject("the export engine is not available");
  // An error in finding the folder is passed in rather than rejected here, so that the component
  // is still reset and the pages still updated.
  auto removed = remove_export_tools(*engine, ffmpeg_tools_dir(call.app().identifier()));
  if (!removed) return call.reject(removed.error());
  call.resolve(nullptr);
}

}  // namespace tessaran::video
