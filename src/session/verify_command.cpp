/*
 * Checks the session on a blocking thread and brings the app's state into line with the verdict;
 * it also registers the session commands. The command hands the work to the pool, where cookies
 * are read, the request is sent and one switch updates the cache, the vault and the crash-report
 * tags. signed_out_at is shared with sign-out: its value is taken at the start and compared at the
 * end, so a sign-out in between wins over an older answer.
 */
#include "session/verify_command.h"

#include <chrono>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_depth.h"
#include "base/log/log.h"
#include "base/log/report_scope.h"
#include "base/runtime.h"
#include "session/audit.h"
#include "session/auth_callback.h"
#include "session/avatar.h"
#include "session/cookies.h"
#include "session/quiet_window.h"
#include "session/read_cookies.h"
#include "session/session_state.h"
#include "session/user_agent.h"
#include "session/user_summary.h"
#include "session/vault.h"
#include "session/verify.h"

namespace tessaran::session {
namespace {

constexpr std::string_view kSessionTarget = "tessaran_desktop_lib::session";

// Uses the steady clock, so a change of the system time does not distort the duration.
std::int64_t ms_since(Clock::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().now_steady() - start).count();
}

// The job owns the records, as it may run after the caller has returned. Its result is dropped, so
// a caller does not learn whether the save worked.
void spawn_session_vault_save(std::vector<StoredSessionCookie> records) {
  (void)runtime::global().spawn_blocking([records = std::move(records)] { save_session_vault(records); });
}

// An empty value clears the cache. When the app has no cache or its lock cannot be had, nothing
// changes and no error is raised.
void set_cached_user_data(const framework::App& app, std::optional<nlohmann::ordered_json> value) {
  auto* cache = app.try_state<CachedVerifyUserData>();
  if (cache == nullptr) return;
  if (auto guard = cache->user_data.lock()) **guard = std::move(value);
}

}  // namespace

Result<std::filesystem::path> signed_out_marker_path() {
  auto dir = session_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / kSignedOutMarkerName;
}

bool end_post_logout_quiet_window(std::int64_t seen) {
  std::int64_t expected = seen;
  // Compare and reset are one atomic step, so a sign-out cannot slip in between them. With seen
  // 5000 and 5000 still held, it becomes 0; if a sign-out has stored 9000, the exchange fails and
  // 9000 and the marker stay. With 0 on both sides it succeeds too, and a leftover marker is still
  // removed.
  if (!signed_out_at().compare_exchange_strong(expected, 0)) return false;
  if (seen != 0) add_redacted_breadcrumb("session", "signed in again: the post-logout quiet window is over");
  if (auto marker = signed_out_marker_path()) {
    // The error_code overload keeps a missing or locked marker from throwing; the window has
    // already ended in memory.
    std::error_code ignored;
    std::filesystem::remove(*marker, ignored);
  }
  return true;
}

void tag_session_verdict(std::string_view word, bool user_data_present) {
  report::process_hub().configure_scope([&](report::Scope& scope) {
    scope.tags["session_verified"] = std::string(word);
    scope.tags["user_data_present"] = user_data_present ? "true" : "false";
  });
}

void clear_crash_report_user() {
  report::process_hub().configure_scope([](report::Scope& scope) { scope.user.reset(); });
}

// Sets the tags to "false" instead of removing them, so later reports still state that neither is
// present.
void reset_user_summary_tags() {
  report::process_hub().configure_scope([](report::Scope& scope) {
    scope.tags["avatar_present"] = "false";
    scope.tags["wallet_present"] = "false";
  });
}

// Malformed JSON, a non-object or a missing key gives none. A present `"userData": null` is
// returned as a JSON null, which counts as having a value.
std::optional<nlohmann::ordered_json> extract_verify_user_data(std::string_view body) {
  auto parsed = json_depth::parse_bounded<nlohmann::ordered_json>(body);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find("userData");
  if (it == parsed.end()) return std::nullopt;
  return *it;
}

