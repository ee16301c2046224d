#pragma once

// Sign-in completion: a one-shot HTTP listener on 127.0.0.1 to which the system
// browser is sent back after sign-in. It answers every request with a small page,
// and hands the first callback that carries the expected state and a code or an
// error to the shell page as `tessaran://auth-callback`, then stops. Connections are
// read side by side, each against its own deadlines, so one that idles or trickles
// never holds back the callback.
//
//   auto redirect = start_auth_callback(app, app.state<AuthCallbackState>(), state);
//   // "http://127.0.0.1:{port}/oauth/callback"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url/url.h"
#include "framework/app.h"
#include "framework/dispatch.h"
#include "session/session_state.h"

namespace tessaran::session {

inline constexpr std::string_view kAuthCallbackEvent = "tessaran://auth-callback";
inline constexpr std::size_t kMaxAuthStateBytes = 128;
inline constexpr std::size_t kMaxRequestLineBytes = 4096;

// How long a listener serves, how long one connection may take and how many are open.
struct AuthCallbackLimits {
  std::chrono::milliseconds total{300'000};
  // Each receive waits at most this long.
  std::chrono::milliseconds receive{2'000};
  // The whole request line of one connection, however its bytes trickle in.
  std::chrono::milliseconds connection{5'000};
  std::chrono::milliseconds poll{50};
  // Connections read at once; one more ends the one that has waited longest, as unreadable.
  std::size_t connections = 128;
};
// Tests only: the limits in force (nullopt: the defaults above).
void set_auth_callback_limits_for_test(std::optional<AuthCallbackLimits> limits);
// Tests only: listener threads not yet ended.
int running_auth_callback_listeners();

// Binds the listener, replaces (and stops) the previous one and starts serving.
// Gives the redirect address.
Result<std::string> start_auth_callback(const framework::App& app, AuthCallbackState& state,
                                        std::string_view expected_state);
// Stops the current listener, if any.
void stop_auth_callback(AuthCallbackState& state);

void start_auth_callback_command(framework::Invoke& call);
void stop_auth_callback_command(framework::Invoke& call);

// The first line of the received bytes without its line end; none when there is no line
// feed, the line is longer than the limit or not UTF-8.
std::optional<std::string> auth_callback_request_line(std::string_view received);
// The target of "GET {target} HTTP/1.x", or none.
std::optional<std::string> auth_callback_request_target(std::string_view line);
// Why a callback URL's query is refused ("state-mismatch", ...), or none for a good callback.
std::optional<std::string_view> auth_callback_rejection(const Url& url, std::string_view expected_state);

// The complete HTTP response of one answer: status line, headers and the page.
std::string auth_callback_response(std::string_view status, std::string_view message);

}  // namespace tessaran::session
