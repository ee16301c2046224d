#pragma once

// Shared inside the downloads folder only.

#include <string>

#include "downloads/downloads.h"

namespace tessaran::downloads {

DownloadNeighbours download_neighbours();
void notify_download_started(const framework::App& app, const std::string& file_name);
void build_notice(const framework::App& app, const std::string& file_name, const std::string& path, bool success);

}  // namespace tessaran::downloads
