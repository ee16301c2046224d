#pragma once

// Notification and frame-scrubbing web events from pages: reading their payloads and
// handing them to the notifications and the scrub engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"

namespace tessaran::bridge {

struct WebEvent;

// `notification-settings-open` asks for the pane only with an empty object.
bool wants_notification_settings(const nlohmann::ordered_json& payload);

// The payload's "id" when the payload is an object and "id" a non-negative integer.
std::optional<std::uint64_t> notice_answer_id(const nlohmann::ordered_json& payload);

// The notice answers, `notify-on-complete`/`notify-on-completion` and `job-complete`;
// false for any other name.
bool handle_notification_event(const framework::App& app, const std::string& label, const WebEvent& event);

}  // namespace tessaran::bridge
