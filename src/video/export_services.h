#pragma once

// What export jobs reach outside the engine: the pages, the async runtime, the
// download folder and its dialogs, the desktop's recent documents, the notice of a
// finished export and the product API's temporal upload. The program fills every
// member from its services (export_services_for); tests replace single members.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/file_system.h"
#include "base/result.h"
#include "base/url/url.h"
#include "product_api/product_api.h"
#include "video/export_engine.h"

namespace tessaran::framework {
class App;
}

namespace tessaran::video {

// Where the export state goes: an event to "main" and "preferences", a script to
// every other webview. Each member works from any thread.
struct ExportPageTarget {
  std::function<std::vector<std::string>()> labels;
  std::function<Result<void>(const std::string& label, const std::string& script)> eval;
  std::function<Result<void>(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload)>
      emit;
};

struct ExportServices {
  ExportPageTarget pages;
  // Starts a detached job task; it may block (downloads, tool runs).
  std::function<void(std::function<void()>)> spawn;
  std::function<InstallContext()> install_context;
  // The folder holding the jobs' work folders; none when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> work_root;
  std::function<std::string()> user_agent;
  std::function<bool()> ask_each_time;
  std::function<Result<std::filesystem::path>()> download_directory;
  // The save dialog (blocking); none when dismissed.
  std::function<std::optional<std::filesystem::path>(const std::string& suggested_name)> ask_save_path;
  std::function<void(const std::filesystem::path&)> add_recent_document;
  // The notice of a finished export (file name, path).
  std::function<void(const std::string& file_name, const std::filesystem::path& path)> build_notice;
  std::function<void(const nlohmann::ordered_json& payload)> emit_download_finished;
  std::function<product_api::ApiContext()> api_context;
  // The hosts a source download may be redirected to (the media hosts the build
  // settings name); without it no redirect is followed.
  std::function<bool(const Url&)> source_redirect_allowed;
  // Free bytes of the volume holding the path (walking up to an existing folder);
  // none when it cannot be measured.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  fs::FileSystem* files = &fs::real_file_system();
  // Limits of the source fetch.
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds read_timeout{30'000};
};

// The program's services, from the application's handle.
std::shared_ptr<ExportServices> export_services_for(const framework::App& app);

// The engine's services; the program's when none were set.
std::shared_ptr<const ExportServices> engine_services(ExportEngine& engine);

}  // namespace tessaran::video
