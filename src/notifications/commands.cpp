#include "notifications/commands.h"

#include <utility>

#include "framework/app.h"
#include "notifications/notification_state.h"
#include "notifications/preferences.h"
#include "notifications/readiness.h"
#include "notifications/settings_opener.h"

namespace tessaran::notifications {
namespace {

constexpr std::string_view kUnavailableText = "Notification preferences unavailable";

Result<std::filesystem::path> app_data_dir_of(const framework::App& app) {
  return app.platform().system().app_data_dir(app.identifier());
}

// A copy of the held record; the defaults when it is not managed or its lock is poisoned.
Preferences current_preferences(const framework::App& app) {
  auto* state = app.try_state<NotificationPreferences>();
  if (state == nullptr) return default_notification_preferences();
  auto held = state->value.lock();
  if (!held) return default_notification_preferences();
  return **held;
}

// An argument is read with the same strict reader as the file, from its JSON text.
Result<Preferences> preferences_from_value(const framework::Json& value) {
  return load_notification_preferences(value.dump());
}

framework::Json answer_of(const Preferences& preferences) {
  return framework::Json::parse(preferences_json(preferences));
}

void get_notification_preferences(framework::Invoke& call) { call.resolve(answer_of(current_preferences(call.app()))); }

void set_notification_preferences(framework::Invoke& call) {
  auto next = call.arg_with<Preferences>("preferences", preferences_from_value);
  if (!next) return call.reject(next.error());
  if (auto valid = validate_notification_preferences(*next); !valid) return call.reject(valid.error());
  const framework::App app = call.app();
  auto* state = app.try_state<NotificationPreferences>();
  if (state == nullptr) return call.reject(std::string(kUnavailableText));
  {
    auto held = state->value.lock();
    if (!held) return call.reject(std::string(kUnavailableText));
    // The file first: the record changes only once its file is written.
    if (auto written = write_notification_preferences_file(app_data_dir_of(app), *next); !written) {
      return call.reject(written.error());
    }
    **held = *next;
  }
  call.resolve(answer_of(*next));
}

void take_pending_job_result_opens(framework::Invoke& call) {
  auto* state = call.app().try_state<JobNotificationState>();
  if (state == nullptr) {
    return call.reject(framework::state_not_managed_text("state", "take_pending_job_result_opens"));
  }
  call.resolve(framework::Json::parse(take_pending_job_result_opens_json(state->pending_opens)));
}

void get_notification_readiness(framework::Invoke& call) {
  await_readiness_answer(std::chrono::seconds(3), [responder = call.responder()](ReadinessWait outcome) {
    if (!outcome) return responder.reject(failed_job_text(outcome.error()));
    responder.resolve(framework::Json::parse(notification_readiness_json(*outcome)));
  });
}

void open_notification_settings(framework::Invoke& call) {
  if (auto started = start_notification_settings_opener(); !started) return call.reject(started.error());
  call.resolve(nullptr);
}

}  // namespace

Result<void> add_notification_commands(framework::CommandTable& table, ShowNotificationsPane show_pane) {
  using framework::RunOn;
  if (auto added = table.add("get_notification_preferences", RunOn::Main, get_notification_preferences); !added) {
    return added;
  }
  if (auto added = table.add("set_notification_preferences", RunOn::Main, set_notification_preferences); !added) {
    return added;
  }
  if (auto added = table.add("take_pending_job_result_opens", RunOn::Main, take_pending_job_result_opens); !added) {
    return added;
  }
  if (auto added = table.add("open_notification_settings", RunOn::Main, open_notification_settings); !added) {
    return added;
  }
  if (auto added = table.add("get_notification_readiness", RunOn::Task, get_notification_readiness); !added) {
    return added;
  }
  return table.add("open_notification_preferences", RunOn::Main,
                   [show = std::move(show_pane)](framework::Invoke& call) {
                     const framework::App app = call.app();
                     call.resolve(show ? show(app) : false);
                   });
}

}  // namespace tessaran::notifications
