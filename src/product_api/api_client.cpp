/*
 * Turns an API path, the session's headers and an optional JSON body into one blocking exchange,
 * and its answer into a body or a SyncError. sync_api_request is the whole route: it takes the
 * shared client, has send_api_request check the stop flag, fetch the cookie and send, then applies
 * the status rules and scans 2xx bodies for an error envelope. A caller of send_api_request gets
 * the raw status and judges it itself. The base URL is process-wide state behind a mutex; request
 * URLs and the Referer both derive from it, so an override moves them together.
 */
#include "product_api/api_client.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/json_depth.h"
#include "base/log/log.h"
#include "base/utf8.h"

#ifndef TESSARAN_API_BASE_DEFAULT
#define TESSARAN_API_BASE_DEFAULT "https://www.tessaran.com/app/api"
#endif
#ifndef TESSARAN_APP_VERSION
#define TESSARAN_APP_VERSION "0.0.0"
#endif

namespace tessaran::product_api {
namespace {

// The size test makes back() valid on an empty text and keeps a lone "/"; "/app/api//" becomes
// "/app/api".
std::string trim_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string base_from_environment() {
  const char* value = std::getenv("TESSARAN_API_BASE");
  if (value == nullptr || *value == '\0') return TESSARAN_API_BASE_DEFAULT;
  auto parsed = Url::parse(value);
  // The base carries the session's cookies: anything but an https URL is ignored.
  if (!parsed || parsed->scheme() != "https" || parsed->query() || parsed->fragment()) {
    // A query or fragment would also swallow the path that api_url appends: "?x=1" followed by
    // "/p" is just a longer query.
    log::warn(kApiLogTarget, "sync: ignoring TESSARAN_API_BASE: it is not an https URL without query or fragment");
    return TESSARAN_API_BASE_DEFAULT;
  }
  return trim_trailing_slashes(value);
}

std::mutex base_mutex;
std::optional<std::string> base_value;     // guarded by base_mutex; computed once
std::optional<std::string> base_for_test;  // guarded by base_mutex

// An empty text passes, so an empty Retry-After is kept as an empty string rather than dropped.
bool is_visible_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

SyncError transport_error(const http::Error& error) {
  // text() never holds the URL: signed or private URLs stay out of error rows.
  // A body that stops arriving (a time limit while reading it) is a body read error,
  // not an unreachable server.
  if (error.kind() == http::ErrorKind::Body || (error.is_timeout() && error.during_body())) {
    return SyncError::api(fmt::format("could not read response body: {}", error.text()));
  }
  return SyncError::api(fmt::format("request failed: {}", error.text()));
}

}  // namespace

std::string default_api_user_agent() { return fmt::format("TessaranDesktop/{}", TESSARAN_APP_VERSION); }

// The test override wins over the cached value. The fallback is cached too, so a refused
// environment value is not parsed and warned about on each call. The result is a copy made under
// the lock, so a later override cannot change it in the caller's hands.
std::string api_base_url() {
  std::lock_guard<std::mutex> lock(base_mutex);
  if (base_for_test) return *base_for_test;
  if (!base_value) base_value = base_from_environment();
  return *base_value;
}

std::string product_home_url() {
  std::string base = api_base_url();
  // "/app/api" becomes "/app"; a base with another ending is used whole.
  if (base.ends_with("/api")) base.resize(base.size() - 4);
  return base;
}

void set_api_base_for_test(std::optional<std::string> base) {
  std::lock_guard<std::mutex> lock(base_mutex);
  base_for_test = std::move(base);
  // Dropping the cached value as well makes the next api_base_url read the environment again, so a
  // test can change the variable and then pass nullopt.
  if (!base_for_test) base_value.reset();
}

SyncResult<Url> api_url(std::string_view path) {
  // Plain joining: no slash is inserted, so a path without its leading "/" would run into the
  // base's last segment, or into the host name.
  const std::string joined = api_base_url() + std::string(path);
  auto parsed = Url::parse(joined);
  if (!parsed) return sync_fail(SyncError::api(fmt::format("invalid API URL ({}): {}", path, parsed.error())));
  return std::move(*parsed);
}

// Works byte by byte: "/" (0x2F) gives "%2F", and a two-byte UTF-8 character gives two escapes.
// "%" is escaped too, so text that is already encoded gets encoded again: "%2F" becomes "%252F".
// The loop variable must stay unsigned, or bytes from 0x80 up could index kHex with a negative
// number.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

SyncResult<std::string> api_path_with_reference(std::string_view pattern, std::string_view reference) {
  const std::size_t slot = pattern.find("{}");
  // Built before the reference is checked because the error text shows the path. Only the first
  // "{}" is filled; a pattern without one is kept as it is, though its reference must still pass
  // the check.
  const std::string path = slot == std::string_view::npos
                               ? std::string(pattern)
                               : std::string(pattern.substr(0, slot)) + encode_path_segment(reference) +
                                     std::string(pattern.substr(slot + 2));
  // Encoding does not help here: dots are unreserved, so "." and ".." come out of
  // encode_path_segment unchanged.
  if (reference.empty() || reference == "." || reference == "..") {
    return sync_fail(SyncError::api(
        fmt::format("invalid API URL ({}): the reference \"{}\" cannot be one path segment", path, reference)));
  }
  return path;
}

http::Headers api_request_headers(std::string_view cookie_header, std::string_view user_agent,
                                  const ApiHeaderList& extra_headers, bool has_json_body) {
  // "identity" asks the server for a body without compression.
  http::Headers headers{
      {"Accept", "application/json"},
      {"Cookie", std::string(cookie_header)},
      {"Referer", product_home_url()},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "identity"},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"User-Agent", std::string(user_agent)},
  };
  for (const auto& [name, value] : extra_headers) headers.add(name, value);
  if (has_json_body) headers.add("Content-Type", "application/json");
  return headers;
}

