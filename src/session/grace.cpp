/*
 * Decides what happens to a tab that looks signed out. A check runs on its own background thread,
 * asks session_liveness_after_vault_restore for a verdict, and then either heals the tab from the
 * vault or tells the shell that the session expired. The heal is limited for the whole process,
 * not per tab, through last_heal_at and last_healed_tab, so a tab that comes back signed out after
 * a repair leads to the expiry event instead of another repair. Links to the tabs and the settings
 * go through the installed neighbours, which are copied out before use.
 */
#include "session/grace.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/background_threads.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "base/log/report_scope.h"
#include "base/watched.h"
#include "session/cookie_jar.h"
#include "session/cookies.h"
#include "session/quiet_window.h"
#include "session/read_cookies.h"
#include "session/user_agent.h"
#include "session/vault.h"
#include "tabs/tabs.h"

namespace tessaran::session {
namespace {

// A tab still signed out within this time after a heal is ignored, as the repair may not have
// reached it yet.
constexpr std::int64_t kSettlingSecs = 20;
// The least time between two heals, whichever tabs they are for.
constexpr std::int64_t kRepairWindowSecs = 600;

std::mutex neighbours_mutex;
SessionNeighbours neighbours;  // guarded by neighbours_mutex

// Returns a copy, so hooks run without neighbours_mutex held and one of them may itself install
// new neighbours.
SessionNeighbours current_neighbours() {
  std::lock_guard<std::mutex> lock(neighbours_mutex);
  return neighbours;
}

// Unix seconds of the last heal; 0 means none yet.
std::atomic<std::int64_t> last_heal_at{0};
std::mutex last_healed_mutex;

// Check threads still running.
Watched<int> checks_running;

// Runs `body` on a detached thread, counted while it runs.
template <typename Body>
void start_counted_check(Body body) {
  // Counted before the thread starts, so a waiter cannot see zero between the start call and the
  // body's first step.
  checks_running.change([](int& running) { ++running; });
  const auto finished = [] { checks_running.change([](int& running) { --running; }); };
  // A background thread: the end of the run waits for it. The check's captures (the
  // app) go before it counts as finished.
  auto started = threads::spawn_background("session-check", [body = std::move(body), finished]() mutable {
    // An optional, so that reset() can destroy the body before finished() is called; a plain local
    // would live on to the end of the scope.
    std::optional<Body> owned(std::move(body));
    (*owned)();
    owned.reset();
    finished();
  });
  // The body never ran, so the count taken above is given back here.
  if (!started) finished();
}
std::optional<std::string> last_healed_tab;  // guarded by last_healed_mutex

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// A run against a local backend reports no expiry: its session comes from its own login page.
bool silenced_for_local_backend(std::string_view context) {
  // Returning true tells the caller to stop: no report and no expiry event, only the breadcrumb
  // below.
  if (!local_backend_api_base()) return false;
  add_redacted_breadcrumb("session", fmt::format("{}: ignored because TESSARAN_API_BASE points at a local backend, "
                                                 "where the session comes from the product's own login page",
                                                 context));
  return true;
}

bool is_log_in_page(const Url& url) {
  const auto hooks = current_neighbours();
  return hooks.is_log_in_page && hooks.is_log_in_page(url);
}

// "/log-in/" becomes "/log-in", and "/" becomes the empty string.
std::string strip_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

SessionNeighbours session_neighbours() { return current_neighbours(); }

// Replaces the whole set. A check that has already taken its copy finishes with the old hooks.
void install_session_neighbours(SessionNeighbours replacement) {
  std::lock_guard<std::mutex> lock(neighbours_mutex);
  neighbours = std::move(replacement);
}

std::string_view heal_signal_name(HealSignal signal) {
  return signal == HealSignal::SignedOutUrl ? "SignedOutUrl" : "PageReportedAnonymous";
}

void reset_heal_state_for_test() {
  last_heal_at = 0;
  std::lock_guard<std::mutex> lock(last_healed_mutex);
  last_healed_tab.reset();
}

void forget_recorded_tab_urls(const framework::App& app) {
  const auto hooks = current_neighbours();
  if (hooks.forget_recorded_tab_urls) hooks.forget_recorded_tab_urls(app);
}

void report_session_expired() {
  constexpr std::string_view kText =
      "session expired: signed-out URL survived the grace period and the backend could not confirm the session";
  log_at_level(ReportLevel::Warning, kText);
  report::ReportEvent event;
  event.level = ReportLevel::Warning;
  event.message = std::string(kText);
  (void)report::process_hub().capture_event(std::move(event));
}

void emit_auth_session_expired(const framework::App& app, std::string_view context) {
  // Recorded URLs go first, so they are already forgotten when the shell hears of the expiry.
  forget_recorded_tab_urls(app);
  // A failed emit is recorded but not tried again.
  auto emitted = app.emit_to("main", "tessaran://auth-session-expired", nullptr);
  if (!emitted) {
    record_shell_operation(ReportLevel::Error, "session.sign-out-event", context,
                           {{"error", redact_credentials(emitted.error())}});
  }
}

// Unauthenticated comes from a missing raw refresh cookie or from the backend; a URL that does not
// parse or cookies that cannot be read give Indeterminate, as neither says anything about the
// session.
SessionVerdict session_liveness_after_vault_restore() {
  auto url = Url::parse(session_verify_url());
  if (!url) return SessionVerdict::Indeterminate;
  auto cookies = read_session_cookies("signed_out_grace");
  if (!cookies) {
    add_redacted_breadcrumb("session", "session_liveness_after_vault_restore: could not read webview cookies");
    return SessionVerdict::Indeterminate;
  }
  // Without the raw cookie the backend is not asked at all, and the vault keeps its content.
  if (!has_refresh_cookie_for_origin(*cookies)) {
    add_redacted_breadcrumb("session",
                            fmt::format("session_liveness_after_vault_restore: no raw refresh cookie after the restore "
                                        "attempt [{}]",
                                        describe_session_cookies(*cookies)));
    return SessionVerdict::Unauthenticated;
  }
  const SessionVerdict verdict =
      fetch_session_verdict(*url, cookie_header_for_url(*cookies, *url), shell_user_agent(false));
  // Only the backend's own refusal empties the vault; otherwise a later heal could write the
  // refused cookies back into the jar.
  if (verdict == SessionVerdict::Unauthenticated) clear_session_vault();
  add_redacted_breadcrumb("session",
                          fmt::format("session_liveness_after_vault_restore: backend says {}", verdict_name(verdict)));
  return verdict;
}

// What happens depends on the time since the last heal. After a heal at 1000, a call at 1010 is
// left to settle, one at 1100 is judged as a repair that may not have taken, and one at 1600
// starts a new heal.
void heal_signed_out_webview(const framework::App& app, const std::string& label, const Url& url, HealSignal signal) {
  // Comes before everything else, since a heal now would bring back the session the user has just
  // ended.
  if (in_post_logout_quiet_window()) {
    add_redacted_breadcrumb("session", fmt::format("session heal skipped for tab {}: the user signed out", label));
    return;
  }
  const std::int64_t now = unix_now_secs();
  std::int64_t seen = last_heal_at.load();
  bool fresh = false;
  if (seen == 0 || saturating_sub(now, seen) >= kRepairWindowSecs) {
    // Of two heals racing here, exactly one wins the swap.
    fresh = last_heal_at.compare_exchange_strong(seen, now);
  }
  if (!fresh) {
    // Loaded again because a thread that lost the swap must measure from the winner's time: it
    // gets about 0 and stops at the settling branch.
    const std::int64_t since = saturating_sub(now, last_heal_at.load());
    if (since < kSettlingSecs) {
      add_redacted_breadcrumb("session",
                              fmt::format("session heal: tab {} still signed out, repair is settling", label));
      return;
    }
    std::optional<std::string> healed;
    {
      std::lock_guard<std::mutex> lock(last_healed_mutex);
      healed = last_healed_tab;
    }
    // A page report counts against the repair only when it comes from the healed tab itself, as
    // another tab may still show its old page. A signed-out URL counts from any tab, provided its
    // path is the log-in page.
    const bool did_not_take =
        signal == HealSignal::PageReportedAnonymous ? healed == label : strip_trailing_slashes(url.path()) == "/log-in";
    if (did_not_take) {
      if (silenced_for_local_backend("session heal did not take")) return;
      record_shell_operation(ReportLevel::Warning, "session.heal-failed",
                             "A webview remained signed out after session-vault recovery",
                             {{"signal", std::string(heal_signal_name(signal))}});
      emit_auth_session_expired(app, "Session-heal failure could not reach the shell");
      return;
    }
    add_redacted_breadcrumb(
        "session",
        fmt::format(
            "session heal: tab {} still signed out after repair, leaving it alone (not proof the repair failed)",
            label));
    return;
  }
  // Recorded before the repair runs; whether it took shows only if a tab reports again after the
  // settling time.
  record_shell_operation(ReportLevel::Warning, "session.heal", "A signed-out webview was healed from the session vault",
                         {{"tab", label}, {"signal", std::string(heal_signal_name(signal))}});
  {
    std::lock_guard<std::mutex> lock(last_healed_mutex);
    // Stored before the jar and the tab are touched, so a later report can be matched to this
    // heal.
    last_healed_tab = label;
  }
  // The cookies are written before the tab is brought back, so that its page loads with the
  // restored session. An empty vault skips the write, but the tab is still restored.
  if (auto records = restore_session_vault(); !records.empty()) (void)write_webview_cookie_jar(records);
  const auto hooks = current_neighbours();
  if (hooks.restore_tab_location) hooks.restore_tab_location(app, label);
  (void)app.emit_to("main", "tessaran://session-healed", framework::Json{{"healedTabId", label}});
}

void check_signed_out_grace(const SignedOutGraceCheck& check) {
  if (!threads::background_sleep_for(std::chrono::seconds(5))) return;  // the run is ending
  // True while the tab has not navigated since this check was started; each navigation raises the
  // shared counter.
  const auto current = [&] { return check.navigation_generation->load() == check.generation; };
  if (!current()) {
    log::debug(log::kRootTarget, "nav[{}]: superseded by a newer navigation, skipping expiry check", check.label);
    return;
  }
  auto webview = tabs::get_webview_by_label(check.app, check.label);
  if (!webview) return;
  auto url = tabs::webview_current_url(*webview);
  if (!url) return;
  // Asked again because the tab may have moved on while its URL was being read.
  if (!current()) return;
  // The tab left the log-in page during the wait, so there is nothing to repair or report.
  if (!is_log_in_page(*url)) return;
  if (in_post_logout_quiet_window()) {
    add_redacted_breadcrumb("session",
                            fmt::format("nav[{}]: signed-out check skipped, the user signed out", check.label));
    return;
  }
  const auto hooks = current_neighbours();
  const std::int64_t cooldown = hooks.server_error_cooldown_until ? hooks.server_error_cooldown_until() : 0;
  // Tested before the verdict, so no request goes to a backend that is failing. A cooldown of 0
  // lies in the past and lets the check go on.
  if (unix_now_secs() < cooldown) {
    add_redacted_breadcrumb(
        "session", fmt::format("nav[{}]: signed-out check skipped, server-error cooldown active", check.label));
    return;
  }
  const SessionVerdict verdict = session_liveness_after_vault_restore();
  if (verdict == SessionVerdict::Authenticated) {
    heal_signed_out_webview(check.app, check.label, *url, HealSignal::SignedOutUrl);
    return;
  }
  // Unauthenticated and Indeterminate both get here: a tab still on the log-in page is reported as
  // expired even when the backend gave no clear answer.
  if (silenced_for_local_backend("signed-out URL survived the grace period")) return;
  report_session_expired();
  emit_auth_session_expired(check.app, "Session expiry could not reach the shell");
}

void expire_anonymous_webview_session(const AnonymousSessionCheck& check) {
  const SessionVerdict verdict = session_liveness_after_vault_restore();
  switch (verdict) {
    case SessionVerdict::Authenticated:
      // This can still end in the expiry event, when this same tab was healed earlier in the
      // window and is signed out again.
      heal_signed_out_webview(check.app, check.label, check.url, HealSignal::PageReportedAnonymous);
      return;
    case SessionVerdict::Unauthenticated:
      if (silenced_for_local_backend("anonymous webview matched an expired backend session")) return;
      record_shell_operation(ReportLevel::Warning, "session.expired",
                             "An anonymous webview matched an expired backend session", {{"tab", check.label}});
      emit_auth_session_expired(check.app, "Anonymous session expiry could not reach the shell");
      return;
    // Unlike the grace check, this path needs a definite refusal: the page's report alone does not
    // sign the user out.
    case SessionVerdict::Indeterminate:
      add_redacted_breadcrumb("session", fmt::format("anonymous report from tab {}: backend could not confirm "
                                                     "session liveness; not signing out",
                                                     check.label));
      return;
  }
}

void start_signed_out_grace_check(SignedOutGraceCheck check) {
  // The closure owns the check, and with it the app handle, so the caller can return at once.
  start_counted_check([check = std::move(check)] { check_signed_out_grace(check); });
}

void start_anonymous_session_check(AnonymousSessionCheck check) {
  start_counted_check([check = std::move(check)] { expire_anonymous_webview_session(check); });
}

bool wait_for_session_checks_for_test(std::chrono::milliseconds limit) {
  // Covers both kinds of check, as they share one counter.
  return checks_running.wait_for(limit, [](int running) { return running == 0; });
}

}  // namespace tessaran::session
