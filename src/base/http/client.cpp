/*
 * Runs HTTP exchanges on libcurl and follows redirects itself instead of leaving them to curl.
 * Client::send and Client::stream wrap their sinks in a BodyTarget and call run_exchange, which
 * leases a pooled handle and performs one curl transfer per hop. A Hop carries the input to the
 * callbacks and brings back the answer, the next URL or the error that stopped curl. At the end of
 * a head, head_done decides whether the body goes to the caller or is discarded. Client::build
 * checks the configuration beforehand, so the exchange uses it as it stands.
 */
#include "base/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tessaran::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Also strips the line ending that curl leaves on a raw header line. The result is a view into the
// input, so header_line copies it before curl reuses its buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// 30000 ms gives "30 s", while 1500 ms is not a whole number of seconds and gives "1500 ms".
std::string format_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Both build and run_exchange come through here, since curl has to be initialised before its other
// calls. call_once makes a second thread wait until the first has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- test settings -------------------------------------------------------

std::mutex& test_settings_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Touch the slot only with test_settings_mutex held. What it points to is const, so a copied
// pointer can be read without the lock.
std::shared_ptr<const TestSettings>& test_settings_slot() {
  static std::shared_ptr<const TestSettings> slot;
  return slot;
}
// Gives a copy of the pointer, null when nothing is set. The copy keeps the settings alive for a
// running exchange even when they are replaced or cleared meanwhile.
std::shared_ptr<const TestSettings> current_test_settings() {
  std::lock_guard<std::mutex> lock(test_settings_mutex());
  return test_settings_slot();
}

// ---- URL helpers on curl's URL parser --------------------------------------

struct UrlHandle {
  // Null when curl is out of memory, so users test h before they set a URL. Copying is deleted
  // because two owners would clean up the same handle.
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // Gives nothing when the URL lacks the part. The string belongs to curl, so it is copied and
  // then released with curl_free.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string value(out);
    curl_free(out);
    return value;
  }
};

// port holds the scheme's default when the URL names none, so an https URL without a port and one
// with port 443 have the same origin.
struct UrlParts {
  std::string full;
  std::string scheme;
  std::string host;
  std::string port;
};

// CURLU_NON_SUPPORT_SCHEME lets schemes parse that curl cannot speak. The callers check the scheme
// afterwards and can then name it in an error of their own.
Expected<UrlParts, std::string> parse_url(const std::string& url) {
  UrlHandle u;
  if (u.h == nullptr) return tl::unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return tl::unexpected(std::string(curl_url_strerror(rc)));
  UrlParts parts;
  parts.full = u.get(CURLUPART_URL).value_or(url);
  parts.scheme = u.get(CURLUPART_SCHEME).value_or("");
  parts.host = u.get(CURLUPART_HOST).value_or("");
  parts.port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return parts;
}

// The Location of a redirect resolved against the URL that answered.
Expected<std::string, std::string> resolve_location(const std::string& base, const std::string& location) {
  UrlHandle u;
  if (u.h == nullptr) return tl::unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    // Setting a URL on a handle that already holds one resolves the new one against it: base path
    // /a/b with the location "c" becomes /a/c. CURLU_URLENCODE accepts locations with raw spaces,
    // which some servers send.
    rc = curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  }
  if (rc != CURLUE_OK) return tl::unexpected(std::string(curl_url_strerror(rc)));
  auto full = u.get(CURLUPART_URL);
  if (!full) return tl::unexpected(std::string("unusable location"));
  return *full;
}

// Other 3xx answers, such as 304, go to the caller like any ordinary answer.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that must not follow a redirect to another origin.
bool is_sensitive_header(std::string_view name) {
  using utf8::equals_ignore_ascii_case;
  // Header names are case-insensitive in HTTP, so "cookie" has to match too.
  return equals_ignore_ascii_case(name, "Authorization") || equals_ignore_ascii_case(name, "Cookie") ||
         equals_ignore_ascii_case(name, "Cookie2") || equals_ignore_ascii_case(name, "Proxy-Authorization") ||
         equals_ignore_ascii_case(name, "WWW-Authenticate");
}

// Framing headers are curl's to write, so a caller can never make the declared
// length disagree with the body.
bool is_framing_header(std::string_view name) {
  return utf8::equals_ignore_ascii_case(name, "Content-Length") ||
         utf8::equals_ignore_ascii_case(name, "Transfer-Encoding");
}

// Stops at the first bad header. The error carries no URL; run_exchange adds one when it checks
// the headers of a request, while build checks the defaults before there is any request.
Expected<void, Error> validate_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name)) {
      return tl::unexpected(Error(ErrorKind::Builder, "invalid header name"));
    }
    if (!is_valid_header_value(value)) {
      // The value itself may be a secret, so only the name is named.
      return tl::unexpected(Error(ErrorKind::Builder, fmt::format("invalid value for header {}", name)));
    }
    if (is_framing_header(name)) {
      return tl::unexpected(Error(ErrorKind::Builder, fmt::format("header {} is written by the client itself", name)));
    }
  }
  return {};
}

// HTTP allows the same characters in a method as in a header name, so the one check serves both.
bool is_valid_method(std::string_view method) { return !method.empty() && is_valid_header_name(method); }

