/*
 * Keeps the download settings both in a JSON file and in a record held by the app's
 * DownloadDirectory state, and works out which folder a download goes to. Loading reads the held
 * record alone; saving writes the file first and changes the record after, so a failed write
 * leaves the record as it was. resolve_download_directory prefers the chosen folder and otherwise
 * looks up the system one through platform_path, which waits a limited time for the main thread. A
 * flag in the same state limits making the home's Downloads folder to one try.
 */
#include "downloads/settings_store.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_file.h"
#include "base/log/log.h"
#include "base/system_call.h"
#include "base/utf8.h"
#include "downloads/download_state.h"
#include "downloads/placement.h"

namespace tessaran::downloads {
namespace stdfs = std::filesystem;

std::string path_text(const stdfs::path& path) { return utf8::to_valid_lossy(path.native()); }

bool same_path(const stdfs::path& a, const stdfs::path& b) {
  auto parts = [](const stdfs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
      const auto text = part.native();
      // A trailing slash yields an empty last part, so skipping it makes "a/b/" equal "a/b". A
      // ".." part is kept: "a/../b" is not "b".
      if (text == "." || (text.empty())) continue;
      out.push_back(text);
    }
    return out;
  };
  return parts(a) == parts(b);
}

Result<stdfs::path> platform_path(const framework::App& app,
                                  Result<stdfs::path> (*ask)(platform::System&, const std::string&)) {
  // Two results are nested: the outer one fails when the main thread gives no answer, the inner
  // one when the platform has no such path. The lambda holds its own copies, so it does not lean
  // on this call's frame.
  auto asked = app.run_on_main_within(framework::kMainThreadAnswerLimit,
                                      [app, ask] { return ask(app.platform().system(), app.identifier()); });
  if (!asked) return propagate(asked);
  return *asked;
}

DownloadSettings load_download_settings(const framework::App& app) {
  auto* state = app.try_state<DownloadDirectory>();
  if (state == nullptr) return {};
  auto held = state->value.lock();
  if (!held) return {};
  // The copy is made while the lock is still held, so no half-changed record is seen.
  return **held;
}

Result<stdfs::path> download_settings_path(const framework::App& app) {
  auto folder =
      platform_path(app, [](platform::System& system, const std::string& id) { return system.app_data_dir(id); });
  if (!folder) return fail(fmt::format("Could not resolve the app data directory: {}", folder.error()));
  return *folder / std::string(kDownloadSettingsFile);
}

// The ordered JSON type keeps keys in the order they are added, so equal settings give equal text.
// An unset folder is written as null, not left out.
std::string download_settings_json(const DownloadSettings& settings) {
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  auto optional_text = [](const std::optional<stdfs::path>& path) {
    return path ? nlohmann::ordered_json(path_text(*path)) : nlohmann::ordered_json(nullptr);
  };
  file["version"] = kDownloadSettingsVersion;
  file["directory"] = optional_text(settings.directory);
  // Set before the loop so that a list with no entries is written as [] and the key is still
  // there.
  file["previousDirectories"] = nlohmann::ordered_json::array();
  for (const auto& previous : settings.previous_directories) file["previousDirectories"].push_back(path_text(previous));
  file["askEachTime"] = settings.ask_each_time;
  file["lastAskDirectory"] = optional_text(settings.last_ask_directory);
  return json_file::pretty_json(file);
}

Result<void> save_download_settings(const framework::App& app, const DownloadSettings& settings) {
  auto path = download_settings_path(app);
  if (!path) return propagate(path);
  auto written = json_file::write_text_file(*path, download_settings_json(settings));
  if (!written) {
    // The step that failed picks the message; in each case the held record has not been touched.
    switch (written.error().step) {
      case json_file::WriteStep::CreateFolder:
        return fail(fmt::format("Could not create the app data directory: {}", written.error().message));
      case json_file::WriteStep::WriteTemp:
        return fail(fmt::format("Could not write the download settings: {}", written.error().message));
      case json_file::WriteStep::Rename:
        return fail(fmt::format("Could not save the download settings: {}", written.error().message));
    }
  }
  // The file already has the new settings at this point, so an error below means only that the
  // running record did not take them.
  auto* state = app.try_state<DownloadDirectory>();
  if (state == nullptr) return fail("The download settings are unavailable");
  auto held = state->value.lock();
  if (!held) return fail("The download settings are unavailable");
  **held = settings;
  return {};
}

Result<void> require_absolute_download_folder(const stdfs::path& path) {
  // Tested before stat, which would resolve a relative path against whatever the current directory
  // is.
  if (!path.is_absolute()) return fail("The download folder must be an absolute path.");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(fmt::format("\"{}\" is not available.", path_text(path)));
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("\"{}\" is not a folder.", path_text(path)));
  return {};
}

namespace {

// The desktop's named Downloads folder, else $HOME/Downloads when it passes the check. With
// `make`, the home's is made first, once a run: a new account has none until a desktop's
// user-dirs set-up makes one, and the person whose downloads go there needs one.
std::optional<stdfs::path> downloads_folder(const framework::App& app, bool make) {
  if (auto named =
          platform_path(app, [](platform::System& system, const std::string&) { return system.download_dir(); }))
    return *named;
  auto home = platform_path(app, [](platform::System& system, const std::string&) { return system.home_dir(); });
  if (!home) return std::nullopt;
  auto folder = *home / "Downloads";
  auto* state = app.try_state<DownloadDirectory>();
  // exchange returns the old value, so one caller gets false and makes the folder, even when
  // several arrive together. `make` is tested first, so a mere query does not use up the try.
  if (make && state != nullptr && !state->home_downloads_tried.exchange(true)) {
    if (auto made = sys::checked(::mkdir(folder.c_str(), 0755)); made) {
      log::info(kDownloadsTarget, "downloads: made the Downloads folder {}", path_text(folder));
    } else if (made.error() != std::errc::file_exists) {
      log::warn(kDownloadsTarget, "downloads: could not make the Downloads folder {}: {}", path_text(folder),
                made.error().message());
    } else if (auto usable = require_absolute_download_folder(folder); !usable) {
      log::warn(kDownloadsTarget, "downloads: no Downloads folder: {}", usable.error());
    }
  }
  // Checked on every call, whoever made the folder: one deleted later in the run is not made
  // again, and the answer is then nullopt.
  if (!require_absolute_download_folder(folder)) return std::nullopt;
  return folder;
}

}  // namespace

std::optional<stdfs::path> system_downloads_folder(const framework::App& app) { return downloads_folder(app, false); }

std::optional<stdfs::path> system_downloads_folder_in_use(const framework::App& app) {
  return downloads_folder(app, true);
}

std::optional<stdfs::path> resolve_download_directory(const framework::App& app) {
  const auto settings = load_download_settings(app);
  if (!settings.directory) return system_downloads_folder_in_use(app);
  auto checked = require_absolute_download_folder(*settings.directory);
  // The setting is not changed when the check fails. A folder on an unplugged drive is passed over
  // with a warning and used again once the drive is back.
  if (checked) return settings.directory;
  log::warn(kDownloadsTarget, "downloads: {}, falling back to the system Downloads folder", checked.error());
  return system_downloads_folder_in_use(app);
}

}  // namespace tessaran::downloads
