#pragma once

// The product API client of the session code and the `auth/verify` request: browser-
// like headers in a fixed order, the session's cookies in an explicit Cookie header,
// no redirects followed, and a verdict from the status code alone.
//
//   auto url = Url::parse(session_verify_url());
//   SessionVerdict verdict = fetch_session_verdict(*url, cookie_header_for_url(cookies, *url), ua);

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/result.h"
#include "base/url/url.h"

namespace tessaran::session {

enum class SessionVerdict { Authenticated, Unauthenticated, Indeterminate };
std::string_view verdict_name(SessionVerdict verdict);

// The shared client: 5 s to connect, redirects handed back, no agent, no cookies, no
// decompression. Built on first success and kept.
Result<http::Client> build_api_client();
// The shared client's settings with a whole-exchange limit of `limit` per request.
Result<http::Client> api_client_with_limit(std::chrono::milliseconds limit);

// Tests only: the whole-exchange limit of the verify request (10 s otherwise).
void set_verify_timeout_for_test(std::chrono::milliseconds limit);

// The response with its body (read only when the caller wants it), or none when the
// client cannot be built or the exchange failed (with a breadcrumb).
std::optional<http::Response> verify_session_request(const Url& url, std::string_view cookie_header,
                                                     std::string_view user_agent, std::string_view accept_encoding);
SessionVerdict classify_verify_response(const http::Response& response);
SessionVerdict fetch_session_verdict(const Url& url, std::string_view cookie_header, std::string_view user_agent);

}  // namespace tessaran::session