// A plain "host:3128" counts as an http proxy. Validation and run_exchange both go through here,
// so curl gets the same text that was checked.
std::string normalize_proxy(const std::string& proxy) {
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

// No proxy at all is valid and means a direct connection. An empty string is an error, not a
// second way to say none.
Expected<void, Error> validate_proxy(const std::optional<std::string>& proxy) {
  if (!proxy) return {};
  if (!is_valid_header_value(*proxy) || proxy->empty()) {
    return tl::unexpected(Error(ErrorKind::Builder, "invalid proxy URL"));
  }
  auto parts = parse_url(normalize_proxy(*proxy));
  if (!parts) return tl::unexpected(Error(ErrorKind::Builder, fmt::format("invalid proxy URL: {}", parts.error())));
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  // The parser lets unknown schemes through, so they have to be refused here.
  if (std::find(kSchemes.begin(), kSchemes.end(), parts->scheme) == kSchemes.end()) {
    return tl::unexpected(Error(ErrorKind::Builder, fmt::format("unsupported proxy scheme {}", parts->scheme)));
  }
  return {};
}

// ---- the per-exchange state shared with curl's callbacks -----------------

// Where the body of the final answer goes.
struct BodyTarget {
  // Either handler may be empty. Where one is set, its refusal must be set as well, because it is
  // called without a test when the handler returns false.
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view)> on_data;
  // The error to report when on_head / on_data returned false.
  std::function<Error()> head_refusal;
  std::function<Error()> data_refusal;
};

// Bodies of redirects we follow are thrown away; past this size the
// connection is dropped instead of reading on.
constexpr std::size_t kMaxDiscardedRedirectBody = 64 * 1024;

// The state of one curl_easy_perform. Each redirect step gets a new one, so nothing of an earlier
// answer reaches the next. curl and the callbacks hold plain pointers to it, and its own pointers
// borrow from run_exchange, so it must stay in place until the transfer has returned.
struct Hop {
  // Inputs.
  const ClientConfig* config = nullptr;
  const Request* request = nullptr;
  const BodyTarget* target = nullptr;
  std::string url;
  std::string method;
  const std::vector<std::string>* visited = nullptr;
  // False for a StreamBody, which can be read only once.
  bool body_resendable = true;
  // Zero switches the idle limit off.
  std::chrono::milliseconds read_timeout{0};

  // Request body source.
  const std::string* bytes = nullptr;
  // At most one of bytes, file and stream is set; with none of them the hop has no body.
  std::FILE* file = nullptr;
  const StreamBody* stream = nullptr;
  std::uint64_t body_length = 0;
  std::uint64_t body_offset = 0;

  // Answer as it arrives.
  int status = 0;
  // Kept in order of arrival, because a folded line has to be joined to the field just before it.
  std::vector<Headers::Field> fields;
  bool head_complete = false;
  // Set by head_done together with next_url. From then on body_data discards what arrives, and
  // run_exchange starts another hop.
  bool follow = false;
  std::string next_url;
  std::size_t discarded = 0;
  bool dropped_redirect_body = false;
  // Body bytes handed over by curl, discarded ones included; compared with the declared length at
  // the end.
  std::uint64_t received = 0;

  // Time keeping for the idle-read limit.
  bool connected = false;
  // Moved on by headers, body data, uploads and the connection itself. A steady clock keeps a
  // change of the system time from triggering the limit or putting it off.
  SteadyClock::time_point last_activity = SteadyClock::now();

  // Why we stopped curl, when we did.
  std::optional<Error> abort;
  // A callback threw (and stopped curl), even where no text could be kept for it.
  bool callback_threw = false;

  void touch() { last_activity = SteadyClock::now(); }
  // The first error is the cause and is kept. Later ones, such as curl's own write error, only
  // follow from it.
  void fail(Error error) {
    if (!abort) abort = std::move(error);
  }
  // head_complete tells the receiver of the error whether a whole head had arrived before the
  // failure.
  Error make_error(ErrorKind kind, std::string message) const {
    return Error(kind, std::move(message), loggable_url(url)).set_during_body(head_complete);
  }

  ResponseHead head() const { return ResponseHead{status, Headers(fields), url}; }
  bool head_done();
};

// Called when a final head is complete. True lets curl go on to the body; false stops it, with the
// reason in abort. A redirect that is to be followed returns before on_head, so the caller does
// not see it. One without a Location, with a Stop decision or with a spent stream falls through
// and is handed to on_head as the answer.
bool Hop::head_done() {
  head_complete = true;
  if (config->redirect.follows() && is_redirect_status(status)) {
    if (auto location = Headers(fields).get("Location")) {
      auto next = resolve_location(url, *location);
      if (!next) {
        fail(make_error(ErrorKind::Redirect, fmt::format("invalid redirect location: {}", next.error())));
        return false;
      }
      // Resolving accepts any scheme, so a location that leads to ftp or file has to be caught
      // here.
      auto parts = parse_url(*next);
      if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
        fail(make_error(ErrorKind::Redirect, "redirect to a URL that is not http or https"));
        return false;
      }
      // Checked at each step, so that a chain begun on https cannot continue over plain http.
      if (config->https_only && parts->scheme != "https") {
        fail(make_error(ErrorKind::Redirect, "redirect to a plain http URL refused: https only"));
        return false;
      }
      // These two statuses ask for the same method and body again. For the others, run_exchange
      // works out whether the method changes.
      bool keeps_body = status == 307 || status == 308;
      if (keeps_body && !body_resendable) {
        // The stream is spent; the caller gets the redirect itself.
      } else {
        // visited starts with the first URL and grows by one per followed redirect, so a policy
        // can count the steps or notice a loop.
        RedirectAttempt attempt{status, parts->full, *visited};
        RedirectDecision decision = config->redirect.decide(attempt);
        switch (decision.action()) {
          case RedirectDecision::Action::Follow:
            follow = true;
            next_url = parts->full;
            return true;
          case RedirectDecision::Action::Refuse:
            fail(make_error(ErrorKind::Redirect, decision.reason()));
            return false;
          case RedirectDecision::Action::Stop:
            // Leaves the switch for the on_head call below, with follow still false.
            break;
        }
      }
    }
  }
  if (target->on_head && !target->on_head(head())) {
    fail(target->head_refusal());
    return false;
  }
  return true;
}

