#pragma once

// Sign-out: forgets the session everywhere the program keeps a trace of it (the
// vault, the refresh cookies of the shared jar, the pages' web stores, the recorded
// tab URLs, the crash-report user), opens the post-logout quiet window, leaves a
// marker that carries it across a quick restart, and tells the shell page to show
// the login screen.
//
//   handle_user_signed_out(app);   // main thread, on the product's sign-out
//   restore_logout_marker(app, app::recent_sign_out_from_marker);   // once at setup

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "session/cookies.h"

namespace tessaran::session {

void handle_user_signed_out(const framework::App& app);
// The marker's content at start: the sign-out time to restore, or none to delete it.
using MarkerRule = std::function<std::optional<std::int64_t>(std::string_view text, std::int64_t now_secs)>;
void restore_logout_marker(const framework::App& app, const MarkerRule& recent_sign_out);

// A purge to run: its reason is the caller name of its first jar read ("logout" or
// "logout_marker_restore"). The purge is counted in at the gate when the work item is
// made and counted out when it is destroyed, run or not.
class LogoutPurge {
 public:
  LogoutPurge(framework::App app, std::string reason);
  ~LogoutPurge();
  LogoutPurge(LogoutPurge&& other) noexcept;
  LogoutPurge& operator=(LogoutPurge&&) = delete;
  LogoutPurge(const LogoutPurge&) = delete;
  LogoutPurge& operator=(const LogoutPurge&) = delete;
  const std::string& reason() const { return reason_; }

 private:
  framework::App app_;
  std::string reason_;
  bool counted_ = true;
};

// Counts a purge in, then runs it on a new detached thread.
void spawn_logout_purge(const framework::App& app, std::string reason);
// The body of the purge thread.
void purge_logout_cookies(LogoutPurge work);

bool is_purgeable_session_cookie(const SessionCookie& cookie);
// The purgeable cookies of the jar without repeats, each as its host-only form and
// then its domain form.
std::vector<SessionCookie> cookie_deletion_targets(const std::vector<SessionCookie>& jar);
std::string_view web_store_clear_script();
// The body of the sign-out notice thread: after 2 s, the shell is told the session expired.
void ask_shell_for_login_screen(const framework::App& app);

}  // namespace tessaran::session
