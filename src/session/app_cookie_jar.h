#pragma once

// The cookie jar of the running program: the shared data store of its webviews, asked
// on the main thread through the application's loop. It holds the application weakly:
// once the run's application is gone it finds no main webview.
//
//   install_cookie_jar(make_app_cookie_jar(app));   // at setup

#include <memory>

#include "framework/app.h"
#include "session/cookie_jar.h"

namespace tessaran::session {

std::shared_ptr<CookieJarBackend> make_app_cookie_jar(const framework::App& app);

SessionCookie session_cookie_from_platform(const platform::Cookie& cookie);
platform::Cookie platform_cookie_from_session(const SessionCookie& cookie);

}  // namespace tessaran::session
