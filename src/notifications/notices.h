#pragma once

// In-page notices: short messages the visible product page draws itself (a download
// saved, a link opened, a job finished). The shell numbers each notice, posts it into the
// page and waits 1.2 s for the page's answer; a notice no page takes falls back to the
// shell window (`tessaran://notice-fallback`) or, for a job, to the job's toast.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/guarded.h"

namespace tessaran::framework {
class App;
}

namespace tessaran::notifications {

inline constexpr std::string_view kNoticeFallbackEvent = "tessaran://notice-fallback";
inline constexpr std::string_view kNoticeJsonPlaceholder = "__NOTICE_JSON__";
inline constexpr std::uint32_t kNoticeTimeoutMs = 5000;
inline constexpr std::size_t kMaxPendingNotices = 16;
inline constexpr std::chrono::seconds kPendingNoticeMaxAge{900};
inline constexpr std::chrono::milliseconds kNoticeVerdictWait{1200};

enum class NoticeKind : std::uint8_t { Download, Export, Link, Job, Import };
enum class NoticeStatus : std::uint8_t { Progress, Success, Error };
std::string_view notice_kind_name(NoticeKind kind);
std::string_view notice_status_name(NoticeStatus status);

struct RevealTarget {
  std::filesystem::path path;
};
struct FocusTabTarget {
  std::string tab_label;
  std::optional<std::string> url;
};
using NoticeActionTarget = std::variant<RevealTarget, FocusTabTarget>;
struct NoticeAction {
  std::string label;
  NoticeActionTarget target;
};

// The job toast a job notice falls back to.
struct NoticeToast {
  std::string title;
  std::string body;
  std::optional<std::string> tab_label;
  std::optional<std::string> url;
  bool system_sound = true;
};

struct Notice {
  NoticeKind kind = NoticeKind::Download;
  NoticeStatus status = NoticeStatus::Success;
  std::string title;
  std::optional<std::string> subject;
  std::optional<std::string> body;
  std::optional<std::string> group;  // "download", "link" or "local-import"
  std::vector<NoticeAction> actions;
  std::uint32_t timeout_ms = kNoticeTimeoutMs;
  std::optional<NoticeToast> fallback_toast;  // job notices only; never written
};

// Builder steps: an empty text leaves the notice without subject (or body).
Notice notice_with_subject(Notice notice, std::string_view text);
Notice notice_with_body(Notice notice, std::string_view text);
Notice notice_with_action(Notice notice, std::string label, NoticeActionTarget target);

// {"schema":1,"id":..,"kind":..,"status":..,"title":..,["subject"],["body"],["group"],"actions":[..],"timeoutMs":..}
std::string notice_to_json(std::uint64_t id, const Notice& notice);

struct PendingNotice {
  Notice notice;
  std::chrono::steady_clock::time_point created;
  std::uint64_t id = 0;
  bool settled = false;
  // The tab the notice went to: only that tab's answers count.
  std::string tab_label;
};

struct NoticeRegistry {
  std::atomic<std::uint64_t> next_id{0};
  Guarded<std::deque<PendingNotice>> pending;
};

// Settles a recorded, unsettled notice: true for the first caller only.
bool claim_notice(NoticeRegistry* registry, std::uint64_t id);
// After the wait or a decline: falls back unless the page already answered.
void settle_notice_verdict(const framework::App& app, std::uint64_t id);
// Numbers, records and posts the notice into `tab`, or the visible product tab when none.
void deliver_notice_script(const framework::App& app, Notice notice, std::optional<std::string> tab = std::nullopt);
void emit_notice_fallback(const framework::App& app, std::uint64_t id, const Notice& notice);

// A finished download or export: an in-page notice while the main window is focused,
// else a desktop notification.
void build_notice(const framework::App& app, bool is_export, const std::string& file_name, const std::string& path_text,
                  bool succeeded);
// A download that began: an in-page notice while the main window is focused, else nothing.
void notify_download_started(const framework::App& app, const std::string& file_name);
// A link the tab `tab_label` handed to the system browser, told in that tab; the host is
// the subject (none when empty).
void notify_link_opened(const framework::App& app, const std::string& tab_label, const std::string& host);

// The page's answers, from the tab that sent them.
void handle_notice_shown(const framework::App& app, const std::string& tab_label, std::uint64_t id);
void handle_notice_declined(const framework::App& app, const std::string& tab_label, std::uint64_t id);
void dismiss_notice(const framework::App& app, const std::string& tab_label, std::uint64_t id);
void perform_notice_action(const framework::App& app, const std::string& tab_label, std::uint64_t id,
                           const std::string& action);

}  // namespace tessaran::notifications
