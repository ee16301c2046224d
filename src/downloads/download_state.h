#pragma once

// The downloads' managed states.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/guarded.h"
#include "downloads/download_settings.h"

namespace tessaran::downloads {

// A webview download between its requested and finished reports.
struct PendingWebviewDownload {
  std::filesystem::path write_path;   // where the webview was told to write
  std::filesystem::path target_path;  // where the finished file goes before any save prompt
  bool ask_each_time = false;         // the setting when the download was requested
};

// Webview downloads in flight, by the webview's download id (two downloads of one URL
// keep their own records).
struct PendingDownloads {
  Guarded<std::map<std::uint64_t, PendingWebviewDownload>> downloads;
};

// The download settings (replaced whole from download-settings.json).
struct DownloadDirectory {
  Guarded<DownloadSettings> value;
  // Whether this run tried to make the home's Downloads folder: at most once.
  std::atomic<bool> home_downloads_tried{false};
};

}  // namespace tessaran::downloads
