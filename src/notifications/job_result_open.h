#pragma once

// Job-result opens: a click on a job's notification asks the shell window to show
// that job's result. Each open is emitted and also kept (the newest 16) until the
// shell window's page takes it, so one made before the page listens is not lost.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"

namespace tessaran::framework {
class App;
}

namespace tessaran::notifications {

inline constexpr std::string_view kJobResultOpenEvent = "tessaran://job-result-open";
inline constexpr std::size_t kMaxPendingJobResultOpens = 16;

struct JobResultOpen {
  std::string id;  // a random UUID: two opens of one tab and URL stay apart
  std::string tab_id;
  std::string url;  // "" when the notification carried none
  bool operator==(const JobResultOpen&) const = default;
};

using PendingJobResultOpens = Guarded<std::deque<JobResultOpen>>;

// Compact JSON {"id","tabId","url"} appended to `out`.
void job_result_open_json(const JobResultOpen& open, std::string& out);

struct EmitArguments {
  std::string event;
  std::string payload_json;
};
Result<EmitArguments> job_result_open_payload(std::string_view event, const JobResultOpen& open);

// Appends the open at the back, dropping the oldest beyond 16; not queued when the lock is poisoned.
void queue_job_result_open(PendingJobResultOpens& pending, JobResultOpen open);
// Every pending open, oldest first, as a JSON array; "[]" when the lock is poisoned.
std::string take_pending_job_result_opens_json(PendingJobResultOpens& pending);

// Queues a new open for the tab (and URL) and emits it to the shell window `main`.
void emit_job_result_open(const framework::App& app, const std::string& tab_id, const std::optional<std::string>& url);

}  // namespace tessaran::notifications
