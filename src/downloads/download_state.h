#pragma once

// The downloads' managed states.

#include <map>
#include <string>

#include "base/guarded.h"
#include "downloads/download_settings.h"

namespace tessaran::downloads {

// Downloads in flight, by id.
struct PendingDownloads {
  Guarded<std::map<std::string, std::string>> downloads;
};

// The download settings (replaced whole from download-settings.json).
struct DownloadDirectory {
  Guarded<DownloadSettings> value;
};

}  // namespace tessaran::downloads
