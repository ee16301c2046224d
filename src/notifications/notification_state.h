#pragma once

// The notifications' managed states and the records that travel with them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "notifications/job_result_open.h"
#include "notifications/notices.h"
#include "notifications/preferences.h"

namespace tessaran::notifications {

using NotificationMediaKind = NotificationKind;

// A finished job's place: its tab and, when known, its product URL.
struct JobResultTarget {
  std::string tab_id;
  std::optional<std::string> url;
  bool operator==(const JobResultTarget&) const = default;
};

// One finished job as a page reported it, cleaned.
struct JobNotification {
  std::string title;                  // 1 to 120 characters
  std::string body;                   // 0 to 240 characters
  std::optional<std::string> url;     // up to 2048 characters
  std::optional<std::string> job_id;  // up to 128 characters
  std::optional<std::string> image;   // the page's image address, up to 2048 characters
  bool failed = false;
  // The desktop plays its own notification sound for the toast; otherwise it is silent.
  bool system_sound = true;
  NotificationMediaKind media_kind = NotificationMediaKind::Other;
  bool operator==(const JobNotification&) const = default;
};

// Reports of one job collected during the grouping delay.
struct JobGroup {
  JobNotification job;
  std::vector<std::string> tabs;  // reporting tabs, first reporter first, no duplicates
  std::optional<std::string> url;
};

// A page's request to hear about a job: the job id and the tab that asked.
struct CompletionRequest {
  std::string job_id;
  std::string tab_label;
};

inline constexpr std::size_t kMaxFinishedJobs = 16;
inline constexpr std::size_t kMaxRecentJobIds = 64;
inline constexpr std::size_t kMaxCompletionRequests = 64;

// Every part has its own lock. Order: job_groups before recent_job_ids, badge_lock before
// finished_jobs; every other part is locked alone.
struct JobNotificationState {
  // The product tab the shell last placed on screen.
  Guarded<std::optional<std::string>> visible_tab;
  // Jobs announced, newest at the back.
  Guarded<std::deque<JobResultTarget>> finished_jobs;
  // Job-result opens not yet taken by the shell window's page, oldest first.
  PendingJobResultOpens pending_result_opens;
  Guarded<std::unordered_map<std::string, JobGroup>> job_groups;
  Guarded<std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>>> recent_job_ids;
  Guarded<std::deque<CompletionRequest>> completion_requests;
  // Jobs announced by toast since the main window last gained focus; changed under badge_lock.
  std::atomic<std::uint32_t> unread_count{0};
  std::atomic<std::uint32_t> toast_sequence{1};
  Guarded<bool> badge_lock;
};

// Notification preferences (replaced whole from notification-settings.json).
struct NotificationPreferences {
  Guarded<Preferences> value{default_notification_preferences()};
};

}  // namespace tessaran::notifications
