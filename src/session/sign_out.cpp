/*
 * Carries out a sign-out on the native side and finishes it after a restart. The handler first
 * records the time, which opens the quiet window, then clears the caches, writes the marker and
 * starts threads for the slow work; a step that fails is reported and the next one still runs. The
 * purge thread deletes the refresh cookies and reads the jar again to report what survived. At
 * startup the marker reopens the window and starts another purge.
 */
#include "session/sign_out.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/background_threads.h"
#include "base/clock.h"
#include "base/fs/file_system.h"
#include "base/json_file.h"
#include "base/log/log.h"
#include "base/log/report_scope.h"
#include "base/utf8.h"
#include "crash/crash.h"
#include "session/cookie_jar.h"
#include "session/grace.h"
#include "session/quiet_window.h"
#include "session/session_state.h"
#include "session/vault.h"
#include "session/verify_command.h"
#include "web_store_clear.js.h"

namespace tessaran::session {
namespace {

constexpr std::string_view kSessionTarget = "tessaran_desktop_lib::session";

// Strips every leading dot, so "..shop.test" and "shop.test" compare equal and the domain form can
// be rebuilt with exactly one.
std::string normalized_domain(const std::string& domain) {
  std::size_t start = 0;
  while (start < domain.size() && domain[start] == '.') ++start;
  return domain.substr(start);
}

// Drops one dot at most, the same strip read_session_cookies makes before it asks
// is_product_cookie_domain.
std::string one_dot_removed(const std::string& domain) {
  return !domain.empty() && domain.front() == '.' ? domain.substr(1) : domain;
}

// A state that is not managed, or a lock that is not obtained, is passed over so that the sign-out
// goes on.
void forget_cached_user_data(const framework::App& app) {
  auto* cache = app.try_state<CachedVerifyUserData>();
  if (cache == nullptr) return;
  if (auto guard = cache->user_data.lock()) (*guard)->reset();
}

// The error of creating the folder is ignored because the write that follows would then fail and
// name the path. The file holds just the seconds in decimal, such as "1700000000".
Result<void> write_marker(const std::filesystem::path& path, std::int64_t when) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  json_file::WriteOptions options;
  options.create_folder = false;
  if (auto written = json_file::write_text_file(path, std::to_string(when), options); !written) {
    return fail(fmt::format("could not write {}: {}", path.string(), written.error().code.message()));
  }
  return {};
}

// Logs first, so the survivors are on record even when the hub has no client. The fingerprint and
// extras are set on a snapshot, which keeps them off other events. An exception ends as a log line
// instead of leaving the purge thread's function.
void report_survivors(const std::vector<SessionCookie>& survivors) {
  const std::string list = describe_cookie_identities(survivors);
  log_at_level(ReportLevel::Warning,
               fmt::format("logout: {} session cookie(s) survived the purge [{}]", survivors.size(), list));
  Result<void> sent;
  try {
    report::HubSnapshot copy = report::process_hub().snapshot();
    if (!copy.client) return;
    copy.scope.fingerprint = {"logout-purge-survivors"};
    copy.scope.extras["survivor_count"] = survivors.size();
    copy.scope.extras["survivors"] = list;
    report::ReportEvent event;
    event.level = ReportLevel::Warning;
    event.message = "logout: session cookies survived the purge";
    event.timestamp = clock().now_system();
    sent = report::capture_with(copy, std::move(event));
  } catch (const std::exception& e) {
    sent = fail(e.what());
  }
  if (!sent) log::error(log::kRootTarget, "sentry capture panicked (logout purge survivors); the report was dropped");
}

}  // namespace

// A cookie without a domain never qualifies. cookie_deletion_targets relies on this when it
// dereferences the domain unchecked.
bool is_purgeable_session_cookie(const SessionCookie& cookie) {
  if (!is_refresh_cookie_name(cookie.name) || !cookie.domain) return false;
  return is_product_cookie_domain(one_dot_removed(*cookie.domain));
}

