#pragma once

// Job-result toasts on the desktop's notification service, and the one way native texts
// get their placeholders filled.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessaran::framework {
class App;
}

namespace tessaran::notifications {

struct JobNotification;

// Every "{name}" in the template replaced by the value, in one pass from the left.
std::string fill_template_placeholder(std::string_view text, std::pair<std::string_view, std::string_view> placeholder);

// Shows the job's toast with an "Open" action; a click comes back with `tabId` and `url`
// and takes the application core's job-result path. Silent unless the job plays the
// desktop's own sound. A refusal logs "job-complete: could not show the notification: {}"
// and gives false.
bool show_job_result_toast(const framework::App& app, const JobNotification& job, const std::string& tab_label,
                           const std::optional<std::string>& url);

}  // namespace tessaran::notifications
