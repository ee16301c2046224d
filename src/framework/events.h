#pragma once

// Event names and native listeners of the event bus. Names follow
// `tessaran://kebab-case`: letters, digits, `-`, `/`, `:` and `_` only. Payloads are
// JSON. Pages receive an event as the bridge message {"event": name, "payload": ...}.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tessaran::framework {

struct Event {
  std::string name;
  nlohmann::ordered_json payload;
  std::optional<std::string> target;  // the label of an emit_to; none for emit
};

using ListenerId = std::uint64_t;
using EventCallback = std::function<void(const Event&)>;

// Nothing for a valid name, else
// "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."
Result<void> validate_event_name(std::string_view name);

// The bridge message a page's runtime receives for an event.
std::string event_message(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace tessaran::framework
