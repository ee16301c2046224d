// Web-event names and payloads from pages, the notification events' readers and the
// cleaning of the texts a page hands the notifications.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/classify.h"
#include "bridge/notification_events.h"
#include "notifications/jobs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace b = tessaran::bridge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)b::is_valid_web_event_name(text.substr(0, 80));
  (void)tessaran::notifications::clean_payload_text(text, 200);
  auto payload = b::parse_web_event_payload(text);
  if (!payload) return 0;
  (void)b::notice_answer_id(*payload);
  (void)b::wants_notification_settings(*payload);
  return 0;
}