// The bodies of curl's callbacks. Each may throw (a caller's handler, an allocation); the
// C entry points below catch that, since an exception must never unwind through curl.

std::size_t header_line(Hop* hop, char* buffer, std::size_t length) {
  // curl passes one whole header line per call, with its line ending and no terminating null. Any
  // result other than length stops the transfer, so lines that are ignored still return length.
  std::string_view line(buffer, length);
  hop->touch();
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: a 1xx or a proxy's answer came before this one.
    hop->fields.clear();
    // Has to be cleared with the fields, or the blank line that ends the new head would not run
    // head_done.
    hop->head_complete = false;
    hop->status = 0;
    // The three characters after the first space are the code: "HTTP/1.1 404 Not Found" gives 404.
    // Anything but digits leaves 0, which is below 200 and so does not count as a final head.
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') {
          status = 0;
          break;
        }
        // 404 builds up as 4, then 40, then 404.
        status = status * 10 + (c - '0');
      }
      hop->status = status;
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    // An interim head such as 100 ends without head_done, and the next status line replaces it.
    // The head_complete test keeps a later blank line from running head_done twice for one head.
    if (hop->status >= 200 && !hop->head_complete) {
      if (!hop->head_done()) return 0;
    }
    return length;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Folded continuation of the previous field.
    if (!hop->fields.empty()) {
      // A field "a" followed by the line " b" becomes "a b".
      hop->fields.back().second += " ";
      hop->fields.back().second += std::string(trim(line));
    }
    return length;
  }
  // Splits at the first colon, so a value with colons of its own, such as a time, stays whole. A
  // line without a colon is dropped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    hop->fields.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return length;
}

// Returning 0 for data that did arrive makes curl stop with CURLE_WRITE_ERROR. run_exchange then
// looks at abort and dropped_redirect_body to learn why.
std::size_t body_data(Hop* hop, char* buffer, std::size_t length) {
  hop->touch();
  hop->received += length;
  if (!hop->head_complete) {
    // curl only writes body data after the head; be safe anyway.
    if (hop->status < 200 || !hop->head_done()) return 0;
  }
  if (hop->follow) {
    // A short body is read to its end so that the connection can serve the next hop. A total of
    // exactly 65536 bytes is still accepted; one more gives up the connection.
    hop->discarded += length;
    if (hop->discarded > kMaxDiscardedRedirectBody) {
      hop->dropped_redirect_body = true;
      return 0;
    }
    return length;
  }
  // Without a sink the body is still read to its end and counted, just not kept.
  if (!hop->target->on_data) return length;
  if (!hop->target->on_data(std::string_view(buffer, length))) {
    hop->fail(hop->target->data_refusal());
    return 0;
  }
  return length;
}

// Fills curl's buffer from whichever source the hop has. For curl, 0 means the body is complete,
// so a source that runs dry early must abort instead. With a body of 100000 bytes and a capacity
// of 65536, the calls give 65536, then 34464, then 0.
std::size_t body_read(Hop* hop, char* buffer, std::size_t capacity) {
  hop->touch();
  // Does not wrap below zero: each read adds at most what was left, and on_body_seek refuses
  // offsets beyond body_length.
  std::uint64_t left = hop->body_length - hop->body_offset;
  // The smaller value is picked in 64 bits before the cast, so a large remainder is not cut short
  // where size_t has 32.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left));
  if (want == 0) return 0;
  std::size_t got = 0;
  if (hop->bytes != nullptr) {
    std::memcpy(buffer, hop->bytes->data() + hop->body_offset, want);
    got = want;
  } else if (hop->file != nullptr) {
    got = std::fread(buffer, 1, want, hop->file);
    if (got == 0) {
      hop->fail(hop->make_error(ErrorKind::Request, "the request body file ended early or could not be read"));
      return CURL_READFUNC_ABORT;
    }
  } else if (hop->stream != nullptr) {
    auto read = hop->stream->read(buffer, want);
    if (!read) {
      hop->fail(hop->make_error(ErrorKind::Request, fmt::format("could not read the request body: {}", read.error())));
      return CURL_READFUNC_ABORT;
    }
    // A reader that reports more than was asked for must not push body_offset past body_length,
    // since the next subtraction would wrap round.
    got = std::min(*read, want);
    if (got == 0) {
      hop->fail(hop->make_error(ErrorKind::Request, "the request body ended before its declared length"));
      return CURL_READFUNC_ABORT;
    }
  }
  hop->body_offset += got;
  return got;
}

