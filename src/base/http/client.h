#pragma once

// The one HTTP client of the program: a small libcurl wrapper shared by the
// product API, downloads, crash reports, the updater and the tool installer.
//
// A `Client` holds settings (time limits, redirect policy, proxies, user agent,
// https-only) and can be used from any number of threads at once; idle curl
// handles are pooled so connections to a host are reused. Each `send` or
// `stream` runs one exchange on the calling thread, blocking until it ends.
//
//   http::ClientConfig config;
//   config.connect_timeout = std::chrono::seconds(5);
//   config.total_timeout = std::chrono::seconds(20);
//   config.https_only = true;
//   auto client = http::Client::build(config);
//   if (!client) return fail("Could not build the client: {}", client.error().text());
//   http::Request request{.method = "GET", .url = "https://api.example/x"};
//   auto response = client->send(request);   // status, headers, collected body
//
// Redirects are never followed by curl: our code sees every hop and asks the
// client's `RedirectPolicy` (by default a 3xx comes back unchanged).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.h"

namespace tessaran::http {

// Header fields in the order they are sent or were received. Names compare
// without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}
  explicit Headers(std::vector<Field> fields) : fields_(std::move(fields)) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Drops every field of that name.
  void remove(std::string_view name);
  // The first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// What went wrong with an exchange. The kinds let callers decide on retries
// (for example: builder and redirect errors are final, connect errors are not).
enum class ErrorKind {
  Builder,   // a setting of the client or the request is invalid; nothing was sent
  Request,   // sending failed (refused scheme, connection dropped before an answer, ...)
  Connect,   // name resolution, TCP connect or proxy failure
  Tls,       // TLS handshake or certificate check failed
  Timeout,   // a connect, idle-read or total time limit elapsed
  Redirect,  // a redirect was refused (policy, https-only, non-http scheme)
  Status,    // made by error_for_status: the answer was 4xx/5xx
  Body,      // reading the body failed: truncated, too large, broken connection
  Decode,    // the body's content encoding could not be decoded
  Aborted,   // the caller's sink, head handler or progress callback stopped it
};

std::string_view error_kind_name(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string message, std::string url = {}, int status = 0)
      : kind_(kind), message_(std::move(message)), url_(std::move(url)), status_(status) {}

  ErrorKind kind() const { return kind_; }
  // The cause alone, without any URL ("connection refused").
  const std::string& message() const { return message_; }
  // The URL of the hop that failed, without user info, query or fragment.
  const std::string& url() const { return url_; }
  // The HTTP status of a Status error, else 0.
  int status() const { return status_; }

  // "<kind> error: <message>": for texts that must not carry the URL.
  std::string text() const;
  // "<kind> error for url (<url>): <message>": for logs.
  std::string describe() const;

  bool is_timeout() const { return kind_ == ErrorKind::Timeout; }

  // Whether the answer's head had arrived: the failure (a time limit, say) struck
  // while the body was arriving.
  bool during_body() const { return during_body_; }
  Error& set_during_body(bool value) {
    during_body_ = value;
    return *this;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string url_;
  int status_;
  bool during_body_ = false;
};

template <class T>
using HttpResult = Expected<T, Error>;

// ---------------------------------------------------------------------------
// Redirects

struct RedirectAttempt {
  int status = 0;                     // 301, 302, 303, 307 or 308
  std::string next_url;               // the Location, resolved against the current URL
  std::vector<std::string> previous;  // the first URL, then each followed location
};

// What a policy decides for one hop: follow it, hand the 3xx back as the
// answer, or fail the request with a Redirect error carrying `reason`.
class RedirectDecision {
 public:
  static RedirectDecision follow() { return RedirectDecision(Action::Follow, {}); }
  static RedirectDecision stop() { return RedirectDecision(Action::Stop, {}); }
  static RedirectDecision refuse(std::string reason) { return RedirectDecision(Action::Refuse, std::move(reason)); }

  enum class Action { Follow, Stop, Refuse };
  Action action() const { return action_; }
  const std::string& reason() const { return reason_; }

 private:
  RedirectDecision(Action action, std::string reason) : action_(action), reason_(std::move(reason)) {}
  Action action_;
  std::string reason_;
};

class RedirectPolicy {
 public:
  using Check = std::function<RedirectDecision(const RedirectAttempt&)>;

  // A 3xx answer is handed back unchanged. The default.
  static RedirectPolicy none();
  // Asks `check` for every hop.
  static RedirectPolicy custom(Check check);

  bool follows() const { return static_cast<bool>(check_); }
  RedirectDecision decide(const RedirectAttempt& attempt) const;

