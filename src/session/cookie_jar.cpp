#include "session/cookie_jar.h"

#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/lifecycle.h"
#include "base/log/log.h"
#include "base/log/secrets.h"
#include "base/reply.h"
#include "crash/crash.h"

namespace tessaran::session {
namespace {

using JarList = Result<std::vector<SessionCookie>>;

struct JarState {
  std::mutex mutex;
  std::shared_ptr<CookieJarBackend> backend;          // guarded by mutex
  std::optional<reply::Receiver<JarList>> in_flight;  // guarded by mutex
  // The in-flight read's sending end too, so that the end of the run can answer it.
  std::optional<reply::WeakSender<JarList>> in_flight_sender;  // guarded by mutex
  bool ending = false;                                         // guarded by mutex
  // Counts writes queued; a read joins the one in flight only when no write was queued
  // since it was asked for, so a read after a write always sees the write.
  std::uint64_t writes = 0;                                  // guarded by mutex
  std::uint64_t in_flight_writes = 0;                        // guarded by mutex
  std::chrono::milliseconds limit{std::chrono::seconds(3)};  // guarded by mutex
};

// Never destroyed: threads of a run may still read it at exit. A store holds no
// application (the program's holds it weakly), so a replaced one simply goes.
JarState& jar() {
  static auto* state = new JarState;
  return *state;
}

constexpr std::string_view kTimeoutMessage = "webview cookie read timed out after 3s (webview runtime unresponsive)";

// "<n>s ago" from the main thread's heartbeat, or "none yet" before the first beat.
std::string heartbeat_age_text() {
  const std::int64_t beat = main_thread_beat().load();
  if (beat == 0) return "none yet";
  std::int64_t age = 0;
  if (__builtin_sub_overflow(unix_now_secs(), beat, &age)) {
    age = beat < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return fmt::format("{}s ago", age);
}

void report_timeout(std::string_view caller, bool quiet) {
  if (quiet) {
    add_redacted_breadcrumb(
        "session",
        fmt::format("webview cookie read timed out after 3s (webview runtime unresponsive; caller={})", caller));
    return;
  }
  if (crash::report_key_seen_before("cookie-read-timeout")) {
    add_redacted_breadcrumb("session", fmt::format("deduped cookie-read-timeout at error: {} [{}]", kTimeoutMessage,
                                                   format_log_fields({{"caller", std::string(caller)}})));
    return;
  }
  record_shell_operation(ReportLevel::Error, "cookie-read-timeout", kTimeoutMessage,
                         {{"caller", std::string(caller)},
                          {"main_thread.phase", std::string(app_phase_name(current_app_phase()))},
                          {"main_thread.heartbeat", heartbeat_age_text()}});
}

}  // namespace

void install_cookie_jar(std::shared_ptr<CookieJarBackend> backend) {
  std::shared_ptr<CookieJarBackend> replaced;
  std::optional<reply::Receiver<JarList>> abandoned;
  // Declared before the lock: the replaced store goes once the lock is released.
  std::lock_guard<std::mutex> lock(jar().mutex);
  replaced = std::exchange(jar().backend, std::move(backend));
  abandoned = std::exchange(jar().in_flight, std::nullopt);
  jar().in_flight_sender.reset();
  jar().ending = false;
}

void end_cookie_jar_reads() {
  std::optional<reply::WeakSender<JarList>> pending;
  {
    std::lock_guard<std::mutex> lock(jar().mutex);
    jar().ending = true;
    pending = std::exchange(jar().in_flight_sender, std::nullopt);
  }
  // The first answer wins: one the main loop sends later finds this one given.
  if (pending) pending->send(fail(std::string(kJarEnding)));
}

std::shared_ptr<CookieJarBackend> installed_cookie_jar() {
  std::lock_guard<std::mutex> lock(jar().mutex);
  return jar().backend;
}

void set_jar_wait_limit_for_test(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(jar().mutex);
  jar().limit = limit;
}

Result<std::vector<SessionCookie>> read_webview_cookie_jar(std::string_view caller, bool quiet) {
  std::optional<reply::Receiver<JarList>> answer;
  std::optional<reply::Sender<JarList>> sender;
  std::chrono::milliseconds limit;
  std::shared_ptr<CookieJarBackend> backend;
  {
    std::lock_guard<std::mutex> lock(jar().mutex);
    limit = jar().limit;
    backend = jar().backend;
    if (jar().ending) return fail(std::string(kJarEnding));
    if (!backend || !backend->has_main_webview()) return fail(std::string(kNoMainWebview));
    if (jar().in_flight && jar().in_flight_writes == jar().writes && !jar().in_flight->settled()) {
      answer = *jar().in_flight;
    } else {
      auto [send, receive] = reply::channel<JarList>();
      jar().in_flight_sender.emplace(send.weak());
      sender.emplace(std::move(send));
      answer.emplace(receive);
      jar().in_flight = std::move(receive);
      jar().in_flight_writes = jar().writes;
    }
  }
  if (sender) {
    // The sender lives in the reply: a reply dropped uncalled tells every waiter at once
    // that no answer will come.
    backend->get_all_cookies([sender = std::move(*sender)](JarList list) {
      if (!list) list = fail("Could not inspect WebKit cookies: " + list.error());
      sender.send(std::move(list));
    });
  }
  if (auto list = answer->wait_for(limit)) {
    // The product's cookies are the session's secrets: none of their values may reach a log.
    if (*list) {
      for (const auto& cookie : **list) {
        if (is_product_cookie_domain(cookie.domain)) log::register_secret(cookie.value);
      }
    }
    return std::move(*list);
  }
  // Nothing came in time; when the run ended meanwhile, that is why.
  {
    std::lock_guard<std::mutex> lock(jar().mutex);
    if (jar().ending) return fail(std::string(kJarEnding));
  }
  report_timeout(caller, quiet);
  return fail(std::string(kJarTimedOut));
}

namespace {

void count_write() {
  std::lock_guard<std::mutex> lock(jar().mutex);
  ++jar().writes;
}

}  // namespace

Result<void> delete_webview_cookie(const SessionCookie& cookie) {
  auto backend = installed_cookie_jar();
  if (!backend || !backend->has_main_webview()) return fail(std::string(kNoMainWebview));
  auto queued = backend->delete_cookie(cookie);
  count_write();
  return queued;
}

// GCC 12 at -O3 warns of an overlap in the `"." + std::string` it inlines here (GCC bug
// 105329): a false positive, the two strings never share storage. The warning may be placed
// anywhere in the function, so the whole function is covered (clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
bool write_webview_cookie_jar(const std::vector<StoredSessionCookie>& records) {
  std::string names;
  for (const auto& record : records) {
    if (!names.empty()) names += ", ";
    names += record.name;
  }
  auto backend = installed_cookie_jar();
  bool accepted = false;
  if (backend && backend->has_main_webview()) {
    accepted = true;
    for (const auto& record : records) {
      SessionCookie cookie = session_cookie_from_stored(record);
      if (cookie.domain) {
        std::string_view bare = *cookie.domain;
        while (!bare.empty() && bare.front() == '.') bare.remove_prefix(1);
        if (!bare.empty()) {
          cookie.domain = "." + std::string(bare);
        } else {
          cookie.domain = cookie.domain->substr(1);
        }
      }
      auto queued = backend->set_cookie(cookie);
      count_write();
      if (!queued) {
        log::warn("tessaran_desktop_lib::session", "session vault: could not restore {}: {}", record.name,
                  queued.error());
        add_redacted_breadcrumb("session", "vault restore failed for " + record.name);
        accepted = false;
      }
    }
  }
  add_redacted_breadcrumb("session", fmt::format("vault restore: {} cookie(s) [{}], accepted={}", records.size(), names,
                                                 accepted ? "true" : "false"));
  return accepted;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Result<std::vector<SessionCookie>> read_jar_session_cookies(std::string_view caller) {
  auto url = Url::parse(session_verify_url());
  if (!url) return fail("Could not parse the session verify URL: " + url.error());
  auto cookies = read_webview_cookie_jar(caller, false);
  if (!cookies) return fail(cookies.error());
  return select_session_cookies(*cookies, *url);
}

}  // namespace tessaran::session