// curl calls this again and again, even while no data moves, which is why cancelling and the idle
// limit are handled here. A result other than 0 stops the transfer. The totals are 0 as long as
// curl does not know them.
int report_progress(Hop* hop, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  if (hop->request->on_progress) {
    Progress progress{static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal),
                      static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal)};
    if (!hop->request->on_progress(progress)) {
      hop->fail(hop->make_error(ErrorKind::Aborted, "cancelled"));
      return 1;
    }
  }
  // Starts only after the connection is up, since connecting has its own limit. With a limit of 30
  // s and the last activity at second 10, the first call from second 40 on ends the exchange.
  if (hop->connected && hop->read_timeout.count() > 0 && SteadyClock::now() - hop->last_activity >= hop->read_timeout) {
    hop->fail(hop->make_error(ErrorKind::Timeout,
                              fmt::format("no data received for {}", format_duration(hop->read_timeout))));
    return 1;
  }
  return 0;
}

// The exception being handled ends the exchange with `kind` and "<what>: <its text>".
// Never throws itself: it runs inside the C entry points.
void fail_from_exception(Hop* hop, ErrorKind kind, std::string_view what) noexcept {
  hop->callback_threw = true;
  try {
    std::string text = "unknown exception";
    try {
      // Throws the exception now being handled once more, to find out its type. This works only
      // while a catch block is active; elsewhere a bare throw ends the program.
      throw;
    } catch (const std::exception& error) {
      text = error.what();
    } catch (...) {
    }
    hop->fail(hop->make_error(kind, fmt::format("{}: {}", what, text)));
  } catch (...) {
    // No room for the text: callback_threw still ends the exchange with an error.
  }
}

extern "C" {

// user is the Hop that run_exchange set as the callback's data. The other entry points below get
// theirs in the same way.
static size_t on_header_line(char* buffer, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  try {
    return header_line(hop, buffer, size * count);
  } catch (...) {
    fail_from_exception(hop, ErrorKind::Aborted, "handling the answer's head failed");
    return 0;
  }
}

static size_t on_body_data(char* buffer, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  try {
    return body_data(hop, buffer, size * count);
  } catch (...) {
    fail_from_exception(hop, ErrorKind::Aborted, "the body sink failed");
    return 0;
  }
}

static size_t on_body_read(char* buffer, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  try {
    return body_read(hop, buffer, size * count);
  } catch (...) {
    fail_from_exception(hop, ErrorKind::Request, "could not read the request body");
    // Not 0, which curl would take for the regular end of the body.
    return CURL_READFUNC_ABORT;
  }
}

static int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* hop = static_cast<Hop*>(user);
  try {
    return report_progress(hop, dltotal, dlnow, ultotal, ulnow);
  } catch (...) {
    fail_from_exception(hop, ErrorKind::Aborted, "the progress callback failed");
    return 1;
  }
}

