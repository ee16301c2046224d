/*
 * Carries cookie reads, writes and deletions to the application's main loop, and converts between
 * the session's cookie record and the platform's. Each of them locks the weak application handle,
 * then posts a task that locks it again when it runs, since the run may end in between. A read
 * hands its result to a callback once the web engine answers, while a write or deletion returns as
 * soon as its task is posted.
 */
#include "session/app_cookie_jar.h"

namespace tessaran::session {
namespace {

class AppCookieJar final : public CookieJarBackend {
 public:
  explicit AppCookieJar(const framework::App& app) : app_(app) {}

  bool has_main_webview() const override {
    auto app = app_.lock();
    return app && app->get_webview("main").has_value();
  }

  // A caller that waits for the reply needs its own way to stop waiting.
  void get_all_cookies(std::function<void(Result<std::vector<SessionCookie>>)> reply) override {
    auto app = app_.lock();
    if (!app) return;  // the run is over: the reply goes uncalled, as when the loop goes
    // A loop that ends before running this drops the reply uncalled.
    app->post_to_main([weak = app_, reply = std::move(reply)] {
      auto live = weak.lock();
      if (!live || !live->get_webview("main")) return reply(fail("the main webview is gone"));
      // Asked without waiting: the main thread goes on while the engine answers.
      live->platform().webviews().all_cookies_async(
          [reply = std::move(reply)](Result<std::vector<platform::Cookie>> cookies) {
            if (!cookies) return reply(fail(cookies.error()));
            std::vector<SessionCookie> out;
            out.reserve(cookies->size());
            for (const auto& cookie : *cookies) out.push_back(session_cookie_from_platform(cookie));
            reply(std::move(out));
          });
    });
  }

  // Success means that the task was posted; the platform's own result is dropped on the main
  // thread. The cookie is converted first, so the task holds a copy and not the caller's
  // reference.
  Result<void> set_cookie(const SessionCookie& cookie) override {
    auto app = app_.lock();
    if (!app) return fail(std::string(framework::kAppGone));
    app->post_to_main([weak = app_, cookie = platform_cookie_from_session(cookie)] {
      if (auto live = weak.lock()) (void)live->platform().webviews().set_cookie(cookie);
    });
    return {};
  }

  // Uses the same conversion as set_cookie, so a cookie without a path is deleted under "/", where
  // set_cookie would have put it.
  Result<void> delete_cookie(const SessionCookie& cookie) override {
    auto app = app_.lock();
    if (!app) return fail(std::string(framework::kAppGone));
    app->post_to_main([weak = app_, cookie = platform_cookie_from_session(cookie)] {
      if (auto live = weak.lock()) (void)live->platform().webviews().delete_cookie(cookie);
    });
    return {};
  }

 private:
  // Weak: the jar is process-wide and may outlive the run.
  framework::WeakApp app_;
};

}  // namespace

SessionCookie session_cookie_from_platform(const platform::Cookie& cookie) {
  SessionCookie out;
  out.name = cookie.name;
  out.value = cookie.value;
  if (!cookie.domain.empty()) out.domain = cookie.domain;
  out.path = cookie.path;
  out.expires_unix = cookie.expires_unix_secs;
  out.secure = cookie.secure;
  out.http_only = cookie.http_only;
  return out;
}

// Missing flags take the stricter value, true. A missing domain becomes an empty string, which
// session_cookie_from_platform leaves unset on the way back.
platform::Cookie platform_cookie_from_session(const SessionCookie& cookie) {
  platform::Cookie out;
  out.name = cookie.name;
  out.value = cookie.value;
  out.domain = cookie.domain.value_or("");
  out.path = cookie.path.value_or("/");
  out.expires_unix_secs = cookie.expires_unix;
  out.secure = cookie.secure.value_or(true);
  out.http_only = cookie.http_only.value_or(true);
  return out;
}

std::shared_ptr<CookieJarBackend> make_app_cookie_jar(const framework::App& app) {
  return std::make_shared<AppCookieJar>(app);
}

}  // namespace tessaran::session
