#include "session/app_cookie_jar.h"

namespace tessaran::session {
namespace {

class AppCookieJar final : public CookieJarBackend {
 public:
  explicit AppCookieJar(framework::App app) : app_(std::move(app)) {}

  bool has_main_webview() const override { return app_.get_webview("main").has_value(); }

  void get_all_cookies(std::function<void(Result<std::vector<SessionCookie>>)> reply) override {
    // A loop that ends before running this drops the reply uncalled.
    app_.post_to_main([app = app_, reply = std::move(reply)] {
      if (!app.get_webview("main")) return reply(fail("the main webview is gone"));
      auto cookies = app.platform().webviews().all_cookies();
      if (!cookies) return reply(fail(cookies.error()));
      std::vector<SessionCookie> out;
      out.reserve(cookies->size());
      for (const auto& cookie : *cookies) out.push_back(session_cookie_from_platform(cookie));
      reply(std::move(out));
    });
  }

  Result<void> set_cookie(const SessionCookie& cookie) override {
    app_.post_to_main([app = app_, cookie = platform_cookie_from_session(cookie)] {
      (void)app.platform().webviews().set_cookie(cookie);
    });
    return {};
  }

  Result<void> delete_cookie(const SessionCookie& cookie) override {
    app_.post_to_main([app = app_, cookie = platform_cookie_from_session(cookie)] {
      (void)app.platform().webviews().delete_cookie(cookie);
    });
    return {};
  }

 private:
  framework::App app_;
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

std::shared_ptr<CookieJarBackend> make_app_cookie_jar(framework::App app) {
  return std::make_shared<AppCookieJar>(std::move(app));
}

}  // namespace tessaran::session