// curl asks for this when it has to send the body again, for example after a reused connection
// turned out to be closed. Bytes and files can go back, a stream cannot. body_offset moves along
// with the source, so body_read works out the remainder from the new place. An offset equal to
// body_length is allowed and leaves nothing to send.
static int on_body_seek(void* user, curl_off_t offset, int origin) {
  auto* hop = static_cast<Hop*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > hop->body_length) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (hop->bytes != nullptr) {
    hop->body_offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  if (hop->file != nullptr) {
    if (std::fseek(hop->file, static_cast<long>(offset), SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
    hop->body_offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

// Called when the connection is ready and the request is about to go out, also on a reused
// connection. touch keeps the time spent connecting from counting as idle, and connected changes
// how a timeout is reported.
static int on_connected(void* user, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(user);
  hop->connected = true;
  hop->touch();
  return CURL_PREREQFUNC_OK;
}

// Only declared here: the bodies need Client::Shared, which is defined further down.
static void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
static void share_unlock(CURL*, curl_lock_data data, void* user);

}  // extern "C"

// The curl errors as texts a person can act on. `hop` tells what phase we were in.
Error map_curl_error(CURLcode code, const char* detail_buffer, const Hop& hop, const ClientConfig& config,
                     std::optional<SteadyClock::time_point> deadline) {
  // The buffer has the details of this very failure but may be empty; the general text for the
  // code then stands in.
  std::string detail = detail_buffer != nullptr && detail_buffer[0] != '\0' ? detail_buffer : curl_easy_strerror(code);
  auto with = [&](ErrorKind kind, std::string_view summary) {
    return hop.make_error(kind, fmt::format("{} ({})", summary, detail));
  };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return with(ErrorKind::Connect, "could not resolve the host name");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return with(ErrorKind::Connect, "could not resolve the proxy host name");
    case CURLE_COULDNT_CONNECT:
      return with(ErrorKind::Connect, "could not connect to the server");
    case CURLE_PROXY:
      return with(ErrorKind::Connect, "the proxy refused or failed the connection");
    case CURLE_OPERATION_TIMEDOUT:
      // curl uses one code for the connect limit and the total limit, so the clock has to tell
      // them apart. The 20 ms allow for curl stopping a little early: a stop at 4985 ms with the
      // deadline at 5000 ms still counts as the total limit.
      if (deadline && SteadyClock::now() + std::chrono::milliseconds(20) >= *deadline) {
        return hop.make_error(ErrorKind::Timeout, fmt::format("the request did not finish within {}",
                                                              format_duration(config.total_timeout)));
      }
      // Comes second because the total limit can also run out during connecting.
      if (!hop.connected && config.connect_timeout.count() > 0) {
        return hop.make_error(ErrorKind::Timeout,
                              fmt::format("could not connect within {}", format_duration(config.connect_timeout)));
      }
      return with(ErrorKind::Timeout, "the operation timed out");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return with(ErrorKind::Tls, "the TLS handshake failed");
    case CURLE_PEER_FAILED_VERIFICATION:
      return with(ErrorKind::Tls, "the server's certificate could not be verified");
    case CURLE_PARTIAL_FILE:
      return with(ErrorKind::Body, "the connection closed before the whole body arrived");
    case CURLE_GOT_NOTHING:
      return with(ErrorKind::Request, "the server closed the connection without answering");
    case CURLE_RECV_ERROR:
      // The same code covers both phases; a complete head means that the body was cut off.
      if (hop.head_complete) return with(ErrorKind::Body, "the connection broke while reading the body");
      return with(ErrorKind::Request, "the connection broke before the answer arrived");
    case CURLE_SEND_ERROR:
      return with(ErrorKind::Request, "the connection broke while sending the request");
    case CURLE_READ_ERROR:
      return with(ErrorKind::Request, "could not read the request body");
    case CURLE_BAD_CONTENT_ENCODING:
      return with(ErrorKind::Decode, "the body's content encoding could not be decoded");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return with(ErrorKind::Request, "the server's answer is not valid HTTP");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return with(ErrorKind::Request, "the URL's scheme is not allowed");
    case CURLE_URL_MALFORMAT:
      return with(ErrorKind::Builder, "invalid URL");
    case CURLE_FILESIZE_EXCEEDED:
      return with(ErrorKind::Body, "the body is too large");
    // run_exchange reports an error left by a callback before it gets here, so these two remain
    // for a stop without a recorded reason.
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return with(ErrorKind::Aborted, "the transfer was stopped");
    default:
      return with(ErrorKind::Request, "the request failed");
  }
}

}  // namespace

// ---- public helpers that need curl ---------------------------------------

std::string loggable_url(std::string_view url) {
  // Clears the parts that may hold credentials and keeps scheme, host, port and path. Passing null
  // to curl_url_set removes a part.
  UrlHandle u;
  std::string text(url);
  if (u.h != nullptr && curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.h, CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(u.h, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
    if (auto clean = u.get(CURLUPART_URL)) return *clean;
  }
  // Not a URL curl can read: keep nothing that could be a credential.
  auto cut = text.find_first_of("?#");
  // For example "u:p@h/x?k=1" is first cut to "u:p@h/x", and the step below leaves "h/x".
  if (cut != std::string::npos) text.resize(cut);
  auto at = text.find('@');
  if (at != std::string::npos) text = text.substr(at + 1);
  return text;
}

void set_test_settings_for_test(TestSettings settings) {
  std::lock_guard<std::mutex> lock(test_settings_mutex());
  // Takes effect with the next exchange. One that is running fetched its pointer at the start and
  // uses it for all its hops.
  test_settings_slot() = std::make_shared<const TestSettings>(std::move(settings));
}

#if TESSARAN_WORLD_BUILD
void set_world_settings(TestSettings settings) { set_test_settings_for_test(std::move(settings)); }
#endif

void clear_test_settings_for_test() {
  std::lock_guard<std::mutex> lock(test_settings_mutex());
  test_settings_slot().reset();
}

// ---- the client ------------------------------------------------------------

struct Client::Shared {
  // Filled in by build before a Client exists and read without a lock by exchanges on several
  // threads, so it must not change afterwards.
  ClientConfig config;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // An idle handle keeps its own connections and TLS sessions (curl shares neither safely
  // between threads here), so it goes back to a request for the origin it last spoke to:
  // that request finds a live connection, or at least a session to resume, instead of a
  // full handshake on a handle that has only ever met another host.
  struct Idle {
    CURL* handle;
    std::string origin;
  };
  std::mutex pool_mutex;
  std::vector<Idle> idle;  // guarded by pool_mutex; the most recently returned last
  // Limits the handles kept idle, not the requests running at once: with an empty pool, take makes
  // a new one.
  static constexpr std::size_t kMaxIdle = 16;

  // The handles have to go first, because curl refuses to clean up a share that a handle still
  // uses. The mutexes are members and so outlast both steps.
  ~Shared() {
    for (const Idle& entry : idle) curl_easy_cleanup(entry.handle);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The latest idle handle of `origin`, else the one idle longest (whose connections are the
  // likeliest to be gone anyway), else a new one.
  CURL* take(const std::string& origin) {
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      // Searches from the back, where the most recently used handle is, as its connection is the
      // likeliest to be open still.
      auto same = std::find_if(idle.rbegin(), idle.rend(), [&](const Idle& entry) { return entry.origin == origin; });
      if (same != idle.rend()) {
        CURL* handle = same->handle;
        // The base of a reverse iterator lies one element further on. With A, B, C idle and same
        // at B, same.base() is C and next(same).base() is B, the one to erase.
        idle.erase(std::next(same).base());
        return handle;
      }
      if (!idle.empty()) {
        CURL* handle = idle.front().handle;
        idle.erase(idle.begin());
        return handle;
      }
    }
    // Runs without the lock. The result may be null, which run_exchange checks.
    return curl_easy_init();
  }

  void give_back(CURL* handle, std::string origin) {
    CURL* dropped = nullptr;
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      idle.push_back(Idle{handle, std::move(origin)});
      // A handle returned to 16 idle ones makes 17, and the one idle longest leaves.
      if (idle.size() > kMaxIdle) {
        dropped = idle.front().handle;
        idle.erase(idle.begin());
      }
    }
    // Done after the lock is released, because closing connections takes time and would hold up
    // other requests.
    if (dropped != nullptr) curl_easy_cleanup(dropped);
  }
};

namespace {

extern "C" {
// The access kind that curl passes is ignored, so readers exclude each other too.
static void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::Shared*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}
static void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Client::Shared*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}
}  // extern "C"

// curl keeps only the pointer to a list set as an option, so the owner has to live until
// curl_easy_perform has returned.
struct SlistOwner {
  curl_slist* list = nullptr;
  ~SlistOwner() { curl_slist_free_all(list); }
  void append(const std::string& line) {
    // A failed append gives null and leaves the old list as it was. Storing that null would lose
    // the only pointer to the list.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
  }
};

// Gives the handle back on each way out of run_exchange, errors included. The origin follows the
// redirects, so the handle is filed under the host it may still be connected to.
struct HandleLease {
  Client::Shared* shared;
  CURL* handle;
  std::string origin;  // of the last hop it spoke to
  ~HandleLease() {
    if (handle != nullptr) shared->give_back(handle, std::move(origin));
  }
};

// Where a handle's connections and sessions lead: scheme, host and port.
std::string origin_of(const UrlParts& parts) { return parts.scheme + "://" + parts.host + ":" + parts.port; }

// Closes the file at the end of each hop. A followed 307 or 308 opens it anew and so sends it from
// the first byte.
struct FileCloser {
  std::FILE* file = nullptr;
  ~FileCloser() {
    if (file != nullptr) std::fclose(file);
  }
};

// Each round of the loop is one hop: check the URL, fill a Hop, set up curl, perform, then return
// or move on to the next URL. Method, headers, send_body and visited carry over between rounds,
// while the Hop, the open file and the curl lists are made anew.
HttpResult<ResponseHead> run_exchange(Client::Shared& shared, const Request& request, const BodyTarget& target) {
  global_init();
  const ClientConfig& config = shared.config;
  auto fail_with = [&](ErrorKind kind, std::string message, const std::string& url) {
    return tl::unexpected(Error(kind, std::move(message), loggable_url(url)));
  };

  if (!is_valid_method(request.method)) return fail_with(ErrorKind::Builder, "invalid HTTP method", request.url);
  if (auto valid = validate_headers(request.headers); !valid) {
    return tl::unexpected(Error(valid.error().kind(), valid.error().message(), loggable_url(request.url)));
  }

  // The headers of the whole exchange; redirects may drop some.
  Headers headers;
  for (const auto& [n, v] : config.default_headers) headers.add(n, v);
  for (const auto& [n, v] : request.headers) headers.add(n, v);

  // One deadline covers all hops. With a total of 10 s and 4 s used by the first hop, the second
  // one gets at most 6000 ms.
  std::optional<SteadyClock::time_point> deadline;
  if (config.total_timeout.count() > 0) deadline = SteadyClock::now() + config.total_timeout;

  std::shared_ptr<const TestSettings> test = current_test_settings();

  std::string url = request.url;
  std::string method = request.method;
  // Kept apart from the request, which is const: a redirect that turns into a GET drops the body
  // for all later hops.
  bool send_body = !std::holds_alternative<std::monostate>(request.body);
  std::vector<std::string> visited{url};

  auto first = parse_url(url);
  // A URL that cannot be parsed gives an empty origin for now; the same parse inside the loop
  // reports it.
  const std::string first_origin = first ? origin_of(*first) : std::string();
  HandleLease lease{&shared, shared.take(first_origin), first_origin};
  if (lease.handle == nullptr) return fail_with(ErrorKind::Builder, "could not create a curl handle", url);
  CURL* curl = lease.handle;

  for (;;) {
    auto parts = parse_url(url);
    if (!parts) return fail_with(ErrorKind::Builder, fmt::format("invalid URL: {}", parts.error()), url);
    if (parts->scheme != "http" && parts->scheme != "https") {
      return fail_with(ErrorKind::Request, fmt::format("URL scheme {} is not supported", parts->scheme), url);
    }
    if (config.https_only && parts->scheme != "https") {
      return fail_with(ErrorKind::Request, "plain http URL refused: https only", url);
    }
    lease.origin = origin_of(*parts);
    std::chrono::milliseconds remaining{0};
    if (deadline) {
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      // A remainder of 0 must not reach curl, which reads a timeout of 0 as no limit.
      if (remaining.count() <= 0) {
        return fail_with(ErrorKind::Timeout,
                         fmt::format("the request did not finish within {}", format_duration(config.total_timeout)),
                         url);
      }
    }

    Hop hop;
    hop.config = &config;
    hop.request = &request;
    hop.target = &target;
    hop.url = url;
    hop.method = method;
    hop.visited = &visited;
    hop.read_timeout = config.read_timeout;

    FileCloser file;
    if (send_body) {
      if (const auto* bytes = std::get_if<std::string>(&request.body)) {
        hop.bytes = bytes;
        hop.body_length = bytes->size();
      } else if (const auto* file_body = std::get_if<FileBody>(&request.body)) {
        file.file = std::fopen(file_body->path.c_str(), "rb");
        std::error_code ec;
        auto size = std::filesystem::file_size(file_body->path, ec);
        if (file.file == nullptr || ec) {
          return fail_with(ErrorKind::Request,
                           fmt::format("could not open the request body file {}: {}", file_body->path.string(),
                                       ec ? ec.message() : std::strerror(errno)),
                           url);
        }
        hop.file = file.file;
        // Fixes the length that is declared to the server. A file that shrinks afterwards fails in
        // body_read, and one that grows is sent only up to this size.
        hop.body_length = size;
      } else if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
        hop.stream = stream;
        hop.body_length = stream->length;
        hop.body_resendable = false;
      }
    }

    char error_buffer[CURL_ERROR_SIZE] = {0};
    // Clears the options of the previous use, including pointers to a Hop that is gone, but keeps
    // live connections and TLS sessions. Every option therefore has to be set again in each round.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_SHARE, shared.share);
    // Keeps curl from using signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, config.https_only ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps the proxy's answer to CONNECT away from on_header_line, where its 200 would pass for
    // the final head.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
    // curl skips the progress callback unless this is 0. The idle limit needs it even when the
    // request has no on_progress.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &hop);
    // With the limit at 0 the option stays unset, and curl's own default for connecting applies.
    if (config.connect_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    }
    if (deadline) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    if (config.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, config.user_agent->c_str());

    // Proxies are explicit: an empty proxy also stops curl from reading the environment.
    const std::optional<std::string>& proxy = parts->scheme == "https" ? config.proxy.https : config.proxy.http;
    // Picked anew for each hop, so a redirect from http to https changes to the https proxy.
    std::string proxy_url = proxy ? normalize_proxy(*proxy) : std::string();
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url.c_str());

    long verify = config.verify_tls ? 1L : 0L;
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify);
    // 2 makes curl check that the certificate is for this host; the option above checks only who
    // issued it.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, config.verify_tls ? 2L : 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, config.verify_tls ? 2L : 0L);

    SlistOwner connect_to;
    if (test) {
      if (!test->extra_ca_pem.empty()) {
        // Not copied: `test` outlives the exchange, and a copy per request adds up.
        curl_blob blob{const_cast<char*>(test->extra_ca_pem.data()), test->extra_ca_pem.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &blob);
      }
      for (const auto& route : test->routes) {
        // Changes only where the connection goes, to a local port. The URL, the Host header and
        // the name checked by TLS stay those of the route's host.
        connect_to.append(fmt::format("{}:{}:127.0.0.1:{}", route.host, route.port, route.loopback_port));
      }
      if (connect_to.list != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.list);
    }

    SlistOwner header_lines;
    for (const auto& [name, value] : headers) {
      // "Name;" is curl's way to send a header with an empty value.
      header_lines.append(value.empty() ? name + ";" : name + ": " + value);
    }

    // Tested first, so a body given with HEAD is not sent. NOBODY also keeps curl from waiting for
    // a body whose length the answer declares.
    if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (hop.bytes != nullptr || hop.file != nullptr || hop.stream != nullptr) {
      // An upload goes out as PUT unless told otherwise, so other methods are put in by name
      // below.
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(hop.body_length));
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_body_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &hop);
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &on_body_seek);
      curl_easy_setopt(curl, CURLOPT_SEEKDATA, &hop);
      if (method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      // Waiting for "100 Continue" only adds a pause with servers that never send it.
      header_lines.append("Expect:");
    } else if (method == "POST") {
      // A POST without a body. The empty field and size 0 make curl declare a length of 0 instead
      // of asking a read callback for data.
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else if (method != "GET") {
      // Replaces just the method's name; the request is otherwise made like a GET, which is what a
      // reset handle sends.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // A line with nothing after its colon, like "Expect:" above, makes curl leave that header out.
    if (header_lines.list != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_lines.list);

    // Blocks until the hop is over. The callbacks run on this thread during the call, so they can
    // use the Hop without a lock.
    CURLcode code = curl_easy_perform(curl);

    // Stopping an oversized redirect body was deliberate, and next_url is already known, so curl's
    // write error counts as success. An error kept in abort still takes precedence.
    if (code == CURLE_WRITE_ERROR && hop.dropped_redirect_body && !hop.abort) code = CURLE_OK;
    // Looked at before code, because curl reports a callback's stop only in general terms.
    if (hop.abort) return tl::unexpected(*hop.abort);
    if (hop.callback_threw)
      return tl::unexpected(hop.make_error(ErrorKind::Aborted, "a callback of the exchange failed"));
    if (code != CURLE_OK) {
      long tunnel_status = 0;
      curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
      // A refused CONNECT reaches us as a general curl error, and the tunnel's status shows that
      // the proxy was the cause, as with 407. 0 means that no tunnel was answered.
      if (!proxy_url.empty() && tunnel_status != 0 && tunnel_status != 200) {
        return fail_with(ErrorKind::Connect,
                         fmt::format("the proxy refused the tunnel ({})", status_text(static_cast<int>(tunnel_status))),
                         url);
      }
      return tl::unexpected(map_curl_error(code, error_buffer, hop, config, deadline));
    }

    if (!hop.follow) {
      // A body shorter than its declared length is never a success.
      curl_off_t declared = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      // These answers may declare a length without sending a body: a HEAD answer that declares
      // 5000 bytes and brings 0 is complete. Without a declared length, as with chunked bodies,
      // declared stays at -1 and the test is skipped.
      bool has_body = method != "HEAD" && hop.status != 204 && hop.status != 304;
      if (has_body && declared >= 0 && hop.received < static_cast<std::uint64_t>(declared)) {
        return tl::unexpected(hop.make_error(
            ErrorKind::Body, fmt::format("the connection closed before the whole body arrived ({} of {} bytes)",
                                         hop.received, declared)));
      }
      return hop.head();
    }

    // Follow the redirect with our own rules.
    auto next = parse_url(hop.next_url);
    if (!next) return fail_with(ErrorKind::Redirect, "invalid redirect location", url);
    // Compares with the hop just made, not with the first URL.
    bool same_origin = next->scheme == parts->scheme && next->host == parts->host && next->port == parts->port;
    if (!same_origin) {
      Headers kept;
      for (const auto& [n, v] : headers) {
        if (!is_sensitive_header(n)) kept.add(n, v);
      }
      // The dropped headers do not come back: a chain from A to B and back to A arrives at A
      // without Authorization.
      headers = std::move(kept);
    }
    // A 303 turns all methods but HEAD into GET, while 301 and 302 do so only for POST. PUT
    // answered with 302 therefore stays PUT, and 307 and 308 change nothing.
    bool to_get =
        (hop.status == 303 && method != "HEAD") || ((hop.status == 301 || hop.status == 302) && method == "POST");
    if (to_get) {
      method = "GET";
      if (send_body) {
        send_body = false;
        // Both describe a body that is no longer sent.
        headers.remove("Content-Type");
        headers.remove("Content-Encoding");
      }
    }
    url = hop.next_url;
    visited.push_back(url);
  }
}

}  // namespace

