#include "notifications/jobs.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "base/clock.h"
#include "base/log/log.h"
#include "base/url/url.h"
#include "config/config.h"
#include "framework/app.h"
#include "i18n/i18n.h"
#include "notifications/badge.h"
#include "notifications/notices.h"
#include "notifications/shell_events.h"
#include "notifications/sounds.h"
#include "notifications/toasts.h"
#include "tabs/tabs.h"

namespace tessaran::notifications {
namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib::job_notifications";
constexpr std::string_view kMain = "main";
constexpr std::string_view kTrayId = "tessaran-tray";
using Json = nlohmann::ordered_json;
using SteadyTime = std::chrono::steady_clock::time_point;

// The UTF-8 sequence at `i` as one code point and its length; a stray byte is itself.
std::pair<std::uint32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  length = std::min(length, text.size() - i);
  std::uint32_t point = length == 1 ? c : length == 2 ? (c & 0x1Fu) : length == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
  return {point, length};
}

void prune_recent(std::deque<std::pair<std::string, SteadyTime>>& recent, SteadyTime now) {
  while (!recent.empty()) {
    const auto stamp = recent.front().second;
    if (now < stamp || now - stamp < kRecentJobWindow) break;
    recent.pop_front();
  }
}

bool contains_recent(const std::deque<std::pair<std::string, SteadyTime>>& recent, const std::string& id) {
  return std::any_of(recent.begin(), recent.end(), [&](const auto& entry) { return entry.first == id; });
}

std::optional<std::string> string_member(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool wanted_by_kind(const Preferences& preferences, NotificationMediaKind kind) {
  auto it = preferences.types.find(kind);
  return it != preferences.types.end() && it->second.notify_all;
}

bool has_completion_request(const framework::App& app, const std::string& id) {
  auto* state = app.try_state<JobNotificationState>();
  if (state == nullptr) return false;
  auto requests = state->completion_requests.lock();
  if (!requests) return false;
  return std::any_of((*requests)->begin(), (*requests)->end(),
                     [&](const CompletionRequest& request) { return request.job_id == id; });
}

void announce_now(const framework::App& app, const std::string& tab_label, const JobNotification& job,
                  const std::optional<std::string>& url) {
  const std::string target = resolve_job_target_tab(app, *job.job_id, tab_label);
  clear_completion_requests(app, *job.job_id);
  notify_job_finished(app, target, job, url);
}

platform::Bytes plain_window_icon() {
  const auto icon = config::default_window_icon();
  return platform::Bytes(icon.rgba.begin(), icon.rgba.end());
}

}  // namespace

std::optional<std::string> clean_job_image(std::string_view text) {
  constexpr std::size_t kLimit = 2048;
  // Every character is kept (a character is at least a byte), then counted.
  std::string cleaned = clean_payload_text(text, text.size());
  const auto characters = static_cast<std::size_t>(std::count_if(
      cleaned.begin(), cleaned.end(), [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
  if (cleaned.empty() || characters > kLimit) return std::nullopt;
  return cleaned;
}

std::string clean_payload_text(std::string_view text, std::size_t limit) {
  std::string kept;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < limit;) {
    const auto [point, length] = decode(text, i);
    const bool control = point <= 0x1F || (point >= 0x7F && point <= 0x9F);
    if (!control) {
      kept.append(text.substr(i, length));
      ++characters;
    }
    i += length;
  }
  auto is_space = [&](std::size_t at) { return u_hasBinaryProperty(decode(kept, at).first, UCHAR_WHITE_SPACE) != 0; };
  std::size_t begin = 0;
  while (begin < kept.size() && is_space(begin)) begin += decode(kept, begin).second;
  std::size_t end = kept.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) --start;
    if (!is_space(start)) break;
    end = start;
  }
  return kept.substr(begin, end - begin);
}

std::optional<std::string> normalize_product_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto parsed = Url::parse(*url);
  if (!parsed || !tabs::is_product_origin_url(*parsed)) return std::nullopt;
  return parsed->href();
}

