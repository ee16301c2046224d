#pragma once

// Blocking access to the main webview's cookie store from threads other than the main
// thread. The store is reached through a `CookieJarBackend`, which answers on the main
// thread; a caller waits at most 3 s, so a stuck main loop costs it 3 s, never a hang.
// Concurrent reads share one request in flight: a stuck loop piles nothing up; a read
// that follows a write never joins a request asked for before the write.
//
//   install_cookie_jar(std::make_shared<MyBackend>(...));   // once, at setup
//   auto cookies = read_webview_cookie_jar("sync", /*quiet=*/true);

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "session/cookies.h"

namespace tessaran::session {

inline constexpr std::string_view kNoMainWebview = "Main webview is not available";
inline constexpr std::string_view kJarTimedOut = "Timed out waiting for webview cookies";
// What a read gives once the run ends: the main loop that would answer it is gone.
inline constexpr std::string_view kJarEnding = "the program is ending";

class CookieJarBackend {
 public:
  virtual ~CookieJarBackend() = default;
  // Any thread, never blocks: whether a webview labelled `main` exists.
  virtual bool has_main_webview() const = 0;
  // Any thread: asks the main thread for every cookie of the store. `reply` is called
  // once on the main thread, or destroyed uncalled when the loop goes away.
  virtual void get_all_cookies(std::function<void(Result<std::vector<SessionCookie>>)> reply) = 0;
  // Any thread: queues one set request to the main thread, not awaited. A domain
  // beginning with "." sets a domain cookie, one without a host-only cookie. Fails
  // only when the request cannot be queued.
  virtual Result<void> set_cookie(const SessionCookie& cookie) = 0;
  // Any thread: queues the removal of the cookie with this name, domain and path (a
  // domain beginning with "." names the domain cookie, one without the host-only
  // cookie), not awaited. Fails only when the request cannot be queued.
  virtual Result<void> delete_cookie(const SessionCookie& cookie) = 0;
};

// The store in use; nullptr: no main webview. A store installed after
// end_cookie_jar_reads answers again.
void install_cookie_jar(std::shared_ptr<CookieJarBackend> backend);
// The end of the run, before it waits for the threads that read: the read in flight and
// every later one give kJarEnding at once, without a report.
void end_cookie_jar_reads();
std::shared_ptr<CookieJarBackend> installed_cookie_jar();

// Tests only: the wait limit (3 s otherwise).
void set_jar_wait_limit_for_test(std::chrono::milliseconds limit);

Result<std::vector<SessionCookie>> read_webview_cookie_jar(std::string_view caller, bool quiet);
bool write_webview_cookie_jar(const std::vector<StoredSessionCookie>& records);
// Queues the removal of one cookie (see CookieJarBackend::delete_cookie).
Result<void> delete_webview_cookie(const SessionCookie& cookie);
// The jar's cookies that apply to the verify URL, in jar order.
Result<std::vector<SessionCookie>> read_jar_session_cookies(std::string_view caller);

}  // namespace tessaran::session