// Checks everything that does not depend on a request, so a bad configuration fails here and not
// at the first send. The curl share is made only after the checks have passed.
HttpResult<Client> Client::build(ClientConfig config) {
  global_init();
  if (config.user_agent && !is_valid_header_value(*config.user_agent)) {
    return tl::unexpected(Error(ErrorKind::Builder, "invalid user agent"));
  }
  if (auto valid = validate_headers(config.default_headers); !valid) return propagate(valid);
  if (auto valid = validate_proxy(config.proxy.http); !valid) return propagate(valid);
  if (auto valid = validate_proxy(config.proxy.https); !valid) return propagate(valid);
  // Zero is accepted and means that the limit is not set.
  for (auto limit : {config.connect_timeout, config.read_timeout, config.total_timeout}) {
    if (limit.count() < 0) return tl::unexpected(Error(ErrorKind::Builder, "negative time limit"));
  }

  auto shared = std::make_shared<Shared>();
  shared->config = std::move(config);
  shared->share = curl_share_init();
  if (shared->share == nullptr) return tl::unexpected(Error(ErrorKind::Builder, "could not create a curl share"));
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &share_lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &share_unlock);
  // A plain pointer is enough, because ~Shared cleans up the share before the object is gone.
  // Moving the shared_ptr into the Client does not change the address.
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  // TLS sessions stay with their handle: libcurl 7.88 hands one OpenSSL session object to
  // connections on several threads, and OpenSSL copies it while another thread frees it.
  return Client(std::move(shared));
}