SyncResult<http::Client> sync_api_client() {
  static std::once_flag once;
  static std::optional<http::HttpResult<http::Client>> built;
  // The outcome is kept for the life of the process, a failure included: a failed build is
  // reported to later callers, not tried again. Threads arriving during the first build wait for
  // it.
  std::call_once(once, [] {
    http::ClientConfig config;
    config.connect_timeout = std::chrono::seconds(5);
    config.total_timeout = std::chrono::seconds(20);
    // A redirect comes back as a plain 3xx answer, which sync_api_request reports as an "HTTP 302:
    // ..." style error.
    config.redirect = http::RedirectPolicy::none();
    config.https_only = true;
    built = http::Client::build(std::move(config));
  });
  // No fallback to a client with looser settings: it could follow redirects with the cookies.
  if (!*built) return sync_fail(SyncError::api(fmt::format("request failed: {}", (*built).error().text())));
  return **built;
}

std::function<bool(const http::Progress&)> ApiContext::cancel_on_stop() const {
  if (!stop) return {};
  // The lambda holds its own shared_ptr to the flag, so the flag lives as long as the callback
  // even if the context is gone. The result is inverted because returning false is what cancels.
  return [flag = stop](const http::Progress&) { return !flag->load(); };
}

SyncResult<ApiResponse> send_api_request(const ApiContext& context, const http::Client& client, std::string_view method,
                                         const Url& url, const ApiHeaderList& extra_headers,
                                         const std::optional<nlohmann::json>& json_body, std::size_t max_body_bytes) {
  // Checked before the cookie is fetched, so a stopped engine neither asks for the session nor
  // sends.
  if (context.stopped()) return sync_fail(SyncError::api(std::string(kRequestStopped)));
  std::string cookie;
  if (context.cookie_header) {
    auto header = context.cookie_header(url);
    // A failing cookie reader ends the request; it is not sent without its session.
    if (!header) return sync_fail(SyncError::api(std::move(header.error())));
    cookie = std::move(*header);
  }
  const std::string user_agent = context.user_agent ? context.user_agent() : default_api_user_agent();

  http::Request request;
  request.method = std::string(method);
  request.url = url.href();
  request.max_body_bytes = max_body_bytes;
  request.on_progress = context.cancel_on_stop();
  request.headers = api_request_headers(cookie, user_agent, extra_headers, json_body.has_value());
  if (json_body) {
    // dump throws when a string is not valid UTF-8; the catch makes that an ordinary error before
    // anything is sent.
    try {
      // nlohmann objects keep their keys sorted, so the compact form has them ascending.
      request.body = json_body->dump();
    } catch (const std::exception& e) {
      return sync_fail(SyncError::api(fmt::format("could not encode request body: {}", e.what())));
    }
  }

  auto response = client.send(request);
  // Asked before the transport error is mapped, so a cancelled exchange reads as a stop and not as
  // a network failure. An answer that arrived whole is still returned, even if the stop came
  // meanwhile.
  if (!response && context.stopped()) return sync_fail(SyncError::api(std::string(kRequestStopped)));
  if (!response) return sync_fail(transport_error(response.error()));

  ApiResponse answer;
  answer.status = static_cast<std::uint16_t>(response->status);
  // A value with other bytes only leaves retry_after unset; the exchange still succeeds.
  if (auto retry_after = response->headers.get("Retry-After"); retry_after && is_visible_header_text(*retry_after)) {
    answer.retry_after = std::move(*retry_after);
  }
  answer.body = std::move(response->body);
  // Only logged here; the RateLimited error comes from api_status_error, for callers that apply
  // it.
  if (answer.status == 429) {
    log::warn(kApiLogTarget, "sync: zarith API rate limited (429), retry_after={}",
              answer.retry_after ? *answer.retry_after : std::string("-"));
  }
  return answer;
}

