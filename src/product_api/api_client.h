#pragma once

// The product API request core: URLs under the API base, one exchange with the
// headers the product's own web page sends, and the mapping of answers to
// SyncError. Every call here blocks the calling thread for one exchange, so
// callers on the async runtime run them on its blocking pool. Nothing retries.
//
//   ApiContext context{.cookie_header = session_cookie_header_for};
//   auto url = api_url("/projects/folders/projects");
//   auto body = sync_api_request(context, "GET", *url, {}, std::nullopt);
//   auto value = parse_api_json(*body);

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/result.h"
#include "base/url/url.h"
#include "product_api/sync_error.h"

namespace tessaran::product_api {

inline constexpr std::string_view kApiLogTarget = "tessaran_desktop_lib::sync::api";

// What a request takes from the session and the shell.
struct ApiContext {
  // The Cookie header value for a URL, made of the session's refresh cookies, or
  // the cookie reader's error text. Unset (no session yet): the header goes out empty.
  std::function<Result<std::string>(const Url& url)> cookie_header;
  // The shell's user agent, asked per request (the page's agent may arrive later);
  // unset means default_api_user_agent().
  std::function<std::string()> user_agent;
  // Set when the requests must end (the engine stops): none starts, one under way is cut
  // short. Unset: nothing stops them.
  std::shared_ptr<const std::atomic<bool>> stop;

  bool stopped() const { return stop && stop->load(); }
  // For a request's on_progress: cancels the exchange once stopped (empty when unset).
  std::function<bool(const http::Progress&)> cancel_on_stop() const;
};

// The error of a request refused or cut short by the context's stop.
inline constexpr std::string_view kRequestStopped = "request failed: the sync is stopping";

// "TessaranDesktop/<version>".
std::string default_api_user_agent();

// The API base without a trailing "/": TESSARAN_API_BASE when it holds an https
// URL, else the built-in default (the product's web origin and "/app/api"). Read
// once per process.
std::string api_base_url();
// The base with one trailing "/api" removed: the Referer of every request.
std::string product_home_url();
// Replaces the base for the rest of the test program; nullopt goes back to the
// environment and the default.
void set_api_base_for_test(std::optional<std::string> base);

// The base followed directly by `path` (which begins with "/").
// Api "invalid API URL ({path}): {reason}" when that is not a URL.
SyncResult<Url> api_url(std::string_view path);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, so the text stays one segment.
std::string encode_path_segment(std::string_view text);
// `pattern` with its one "{}" replaced by the encoded reference. A reference that
// is empty, "." or ".." would name another endpoint once dot segments are
// resolved, so it is refused (nothing is sent) with the "invalid API URL" text.
SyncResult<std::string> api_path_with_reference(std::string_view pattern, std::string_view reference);

using ApiHeaderList = std::vector<std::pair<std::string, std::string>>;

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;
  // Only when every byte is visible ASCII or a tab.
  std::optional<std::string> retry_after;
};

// The headers of one request in the order they are sent.
http::Headers api_request_headers(std::string_view cookie_header, std::string_view user_agent,
                                  const ApiHeaderList& extra_headers, bool has_json_body);

// The shared client of sync_api_request: 5 s to connect, 20 s per request,
// redirects handed back, https only. Built once.
SyncResult<http::Client> sync_api_client();

// The longest API answer read, unless an endpoint names its own cap.
inline constexpr std::size_t kMaxApiBodyBytes = 16 * 1024 * 1024;

// One exchange on `client`; succeeds for every HTTP status. A body longer than
// `max_body_bytes` fails the exchange.
SyncResult<ApiResponse> send_api_request(const ApiContext& context, const http::Client& client, std::string_view method,
                                         const Url& url, const ApiHeaderList& extra_headers,
                                         const std::optional<nlohmann::json>& json_body,
                                         std::size_t max_body_bytes = kMaxApiBodyBytes);

// One exchange on sync_api_client with the status rules applied: the body of a
// 2xx answer without an error envelope, else the mapped SyncError.
SyncResult<std::string> sync_api_request(const ApiContext& context, std::string_view method, const Url& url,
                                         const ApiHeaderList& extra_headers,
                                         const std::optional<nlohmann::json>& json_body,
                                         std::size_t max_body_bytes = kMaxApiBodyBytes);

// The body as exactly one JSON value ("could not parse API response: {}").
SyncResult<nlohmann::json> parse_api_json(std::string_view body);

// 401/419: SessionExpired; 429: RateLimited; else Api "HTTP {}: {snippet}".
SyncError api_status_error(std::uint16_t status, std::string_view body_text);

// The status of an error envelope ({"error": ..., "status": N}) in a 2xx body.
std::optional<std::uint16_t> error_envelope_status(std::string_view body);

// What of an error body is worth showing: nothing for an HTML page, else at most
// its first 300 characters.
std::string error_body_snippet(std::string_view body_text);

}  // namespace tessaran::product_api
