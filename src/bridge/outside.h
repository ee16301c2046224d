#pragma once

// Handing URLs and paths to the desktop outside the shell: the `open_external_url`
// command (product URLs only) and the bodies that open or reveal a local path.
//
//   add_bridge_commands(table);  // from build_command_table()

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// The picker's answer for the shell-log export: nothing, a local path, or a URL.
using ChosenFolder = std::variant<std::monostate, std::filesystem::path, std::string>;
// Starts the export on the blocking pool and returns at once. A chosen folder gets the
// archive `archive_name` inside it; any other path is the archive's own. A cancelled
// picker, or a URL that is not a local file URL, ends quietly.
void export_logs_to_chosen_folder(const framework::App& app, std::string system_text, std::filesystem::path logs_folder,
                                  std::string archive_name, ChosenFolder answer);
// The local path of a `file:` URL; nothing for any other URL.
std::optional<std::filesystem::path> local_path_of_file_url(std::string_view url);

Result<void> add_bridge_commands(framework::CommandTable& table);

}  // namespace tessaran::bridge
