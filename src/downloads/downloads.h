#pragma once

// What the rest of the program uses of the downloads: the two download events,
// the save dialog, page-started downloads, the webview
// download handler, the recent-downloads list and reveal, copying a video to the
// clipboard, and the commands.
//
//   install_download_neighbours({...});           // at setup
//   add_download_commands(table);                // from build_command_table()
//   spawn_native_download(app, url);             // a product tab navigated to a download URL

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/url/url.h"
#include "downloads/copy_video.h"
#include "downloads/download_settings.h"
#include "downloads/download_state.h"
#include "downloads/placement.h"
#include "downloads/settings_store.h"
#include "downloads/transfer.h"
#include "framework/app.h"
#include "framework/dispatch.h"

namespace tessaran::downloads {

inline constexpr std::string_view kDownloadStartedEvent = "tessaran://download-started";
inline constexpr std::string_view kDownloadFinishedEvent = "tessaran://download-finished";

// ---- events

enum class DownloadOrigin { Webview, VideoExport };
struct DownloadFinishedPayload {
  std::string url;
  std::string path;
  std::string file_name;
  bool success = false;
  DownloadOrigin origin = DownloadOrigin::Webview;
};
// Compact JSON with the keys in order (url, fileName) and (url, path, fileName, success, origin).
std::string download_started_json(std::string_view url, std::string_view file_name);
std::string download_finished_json(const DownloadFinishedPayload& payload);
// To the window `main` only; nothing there is no error.
Result<void> emit_download_started(const framework::App& app, std::string_view url, std::string_view file_name);
Result<void> emit_download_finished(const framework::App& app, const DownloadFinishedPayload& payload);

// ---- neighbours

// What the downloads need of subsystems that land separately; an unset one is
// skipped with a debug line.
struct DownloadNeighbours {
  // The finished-download notice (export flag, file name, path text, success).
  std::function<void(const framework::App&, bool, const std::string&, const std::string&, bool)> build_notice;
  std::function<void(const framework::App&, const std::string&)> notify_download_started;
  // Hands recent_download_items() to the Recent Downloads submenus, which re-fill now or,
  // while a native popup is open, after it; its error text fails the command.
  std::function<Result<void>(const framework::App&)> refresh_recent_downloads_menus;
};
void install_download_neighbours(DownloadNeighbours neighbours);
// The neighbours installed last (the program's wiring is checked against them).
DownloadNeighbours installed_download_neighbours();
void reset_download_neighbours_for_test();

// ---- save dialog

// Blocking (run it on the blocking pool): the system save dialog for `suggested`,
// the suggested name's extension enforced; none when the person cancelled, an error when
// the dialog could not be shown or answered (no person said no).
Result<std::optional<std::filesystem::path>> run_save_dialog(const framework::App& app, const std::string& suggested);

// ---- page-started downloads

// The whole download of one URL a product tab navigated to; `ended` runs once it is
// over, whatever its end (on a blocking-pool thread). Run it on the blocking pool: it may
// ask for a place and makes folders; the transfer itself holds no thread between tries.
void download_url_to_file(const framework::App& app, const Url& url, std::function<void()> ended = {});
// download_url_to_file on the blocking pool; not awaited.
void spawn_native_download(const framework::App& app, const Url& url);

// ---- webview downloads

// The tab webviews' download reports (main thread): the requested one answers where
// the file is written, the finished one places, marks and announces it.
platform::DownloadDecision handle_webview_download_requested(const framework::App& app,
                                                             const platform::DownloadRequest& request);
void handle_webview_download_finished(const framework::App& app, const platform::DownloadFinished& finished);
// Blocking: the save prompt after a finished ask-each-time download.
void finish_deferred_webview_download(const framework::App& app, const std::filesystem::path& target,
                                      const std::string& url);

// ---- recent downloads

struct RecentDownloadMenuItem {
  std::string id;
  std::string label;
  bool operator==(const RecentDownloadMenuItem&) const = default;
};
// The list the page side sent, for the menus.
struct RecentDownloads {
  Guarded<std::vector<RecentDownloadMenuItem>> items;
};
// A copy of the list (empty without the state or with its lock poisoned).
std::vector<RecentDownloadMenuItem> recent_download_items(const framework::App& app);
Result<void> set_recent_downloads_menu(const framework::App& app, const std::vector<RecentDownloadMenuItem>& items);
// Reveals a file that lies inside one of the download folders.
Result<void> reveal_download(const framework::App& app, const std::string& path_text);

// ---- commands

Result<void> add_download_commands(framework::CommandTable& table);

}  // namespace tessaran::downloads