// True means treat as signed in, which includes an unsure verdict; false means no refresh cookie
// or a confirmed sign-out. An error means the URL could not be parsed or the cookies could not be
// read; a failed request is not an error.
Result<bool> verify_tessaran_session(const framework::App& app, const std::optional<std::string>& native_user_agent) {
  const auto start = clock().now_steady();
  // A sign-out after this point must win over this call's verdict.
  const std::int64_t signed_out_seen = signed_out_at().load();
  auto url = Url::parse(session_verify_url());
  if (!url) return fail("Could not parse the session verify URL: " + url.error());
  // The result is dropped on purpose: failing to store the user agent must not stop the check.
  if (native_user_agent) (void)store_page_user_agent(*native_user_agent);

  // Read here, on this blocking job's own thread: a job that waited for another job of
  // the pool could wait for ever once every thread of the pool waits the same way.
  auto read = read_session_cookies("verify_session");
  if (!read) return fail(read.error());
  const std::vector<SessionCookie> cookies = std::move(*read);
  log::info(kSessionTarget, "startup: session-cookie-read purpose=verify duration_ms={}", ms_since(start));

  const bool refresh = has_refresh_cookie_for_origin(cookies);
  add_redacted_breadcrumb("session", fmt::format("verify: {} Tessaran cookie(s) [{}], refresh={}", cookies.size(),
                                                 describe_cookie_identities(cookies), refresh ? "true" : "false"));
  // Answered without a request. Unlike a confirmed sign-out below, this leaves the cache, the
  // vault and the report tags as they were.
  if (!refresh) {
    add_redacted_breadcrumb("session", "verify: no refresh cookie");
    return false;
  }
  const std::string header = cookie_header_for_url(cookies, *url);
  const std::string agent = shell_user_agent(false);
  add_redacted_breadcrumb("session", "verify: requesting backend verdict");
  const auto request_start = clock().now_steady();
  // Asks for an uncompressed body because the client does not decompress and the JSON is parsed
  // below.
  auto response = verify_session_request(*url, header, agent, "identity");
  // Stays Indeterminate when no response came, so an outage takes the same branch as a 500.
  SessionVerdict verdict = SessionVerdict::Indeterminate;
  std::optional<nlohmann::ordered_json> user_data;
  if (response) {
    verdict = classify_verify_response(*response);
    if (verdict == SessionVerdict::Authenticated) user_data = extract_verify_user_data(response->body);
  }
  log::info(kSessionTarget, "startup: session-verify-request duration_ms={} total_ms={}", ms_since(request_start),
            ms_since(start));

  switch (verdict) {
    case SessionVerdict::Authenticated: {
      add_redacted_breadcrumb(
          "session", fmt::format("verify_tessaran_session: backend confirmed authenticated ({}ms)", ms_since(start)));
      tag_session_verdict("authenticated", user_data.has_value());
      if (user_data) {
        set_cached_user_data(app, std::move(user_data));
        add_redacted_breadcrumb("session", "verify_tessaran_session: cached userData for summary");
      } else {
        // No summary may show a former account.
        set_cached_user_data(app, std::nullopt);
        add_redacted_breadcrumb("session", "verify_tessaran_session: authenticated but verify body had no userData");
      }
      // The vault is saved only if no newer sign-out stands. Otherwise the cookies read before it
      // would be written back for the account that just left.
      if (end_post_logout_quiet_window(signed_out_seen)) {
        spawn_session_vault_save(vault_cookies_from_jar(cookies));
      } else {
        add_redacted_breadcrumb("session", "verify_tessaran_session: signed out during the check; vault left alone");
      }
      // A sign-out during the check (or since the window ended) wins: no summary may
      // show the account that signed out.
      if (signed_out_at().load() != 0) set_cached_user_data(app, std::nullopt);
      return true;
    }
    // An unreachable or failing backend must not sign the user out, so the cookies are still
    // saved. The cached userData and the quiet window are not touched, since nothing was
    // confirmed.
    case SessionVerdict::Indeterminate:
      add_redacted_breadcrumb("session", fmt::format("verify_tessaran_session: indeterminate, defaulting to signed in "
                                                     "({}ms)",
                                                     ms_since(start)));
      tag_session_verdict("indeterminate", false);
      spawn_session_vault_save(vault_cookies_from_jar(cookies));
      return true;
    case SessionVerdict::Unauthenticated:
      break;
  }
  record_shell_operation(ReportLevel::Warning, "session.verify-unauthenticated",
                         "Session verification confirmed an unauthenticated account",
                         {{"elapsed_ms", std::to_string(ms_since(start))}});
  tag_session_verdict("unauthenticated", false);
  // From here on, what ties the app to the account is dropped: summary tags, report user, cached
  // userData and the vault.
  reset_user_summary_tags();
  clear_crash_report_user();
  set_cached_user_data(app, std::nullopt);
  clear_session_vault_in_background();
  return false;
}

// Must not block, so it only reads the argument and starts the job; the call is answered later
// from on_done.
void verify_tessaran_session_command(framework::Invoke& call) {
  auto agent = call.optional_arg<std::string>("nativeUserAgent");
  if (!agent) return call.reject(agent.error());
  const framework::App app = call.app();
  // Everything after the argument blocks (cookie read, request): the blocking pool.
  auto task = runtime::global().spawn_blocking([app, agent = *agent] { return verify_tessaran_session(app, agent); });
  task.on_done([call](runtime::JoinResult<Result<bool>> done) {
    // Two layers can fail. A job that did not finish is rejected here with the prefix; an error
    // returned by the check itself travels inside the result to call.answer.
    if (!done) return call.reject(std::string(kCookieLookupPanicked) + done.error().message);
    call.answer(*done);
  });
}

// Stops at the first command that cannot be added and returns that error, so the ones after it are
// not registered. The two auth callback commands run on the main thread, the rest as tasks.
Result<void> add_session_commands(framework::CommandTable& table) {
  if (auto added = table.add("verify_tessaran_session", framework::RunOn::Task, verify_tessaran_session_command);
      !added) {
    return added;
  }
  if (auto added = table.add("start_auth_callback", framework::RunOn::Main, start_auth_callback_command); !added) {
    return added;
  }
  if (auto added = table.add("stop_auth_callback", framework::RunOn::Main, stop_auth_callback_command); !added) {
    return added;
  }
  if (auto added =
          table.add("fetch_tessaran_user_summary", framework::RunOn::Task, fetch_tessaran_user_summary_command);
      !added) {
    return added;
  }
  if (auto added = table.add("fetch_tessaran_avatar", framework::RunOn::Task, fetch_tessaran_avatar_command); !added) {
    return added;
  }
  return table.add("collect_audit_event", framework::RunOn::Task, collect_audit_event_command);
}

}  // namespace tessaran::session
