/*
 * Answers four page commands and sorts an executable path into an install location kind. The
 * install command hands its long work to a blocking worker and resolves at once, so progress
 * reaches the page through pushed export state; cancelling merely raises a flag on the same shared
 * engine. The classifier splits paths into whole components and tries its rules in a fixed order
 * where the first match wins, so moving a rule can change the answer.
 */
#include "video/commands.h"

#include <filesystem>

#include "base/app_dirs.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "platform/system_memory.h"
#include "video/export_services.h"
#include "video/export_state.h"

namespace tessaran::video {
namespace {

// Components of a "/"-rooted path, the root not counted.
std::vector<std::string_view> components(std::string_view path) {
  // Empty parts are dropped, so "//usr/bin/" gives usr and bin. The views point into the argument,
  // whose text must outlive them.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool starts_with_components(std::string_view path, std::initializer_list<std::string_view> prefix) {
  // Relative paths are refused here because components() forgets the leading slash and "usr/bin"
  // would otherwise match {"usr"}. Comparing whole components keeps "/usrlocal" from matching.
  if (path.empty() || path.front() != '/') return false;
  auto parts = components(path);
  if (parts.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (auto want : prefix) {
    if (parts[i++] != want) return false;
  }
  return true;
}

}  // namespace

Result<void> add_video_commands(framework::CommandTable& table) {
  using framework::RunOn;
  for (auto [name, handler] : {std::pair{"install_media_export_tools", &install_media_export_tools},
                               std::pair{"cancel_media_export_install", &cancel_media_export_install},
                               std::pair{"get_system_memory_status", &get_system_memory_status},
                               std::pair{"get_updater_install_location", &get_updater_install_location}}) {
    if (auto added = table.add(name, RunOn::Main, handler); !added) return added;
  }
  return {};
}

InstallContext install_context_for(const framework::App& app) {
  InstallContext context;
  context.tools_dir = ffmpeg_tools_dir(app.identifier());
  context.free_space = measure_free_space;
  return context;
}

void install_media_export_tools(framework::Invoke& call) {
  framework::App app = call.app();
  auto* engine = app.try_state<ExportEngine>();
  if (engine == nullptr) return call.reject("the export engine is not available");
  // The page follows the install through the export state; the answer is null at once.
  InstallContext context = install_context_for(app);
  // An injected context replaces the default one whole, which is why state_changed is set only
  // afterwards.
  if (auto services = engine_services(*engine); services && services->install_context) {
    context = services->install_context();
  }
  context.state_changed = [engine] { push_export_state(*engine); };
  runtime::global().spawn_blocking([engine, context = std::move(context), worker = engine->workers.token()] {
    (void)install_ffmpeg_component(*engine, context, std::nullopt);
  });
  call.resolve(nullptr);
}

void cancel_media_export_install(framework::Invoke& call) {
  framework::App app = call.app();
  // Without an engine this still resolves null, while the install command rejects. The answer does
  // not mean the install has already stopped.
  if (auto* engine = app.try_state<ExportEngine>()) engine->cancel_install.store(true);
  call.resolve(nullptr);
}

void get_system_memory_status(framework::Invoke& call) {
  auto memory = platform::read_system_memory_status(call.app().platform().system());
  if (!memory) return call.reject(memory.error());
  framework::Json answer = framework::Json::object();
  answer["totalBytes"] = memory->total_bytes;
  answer["availableBytes"] = memory->available_bytes;
  call.resolve(std::move(answer));
}

void get_updater_install_location(framework::Invoke& call) {
  std::error_code error;
  // The kernel resolves this link to the running executable. A failure leaves the path empty,
  // which is classified as "unknown".
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  std::optional<std::string> path;
  if (!error) path = exe.string();
  std::optional<std::string> home;
  if (auto found = app_dirs::user_home_dir()) home = found->string();
  call.resolve(std::string(classify_install_location(path, home)));
}

std::vector<std::string> path_segments(std::string_view path) {
  // Backslashes become slashes so that "C:\Apps\x" splits into C:, Apps and x. The parts are
  // copied to strings because the views point into the local text.
  std::string text = utf8::to_valid_lossy(path);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> segments;
  for (auto part : components(text)) segments.emplace_back(part);
  return segments;
}

bool is_under_local_app_data(std::string_view path) {
  auto segments = path_segments(path);
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (utf8::equals_ignore_ascii_case(segments[i], "AppData") &&
        utf8::equals_ignore_ascii_case(segments[i + 1], "Local")) {
      return true;
    }
  }
  return false;
}

std::string_view classify_install_location(const std::optional<std::string>& executable_path,
                                           const std::optional<std::string>& home) {
  if (!executable_path) return "unknown";
  const std::string& path = *executable_path;
  if (starts_with_components(path, {"usr"}) || starts_with_components(path, {"opt"})) return "program-files";
  if (home && !home->empty() && path.starts_with('/')) {
    // Normalising first turns <home>/.local/../x into <home>/x, whose relative path begins with
    // ".." and is rejected; so is <home>/.local2. The work is textual, so links are not resolved.
    auto local = std::filesystem::path(*home) / ".local";
    auto normal = std::filesystem::path(path).lexically_normal();
    auto relative = normal.lexically_relative(local);
    if (!relative.empty() && *relative.begin() != "..") return "local-app-data";
  }
  for (auto part : components(path)) {
    if (part == "AppTranslocation") return "app-translocation";
  }
  if (starts_with_components(path, {"Volumes"})) return "mounted-volume";
  if (starts_with_components(path, {"Applications"}) || starts_with_components(path, {"System", "Applications"})) {
    return "applications";
  }
  if (starts_with_components(path, {"Users"})) {
    auto parts = components(path);
    // /Users/ann has only two parts, so parts[2] needs this guard. A path that enters this branch
    // gets its answer here and does not reach the Windows rules below.
    if (parts.size() < 3) return "other";
    if (parts[2] == "Desktop") return "desktop";
    if (parts[2] == "Downloads") return "downloads";
    if (parts[2] == "Applications") return "applications";
    return "other";
  }
  // Windows folder names match in either ASCII case, unlike the rooted rules above.
  // "C:\Users\ann\AppData\Local\x" has no leading slash, skips those rules and is caught by the
  // last check.
  for (const auto& segment : path_segments(path)) {
    if (utf8::equals_ignore_ascii_case(segment, "Program Files") ||
        utf8::equals_ignore_ascii_case(segment, "Program Files (x86)")) {
      return "program-files";
    }
  }
  if (is_under_local_app_data(path)) return "local-app-data";
  return "other";
}

}  // namespace tessaran::video
