#pragma once

// Handing URLs and paths to the desktop outside the shell: the `open_external_url`
// command (product URLs only) and the bodies that open or reveal a local path.
//
//   add_bridge_commands(table);  // from build_command_table()

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "framework/dispatch.h"

namespace tessaran::bridge {

// The command's whole answer, blocking (run on the blocking pool): success, "not a
// URL: {}", "that URL does not belong to Tessaran" or the opener's error text.
Result<void> open_external_url_blocking(const framework::App& app, std::string_view url);
void open_external_url(framework::Invoke& call);

// Log their outcome; blocking, so never on the main thread.
void open_with_system_handler(const framework::App& app, const std::filesystem::path& path);
void reveal_in_file_manager(const framework::App& app, const std::filesystem::path& path);
// reveal_in_file_manager on a thread of its own; an error ("could not start opener: …") only
// when the thread cannot start. The one opener of downloads and the Sync commands.
Result<void> spawn_reveal_in_file_manager(const framework::App& app, const std::filesystem::path& path);

Result<void> add_bridge_commands(framework::CommandTable& table);

}  // namespace tessaran::bridge
