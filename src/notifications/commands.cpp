/*
 * Answers the pages' notification calls: each handler reads its arguments, works on state the
 * application holds, and resolves or rejects the call. add_notification_commands ties the handlers
 * to their names. Handlers that touch held state or open a settings view run on the main thread;
 * those that wait for a readiness answer or play a sound run as tasks and finish later through a
 * captured responder. Preferences from a page pass the strict file reader and a validation, then
 * reach the file, and only then the shared record.
 */
#include "notifications/commands.h"

#include <utility>

#include "base/json_depth.h"
#include "base/runtime.h"
#include "base/strict_json.h"
#include "framework/app.h"
#include "notifications/jobs.h"
#include "notifications/notification_state.h"
#include "notifications/preferences.h"
#include "notifications/readiness.h"
#include "notifications/settings_opener.h"
#include "notifications/sounds.h"
#include "notifications/toasts.h"

namespace tessaran::notifications {
namespace {

constexpr std::string_view kUnavailableText = "Notification preferences unavailable";

// Callers get the failure as a value; set_notification_preferences hands it on unopened to the
// file writer, which reports it.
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

// Goes through the serialised text so that the pages receive exactly the fields and names
// preferences_json writes.
framework::Json answer_of(const Preferences& preferences) {
  return json_depth::parse_bounded<framework::Json>(preferences_json(preferences));
}

// Has no failure path of its own: missing or unreadable state is answered with the defaults.
void get_notification_preferences(framework::Invoke& call) { call.resolve(answer_of(current_preferences(call.app()))); }

// Reading and validation come before the lock, so a bad argument touches neither file nor record.
// The page gets back the accepted preferences, not merely an acknowledgement.
void set_notification_preferences(framework::Invoke& call) {
  auto next = call.arg_with<Preferences>("preferences", preferences_from_value);
  if (!next) return call.reject(next.error());
  if (auto valid = validate_notification_preferences(*next); !valid) return call.reject(valid.error());
  const framework::App app = call.app();
  auto* state = app.try_state<NotificationPreferences>();
  if (state == nullptr) return call.reject(std::string(kUnavailableText));
  {
    // Held across the file write as well, so two changes cannot interleave and leave the file with
    // one and the record with the other. A failed write leaves the record unchanged.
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

// Reading empties the queue, so a second call right after gets an empty array.
void take_pending_job_result_opens(framework::Invoke& call) {
  auto* state = call.app().try_state<JobNotificationState>();
  if (state == nullptr) {
    return call.reject(framework::state_not_managed_text("state", "take_pending_job_result_opens"));
  }
  call.resolve(
      json_depth::parse_bounded<framework::Json>(take_pending_job_result_opens_json(state->pending_result_opens)));
}

void get_notification_readiness(framework::Invoke& call) {
  // The outer failure means the waiting job itself failed. A wait that ran out of its 3 seconds is
  // not rejected here: the missing answer is passed to notification_readiness_json and resolved.
  await_readiness_answer(std::chrono::seconds(3), [responder = call.responder()](ReadinessWait outcome) {
    if (!outcome) return responder.reject(failed_job_text(outcome.error()));
    responder.resolve(json_depth::parse_bounded<framework::Json>(notification_readiness_json(*outcome)));
  });
}

Result<NotificationSound> sound_from_value(const framework::Json& value) {
  if (!value.is_string()) return fail(framework::invalid_type_reason(value, "a variant name"));
  return notification_sound_from_str(value.get_ref<const std::string&>());
}

// Takes the name as a plain string or as an object with that name as its one key and null as its
// value. An object with two keys or a non-null value is refused as a wrong type, not as an unknown
// name.
Result<NotificationMediaKind> media_kind_from_value(const framework::Json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return fail(framework::invalid_type_reason(value, "a variant name"));
  }
  // Filled while nothing matches, so after the loop it holds all four names for the error text.
  std::vector<std::string_view> names;
  for (auto kind : {NotificationMediaKind::Image, NotificationMediaKind::Video, NotificationMediaKind::Audio,
                    NotificationMediaKind::Other}) {
    if (notification_kind_name(kind) == name) return kind;
    names.push_back(notification_kind_name(kind));
  }
  return fail(strict_json::message_unknown_variant(name, names));
}

void preview_notification_sound(framework::Invoke& call) {
  auto sound = call.arg_with<NotificationSound>("sound", sound_from_value);
  if (!sound) return call.reject(sound.error());
  auto volume = call.arg<std::uint8_t>("volume");
  if (!volume) return call.reject(volume.error());
  // The argument's type already stops values above 255; this stops 101 to 255. Both 0 and 100 are
  // allowed.
  if (*volume > 100) return call.reject("Invalid sound preview");
  // fetch_add returns the old value, so adding 1 gives the counter as it now stands: from 4, this
  // preview is number 5. The two stay equal until another preview starts.
  const std::uint64_t number = sound_preview_generation().fetch_add(1) + 1;
  // Playing may block, so it gets a blocking job. Everything is captured by value because the
  // handler returns before the job is done.
  auto job = runtime::global().spawn_blocking([app = call.app(), sound = *sound, volume = *volume, number] {
    return play_notification_sound(app, sound, volume, number);
  });
  job.on_done([responder = call.responder()](runtime::JoinResult<Result<void>> outcome) {
    // Two layers of failure: first the job that did not complete, then the error the sound itself
    // returned.
    if (!outcome) return responder.reject(failed_job_text(outcome.error()));
    if (!*outcome) return responder.reject(outcome->error());
    responder.resolve(nullptr);
  });
}

// Refusals by the desktop's settings are resolved as "denied" or "alert-off", so the page can tell
// them from errors, which are rejected. A posted notification resolves as null.
void test_generation_notification(framework::Invoke& call) {
  auto kind = call.arg_with<NotificationMediaKind>("creationType", media_kind_from_value);
  if (!kind) return call.reject(kind.error());
  auto title = call.arg<std::string>("title");
  if (!title) return call.reject(title.error());
  auto body = call.arg<std::string>("body");
  if (!body) return call.reject(body.error());
  JobNotification job;
  // Cleaning may leave nothing of a title that was not empty, which is why emptiness is tested
  // later on the cleaned text.
  job.title = clean_payload_text(*title, 120);
  job.body = clean_payload_text(*body, 240);
  job.media_kind = *kind;
  await_readiness_answer(std::chrono::seconds(120), [app = call.app(), responder = call.responder(),
                                                     job = std::move(job)](ReadinessWait outcome) mutable {
    if (!outcome) return responder.reject(failed_job_text(outcome.error()));
    // Unlike get_notification_readiness, a wait that ran out is an error here, since nothing can
    // be posted without an answer.
    if (!*outcome) return responder.reject("timed out waiting on channel");
    const ReadinessAnswer answer = **outcome;
    if (!answer.determined) return responder.reject("Notification permission is pending");
    if (!answer.authorized) return responder.resolve("denied");
    if (!answer.alert_enabled) return responder.resolve("alert-off");
    // Read after the wait, so preferences changed during those up to 120 seconds are the ones
    // used.
    const Preferences preferences = snapshot_notification_preferences(app);
    NotificationSound sound = NotificationSound::None;
    // The sound stays None unless sounds are enabled and this media kind has an entry.
    if (auto type = preferences.types.find(job.media_kind);
        preferences.sound_enabled && type != preferences.types.end())
      sound = type->second.sound;
    job.system_sound = sound == NotificationSound::System;
    // Comes before the sound is queued, so a rejected test makes no noise. It also comes after the
    // permission checks, so an empty title with permission denied still answers "denied".
    if (job.title.empty()) return responder.reject("Empty test notification");
    queue_notification_sound(app, sound, preferences.volume);
    if (!show_job_result_toast(app, job, "", std::nullopt)) {
      return responder.reject("Could not post the test notification");
    }
    responder.resolve(nullptr);
  });
}

void open_notification_settings(framework::Invoke& call) {
  // Success means only that the opener was started; the answer does not wait for the settings to
  // appear.
  if (auto started = start_notification_settings_opener(); !started) return call.reject(started.error());
  call.resolve(nullptr);
}

}  // namespace

// Stops at the first name the table refuses and returns its error; commands added before it are
// not taken back out.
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
  if (auto added = table.add("preview_notification_sound", RunOn::Task, preview_notification_sound); !added) {
    return added;
  }
  if (auto added = table.add("test_generation_notification", RunOn::Task, test_generation_notification); !added) {
    return added;
  }
  return table.add("open_notification_preferences", RunOn::Main,
                   [show = std::move(show_pane)](framework::Invoke& call) {
                     const framework::App app = call.app();
                     // An empty callback answers false, the same as a pane that could not be
                     // shown, so the page has one case to handle.
                     call.resolve(show ? show(app) : false);
                   });
}

}  // namespace tessaran::notifications