NotificationMediaKind parse_job_media_kind(const Json* value) {
  if (value == nullptr) return NotificationMediaKind::Other;
  std::string name;
  if (value->is_string()) {
    name = value->get<std::string>();
  } else if (value->is_object() && value->size() == 1 && value->begin().value().is_null()) {
    name = value->begin().key();
  }
  for (auto kind : {NotificationMediaKind::Image, NotificationMediaKind::Video, NotificationMediaKind::Audio,
                    NotificationMediaKind::Other}) {
    if (notification_kind_name(kind) == name) return kind;
  }
  return NotificationMediaKind::Other;
}

Preferences snapshot_notification_preferences(const framework::App& app) {
  auto* state = app.try_state<NotificationPreferences>();
  if (state == nullptr) return default_notification_preferences();
  auto held = state->value.lock();
  if (!held) return default_notification_preferences();
  return **held;
}

std::string resolve_job_target_tab(const framework::App& app, const std::string& job_id,
                                   const std::string& fallback_tab) {
  auto* state = app.try_state<JobNotificationState>();
  if (state == nullptr) return fallback_tab;
  auto requests = state->completion_requests.lock();
  if (!requests) return fallback_tab;
  for (const auto& request : **requests) {
    if (request.job_id == job_id) return request.tab_label;
  }
  return fallback_tab;
}

void clear_completion_requests(const framework::App& app, const std::string& job_id) {
  auto* state = app.try_state<JobNotificationState>();
  if (state == nullptr) return;
  auto requests = state->completion_requests.lock();
  if (!requests) return;
  std::erase_if(**requests, [&](const CompletionRequest& request) { return request.job_id == job_id; });
}

void handle_notify_on_completion_event(const framework::App& app, const std::string& tab_label, const Json& payload) {
  if (!payload.is_object()) return;
  auto raw = string_member(payload, "id");
  if (!raw) return;
  const std::string id = clean_payload_text(*raw, 128);
  if (id.empty()) return;
  auto* state = app.try_state<JobNotificationState>();
  if (state == nullptr) return;
  auto requests = state->completion_requests.lock();
  if (!requests) return;
  auto& list = **requests;
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& request) { return request.job_id == id; });
  if (found != list.end()) {
    found->tab_label = tab_label;  // the latest request wins
    return;
  }
  if (list.size() >= kMaxCompletionRequests) list.pop_front();
  list.push_back({id, tab_label});
}

void handle_job_complete_event(const framework::App& app, const std::string& tab_label, const Json& payload) {
  if (!payload.is_object()) return;
  auto status = string_member(payload, "status");
  if (!status || (*status != "done" && *status != "failed")) return;
  auto title = string_member(payload, "title");
  if (!title) return;
  JobNotification job;
  job.title = clean_payload_text(*title, 120);
  if (job.title.empty()) return;
  if (auto body = string_member(payload, "body")) job.body = clean_payload_text(*body, 240);
  if (auto url = payload.find("url"); url != payload.end() && !url->is_null()) {
    if (!url->is_string()) return;
    job.url = clean_payload_text(url->get_ref<const std::string&>(), 2048);
    if (job.url->empty()) return;
  }
  if (auto id = string_member(payload, "id")) {
    auto cleaned = clean_payload_text(*id, 128);
    if (!cleaned.empty()) job.job_id = std::move(cleaned);
  }
  if (auto image = string_member(payload, "image")) job.image = clean_job_image(*image);
  auto kind = payload.find("creationType");
  job.media_kind = parse_job_media_kind(kind == payload.end() ? nullptr : &*kind);
  job.failed = *status == "failed";
  job.system_sound = true;
  if (!job.job_id) return;

  const Preferences preferences = snapshot_notification_preferences(app);
  if (!has_completion_request(app, *job.job_id) && !wanted_by_kind(preferences, job.media_kind)) return;
  if (!(job.failed ? preferences.failed : preferences.completed)) return;
  const auto url = normalize_product_url(job.url);

  auto* state = app.try_state<JobNotificationState>();
  if (state == nullptr) return announce_now(app, tab_label, job, url);
  enum class Step { Direct, Done, Group } step = Step::Direct;
  {
    auto groups = state->job_groups.lock();
    auto recent =
        groups ? state->recent_job_ids.lock() : decltype(state->recent_job_ids.lock())(tl::unexpect, Poisoned{});
    if (groups && recent) {
      prune_recent(**recent, clock().now_steady());
      auto existing = (*groups)->find(*job.job_id);
      if (contains_recent(**recent, *job.job_id)) {
        step = Step::Done;  // announced less than 60 s ago
      } else if (existing != (*groups)->end()) {
        auto& tabs = existing->second.tabs;
        if (std::find(tabs.begin(), tabs.end(), tab_label) == tabs.end()) tabs.push_back(tab_label);
        step = Step::Done;
      } else {
        (*groups)->emplace(*job.job_id, JobGroup{job, {tab_label}, url});
        step = Step::Group;
      }
    }
  }
  if (step == Step::Direct) return announce_now(app, tab_label, job, url);
  if (step == Step::Group) {
    run_after(kJobGroupDelay, [weak = framework::WeakApp(app), id = *job.job_id] {
      if (const auto held = weak.lock()) flush_job_group(*held, id);
    });
  }
}

