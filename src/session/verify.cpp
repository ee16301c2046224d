/*
 * Asks the backend whether the session still stands and keeps the HTTP clients used for that.
 * fetch_session_verdict joins the two halves: verify_session_request returns a response or
 * nothing, and classify_verify_response turns the status into a verdict. No response counts as
 * Indeterminate, so a network fault is not taken for a sign-out. The clients live in one
 * mutex-guarded state, are built on first use from the same base settings, and are handed out as
 * copies.
 */
#include "session/verify.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log/log.h"
#include "crash/crash.h"
#include "product_api/product_api.h"

namespace tessaran::session {
namespace {

// Entries in `limited` are keyed by milliseconds and stay for the run, so each distinct limit
// costs one kept client.
struct ClientState {
  std::mutex mutex;
  std::optional<http::Client> shared;                                // guarded by mutex
  std::optional<http::Client> verify;                                // guarded by mutex
  std::chrono::milliseconds verify_limit{std::chrono::seconds(10)};  // guarded by mutex
  std::map<std::chrono::milliseconds::rep, http::Client> limited;    // guarded by mutex
};

// A function-local static is built on the first call, and C++ makes that safe when several threads
// arrive together.
ClientState& clients() {
  static ClientState state;
  return state;
}

// Sets no whole-exchange limit; callers add one where they need it. Redirects must stay off for
// the verdict: a 302 to a page answering 200 would otherwise read as Authenticated, while the bare
// 302 is Indeterminate.
http::ClientConfig api_config() {
  http::ClientConfig config;
  config.connect_timeout = std::chrono::seconds(5);
  config.redirect = http::RedirectPolicy::none();
  return config;
}

// The shared client's settings with the verify request's whole-exchange limit.
Result<http::Client> verify_client() {
  // Held across the build, so first callers cannot build two clients, and the limit used is the
  // one in force when the client is kept. A failed build is not kept; the next call tries again.
  std::lock_guard<std::mutex> lock(clients().mutex);
  if (clients().verify) return *clients().verify;
  auto config = api_config();
  config.total_timeout = clients().verify_limit;
  auto built = http::Client::build(config);
  if (!built) return fail("Could not build the Tessaran API client: " + built.error().text());
  clients().verify = *built;
  return *built;
}

// Tab and bytes 32 to 126 pass. A UTF-8 byte such as 0xC3 (195) or a newline (10) fails; empty
// text passes.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

std::string_view verdict_name(SessionVerdict verdict) {
  switch (verdict) {
    case SessionVerdict::Authenticated:
      return "Authenticated";
    case SessionVerdict::Unauthenticated:
      return "Unauthenticated";
    case SessionVerdict::Indeterminate:
      break;
  }
  return "Indeterminate";
}

Result<http::Client> build_api_client() {
  {
    // Released before the build, so a slow build does not hold up users of the other clients.
    std::lock_guard<std::mutex> lock(clients().mutex);
    if (clients().shared) return *clients().shared;
  }
  auto built = http::Client::build(api_config());
  if (!built) return fail("Could not build the Tessaran API client: " + built.error().text());
  std::lock_guard<std::mutex> lock(clients().mutex);
  // Another thread may have built one meanwhile. The first kept wins and this one is dropped, so
  // callers share a single client.
  if (!clients().shared) clients().shared = *built;
  return *clients().shared;
}

Result<http::Client> api_client_with_limit(std::chrono::milliseconds limit) {
  // Must come before the lock below: build_api_client takes the same non-recursive mutex and would
  // deadlock under it. Only its error is used here.
  if (auto shared = build_api_client(); !shared) return shared;
  std::lock_guard<std::mutex> lock(clients().mutex);
  // Keyed by the count, so limits of 2 s and 2000 ms find the same client.
  if (auto it = clients().limited.find(limit.count()); it != clients().limited.end()) return it->second;
  auto config = api_config();
  config.total_timeout = limit;
  auto built = http::Client::build(config);
  if (!built) return fail("Could not build the Tessaran API client: " + built.error().text());
  clients().limited.emplace(limit.count(), *built);
  return *built;
}

void set_verify_timeout_for_test(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(clients().mutex);
  clients().verify_limit = limit;
  // The limit is fixed into a client when it is built, so the kept one is dropped and the next
  // request builds another.
  clients().verify.reset();
}

std::optional<http::Response> verify_session_request(const Url& url, std::string_view cookie_header,
                                                     std::string_view user_agent, std::string_view accept_encoding) {
  auto client = verify_client();
  if (!client) return std::nullopt;
  http::Request request;
  request.method = "GET";
  request.url = url.href();
  request.headers = http::Headers{{"User-Agent", std::string(user_agent)},
                                  {"Accept", "application/json"},
                                  {"Cookie", std::string(cookie_header)},
                                  {"Referer", product_api::product_home_url()},
                                  {"Accept-Language", "en-US,en;q=0.9"},
                                  {"Accept-Encoding", std::string(accept_encoding)},
                                  {"Sec-Fetch-Dest", "empty"},
                                  {"Sec-Fetch-Mode", "cors"},
                                  {"Sec-Fetch-Site", "same-origin"}};
  // A header value that could split the request fails the send, as any other fault.
  for (const auto& [name, value] : request.headers) {
    // Only the header's name is logged, since the value may be the session's cookies.
    if (!http::is_valid_header_value(value)) {
      add_redacted_breadcrumb("session", fmt::format("auth/verify request failed (timeout=false, connect=false): "
                                                     "invalid header value for {}",
                                                     name));
      return std::nullopt;
    }
  }
  auto response = client->send(request);
  if (!response) {
    const auto& error = response.error();
    add_redacted_breadcrumb(
        "session",
        fmt::format("auth/verify request failed (timeout={}, connect={}): {}", error.is_timeout() ? "true" : "false",
                    error.kind() == http::ErrorKind::Connect ? "true" : "false", error.text()));
    return std::nullopt;
  }
  return std::move(*response);
}

SessionVerdict classify_verify_response(const http::Response& response) {
  // So 204 is signed in, 401 and 419 are signed out, and 302, 403 or 500 settle nothing and fall
  // through to a report.
  if (response.status >= 200 && response.status <= 299) return SessionVerdict::Authenticated;
  if (response.status == 401 || response.status == 419) return SessionVerdict::Unauthenticated;
  const auto type = response.headers.get("Content-Type");
  crash::report_once_per_run("verify-non-definitive", ReportLevel::Warning, "auth/verify answered non-definitive",
                             {{"http.status", http::status_text(response.status)},
                              {"content.type", type && visible_ascii(*type) ? *type : "-"}});
  return SessionVerdict::Indeterminate;
}

SessionVerdict fetch_session_verdict(const Url& url, std::string_view cookie_header, std::string_view user_agent) {
  // Compressed encodings are fine here because only the status is looked at; the body is not
  // decoded.
  auto response = verify_session_request(url, cookie_header, user_agent, "gzip, deflate, br");
  if (!response) return SessionVerdict::Indeterminate;
  return classify_verify_response(*response);
}

}  // namespace tessaran::session
