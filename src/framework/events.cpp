/*
 * Checks event names and builds the JSON text a page receives; event_message does not validate the
 * name itself.
 */
#include "framework/events.h"

#include "platform/platform.h"

namespace tessaran::framework {

Result<void> validate_event_name(std::string_view name) {
  if (!platform::is_label_text(name)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return {};
}

std::string event_message(std::string_view name, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json message;
  message["event"] = std::string(name);
  message["payload"] = payload;
  // Replaces invalid UTF-8 with U+FFFD, where the default handler would throw.
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tessaran::framework
