#pragma once

// The session's cookies: the record every session routine passes around, its vaulted
// form, and the pure rules that pick the product's refresh cookies for a URL, build the
// Cookie header from them and describe them without their values.
//
//   auto url = Url::parse(session_verify_url());
//   std::string header = cookie_header_for_url(cookies, *url);  // "QX_REFRESH=...; ..."

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.h"

namespace tessaran::session {

inline constexpr std::string_view kTokenCookie = "QX_TOKEN";
inline constexpr std::string_view kRefreshCookie = "QX_REFRESH";
inline constexpr std::string_view kWrappedRefreshCookie = "QX_REFRESH_WRAPPED";

// One cookie of the webview's jar. `expires_unix` is set only for a dated expiry.
struct SessionCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<std::int64_t> expires_unix;
  std::optional<bool> secure;
  std::optional<bool> http_only;
  bool operator==(const SessionCookie&) const = default;
};

// The vault's record of one cookie; the fields in the vault document's key order.
struct StoredSessionCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<std::int64_t> expires_unix;
  bool secure = true;
  bool http_only = true;
  bool operator==(const StoredSessionCookie&) const = default;
};

bool ascii_iequals(std::string_view a, std::string_view b);

bool is_refresh_cookie_name(std::string_view name);
bool is_raw_refresh_cookie_name(std::string_view name);
// The product domain itself or any subdomain of it (leading dots ignored); for a local
// backend run also exactly its host.
bool is_product_cookie_domain(const std::optional<std::string>& domain);
bool domain_matches_host(const std::optional<std::string>& domain, const std::optional<std::string>& host);
bool cookie_path_matches(const std::optional<std::string>& cookie_path, std::string_view request_path);
bool cookie_matches_url(const SessionCookie& cookie, const Url& url);
bool has_refresh_cookie_for_origin(const std::vector<SessionCookie>& cookies);
std::string cookie_header_for_url(const std::vector<SessionCookie>& cookies, const Url& url);
// The cookies that apply to `url`, in list order.
std::vector<SessionCookie> select_session_cookies(const std::vector<SessionCookie>& cookies, const Url& url);

std::string describe_session_cookies(const std::vector<SessionCookie>& cookies);
std::string describe_cookie_identities(const std::vector<SessionCookie>& cookies);
std::string describe_cookie_expiry(std::optional<std::int64_t> expiry, std::int64_t now);
std::string cookie_value_fingerprint(std::string_view value);
// "{name} ({domain}) {expiry} fp={fingerprint} len={length}"
std::string describe_one_cookie(std::string_view name, std::optional<std::string_view> domain,
                                std::optional<std::int64_t> expiry, std::string_view value, std::int64_t now);

StoredSessionCookie to_stored_session_cookie(const SessionCookie& cookie);
SessionCookie session_cookie_from_stored(const StoredSessionCookie& stored);

// The product API base followed by "/auth/verify", fixed at first use.
const std::string& session_verify_url();
// The product's cookie domain: the web host without its first label.
std::string product_domain();
// The host of the API base in a run pointed at a local backend (TESSARAN_API_BASE set
// and different from the built-in base); none otherwise.
std::optional<std::string> local_backend_api_base();

// Tests only: the product domain in force (nullopt: the setting's).
void set_product_domain_for_test(std::optional<std::string> domain);
// Tests only: forget the verify URL worked out so far.
void reset_session_verify_url_for_test();

}  // namespace tessaran::session