 private:
  Check check_;
};

// ---------------------------------------------------------------------------
// Settings

// Explicit proxies. When neither is set no proxy is used at all, whatever the
// environment says: callers that honour HTTP_PROXY and friends read them and
// pass them here.
struct ProxySettings {
  std::optional<std::string> http;   // for http:// URLs
  std::optional<std::string> https;  // for https:// URLs (tunnelled with CONNECT)
};

struct ClientConfig {
  // 0 means no limit of our own (curl's default of 300 s for connecting).
  std::chrono::milliseconds connect_timeout{0};
  // Longest wait for the next bytes from the server (the head or the next piece
  // of the body), re-armed by every byte that arrives. 0 means none.
  std::chrono::milliseconds read_timeout{0};
  // Whole request, every redirect hop and the whole body included. 0 means none.
  std::chrono::milliseconds total_timeout{0};
  RedirectPolicy redirect = RedirectPolicy::none();
  std::optional<std::string> user_agent;  // none: no User-Agent header is sent
  Headers default_headers;                // sent before each request's own headers
  ProxySettings proxy;
  // Refuses http:// URLs before connecting, and http redirects.
  bool https_only = false;
  // Certificate and host-name checks. Off only where a user setting explicitly asks.
  bool verify_tls = true;
};

// ---------------------------------------------------------------------------
// Requests and answers

// A body read from a file at send time; its length is the file's size then.
struct FileBody {
  std::filesystem::path path;
};

// A body pulled from a reader: `read` fills up to `size` bytes at `buffer` and
// returns how many it wrote (0 only at the end), or an error text. `length` must
// be exact. A stream cannot be re-sent, so a 307/308 answer to it is handed back.
// A `read` that throws ends the exchange as one that failed (a Request error with its text).
struct StreamBody {
  std::uint64_t length = 0;
  std::function<Expected<std::size_t, std::string>(char* buffer, std::size_t size)> read;
};

using Body = std::variant<std::monostate, std::string, FileBody, StreamBody>;

struct Progress {
  std::uint64_t downloaded = 0;
  std::uint64_t download_total = 0;  // 0 when unknown
  std::uint64_t uploaded = 0;
  std::uint64_t upload_total = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};  // after the client's default headers, in this order
  Body body{};
  // Longest body `send` collects; a longer one fails with a Body error.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Called now and then while the exchange runs; return false to cancel it.
  std::function<bool(const Progress&)> on_progress{};
};

// The answer without its body.
struct ResponseHead {
  int status = 0;
  Headers headers;
  std::string url;  // the URL that gave this answer (after followed redirects)
};

struct Response {
  int status = 0;
  Headers headers;
  std::string url;
  std::string body;
};

// For `stream`: `on_head` sees the final answer's head before any body byte
// (return false to stop before the body); `on_data` gets each piece of the
// body as it arrives (return false to abort). Both run on the calling thread. A handler
// (or a request's on_progress) that throws stops the exchange: an Aborted error with its text.
struct StreamHandlers {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view)> on_data;
};

// "304 Not Modified"; "<unknown status code>" for numbers without a standard phrase.
std::string status_text(int status);
// The standard reason phrase, or empty.
std::string_view reason_phrase(int status);

// A Status error for a 4xx or 5xx answer, else nothing.
std::optional<Error> error_for_status(const ResponseHead& head);

// The URL without user info, query and fragment, for logs and error texts.
std::string loggable_url(std::string_view url);

// A header name is an RFC 9110 token; a value holds no control characters
// besides tab (so no CR, LF or NUL can split a request).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

class Client {
 public:
  // Checks the settings (user agent, default headers, proxies) and builds the client.
  static HttpResult<Client> build(ClientConfig config);

  // One exchange; the body is collected (up to the request's max_body_bytes).
  // Every HTTP status is a success here; see error_for_status.
  HttpResult<Response> send(const Request& request) const;
  // One exchange with the body streamed to `handlers`. Gives the head of the
  // answer whose body was streamed.
  HttpResult<ResponseHead> stream(const Request& request, const StreamHandlers& handlers) const;

  struct Shared;

 private:
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------------------
// Test-only settings. Never set by anything outside a test program, except in a world
// build (below): no page, file or environment variable reaches them.

struct LoopbackRoute {
  std::string host;             // as it appears in URLs ("api.tessaran.test")
  std::uint16_t port = 443;     // the URL's port (443 for a URL without one)
  std::uint16_t loopback_port;  // where the stand-in server listens on 127.0.0.1
};

struct TestSettings {
  // PEM of the test CA, handed to curl as an in-memory CA (for servers and
  // HTTPS proxies alike).
  std::string extra_ca_pem;
  // Host and port pairs connected to 127.0.0.1 instead of being resolved.
  std::vector<LoopbackRoute> routes;
};

// Applies to every exchange of every client from now on, until cleared.
void set_test_settings_for_test(TestSettings settings);
void clear_test_settings_for_test();

// World builds only: the running world's hosts on loopback and its CA, set once by the
// program's start from the world's description. Other builds define no such entry (a call
// does not link); it is declared in every build so that this header reads the same in all.
void set_world_settings(TestSettings settings);

}  // namespace tessaran::http
