/*
 * Answers a native caller with the best session cookies to be had: the jar's own, or the vault's
 * when the jar fails or has lost the refresh cookie. The read first waits for running purges, then
 * takes the jar, and a selection that holds the refresh cookie is returned at once. Otherwise a
 * recent sign-out is honoured before the vault may be used. When other product cookies survived,
 * the backend is asked about the vaulted ones before they are written back to the jar.
 */
#include "session/read_cookies.h"

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/log/report_scope.h"
#include "crash/crash.h"
#include "session/cookie_jar.h"
#include "session/quiet_window.h"
#include "session/user_agent.h"
#include "session/vault.h"

namespace tessaran::session {
namespace {

// Atomic because a test may set it while a reader thread loads it.
std::atomic<std::int64_t> purge_wait_ms{20'000};

// Changes ASCII letters alone, whatever the locale; other bytes pass as they are. It serves the
// name comparison in the final merge.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<SessionCookie> from_stored(const std::vector<StoredSessionCookie>& records) {
  std::vector<SessionCookie> out;
  out.reserve(records.size());
  for (const auto& record : records) out.push_back(session_cookie_from_stored(record));
  return out;
}

// Lists names and no values, because the text goes into reports.
std::string names_of(const std::vector<StoredSessionCookie>& records) {
  std::string out;
  for (const auto& record : records) {
    if (!out.empty()) out += ", ";
    out += record.name;
  }
  return out;
}

}  // namespace

void set_purge_wait_limit_for_test(std::chrono::milliseconds limit) { purge_wait_ms = limit.count(); }

// The fixed fingerprint puts these events in one group whatever the caller or the cookies, which
// travel in the extras instead.
void report_wrapped_refresh_without_raw(std::string_view caller, std::string_view identities,
                                        std::string_view diagnostics) {
  auto hub = report::process_hub().fork();
  report::ReportEvent event;
  event.level = ReportLevel::Warning;
  event.message = "jar holds the wrapped refresh cookie without the raw one";
  event.fingerprint = {"session-wrapped-refresh-without-raw"};
  event.extras["caller"] = std::string(caller);
  event.extras["identities"] = std::string(identities);
  event.extras["diagnostics"] = std::string(diagnostics);
  (void)hub->capture_event(std::move(event));
}

// An unparsable URL also gives Indeterminate. read_session_cookies takes that as "sign-out not
// confirmed", so it keeps the vault.
SessionVerdict verdict_for_vaulted_cookies(const std::vector<StoredSessionCookie>& records) {
  auto url = Url::parse(session_verify_url());
  if (!url) return SessionVerdict::Indeterminate;
  const std::string header = cookie_header_for_url(from_stored(records), *url);
  if (header.empty()) return SessionVerdict::Indeterminate;
  return fetch_session_verdict(*url, header, shell_user_agent(false));
}

Result<std::vector<SessionCookie>> read_session_cookies(std::string_view caller) {
  // A timeout does not fail the read. The jar may then still show cookies that the purge is about
  // to delete.
  if (!wait_for_logout_purges(std::chrono::milliseconds(purge_wait_ms.load()))) {
    add_redacted_breadcrumb("session", "timed out waiting for the logout cookie purge; reading the jar as it stands");
  }
  auto url = Url::parse(session_verify_url());
  if (!url) return fail("Could not parse the session verify URL: " + url.error());
  const std::string who(caller);

  auto jar = read_webview_cookie_jar(caller, false);
  // The run ends: no vault is served and nothing is reported, the caller only stops.
  if (!jar && jar.error() == kJarEnding) return fail(std::move(jar.error()));
  if (!jar) {
    // This must come before the vault is touched, or a failed jar read would sign the user back
    // in. A sign-out 45 s ago gives a successful empty list here; one 75 s ago goes on to the
    // vault.
    if (in_post_logout_quiet_window()) {
      add_redacted_breadcrumb(
          "session",
          fmt::format("vault restore skipped after cookie read failure: user signed out recently (caller={})", who));
      clear_session_vault();
      return std::vector<SessionCookie>{};
    }
    // The vaulted cookies serve this answer only. Nothing is written to the jar, whose state is
    // unknown after the failed read.
    auto vaulted = restore_session_vault();
    if (!vaulted.empty()) {
      crash::report_once_per_run("cookie-read-failed-vault-served", ReportLevel::Warning,
                                 "webview cookie read failed, served vaulted cookies instead",
                                 {{"caller", who},
                                  {"error", redact_credentials(jar.error())},
                                  {"vaulted.count", std::to_string(vaulted.size())},
                                  {"vaulted.names", names_of(vaulted)}});
      return from_stored(vaulted);
    }
    crash::report_once_per_run("cookie-read-failed-vault-empty", ReportLevel::Error,
                               "webview cookie read failed with an empty vault — user will see the login screen",
                               {{"caller", who}, {"error", redact_credentials(jar.error())}});
    return fail(jar.error());
  }

  std::vector<SessionCookie> selection = select_session_cookies(*jar, *url);
  // The usual way out: neither the vault nor the quiet window is consulted when the jar has the
  // refresh cookie.
  if (has_refresh_cookie_for_origin(selection)) return selection;

  // Only a warning: control goes on to the quiet window and the vault, which may still supply the
  // raw cookie.
  if (!selection.empty()) {
    const std::string identities = describe_cookie_identities(selection);
    const std::string diagnostics = describe_session_cookies(selection);
    log_at_level(ReportLevel::Warning,
                 fmt::format("jar holds the wrapped refresh cookie without the raw one [{}]; the backend requires the "
                             "raw, so this session cannot be verified (caller={})",
                             diagnostics, who));
    // The log line above is written at each such read; the event goes out only when its key was
    // not seen before.
    if (!crash::report_key_seen_before("session-wrapped-refresh-without-raw")) {
      report_wrapped_refresh_without_raw(caller, identities, diagnostics);
    }
  }

  // Unlike after a failed read, the jar is known here, so the caller gets what it held rather than
  // an empty list.
  if (in_post_logout_quiet_window()) {
    add_redacted_breadcrumb("session", fmt::format("vault restore skipped: user signed out recently (caller={})", who));
    clear_session_vault();
    return selection;
  }

  // These two flags look at the whole jar, not at the selection, to tell a sign-out from a loss of
  // data. A jar that kept some product cookie but has no refresh name looks like a deliberate
  // deletion, so the backend is asked. An empty jar looks like a loss and goes straight to the
  // restore below.
  bool product_cookie = false;
  bool refresh_named = false;
  for (const auto& cookie : *jar) {
    std::optional<std::string> domain = cookie.domain;
    // One leading dot is dropped, so ".shop.test" and "shop.test" are judged alike.
    if (domain && !domain->empty() && domain->front() == '.') domain = domain->substr(1);
    product_cookie = product_cookie || is_product_cookie_domain(domain);
    refresh_named = refresh_named || is_refresh_cookie_name(cookie.name);
  }
  if (product_cookie && !refresh_named) {
    auto vaulted = restore_session_vault();
    if (vaulted.empty()) {
      add_redacted_breadcrumb(
          "session",
          fmt::format(
              "session cookies were removed from the jar and the vault is empty; nothing to restore (caller={})", who));
      return selection;
    }
    const SessionVerdict verdict = verdict_for_vaulted_cookies(vaulted);
    // Only this verdict clears the vault. Any other, Indeterminate included, falls through to the
    // restore, so that a backend that gives no clear answer does not cost the user the session.
    if (verdict == SessionVerdict::Unauthenticated) {
      crash::report_once_per_run("session-cookies-deleted-not-restored", ReportLevel::Info,
                                 "session cookies were removed while the rest of the jar survived and the backend "
                                 "confirms the session is gone; treating as a deliberate sign-out",
                                 {{"caller", who}});
      clear_session_vault();
      return selection;
    }
    crash::report_once_per_run("session-cookies-deleted-vault-kept", ReportLevel::Warning,
                               "session cookies were removed while the rest of the jar survived, but the backend did "
                               "not confirm a sign-out; keeping the vault and restoring",
                               {{"caller", who}, {"verdict", std::string(verdict_name(verdict))}});
  }

  auto vaulted = restore_session_vault();
  if (vaulted.empty()) return selection;
  crash::report_once_per_run(
      "webkit-lost-refresh-cookie", ReportLevel::Warning,
      "webview lost the refresh cookie, restoring the vaulted cookies",
      {{"caller", who}, {"vaulted.count", std::to_string(vaulted.size())}, {"vaulted.names", names_of(vaulted)}});
  // A successful write is not taken as proof: the jar is read again, and its answer is returned
  // alone only when the refresh cookie is really in it.
  if (write_webview_cookie_jar(vaulted)) {
    if (auto reread = read_jar_session_cookies(caller)) {
      if (has_refresh_cookie_for_origin(*reread)) {
        add_redacted_breadcrumb("session", fmt::format("webview accepted the restored refresh cookie [{}]",
                                                       describe_session_cookies(*reread)));
        return *reread;
      }
      // The newer read replaces the first selection even without the refresh cookie, so the merge
      // below starts from the jar's latest state.
      selection = std::move(*reread);
    }
  }
  // The jar did not take the cookies, so they are added to this answer only. A jar cookie wins
  // over a vaulted one of the same name, ignoring ASCII case: jar {a} with vault {A, b} gives a
  // and b.
  std::set<std::string> names;
  for (const auto& cookie : selection) names.insert(upper(cookie.name));
  for (const auto& record : vaulted) {
    if (!names.contains(upper(record.name))) selection.push_back(session_cookie_from_stored(record));
  }
  return selection;
}

}  // namespace tessaran::session
