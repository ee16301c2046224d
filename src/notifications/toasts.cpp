#include "notifications/toasts.h"

#include "base/log/log.h"
#include "framework/app.h"
#include "i18n/i18n.h"
#include "notifications/notification_state.h"
#include "notifications/shell_events.h"

namespace tessaran::notifications {
namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib::job_notifications";

}  // namespace

// GCC 12 at -O3 warns of an overlap in the `"{" + std::string` it inlines here (GCC bug
// 105329): a false positive, the two strings never share storage. The warning may be placed
// anywhere in the function, so the whole function is covered (clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string fill_template_placeholder(std::string_view text,
                                      std::pair<std::string_view, std::string_view> placeholder) {
  const std::string needle = "{" + std::string(placeholder.first) + "}";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (true) {
    const auto at = text.find(needle, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(placeholder.second);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool show_job_result_toast(const framework::App& app, const JobNotification& job, const std::string& tab_label,
                           const std::optional<std::string>& url) {
  platform::NotificationSpec spec;
  spec.title = job.title;
  spec.body = job.body;
  spec.extra = platform::Json::object();
  spec.extra["tabId"] = tab_label;
  if (url) spec.extra["url"] = *url;
  spec.action_label = i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>())
                          .translations.notifications.actions.open;
  spec.silent = !job.system_sound;
  auto shown = on_main_bounded(app, [app, spec] { return app.platform().shell().show_notification(spec); });
  std::string error = !shown ? shown.error() : !*shown ? shown->error() : std::string();
  if (error.empty()) return true;
  log::warn(kTarget, "job-complete: could not show the notification: {}", error);
  return false;
}

}  // namespace tessaran::notifications
