/*
 * Tells the main page to open a job's result and keeps each request for a page that was not
 * listening yet. emit_job_result_open queues the entry, then emits it under the same id, so a page
 * that meets it by both routes can recognise it. Both routes write it with job_result_open_json
 * and so have the same shape.
 */
#include "notifications/job_result_open.h"

#include <uuid/uuid.h>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "framework/app.h"
#include "notifications/notification_state.h"

namespace tessaran::notifications {
namespace {

std::string new_uuid() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  // 36 characters of text and the closing zero.
  char text[37];
  uuid_unparse_lower(bytes, text);
  return text;
}

// Bytes that are not UTF-8 become U+FFFD instead of failing the write.
void append_string(const std::string& value, std::string& out) {
  out += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Appends to out, so an array can be built in one buffer. The values are quoted and escaped by
// append_string; a quote in a URL cannot end its string early.
void job_result_open_json(const JobResultOpen& open, std::string& out) {
  out += R"({"id":)";
  append_string(open.id, out);
  out += R"(,"tabId":)";
  append_string(open.tab_id, out);
  out += R"(,"url":)";
  append_string(open.url, out);
  out += '}';
}

Result<EmitArguments> job_result_open_payload(std::string_view event, const JobResultOpen& open) {
  EmitArguments arguments{std::string(event), {}};
  job_result_open_json(open, arguments.payload_json);
  return arguments;
}

// A full queue loses its oldest entry to make room. If the lock cannot be had, the entry is
// dropped silently.
void queue_job_result_open(PendingJobResultOpens& pending, JobResultOpen open) {
  auto queue = pending.lock();
  if (!queue) return;
  (*queue)->push_back(std::move(open));
  while ((*queue)->size() > kMaxPendingJobResultOpens) (*queue)->pop_front();
}

std::string take_pending_job_result_opens_json(PendingJobResultOpens& pending) {
  std::deque<JobResultOpen> taken;
  // The swap empties the queue under the lock; the text is built after it is released.
  if (auto queue = pending.lock()) taken.swap(**queue);
  std::string out = "[";
  for (const auto& open : taken) {
    if (out.size() > 1) out += ',';
    job_result_open_json(open, out);
  }
  out += ']';
  return out;
}

void emit_job_result_open(const framework::App& app, const std::string& tab_id, const std::optional<std::string>& url) {
  JobResultOpen open{new_uuid(), tab_id, url.value_or("")};
  // Queued before the event goes out, so a page that answers the event by taking the queue finds
  // the entry there.
  if (auto* state = app.try_state<JobNotificationState>()) queue_job_result_open(state->pending_result_opens, open);
  auto arguments = job_result_open_payload(kJobResultOpenEvent, open);
  if (!arguments) return;
  (void)app.emit_to("main", arguments->event, json_depth::parse_bounded<framework::Json>(arguments->payload_json));
}

}  // namespace tessaran::notifications
