#include "notifications/notices.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json_depth.h"
#include "base/log/log.h"
#include "framework/app.h"
#include "i18n/i18n.h"
#include "notice_delivery.js.h"
#include "notifications/job_result_open.h"
#include "notifications/notification_state.h"
#include "notifications/shell_events.h"
#include "notifications/toasts.h"
#include "tabs/tabs.h"

namespace tessaran::notifications {
namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib::web_notifications";
constexpr std::array<std::string_view, 5> kKindNames{"download", "export", "link", "job", "import"};
constexpr std::array<std::string_view, 3> kStatusNames{"progress", "success", "error"};

bool expired(const PendingNotice& entry, std::chrono::steady_clock::time_point now) {
  return now >= entry.created && now - entry.created >= kPendingNoticeMaxAge;
}

std::string_view action_id(const NoticeActionTarget& target) {
  return std::holds_alternative<RevealTarget>(target) ? "reveal" : "focus-tab";
}

i18n::NativeNotificationsCopy texts(const framework::App& app) {
  return i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>()).translations.notifications;
}

// Claims the notice and, when the claim is ours, shows the fallback.
void claim_and_fall_back(const framework::App& app, NoticeRegistry* registry, std::uint64_t id, const Notice& notice) {
  if (claim_notice(registry, id)) emit_notice_fallback(app, id, notice);
}

// The tab's answer counts only for a notice delivered to that tab.
bool answered_by(const PendingNotice& entry, std::uint64_t id, const std::string& tab_label) {
  return entry.id == id && entry.tab_label == tab_label;
}

bool delivered_to(NoticeRegistry* registry, std::uint64_t id, const std::string& tab_label) {
  if (registry == nullptr) return false;
  auto pending = registry->pending.lock();
  if (!pending) return false;
  return std::any_of((*pending)->begin(), (*pending)->end(),
                     [&](const PendingNotice& entry) { return answered_by(entry, id, tab_label); });
}

void show_desktop_notification(const framework::App& app, std::string title, std::string body) {
  platform::NotificationSpec spec;
  spec.title = std::move(title);
  spec.body = std::move(body);
  // A failure to show it is ignored.
  (void)on_main_bounded(app, [app, spec] { return app.platform().shell().show_notification(spec); });
}

Notice download_notice(NoticeKind kind, NoticeStatus status, std::string title, std::string_view file_name) {
  Notice notice;
  notice.kind = kind;
  notice.status = status;
  notice.title = std::move(title);
  notice.group = "download";
  return notice_with_subject(std::move(notice), file_name);
}

}  // namespace

std::string_view notice_kind_name(NoticeKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view notice_status_name(NoticeStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

Notice notice_with_subject(Notice notice, std::string_view text) {
  notice.subject = text.empty() ? std::nullopt : std::optional<std::string>(text);
  return notice;
}

Notice notice_with_body(Notice notice, std::string_view text) {
  notice.body = text.empty() ? std::nullopt : std::optional<std::string>(text);
  return notice;
}

Notice notice_with_action(Notice notice, std::string label, NoticeActionTarget target) {
  notice.actions.push_back(NoticeAction{std::move(label), std::move(target)});
  return notice;
}

std::string notice_to_json(std::uint64_t id, const Notice& notice) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["schema"] = 1;
  value["id"] = id;
  value["kind"] = notice_kind_name(notice.kind);
  value["status"] = notice_status_name(notice.status);
  value["title"] = notice.title;
  if (notice.subject) value["subject"] = *notice.subject;
  if (notice.body) value["body"] = *notice.body;
  if (notice.group) value["group"] = *notice.group;
  value["actions"] = nlohmann::ordered_json::array();
  for (const auto& action : notice.actions) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["id"] = action_id(action.target);
    entry["label"] = action.label;
    value["actions"].push_back(std::move(entry));
  }
  value["timeoutMs"] = notice.timeout_ms;
  std::string out;
  write_json_value(value, out);
  return out;
}

bool claim_notice(NoticeRegistry* registry, std::uint64_t id) {
  if (registry == nullptr) return false;
  auto pending = registry->pending.lock();
  if (!pending) return false;
  for (auto& entry : **pending) {
    if (entry.id != id) continue;
    if (entry.settled) return false;
    entry.settled = true;
    return true;
  }
  return false;
}

void settle_notice_verdict(const framework::App& app, std::uint64_t id) {
  auto* registry = app.try_state<NoticeRegistry>();
  if (!claim_notice(registry, id)) return;
  std::optional<Notice> copy;
  if (auto pending = registry->pending.lock()) {
    for (const auto& entry : **pending) {
      if (entry.id == id) copy = entry.notice;
    }
  }
  if (copy) emit_notice_fallback(app, id, *copy);
}

void deliver_notice_script(const framework::App& app, Notice notice, std::optional<std::string> tab) {
  auto* registry = app.try_state<NoticeRegistry>();
  if (registry == nullptr) return emit_notice_fallback(app, 0, notice);
  const std::uint64_t id = registry->next_id.fetch_add(1) + 1;

  auto* jobs = app.try_state<JobNotificationState>();
  if (!tab && jobs != nullptr) {
    if (auto visible = jobs->visible_tab.lock()) tab = **visible;
  }
  if (auto pending = registry->pending.lock()) {
    const auto now = clock().now_steady();
    auto& queue = **pending;
    std::erase_if(queue, [&](const PendingNotice& entry) { return expired(entry, now); });
    while (queue.size() >= kMaxPendingNotices) queue.pop_front();
    queue.push_back(PendingNotice{notice, now, id, false, tab.value_or("")});
  }
  if (!tab) return claim_and_fall_back(app, registry, id, notice);
  auto webview = tabs::get_webview_by_label(app, *tab);
  if (!webview) return claim_and_fall_back(app, registry, id, notice);
  const std::string script =
      tabs::fill_template(scripts::kNoticeDelivery, {{kNoticeJsonPlaceholder, notice_to_json(id, notice)}});
  if (auto posted = webview_eval(*webview, script); !posted) return claim_and_fall_back(app, registry, id, notice);
  // A timer may outlive the run: it holds the application weakly.
  run_after(kNoticeVerdictWait, [weak = framework::WeakApp(app), id] {
    if (const auto held = weak.lock()) settle_notice_verdict(*held, id);
  });
}

