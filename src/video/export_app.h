#pragma once

// The export engine in the program: its services from the application, and the
// media export commands pages and the Preferences window call.
//
//   add_media_export_commands(table);
//   configure_export_services(app);  // at setup, before pages can ask for exports

#include <cstdint>
#include <filesystem>

#include "framework/app.h"
#include "framework/dispatch.h"
#include "video/export_engine.h"
#include "video/export_services.h"

namespace tessaran::video {

Result<void> add_media_export_commands(framework::CommandTable& table);
void get_media_export_state(framework::Invoke& call);
void cancel_media_export(framework::Invoke& call);
void retry_media_export(framework::Invoke& call);
void get_media_export_tools_size(framework::Invoke& call);
void remove_media_export_tools(framework::Invoke& call);

// Gives the engine its services (the program's, with `adjust` applied); a later call
// replaces them.
void configure_export_services(const framework::App& app, const std::function<void(ExportServices&)>& adjust = {});

// Sizes of every file below the folder; links are counted by their own size, never
// followed; what cannot be read counts 0.
std::uint64_t folder_size_bytes(const std::filesystem::path& folder);

// The refusal of a removal when the tools are the system's: its package manager owns them.
inline constexpr std::string_view kSystemToolsCode = "system_tools";

// "busy" while an export job is active or an install holds the install lock;
// kSystemToolsCode when the tools are the system's.
Result<void> remove_export_tools(ExportEngine& engine, const ComponentResult<std::filesystem::path>& tools_dir);

}  // namespace tessaran::video
