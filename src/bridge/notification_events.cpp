/*
 * Hands notification events from pages to the notifications code, chosen by event name. The four
 * notice answers share one path that needs a numeric id first, while the completion events pass
 * their payload on unread. The result says whether the name belongs here, not whether anything was
 * done.
 */
#include "bridge/notification_events.h"

#include "bridge/classify.h"
#include "notifications/notifications.h"

namespace tessaran::bridge {

bool wants_notification_settings(const nlohmann::ordered_json& payload) {
  return payload.is_object() && payload.empty();
}

std::optional<std::uint64_t> notice_answer_id(const nlohmann::ordered_json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto id = payload.find("id");
  // The JSON library stores a parsed 7 as unsigned, but -1 as signed and 7.0 as floating point, so
  // the last two give no id.
  if (id == payload.end() || !id->is_number_unsigned()) return std::nullopt;
  return id->get<std::uint64_t>();
}

bool handle_notification_event(const framework::App& app, const std::string& label, const WebEvent& event) {
  const auto& name = event.name;
  const auto& payload = event.payload;
  if (name == "notification-shown" || name == "notification-declined" || name == "notification-dismissed" ||
      name == "notification-action") {
    auto id = notice_answer_id(payload);
    // An answer without a usable id is dropped, yet counts as handled because its name was
    // recognised.
    if (!id) return true;
    if (name == "notification-shown") {
      notifications::handle_notice_shown(app, label, *id);
    } else if (name == "notification-declined") {
      notifications::handle_notice_declined(app, label, *id);
    } else if (name == "notification-dismissed") {
      notifications::dismiss_notice(app, label, *id);
    } else {
      auto action = payload.find("action");
      // Only this answer needs a second field; without a text "action" it is dropped in the same
      // way.
      if (action == payload.end() || !action->is_string()) return true;
      notifications::perform_notice_action(app, label, *id, action->get<std::string>());
    }
    return true;
  }
  // Pages send this request under either name; both ask for the same notification.
  if (name == "notify-on-complete" || name == "notify-on-completion") {
    notifications::handle_notify_on_completion_event(app, label, payload);
    return true;
  }
  if (name == "job-complete") {
    notifications::handle_job_complete_event(app, label, payload);
    return true;
  }
  return false;
}

}  // namespace tessaran::bridge