void flush_job_group(const framework::App& app, const std::string& job_id) {
  auto* state = app.try_state<JobNotificationState>();
  if (state == nullptr) return;
  std::optional<JobGroup> group;
  {
    auto groups = state->job_groups.lock();
    if (!groups) return;
    auto recent = state->recent_job_ids.lock();
    if (!recent) return;
    const auto now = clock().now_steady();
    auto found = (*groups)->find(job_id);
    if (found == (*groups)->end()) return;
    group = std::move(found->second);
    (*groups)->erase(found);
    prune_recent(**recent, now);
    if (!contains_recent(**recent, job_id)) {
      if ((*recent)->size() >= kMaxRecentJobIds) (*recent)->pop_front();
      (*recent)->emplace_back(job_id, now);
    }
  }
  if (group->tabs.empty()) return;
  const std::string target = resolve_job_target_tab(app, job_id, group->tabs.front());
  clear_completion_requests(app, job_id);
  notify_job_finished(app, target, group->job, group->url);
}

void notify_job_finished(const framework::App& app, const std::string& tab_id, const JobNotification& job,
                         const std::optional<std::string>& url) {
  const Preferences preferences = snapshot_notification_preferences(app);
  if (!(job.failed ? preferences.failed : preferences.completed)) return;
  auto* state = app.try_state<JobNotificationState>();
  std::optional<std::string> visible_tab;
  if (state != nullptr) {
    if (auto visible = state->visible_tab.lock()) visible_tab = **visible;
  }
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  if (app.get_window(kMain)) {
    visible = ask_window(app, std::string(kMain), WindowQuestion::Visible);
    focused = ask_window(app, std::string(kMain), WindowQuestion::Focused);
    minimized = ask_window(app, std::string(kMain), WindowQuestion::Minimized);
  }
  const auto type = preferences.types.find(job.media_kind);
  const bool notify_all = type != preferences.types.end() && type->second.notify_all;
  const bool on_tab = visible_tab && *visible_tab == tab_id && !notify_all;
  const bool in_front = visible && focused && !minimized;
  if (in_front && on_tab) return;

  JobNotification copy = job;
  NotificationSound sound = NotificationSound::None;
  if (preferences.sound_enabled && type != preferences.types.end()) sound = type->second.sound;
  copy.system_sound = sound == NotificationSound::System;
  queue_notification_sound(app, sound, preferences.volume);

  if (state != nullptr) {
    if (auto finished = state->finished_jobs.lock()) {
      (*finished)->push_back(JobResultTarget{tab_id, url});
      while ((*finished)->size() > kMaxFinishedJobs) (*finished)->pop_front();
    }
  }
  if (in_front) {
    Notice notice;
    notice.kind = NoticeKind::Job;
    notice.status = copy.failed ? NoticeStatus::Error : NoticeStatus::Success;
    notice.title = copy.title;
    notice = notice_with_body(std::move(notice), copy.body);
    const auto open_label = i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>())
                                .translations.notifications.actions.open;
    notice = notice_with_action(std::move(notice), open_label, FocusTabTarget{tab_id, url});
    notice.fallback_toast = NoticeToast{copy.title, copy.body, tab_id, url, copy.system_sound};
    deliver_notice_script(app, std::move(notice));
    return;
  }
  (void)show_job_result_toast(app, copy, tab_id, url);
  if (state == nullptr) return;
  {
    auto badge = state->badge_lock.lock();
    if (!badge) return;
    state->unread_count.fetch_add(1);
  }
  update_job_badge(app);
}