SyncResult<std::string> sync_api_request(const ApiContext& context, std::string_view method, const Url& url,
                                         const ApiHeaderList& extra_headers,
                                         const std::optional<nlohmann::json>& json_body, std::size_t max_body_bytes) {
  auto client = sync_api_client();
  if (!client) return sync_fail(std::move(client.error()));
  auto response = send_api_request(context, *client, method, url, extra_headers, json_body, max_body_bytes);
  if (!response) return sync_fail(std::move(response.error()));
  if (response->status >= 200 && response->status <= 299) {
    // A 200 answer with {"error": "x", "status": 401} ends as SessionExpired: the envelope's
    // status picks the error, not the HTTP one.
    if (auto envelope = error_envelope_status(response->body)) {
      log::warn(kApiLogTarget, "sync: zarith API returned HTTP {} with an error envelope in the body (status={})",
                response->status, *envelope);
      return sync_fail(api_status_error(*envelope, utf8::to_valid_lossy(response->body)));
    }
    return std::move(response->body);
  }
  return sync_fail(api_status_error(response->status, utf8::to_valid_lossy(response->body)));
}

SyncResult<nlohmann::json> parse_api_json(std::string_view body) {
  // A byte order mark is not JSON white space, whatever the parser would forgive.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return sync_fail(SyncError::api("could not parse API response: expected value at line 1 column 1"));
  }
  auto parsed = json_depth::parse_bounded_or_error(body);
  if (!parsed) return sync_fail(SyncError::api(fmt::format("could not parse API response: {}", parsed.error())));
  return std::move(*parsed);
}

// The first two kinds drop the body. For other statuses an HTML page leaves the snippet empty, so
// a proxy's 502 page reads "HTTP 502: ".
SyncError api_status_error(std::uint16_t status, std::string_view body_text) {
  if (status == 401 || status == 419) return SyncError::session_expired();
  if (status == 429) return SyncError::rate_limited();
  return SyncError::api(fmt::format("HTTP {}: {}", status, error_body_snippet(body_text)));
}

