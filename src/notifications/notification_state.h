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

struct JobNotificationState {
  Guarded<JobNotifications> inner;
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
