/*
 * Picks the product's refresh cookies out of a cookie list, formats them as a Cookie header or as
 * log text without their values, and converts cookies to and from the vault's record. The header,
 * the selection and the origin check are filters over cookie_matches_url, which tests name,
 * product domain, host and path in turn. The shared state is the test domain and the cached verify
 * URL, both under settings_mutex.
 */
#include "session/cookies.h"

#include <sodium.h>

#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "product_api/product_api.h"

#ifndef TESSARAN_PRODUCT_WEB_HOST
// Has to be a string literal: local_backend_api_base joins it to other literals at compile time.
#define TESSARAN_PRODUCT_WEB_HOST "www.tessaran.com"
#endif

namespace tessaran::session {
namespace {

// Works on bytes and ignores the locale; anything outside A-Z, UTF-8 bytes included, passes
// through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view strip_leading_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return text;
}

// Takes off a single dot, where strip_leading_dots takes them all: "..a.com" becomes ".a.com" here
// and "a.com" there. A missing domain stays missing.
std::optional<std::string> strip_one_dot(const std::optional<std::string>& domain) {
  if (!domain) return std::nullopt;
  if (!domain->empty() && domain->front() == '.') return domain->substr(1);
  return domain;
}

std::mutex settings_mutex;
std::optional<std::string> domain_for_test;   // guarded by settings_mutex
std::optional<std::string> verify_url_value;  // guarded by settings_mutex

// On overflow the sign of b tells the direction: subtracting a negative number can only run past
// the maximum, a positive one past the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths need no leap-year case.
  z += 719468;
  // Rounds down for negative z as well, since plain division rounds toward zero: z = -1 gives era
  // -1 and day 146096 of that era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. For 1970-01-01, doe is 135080 and yoe (135080
  // - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March = 0, as five months from March span 153 days. For 1970-01-01, doy
  // 306 gives mp 10, then day 1 and month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year:
  // 1969 becomes 1970 in the example.
  if (m <= 2) ++y;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_refresh_cookie_name(std::string_view name) {
  return ascii_iequals(name, kRefreshCookie) || ascii_iequals(name, kWrappedRefreshCookie);
}

bool is_raw_refresh_cookie_name(std::string_view name) { return ascii_iequals(name, kRefreshCookie); }

std::string product_domain() {
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    if (domain_for_test) return *domain_for_test;
  }
  std::string_view host = TESSARAN_PRODUCT_WEB_HOST;
  const auto dot = host.find('.');
  return std::string(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

// Returns only the host, not the whole base. The environment variable just opens the gate; the
// value comes from api_base_url, and a base that does not parse or has no host counts as no local
// backend.
std::optional<std::string> local_backend_api_base() {
  const char* env = std::getenv("TESSARAN_API_BASE");
  if (env == nullptr || *env == '\0') return std::nullopt;
  const std::string base = product_api::api_base_url();
  // Compared as exact text, so a base that differs by a trailing slash already counts as another
  // backend.
  if (base == "https://" TESSARAN_PRODUCT_WEB_HOST "/app/api") return std::nullopt;
  auto url = Url::parse(base);
  if (!url || !url->host() || url->host()->empty()) return std::nullopt;
  return *url->host();
}

bool is_product_cookie_domain(const std::optional<std::string>& domain) {
  if (!domain) return false;
  const std::string d = lower(strip_leading_dots(*domain));
  const std::string product = lower(product_domain());
  if (d == product) return true;
  // The dot in front of the product domain forces a label boundary: "api.tessaran.com" passes,
  // "mytessaran.com" does not.
  if (d.size() > product.size() + 1 && d.ends_with("." + product)) return true;
  // No subdomains here: a local backend's cookie must carry exactly that host.
  if (auto local = local_backend_api_base(); local && d == lower(*local)) return true;
  return false;
}

bool domain_matches_host(const std::optional<std::string>& domain, const std::optional<std::string>& host) {
  if (!domain || !host) return false;
  const std::string d = lower(strip_leading_dots(*domain));
  const std::string h = lower(*host);
  if (d.empty()) return false;
  if (h == d) return true;
  return h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

bool cookie_path_matches(const std::optional<std::string>& cookie_path, std::string_view request_path) {
  // A path that is missing, empty or does not begin with "/" counts as "/", which covers every
  // request path beginning with a slash.
  const std::string p = (cookie_path && !cookie_path->empty() && cookie_path->front() == '/') ? *cookie_path : "/";
  if (request_path == p) return true;
  if (!request_path.starts_with(p)) return false;
  // A prefix counts only at a segment border: "/app" covers "/app/api" but not "/apple". The index
  // is in range because equal paths have returned already, so request_path is longer than p.
  return p.back() == '/' || request_path[p.size()] == '/';
}

bool cookie_matches_url(const SessionCookie& cookie, const Url& url) {
  if (!is_refresh_cookie_name(cookie.name)) return false;
  // A cookie without a domain cannot be tied to the product and is refused.
  if (!cookie.domain) return false;
  const auto domain = strip_one_dot(cookie.domain);
  if (!is_product_cookie_domain(domain)) return false;
  if (!url.host() || !domain_matches_host(domain, url.host())) return false;
  return cookie_path_matches(cookie.path, url.path());
}

bool has_refresh_cookie_for_origin(const std::vector<SessionCookie>& cookies) {
  auto url = Url::parse(session_verify_url());
  if (!url) return false;
  for (const auto& cookie : cookies) {
    // The wrapped cookie alone is not enough here, though it does go into the header. A verify URL
    // that does not parse counts as no cookie.
    if (is_raw_refresh_cookie_name(cookie.name) && cookie_matches_url(cookie, *url)) return true;
  }
  return false;
}

// Keeps list order and gives "" when nothing matches; two matches give "QX_REFRESH=a;
// QX_REFRESH_WRAPPED=b".
std::string cookie_header_for_url(const std::vector<SessionCookie>& cookies, const Url& url) {
  std::string header;
  for (const auto& cookie : cookies) {
    if (!cookie_matches_url(cookie, url)) continue;
    if (!header.empty()) header += "; ";
    header += cookie.name;
    header += '=';
    header += cookie.value;
  }
  return header;
}

std::vector<SessionCookie> select_session_cookies(const std::vector<SessionCookie>& cookies, const Url& url) {
  std::vector<SessionCookie> out;
  for (const auto& cookie : cookies) {
    if (cookie_matches_url(cookie, url)) out.push_back(cookie);
  }
  return out;
}

// The first four bytes of the SHA-256 digest as eight hex digits: enough to see in a log whether
// two values differ, without showing them.
std::string cookie_value_fingerprint(std::string_view value) {
  if (value.empty()) return "empty";
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(value.data()), value.size());
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

std::string describe_cookie_expiry(std::optional<std::int64_t> expiry, std::int64_t now) {
  if (!expiry) return "exp=session";
  const std::int64_t t = *expiry;
  std::int64_t days = t / 86400;
  std::int64_t rest = t % 86400;
  // Division rounds toward zero, so times before 1970 need a borrowed day: t = -1 gives rest 86399
  // and days -1, which prints as 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  const std::string date =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rest / 3600, (rest % 3600) / 60, rest % 60);
  const std::int64_t diff = saturating_sub(t, now);
  // Negated as unsigned, because the smallest int64 has no positive counterpart and negating it
  // signed would overflow.
  const std::uint64_t d = diff < 0 ? (0 - static_cast<std::uint64_t>(diff)) : static_cast<std::uint64_t>(diff);
  std::string span;
  // Two units at most, the rest cut off: 90000 s gives "1d1h", 5400 s "1h30m", 59 s "0m".
  if (d >= 86400) {
    span = fmt::format("{}d{}h", d / 86400, (d % 86400) / 3600);
  } else if (d < 3600) {
    span = fmt::format("{}m", d / 60);
  } else {
    span = fmt::format("{}h{}m", d / 3600, (d % 3600) / 60);
  }
  return fmt::format("exp={} {}", date, t >= now ? "in " + span : "expired " + span + " ago");
}

std::string describe_one_cookie(std::string_view name, std::optional<std::string_view> domain,
                                std::optional<std::int64_t> expiry, std::string_view value, std::int64_t now) {
  return fmt::format("{} ({}) {} fp={} len={}", name, domain ? *domain : "-", describe_cookie_expiry(expiry, now),
                     cookie_value_fingerprint(value), value.size());
}

std::string describe_session_cookies(const std::vector<SessionCookie>& cookies) {
  // Read once, so the spans of all cookies in the line count from the same moment.
  const std::int64_t now = unix_now_secs();
  std::string out;
  for (const auto& cookie : cookies) {
    if (!out.empty()) out += ", ";
    const auto domain = strip_one_dot(cookie.domain);
    out += describe_one_cookie(cookie.name, domain ? std::optional<std::string_view>(*domain) : std::nullopt,
                               cookie.expires_unix, cookie.value, now);
  }
  return out;
}

std::string describe_cookie_identities(const std::vector<SessionCookie>& cookies) {
  std::string out;
  for (const auto& cookie : cookies) {
    if (!out.empty()) out += ", ";
    const auto domain = strip_one_dot(cookie.domain);
    out += fmt::format("{} ({})", cookie.name, domain ? *domain : "-");
  }
  return out;
}

StoredSessionCookie to_stored_session_cookie(const SessionCookie& cookie) {
  return StoredSessionCookie{.name = cookie.name,
                             .value = cookie.value,
                             .domain = strip_one_dot(cookie.domain),
                             .path = cookie.path,
                             .expires_unix = cookie.expires_unix,
                             .secure = cookie.secure.value_or(true),
                             .http_only = cookie.http_only.value_or(true)};
}

SessionCookie session_cookie_from_stored(const StoredSessionCookie& stored) {
  // Years -9999..9999 only; anything outside counts as no expiry.
  constexpr std::int64_t kMin = -377705116800;  // -9999-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799;   // 9999-12-31T23:59:59Z
  std::optional<std::int64_t> expires;
  // Both ends are inclusive. A date outside them is dropped, not clamped, and the cookie itself is
  // kept.
  if (stored.expires_unix && *stored.expires_unix >= kMin && *stored.expires_unix <= kMax) {
    expires = stored.expires_unix;
  }
  return SessionCookie{.name = stored.name,
                       .value = stored.value,
                       .domain = stored.domain,
                       .path = stored.path,
                       .expires_unix = expires,
                       .secure = stored.secure,
                       .http_only = stored.http_only};
}

const std::string& session_verify_url() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  // Runs with settings_mutex held, so api_base_url must not call back into a function here that
  // takes it. The reference returned stays valid after unlocking because the value is set once and
  // kept until the test reset.
  if (!verify_url_value) verify_url_value = product_api::api_base_url() + "/auth/verify";
  return *verify_url_value;
}

void set_product_domain_for_test(std::optional<std::string> domain) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  domain_for_test = std::move(domain);
}

void reset_session_verify_url_for_test() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  verify_url_value.reset();
}

}  // namespace tessaran::session