namespace {

// The top-level "error" and "status" members of an answer, found without building the
// whole answer as a value (a snapshot's is tens of megabytes): the other members'
// values are passed over as they are parsed.
class EnvelopeScan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // A null counts as a present member, so {"error": null, "status": 500} is still an envelope.
  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Keys below the top level leave member_ alone, so {"data": {"error": 1}} sets no error. member_
  // then holds until the next top-level key.
  bool key(string_t& name) override {
    if (depth_ == 1) {
      member_ = name == "error" ? Member::Error : name == "status" ? Member::Status : Member::Other;
    }
    return true;
  }
  // Returning false makes sax_parse return false, so a body that is not valid JSON counts as
  // having no envelope.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool object = false;
  bool has_error = false;
  std::optional<nlohmann::json> status;  // the last one, as a parsed value would keep it

 private:
  // None holds before the first top-level key, and throughout a top-level array, which has no keys
  // of its own.
  enum class Member { None, Error, Status, Other };

  // Takes every scalar but keeps only those at depth 1, which are direct members of the top-level
  // value. A body that is a bare scalar arrives at depth 0 and leaves `object` false.
  bool value(nlohmann::json scalar) {
    if (depth_ == 1) {
      if (member_ == Member::Error) has_error = true;
      if (member_ == Member::Status) status = std::move(scalar);
    }
    return true;
  }
  bool open(bool is_object) {
    // Ends the parse on nesting beyond the limit; such a body is then treated as having no
    // envelope.
    if (++depth_ > json_depth::kLimit) return false;
    if (depth_ == 1) {
      object = is_object;
    } else if (depth_ == 2) {
      // A container opened at depth 2 is itself a top-level member's value. The empty object
      // stored for "status" replaces an earlier duplicate, so {"status": 500, "status": {}} ends
      // without a usable status.
      if (member_ == Member::Error) has_error = true;
      if (member_ == Member::Status) status = nlohmann::json::object();  // no number
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  // Number of containers open at this moment; 1 means directly inside the top-level one.
  std::size_t depth_ = 0;
  Member member_ = Member::None;
};

}  // namespace

std::optional<std::uint16_t> error_envelope_status(std::string_view body) {
  EnvelopeScan scan;
  bool parsed = false;
  try {
    // The last argument is strict mode: text after the JSON value fails the parse.
    parsed = nlohmann::json::sax_parse(body, &scan, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !scan.object || !scan.has_error || !scan.status) return std::nullopt;
  const nlohmann::json& status = *scan.status;
  std::uint64_t number = 0;
  if (status.is_number_unsigned()) {
    number = status.get<std::uint64_t>();
  } else if (status.is_number_integer()) {
    const std::int64_t signed_number = status.get<std::int64_t>();
    if (signed_number < 0) return std::nullopt;
    number = static_cast<std::uint64_t>(signed_number);
  } else if (status.is_string()) {
    // A status may also be a string of decimal digits with one optional "+": "+404" gives 404,
    // while "", "+" and "4 04" give none.
    std::string_view digits = status.get_ref<const std::string&>();
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. After 1844674407370955161, a digit 5 still fits and
      // gives UINT64_MAX, while a 6 is refused.
      if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
      number = number * 10 + digit;
    }
  } else {
    // Fractional numbers, booleans, null and containers are no status; even 500.0 is refused.
    return std::nullopt;
  }
  // The range test must come before the cast, where 65937 would wrap to 401. A 2xx status inside
  // the envelope is no error, so the body stays a success.
  if (number > 65535 || (number >= 200 && number <= 299)) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

std::string error_body_snippet(std::string_view body_text) {
  const std::string_view trimmed = utf8::trim_white_space_start(body_text);
  // The longest marker has 9 characters, so a short head is enough to match and the rest of a long
  // body is not lowercased. Trimming first lets a page that starts with blank lines match too.
  const std::string head = utf8::to_ascii_lowercase(utf8::truncate_to_scalars(trimmed, 32));
  for (std::string_view marker : {"<!doctype", "<html", "<head", "<body"}) {
    if (std::string_view(head).starts_with(marker)) return {};
  }
  // The excerpt is taken from the body as received, not from the trimmed or lowercased copy.
  return log_excerpt(body_text, 300);
}

}  // namespace tessaran::product_api
