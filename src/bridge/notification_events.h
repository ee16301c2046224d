#pragma once

// Notification web events from pages: the parts that need no notice machinery.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"

namespace tessaran::bridge {

// Control characters (below 32, 127 to 159) dropped, at most `limit` characters kept, trimmed.
std::string clean_page_text(std::string_view text, std::size_t limit);

// `notify-on-complete`: registers (or moves) the job id to this tab; at most 64, oldest dropped.
void watch_job_for_tab(const framework::App& app, const std::string& label, const nlohmann::ordered_json& payload);

// `notification-settings-open` asks for the pane only with an empty object.
bool wants_notification_settings(const nlohmann::ordered_json& payload);

}  // namespace tessaran::bridge
