#pragma once

// Finished generation jobs reported by product pages: at most one announcement per job
// (an in-page notice, a toast with the badge, or nothing when the user looks at the job's
// tab), with the chosen sound; the unread count behind the taskbar badge.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "notifications/notification_state.h"

namespace tessaran::framework {
class App;
}

namespace tessaran::notifications {

inline constexpr std::chrono::milliseconds kJobGroupDelay{400};
inline constexpr std::chrono::seconds kRecentJobWindow{60};

// Control characters (U+0000-U+001F, U+007F-U+009F) dropped, at most `limit` characters
// kept, then Unicode white space trimmed from both ends.
std::string clean_payload_text(std::string_view text, std::size_t limit);
// A job's image address: control characters dropped and trimmed; none when that leaves
// nothing or more than 2048 characters (an address is never cut short).
std::optional<std::string> clean_job_image(std::string_view text);
// The parser's form of an absolute product URL; nothing for any other text.
std::optional<std::string> normalize_product_url(const std::optional<std::string>& url);
// "image", "video", "audio", "other", or a one-member object of one of them with null.
NotificationMediaKind parse_job_media_kind(const nlohmann::ordered_json* value);

// A copy of the preferences; the defaults when they cannot be read.
Preferences snapshot_notification_preferences(const framework::App& app);

std::string resolve_job_target_tab(const framework::App& app, const std::string& job_id,
                                   const std::string& fallback_tab);
void clear_completion_requests(const framework::App& app, const std::string& job_id);

// `notify-on-completion` (also sent as `notify-on-complete`): the tab asks to hear about a job.
void handle_notify_on_completion_event(const framework::App& app, const std::string& tab_label,
                                       const nlohmann::ordered_json& payload);
// `job-complete`: a tab reports a finished job.
void handle_job_complete_event(const framework::App& app, const std::string& tab_label,
                               const nlohmann::ordered_json& payload);
void flush_job_group(const framework::App& app, const std::string& job_id);
void notify_job_finished(const framework::App& app, const std::string& tab_id, const JobNotification& job,
                         const std::optional<std::string>& url);

// The unread count on the main window (badge count and a badged icon) and the tray
// (tooltip and icon); repeats until the count it showed is still the count.
void update_job_badge(const framework::App& app);
// The main window gained focus: unread count and finished jobs cleared, badge updated.
void clear_job_badge_on_focus(const framework::App& app);
// The tray's "open": with unread jobs, the newest finished job, taken before the main
// window shows (its focus clears the list); then opening it clears the count and the list.
std::optional<JobResultTarget> take_newest_job_result(const framework::App& app);
void open_job_result(const framework::App& app, const JobResultTarget& target);

}  // namespace tessaran::notifications