void update_job_badge(const framework::App& app) {
  auto* state = app.try_state<JobNotificationState>();
  if (state == nullptr) return;
  std::uint32_t shown = std::min<std::uint32_t>(state->unread_count.load(), 99);
  while (true) {
    const std::uint32_t n = shown;
    if (app.get_window(kMain)) {
      auto counted = on_main_bounded(app, [app, n] {
        return app.platform().shell().set_badge_count(n != 0 ? std::optional<std::int64_t>(n) : std::nullopt);
      });
      std::string error = !counted ? counted.error() : !*counted ? counted->error() : std::string();
      if (!error.empty()) log::warn(kTarget, "job-complete: could not update the Dock/taskbar badge: {}", error);
      // The taskbar shows the window's icon: a badged copy while jobs are unread, then
      // the window's own icon again, the one it was made with.
      const auto icon = config::default_window_icon();
      platform::Bytes pixels = plain_window_icon();
      if (n != 0) draw_badge_dot(pixels.data(), pixels.size(), icon.width, icon.height, n);
      auto overlaid = on_main_bounded(app, [app, n, pixels, width = icon.width, height = icon.height] {
        auto& windows = app.platform().windows();
        if (n == 0) {
          if (auto own = windows.decode_png(config::window_icon_png())) {
            return windows.set_icon(std::string(kMain), own->rgba, own->width, own->height);
          }
        }
        return windows.set_icon(std::string(kMain), pixels, width, height);
      });
      error = !overlaid ? overlaid.error() : !*overlaid ? overlaid->error() : std::string();
      if (!error.empty()) log::warn(kTarget, "job-complete: could not update the taskbar overlay: {}", error);
    }
    const std::string tooltip = n != 0 ? fmt::format("{} ready", n) : tabs::app_product_name();
    auto tray = on_main_bounded(
        app, [app, tooltip] { return app.platform().shell().set_tray_tooltip(std::string(kTrayId), tooltip); });
    // The tooltip answers whether the tray exists; its own failure is not logged.
    if (tray && *tray) {
      const auto icon = config::default_window_icon();
      platform::Bytes pixels = plain_window_icon();
      if (n != 0) draw_badge_dot(pixels.data(), pixels.size(), icon.width, icon.height, n);
      auto set = on_main_bounded(app, [app, pixels, width = icon.width, height = icon.height] {
        return app.platform().shell().set_tray_icon(std::string(kTrayId), pixels, width, height);
      });
      std::string error = !set ? set.error() : !*set ? set->error() : std::string();
      if (!error.empty()) log::warn(kTarget, "job-complete: could not update the tray badge: {}", error);
    }
    shown = std::min<std::uint32_t>(state->unread_count.load(), 99);
    if (shown == n) return;
  }
}

void clear_job_badge_on_focus(const framework::App& app) {
  auto* state = app.try_state<JobNotificationState>();
  if (state == nullptr) return;
  std::uint32_t before = 0;
  {
    auto badge = state->badge_lock.lock();
    if (!badge) return;
    before = state->unread_count.exchange(0);
    if (auto finished = state->finished_jobs.lock()) (*finished)->clear();
  }
  if (before != 0) update_job_badge(app);
}

std::optional<JobResultTarget> take_newest_job_result(const framework::App& app) {
  auto* state = app.try_state<JobNotificationState>();
  if (state == nullptr || state->unread_count.load() == 0) return std::nullopt;
  std::optional<JobResultTarget> newest;
  if (auto finished = state->finished_jobs.lock()) {
    if (!(*finished)->empty()) {
      newest = std::move((*finished)->back());
      (*finished)->pop_back();
    }
  }
  return newest;
}

void open_job_result(const framework::App& app, const JobResultTarget& target) {
  emit_job_result_open(app, target.tab_id, target.url);
  clear_job_badge_on_focus(app);
}

}  // namespace tessaran::notifications
