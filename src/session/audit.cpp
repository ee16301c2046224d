/*
 * Checks one audit line, picks the auth token cookies that may go with it and posts it to the
 * collector. The command runs this on the blocking pool, since the jar read and the request both
 * block. Cookies go along only when the jar holds one that matches the session verify URL, and
 * then only those that pass is_auth_token_cookie; without them the line is still posted. The
 * collector URL is worked out once under a mutex and reused by later calls.
 */
#include "session/audit.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/utf8.h"
#include "product_api/product_api.h"
#include "session/cookie_jar.h"
#include "session/user_agent.h"
#include "session/verify.h"

namespace tessaran::session {
namespace {

std::mutex collector_mutex;
std::optional<std::string> collector_url;  // guarded by collector_mutex

std::string web_origin_fallback() { return std::string("https://") + TESSARAN_PRODUCT_WEB_HOST + "/aud/collect"; }

}  // namespace

// The reference stays good after the lock is released because the string is set once. The reset
// for tests destroys it, so hold no reference across that call.
const std::string& audit_collector_url() {
  std::lock_guard<std::mutex> lock(collector_mutex);
  if (!collector_url) {
    auto base = Url::parse(product_api::api_base_url());
    // The leading slash replaces the base's path instead of extending it: a base path of
    // "/app/api" still gives "/aud/collect".
    auto resolved = base ? base->join("/aud/collect") : Result<Url>(fail(base.error()));
    collector_url = resolved ? resolved->href() : web_origin_fallback();
  }
  return *collector_url;
}

void reset_audit_collector_url_for_test() {
  std::lock_guard<std::mutex> lock(collector_mutex);
  collector_url.reset();
}

// The name may be in any letter case, and a cookie without a domain is refused. One leading dot is
// cut for the product check only, ".example.com" becoming "example.com"; the host match gets the
// domain as stored.
bool is_auth_token_cookie(const Url& url, const SessionCookie& cookie) {
  if (!ascii_iequals(cookie.name, kTokenCookie) || !cookie.domain) return false;
  const std::string& domain = *cookie.domain;
  const std::string bare = !domain.empty() && domain.front() == '.' ? domain.substr(1) : domain;
  if (!is_product_cookie_domain(bare) || !domain_matches_host(cookie.domain, url.host())) return false;
  return cookie_path_matches(cookie.path, url.path());
}

Result<void> collect_audit_event(std::string_view raw_line) {
  const std::string_view line = utf8::trim_white_space(raw_line);
  if (line.empty()) return fail("The audit event is empty");
  // Measured after trimming, so 16,384 bytes followed by a line feed still pass.
  if (line.size() > kMaxAuditLineBytes) {
    return fail(fmt::format("The audit event is {} bytes, over the {}-byte limit", line.size(), kMaxAuditLineBytes));
  }
  // Trimming has taken line feeds off both ends, so one found here splits the text into two
  // records.
  if (line.find('\n') != std::string_view::npos) return fail("The audit event must be a single NDJSON line");
  auto collector = Url::parse(audit_collector_url());
  if (!collector) return fail("Could not parse the audit collector URL: " + collector.error());

  // On this job's own thread: no job of the blocking pool waits for another one.
  auto read = read_webview_cookie_jar("audit_mirror", true);
  std::vector<SessionCookie> cookies;
  // An unreadable jar is no error: the line then goes out without cookies.
  if (read) cookies = std::move(*read);

  std::vector<std::string> pairs;
  if (auto verify = Url::parse(session_verify_url())) {
    // The verify URL decides whether there is a session; the cookies to send are then chosen
    // against the collector's URL.
    const bool session = std::any_of(cookies.begin(), cookies.end(),
                                     [&](const SessionCookie& c) { return cookie_matches_url(c, *verify); });
    if (session) {
      for (const auto& cookie : cookies) {
        if (is_auth_token_cookie(*collector, cookie)) pairs.push_back(cookie.name + "=" + cookie.value);
      }
    }
  }
  const std::string agent = shell_user_agent(true);
  if (auto shared = build_api_client(); !shared) return fail(shared.error());
  auto client = api_client_with_limit(std::chrono::seconds(10));
  if (!client) return fail(client.error());

  http::Request request;
  request.method = "POST";
  request.url = collector->href();
  request.headers = http::Headers{{"User-Agent", agent},
                                  {"Content-Type", "text/plain;charset=UTF-8"},
                                  {"Referer", product_api::product_home_url()},
                                  {"Accept-Language", "en-US,en;q=0.9"},
                                  {"Accept-Encoding", "identity"},
                                  {"Sec-Fetch-Dest", "empty"},
                                  {"Sec-Fetch-Mode", "cors"},
                                  {"Sec-Fetch-Site", "same-origin"}};
  if (!pairs.empty()) request.headers.add("Cookie", fmt::format("{}", fmt::join(pairs, "; ")));
  // The error names the header but not its value, because Cookie carries the token.
  for (const auto& [name, value] : request.headers) {
    if (!http::is_valid_header_value(value)) {
      return fail(fmt::format("The audit collector request failed: invalid header value for {}", name));
    }
  }
  request.body = std::string(line);
  // Only the status counts: the answer's body is never read.
  int status = 0;
  // The head handler stops the exchange by returning false, so `status` decides and not `head`; 0
  // means that no head arrived.
  auto head = client->stream(request, http::StreamHandlers{.on_head =
                                                               [&](const http::ResponseHead& answer) {
                                                                 status = answer.status;
                                                                 return false;
                                                               },
                                                           .on_data = [](std::string_view) { return false; }});
  if (status == 0) {
    return fail("The audit collector request failed: " + (head ? std::string("no answer") : head.error().text()));
  }
  if (status < 200 || status > 299) return fail("The audit collector answered HTTP " + http::status_text(status));
  return {};
}

void collect_audit_event_command(framework::Invoke& call) {
  auto line = call.arg<std::string>("line");
  if (!line) return call.reject(line.error());
  auto task = runtime::global().spawn_blocking([line = *line] { return collect_audit_event(line); });
  // `done` fails when the job itself did not complete; the Result inside it is the outcome of the
  // audit call.
  task.on_done([call](runtime::JoinResult<Result<void>> done) {
    if (!done) return call.reject(done.error().message);
    call.answer(*done);
  });
}

}  // namespace tessaran::session
