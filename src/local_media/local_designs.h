#pragma once

// Design files: a file named after one of the user's creations ("Poster__a1b2c3.design")
// asks the shell window to open that creation. The file itself is never read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "local_media/local_media_state.h"

namespace tessaran::local_media {

inline constexpr std::string_view kLocalDesignsTarget = "tessaran_desktop_lib::local_designs";
inline constexpr std::string_view kOpenLocalDesignEvent = "tessaran://open-local-design";

// The extension is "design" in any ASCII case.
bool has_design_extension(const std::filesystem::path& path);
// 6 to 32 ASCII letters and digits, at least one letter.
bool is_creation_identifier(std::string_view text);
std::optional<std::string> recover_creation_identifier(std::string_view stem);

// True when the path was taken as a design, queued and announced.
bool open_local_designs(const framework::App& app, const std::filesystem::path& path);

nlohmann::ordered_json pending_design_open_json(const PendingDesignOpen& open);
nlohmann::ordered_json take_pending_local_design_opens(LocalDesignOpenState& state);

}  // namespace tessaran::local_media