// Cookies count as repeats when name, dotless domain and path agree, a missing path being "/". A
// jar with the same refresh cookie under "shop.test" and ".shop.test" thus selects one and yields
// two targets, "shop.test" and ".shop.test".
std::vector<SessionCookie> cookie_deletion_targets(const std::vector<SessionCookie>& jar) {
  std::vector<SessionCookie> selected;
  auto effective_path = [](const SessionCookie& c) { return c.path.value_or("/"); };
  for (const auto& cookie : jar) {
    if (!is_purgeable_session_cookie(cookie)) continue;
    const std::string domain = normalized_domain(*cookie.domain);
    const bool repeat = std::any_of(selected.begin(), selected.end(), [&](const SessionCookie& s) {
      return s.name == cookie.name && normalized_domain(*s.domain) == domain &&
             effective_path(s) == effective_path(cookie);
    });
    if (!repeat) selected.push_back(cookie);
  }
  std::vector<SessionCookie> targets;
  for (const auto& cookie : selected) {
    const std::string domain = normalized_domain(*cookie.domain);
    SessionCookie host_only = cookie;
    host_only.domain = domain;
    SessionCookie domain_form = cookie;
    domain_form.domain = "." + domain;
    targets.push_back(std::move(host_only));
    targets.push_back(std::move(domain_form));
  }
  return targets;
}

std::string_view web_store_clear_script() { return scripts::kWebStoreClearScript; }

// Counts in on the thread that makes the item, so a cookie reader that comes after it already
// waits, even if the purge thread has not started.
LogoutPurge::LogoutPurge(framework::App app, std::string reason) : app_(std::move(app)), reason_(std::move(reason)) {
  begin_logout_purge();
}

LogoutPurge::~LogoutPurge() {
  if (counted_) finish_logout_purge();
}

// The count moves with the item: the source is left with counted_ false, so however often the item
// is moved, one destructor alone calls finish_logout_purge.
LogoutPurge::LogoutPurge(LogoutPurge&& other) noexcept
    : app_(other.app_), reason_(std::move(other.reason_)), counted_(std::exchange(other.counted_, false)) {}

void purge_logout_cookies(LogoutPurge work) {
  // `work` finishes the purge at the gate when this returns or unwinds.
  auto first = read_webview_cookie_jar(work.reason(), false);
  if (!first) {
    log::warn(kSessionTarget, "logout: could not read the cookie jar; cookies remain");
    add_redacted_breadcrumb("session", "logout purge: cookie jar unavailable");
    return;
  }
  const auto targets = cookie_deletion_targets(*first);
  if (targets.empty()) {
    add_redacted_breadcrumb("session", "logout purge: jar already clean");
    return;
  }
  auto jar = installed_cookie_jar();
  // Tested before the deletions, so a missing window gives one clear warning instead of a failure
  // for each target.
  if (!jar || !jar->has_main_webview()) {
    log::warn(kSessionTarget, "logout: main webview unavailable; cookies remain");
    add_redacted_breadcrumb("session", "logout purge: main webview unavailable");
    return;
  }
  std::size_t failed = 0;
  for (const auto& target : targets) {
    // A failed deletion is counted and the rest are still tried.
    if (!delete_webview_cookie(target)) ++failed;
  }
  if (failed > 0) log::warn(kSessionTarget, "logout: {} of {} cookie deletion(s) failed", failed, targets.size());
  add_redacted_breadcrumb("session", fmt::format("logout purge: {} deletion(s), {} failed", targets.size(), failed));

  // Queued behind the deletions, so it sees the jar after them.
  auto second = read_webview_cookie_jar("logout_purge_check", false);
  // Without a second read nothing can be said about survivors, so none are reported.
  if (!second) return;
  std::vector<SessionCookie> survivors;
  // Goes over the raw jar without removing repeats, so a cookie left in two domain forms counts as
  // two survivors.
  for (const auto& cookie : *second) {
    if (is_purgeable_session_cookie(cookie)) survivors.push_back(cookie);
  }
  if (survivors.empty()) {
    add_redacted_breadcrumb("session", "logout purge: jar verified clean");
    return;
  }
  report_survivors(survivors);
}

void spawn_logout_purge(const framework::App& app, std::string reason) {
  LogoutPurge work(app, std::move(reason));
  // A background thread; with none, the work item is dropped here, which finishes the
  // purge at the gate.
  auto work_slot = std::make_shared<std::optional<LogoutPurge>>(std::move(work));
  (void)threads::spawn_background("logout-purge", [work_slot] {
    // The shared slot lets a copyable lambda carry the move-only item. The count ends when the
    // function's parameter is destroyed.
    if (*work_slot) purge_logout_cookies(std::move(**work_slot));
    // Drops the moved-from shell, which no longer holds a count and so does not finish the purge
    // twice.
    work_slot->reset();
  });
}