void emit_notice_fallback(const framework::App& app, std::uint64_t id, const Notice& notice) {
  if (notice.fallback_toast) {
    const auto& toast = *notice.fallback_toast;
    JobNotification job;
    job.title = toast.title;
    job.body = toast.body;
    job.url = toast.url;
    job.system_sound = toast.system_sound;
    (void)show_job_result_toast(app, job, toast.tab_label.value_or(""), toast.url);
    return;
  }
  auto value = json_depth::parse_bounded<nlohmann::json>(notice_to_json(id, notice));
  if (value.is_discarded()) return;
  for (const auto& action : notice.actions) {
    if (auto* reveal = std::get_if<RevealTarget>(&action.target)) {
      if (value.is_object()) value["revealPath"] = reveal->path.string();
      break;
    }
  }
  (void)emit_to_main(app, kNoticeFallbackEvent, value);
}

void build_notice(const framework::App& app, bool is_export, const std::string& file_name, const std::string& path_text,
                  bool succeeded) {
  const auto copy = texts(app);
  const std::string& title = !succeeded  ? copy.downloadFailedTitle
                             : is_export ? copy.exportCompleteTitle
                                         : copy.downloadCompleteTitle;
  if (!is_main_window_focused(app)) {
    if (succeeded) {
      show_desktop_notification(app, title,
                                fill_template_placeholder(copy.downloadCompleteBody, {"fileName", file_name}));
    } else {
      show_desktop_notification(app, copy.downloadFailedTitle, file_name);
    }
    return;
  }
  Notice notice = download_notice(is_export ? NoticeKind::Export : NoticeKind::Download,
                                  succeeded ? NoticeStatus::Success : NoticeStatus::Error, title, file_name);
  if (succeeded) {
    const auto i18n = i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>());
    notice = notice_with_action(std::move(notice), i18n.translations.notifications.actions.showInFolder,
                                RevealTarget{std::filesystem::path(path_text)});
  }
  deliver_notice_script(app, std::move(notice));
}

void notify_download_started(const framework::App& app, const std::string& file_name) {
  if (!is_main_window_focused(app)) return;
  deliver_notice_script(
      app, download_notice(NoticeKind::Download, NoticeStatus::Progress, texts(app).downloadStartedTitle, file_name));
}

void notify_link_opened(const framework::App& app, const std::string& tab_label, const std::string& host) {
  Notice notice;
  notice.kind = NoticeKind::Link;
  notice.status = NoticeStatus::Success;
  notice.title = texts(app).linkOpenedTitle;
  deliver_notice_script(app, notice_with_subject(std::move(notice), host), tab_label);
}

void handle_notice_shown(const framework::App& app, const std::string& tab_label, std::uint64_t id) {
  auto* registry = app.try_state<NoticeRegistry>();
  if (!delivered_to(registry, id, tab_label)) return;
  (void)claim_notice(registry, id);
}

void handle_notice_declined(const framework::App& app, const std::string& tab_label, std::uint64_t id) {
  if (!delivered_to(app.try_state<NoticeRegistry>(), id, tab_label)) return;
  settle_notice_verdict(app, id);
}

void dismiss_notice(const framework::App& app, const std::string& tab_label, std::uint64_t id) {
  auto* registry = app.try_state<NoticeRegistry>();
  if (registry == nullptr) return;
  auto pending = registry->pending.lock();
  if (!pending) return;
  auto& queue = **pending;
  const bool ours = std::any_of(queue.begin(), queue.end(),
                                [&](const PendingNotice& entry) { return answered_by(entry, id, tab_label); });
  const auto now = clock().now_steady();
  std::erase_if(queue, [&](const PendingNotice& entry) { return (ours && entry.id == id) || expired(entry, now); });
}

void perform_notice_action(const framework::App& app, const std::string& tab_label, std::uint64_t id,
                           const std::string& action) {
  auto* registry = app.try_state<NoticeRegistry>();
  if (registry == nullptr) return;
  std::optional<NoticeActionTarget> target;
  {
    auto pending = registry->pending.lock();
    if (!pending) return;
    for (const auto& entry : **pending) {
      if (!answered_by(entry, id, tab_label)) continue;
      for (const auto& candidate : entry.notice.actions) {
        if (action_id(candidate.target) == action) {
          target = candidate.target;
          break;
        }
      }
      break;
    }
  }
  if (!target) return log::debug(kTarget, "notice[{}]: unknown action {}", id, action);
  if (auto* reveal = std::get_if<RevealTarget>(&*target)) {
    if (auto revealed = reveal_download(app, reveal->path.string()); !revealed) {
      log::warn(kTarget, "notice[{}]: could not reveal the file: {}", id, revealed.error());
    }
    return;
  }
  const auto& focus = std::get<FocusTabTarget>(*target);
  show_main_window(app);
  emit_job_result_open(app, focus.tab_label, focus.url);
}

}  // namespace tessaran::notifications