// Collects the body in memory. Redirect bodies that were followed do not reach on_data, so
// response.body holds only that of the final answer. A failure gives the error alone, without the
// part already read.
HttpResult<Response> Client::send(const Request& request) const {
  // Keeps the pool and the configuration alive for the whole call, even if a callback lets go of
  // the last Client.
  auto keep = shared_;
  Response response;
  BodyTarget target;
  target.on_data = [&](std::string_view chunk) {
    // With a limit of 1000 and 900 bytes held, a chunk of 100 still fits, while one of 101 is
    // refused whole.
    if (response.body.size() + chunk.size() > request.max_body_bytes) return false;
    response.body.append(chunk);
    return true;
  };
  target.data_refusal = [&] {
    return Error(ErrorKind::Body, fmt::format("the response body is larger than {} bytes", request.max_body_bytes),
                 loggable_url(request.url));
  };
  auto head = run_exchange(*keep, request, target);
  if (!head) return propagate(head);
  response.status = head->status;
  response.headers = std::move(head->headers);
  response.url = std::move(head->url);
  return response;
}

// Passes each chunk on as it arrives and does not apply max_body_bytes. An error can come after
// on_data has taken part of the body, so the caller has to be ready to throw away what it stored.
HttpResult<ResponseHead> Client::stream(const Request& request, const StreamHandlers& handlers) const {
  auto keep = shared_;
  BodyTarget target;
  target.on_head = handlers.on_head;
  target.on_data = handlers.on_data;
  target.head_refusal = [&] {
    return Error(ErrorKind::Aborted, "stopped after the response head", loggable_url(request.url));
  };
  target.data_refusal = [&] {
    return Error(ErrorKind::Aborted, "the body sink stopped the transfer", loggable_url(request.url));
  };
  return run_exchange(*keep, request, target);
}

}  // namespace tessaran::http