void ask_shell_for_login_screen(const framework::App& app) {
  if (!threads::background_sleep_for(std::chrono::seconds(2))) return;  // the run is ending
  emit_auth_session_expired(app, "Logout could not reach the shell");
}

void handle_user_signed_out(const framework::App& app) {
  // One reading of the time serves both memory and marker, so a restart restores the very same
  // moment.
  const std::int64_t now = unix_now_secs();
  // Stored before anything is cleared: from here read_session_cookies refuses to restore the vault
  // and RecentSessionCookies stops serving kept reads, although the vault itself is cleared later
  // in the background.
  signed_out_at().store(now);
  add_redacted_breadcrumb("session", "user signed out: clearing the session vault and the shared credentials");
  // No later summary may show the account that just signed out.
  forget_cached_user_data(app);
  clear_session_vault_in_background();

  // With no marker path the quiet window still holds, but only for this run.
  if (auto marker = signed_out_marker_path()) {
    if (auto written = write_marker(*marker, now); !written) {
      crash::report_once_per_run("signed-out-marker-save-failed", ReportLevel::Warning,
                                 "sign-out marker could not be written",
                                 {{"error", redact_credentials(written.error())}});
    }
  }

  spawn_logout_purge(app, "logout");

  const auto neighbours = session_neighbours();
  // The neighbour may have left this operation unset, and calling an empty std::function would
  // throw.
  if (neighbours.discard_settings_snapshot) {
    if (auto discarded = neighbours.discard_settings_snapshot(app); !discarded) {
      record_shell_operation(ReportLevel::Warning, "session.settings-snapshot-discard",
                             "The settings snapshot could not be discarded after sign-out",
                             {{"error", redact_credentials(discarded.error())}});
    }
  }

  const std::string script(web_store_clear_script());
  for (const auto& label : app.webview_labels()) {
    // A window can close between the listing of labels and this lookup. That counts as a failure
    // for its label, and the other webviews are still cleared.
    auto webview = app.get_webview(label);
    Result<void> started = webview ? webview->eval(script) : Result<void>(fail("the webview is gone"));
    if (!started) {
      record_shell_operation(ReportLevel::Warning, "session.web-store-clear",
                             "A webview's web stores could not be cleared after sign-out",
                             {{"label", redact_credentials(label)}, {"error", redact_credentials(started.error())}});
    }
  }

  clear_crash_report_user();
  forget_recorded_tab_urls(app);

  // With a local backend only the login-screen request is left out; all the clearing above has
  // been done by now.
  if (local_backend_api_base()) {
    add_redacted_breadcrumb("session",
                            "user signed out: ignored because TESSARAN_API_BASE points at a local "
                            "backend, where the session comes from the product's own login page");
    return;
  }
  log::info(kSessionTarget, "session: user signed out; asking the shell for the login screen");
  // A thread of its own waits the 2 s, so the caller (often the main thread) never does; the
  // ask is the fallback for a shell page that did not see the sign-out itself.
  (void)threads::spawn_background("login-screen-ask", [app] { ask_shell_for_login_screen(app); });
}

// A marker that cannot be read or is not UTF-8 stays on disk and has no effect; one that the rule
// turns down is deleted.
void restore_logout_marker(const framework::App& app, const MarkerRule& recent_sign_out) {
  auto marker = signed_out_marker_path();
  if (!marker) return;
  auto read = fs::read_regular_file(fs::real_file_system(), *marker);
  if (!read || !utf8::is_valid(*read)) return;
  const std::string text = std::move(*read);
  const std::int64_t now = unix_now_secs();
  const auto recent = recent_sign_out(text, now);
  if (!recent) {
    std::error_code ignored;
    std::filesystem::remove(*marker, ignored);
    return;
  }
  // Restores the time of the sign-out, not of this start, so a restart does not lengthen the
  // window: after a sign-out 25 s ago, 35 s remain.
  signed_out_at().store(*recent);
  add_redacted_breadcrumb("session",
                          fmt::format("startup: a sign-out {}s ago still holds the quiet window open", now - *recent));
  // Deletes refresh cookies that the previous run may have left behind if it ended before its
  // purge did.
  spawn_logout_purge(app, "logout_marker_restore");
}

}  // namespace tessaran::session
