#pragma once

// The notifications' managed states.

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "notifications/job_result_open.h"
#include "notifications/preferences.h"

namespace tessaran::notifications {

// Job notifications: the shown tab, the unseen job results behind their own lock,
// and whether the taskbar badge shows them.
struct JobNotifications {
  std::optional<std::string> shown_tab_label;
  Guarded<std::deque<std::string>> unseen_results;
};
// A page's request to hear about a job: the job id and the tab that asked.
struct JobWatch {
  std::string job_id;
  std::string tab_label;
};
inline constexpr std::size_t kMaxJobWatches = 64;

// A finished job's result waiting to be opened: the tab and the URL.
struct JobResultEntry {
  std::string tab_label;
  std::string url;
  bool operator==(const JobResultEntry&) const = default;
};

struct JobNotificationState {
  Guarded<JobNotifications> inner;
  // Unread job notifications, read without a lock; and their results, newest at the end.
  std::atomic<std::uint32_t> unread_count{0};
  Guarded<std::deque<JobResultEntry>> job_results;
  // Oldest first, at most kMaxJobWatches.
  Guarded<std::deque<JobWatch>> job_watches;
  std::atomic<bool> badge_shown{false};
  // Job-result opens not yet taken by the shell window's page, oldest first.
  PendingJobResultOpens pending_opens;
};

// Notification preferences (replaced whole from notification-settings.json).
struct NotificationPreferences {
  Guarded<Preferences> value{default_notification_preferences()};
};

// Notices shown by pages: none yet.
struct NoticeRegistry {
  Guarded<std::map<std::string, std::string>> notices;
};

}  // namespace tessaran::notifications
