#pragma once

// The video tool and system information commands pages call:
// install_media_export_tools (answers null at once and installs in the background),
// cancel_media_export_install, get_system_memory_status and
// get_updater_install_location.
//
//   add_video_commands(table);  // from the application core's command table

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/dispatch.h"
#include "video/export_engine.h"

namespace tessaran::video {

Result<void> add_video_commands(framework::CommandTable& table);

void install_media_export_tools(framework::Invoke& call);
void cancel_media_export_install(framework::Invoke& call);
void get_system_memory_status(framework::Invoke& call);
void get_updater_install_location(framework::Invoke& call);

// The install's surroundings for this application: its tools folder and user agent.
InstallContext install_context_for(const framework::App& app);

// The install location kind of an executable path ("unknown" without one). On Linux,
// /usr and /opt are "program-files" and <home>/.local is "local-app-data", before the
// other rules.
std::string_view classify_install_location(const std::optional<std::string>& executable_path,
                                           const std::optional<std::string>& home = std::nullopt);
std::vector<std::string> path_segments(std::string_view path);
bool is_under_local_app_data(std::string_view path);

}  // namespace tessaran::video
