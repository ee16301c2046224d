/*
 * Sorts URLs into the classes that product tabs act on, by comparing scheme, host and path with
 * host names fixed at build time. Most tests start from `https_host`, so a URL of another scheme
 * fails them whatever its host. The log-in, sign-in and special path tests first take off a locale
 * segment and trailing slashes, which lets one literal cover every spelling of a page. Download
 * detection also looks into path segments and query values for archive names. The settings are
 * built once and then only read.
 */
#include "bridge/policy.h"

#include <algorithm>
#include <array>

#include "base/url/form_urlencoded.h"
#include "locale/locale.h"
#include "session/session.h"
#include "tabs/tabs.h"

namespace tessaran::bridge {
namespace {

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  // Empty pieces are dropped and spaces are kept: "a,,b," gives "a" and "b".
  while (!text.empty()) {
    const auto comma = text.find(',');
    auto piece = text.substr(0, comma);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Whole names only, case included: a subdomain of a listed host does not match.
bool contains(const std::vector<std::string>& hosts, std::string_view host) {
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

// Null for any scheme but https and for a URL without a host. The pointer leads into `url`, so it
// must not outlive it.
const std::string* https_host(const Url& url) {
  if (url.scheme() != "https" || !url.host()) return nullptr;
  return &*url.host();
}

// ASCII only, so the result does not depend on the C locale and UTF-8 bytes pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// The root path "/" becomes empty, so callers test for the root with `empty()`.
std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Matches at a segment boundary: "/checkout" covers "/checkout" and "/checkout/x" but not
// "/checkouts". The size test comes before the index, which would otherwise be past the end.
bool starts_with_segment(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

}  // namespace

const HostSettings& host_settings() {
  // Built on the first call, which the language makes thread-safe. The initialisers must keep the
  // order in which `HostSettings` declares its fields.
  static const HostSettings settings{
      .product_web_host = TESSARAN_PRODUCT_WEB_HOST,
      .product_bare_domain = TESSARAN_PRODUCT_WEB_DOMAIN,
      .video_embed_hosts = split_list(TESSARAN_VIDEO_EMBED_HOSTS),
      .document_picker_hosts = split_list(TESSARAN_DOCUMENT_PICKER_HOSTS),
      .captcha_hosts = split_list(TESSARAN_CAPTCHA_HOSTS),
      .challenge_host = TESSARAN_CHALLENGE_HOST,
      .product_content_domain = TESSARAN_PRODUCT_CONTENT_DOMAIN,
      .media_cdn_host = TESSARAN_MEDIA_CDN_HOST,
      .cloud_storage_host = TESSARAN_CLOUD_STORAGE_HOST,
      .download_cdn_hosts = split_list(TESSARAN_DOWNLOAD_CDN_HOSTS),
      .numbered_download_prefix = TESSARAN_NUMBERED_DOWNLOAD_PREFIX,
      .account_hosts = split_list(TESSARAN_ACCOUNT_HOSTS),
      .support_mail_domains = split_list(TESSARAN_SUPPORT_MAIL_DOMAINS),
  };
  return settings;
}

// GCC 12 at -O3 warns of an overlap in the `"/" + std::string` it inlines here (GCC bug
// 105329): a false positive, the two strings never share storage. The warning may be placed
// anywhere in the function, so the whole function is covered (clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// "/es/pricing" gives "es" and "/pricing"; "/es" alone gives "es" and "/", so the remainder of a
// match starts with a slash. Without a known prefix the path comes back unchanged. Only one
// segment is taken, and its case must match.
LocaleSplit product_locale_prefixes(std::string_view path) {
  std::string_view rest = path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  const auto slash = rest.find('/');
  const auto first = rest.substr(0, slash);
  for (const auto& entry : locale::kPathLocales) {
    if (entry.prefix != first) continue;
    if (slash == std::string_view::npos) return {entry.prefix, "/"};
    return {entry.prefix, "/" + std::string(rest.substr(slash + 1))};
  }
  return {std::nullopt, std::string(path)};
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool is_allowed_product_host(const Url& url) {
  const auto* host = https_host(url);
  const auto& s = host_settings();
  return host && (*host == s.product_web_host || *host == s.product_bare_domain);
}

bool is_log_in_page(const Url& url) {
  auto split = product_locale_prefixes(url.path());
  const auto path = without_trailing_slashes(std::move(split.path));
  // The product's root counts as the log-in page only without a locale: "/" does, "/es" does not,
  // while "/es/log-in/" does. On the bare domain only the "/log-in" path counts.
  if (tabs::is_product_url(url)) return (!split.locale && path.empty()) || path == "/log-in";
  const auto* host = https_host(url);
  return host && *host == host_settings().product_bare_domain && path == "/log-in";
}

// Only the home tab can be in the sign-in flow. The log-in test goes first because it also accepts
// the bare domain, which the "/oauth-login" test need not.
bool is_sign_in_flow_url(bool is_home_tab, const Url& url) {
  if (!is_home_tab) return false;
  if (is_log_in_page(url)) return true;
  if (!tabs::is_product_url(url)) return false;
  return without_trailing_slashes(product_locale_prefixes(url.path()).path) == "/oauth-login";
}

bool is_product_logout_url(const Url& url) {
  const auto* host = https_host(url);
  if (!tabs::is_product_url(url) && !(host && *host == host_settings().product_bare_domain)) return false;
  static constexpr std::array<std::string_view, 5> kSignOut{"logout", "log-out", "signout", "sign-out", "oauth-logout"};
  const std::string path_text(url.path());
  std::string_view path = path_text;
  // Looks at each segment at any depth, so no locale has to be taken off: "/es/Log-Out/now"
  // matches. Whole segments are compared, so "/logout-help" does not, and empty ones from doubled
  // slashes are passed over.
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto segment = lower(path.substr(0, slash));
    if (!segment.empty() && std::find(kSignOut.begin(), kSignOut.end(), segment) != kSignOut.end()) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

std::optional<SpecialPathClass> special_product_path(const Url& url) {
  if (!is_allowed_product_host(url)) return std::nullopt;
  const auto path = without_trailing_slashes(product_locale_prefixes(url.path()).path);
  if (starts_with_segment(path, "/app/admin")) return SpecialPathClass::Admin;
  // Exact, unlike the other classes: "/app/verify/x" is not special.
  if (path == "/app/verify") return SpecialPathClass::CaptchaVerify;
  // "/pricing-teams" needs its own entry, since the segment rule keeps "/pricing" from covering
  // it.
  for (std::string_view billing : {"/pricing", "/pricing-teams", "/checkout"}) {
    if (starts_with_segment(path, billing)) return SpecialPathClass::Billing;
  }
  return std::nullopt;
}

std::string_view special_path_reason(std::optional<SpecialPathClass> path_class) {
  if (!path_class) return "unclassified";
  switch (*path_class) {
    case SpecialPathClass::Admin:
      return "admin-path";
    case SpecialPathClass::Billing:
      return "billing-path";
    case SpecialPathClass::CaptchaVerify:
      return "captcha-verify-path";
  }
  return "unclassified";
}

bool is_video_embed_host(const Url& url) {
  const auto* host = https_host(url);
  // The closing slash is part of the prefix, so "/embed" by itself does not match.
  return host && contains(host_settings().video_embed_hosts, *host) && url.path().starts_with("/embed/");
}

bool is_document_picker_url(const Url& url) {
  const auto* host = https_host(url);
  return host && contains(host_settings().document_picker_hosts, *host) && starts_with_segment(url.path(), "/picker");
}

bool is_captcha_url(const Url& url) {
  const auto* host = https_host(url);
  return host && contains(host_settings().captcha_hosts, *host) && url.path().starts_with("/recaptcha/");
}

bool is_challenge_host(const Url& url) {
  const auto* host = https_host(url);
  return host && *host == host_settings().challenge_host;
}

bool is_product_content_host(const Url& url) {
  const auto* host = https_host(url);
  if (!host) return false;
  const auto& domain = host_settings().product_content_domain;
  // The domain itself or a name below it. The character before the suffix must be a dot: for
  // "a.example.com" and "example.com" that is index 13 - 11 - 1 = 1. "badexample.com" has a "d"
  // there and fails. The size test keeps the index in range and asks for at least one character
  // before the dot.
  const bool on_domain = *host == domain || (host->size() > domain.size() + 1 && host->ends_with(domain) &&
                                             (*host)[host->size() - domain.size() - 1] == '.');
  const auto path = url.path();
  return on_domain && (path.starts_with("/custom/") || path.starts_with("/mcp-embed/"));
}

// The host alone is not enough: a URL that carries a port, user name or password is refused.
bool is_video_cdn_url(const Url& url) {
  const auto* host = https_host(url);
  return host && *host == host_settings().media_cdn_host && !url.port() && url.username().empty() &&
         url.password().empty();
}

bool is_local_backend_storage_url(const Url& url) {
  // Without another API base the storage host matches nothing.
  if (!local_backend_api_base()) return false;
  const auto* host = https_host(url);
  return host && *host == host_settings().cloud_storage_host;
}

// Strips white space, then quotes, then folders, and compares what follows the last dot without
// regard to case. A quoted `reports\Q1.ZIP` becomes "q1.zip" and matches by "zip"; "data.tar.gz"
// matches by "gz"; a bare "zip" has no dot and fails. White space has to go first, or it would
// hide the quotes from the next step.
bool has_archive_extension(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  const auto name =
      lower(text.substr(text.find_last_of("/\\") == std::string_view::npos ? 0 : text.find_last_of("/\\") + 1));
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const auto extension = std::string_view(name).substr(dot + 1);
  for (std::string_view known : {"7z", "gz", "zip", "rar", "tar", "csv"}) {
    if (extension == known) return true;
  }
  return false;
}

namespace {

// Unicode white space as UTF-8, and `"`, `'`, `;`, `=`.
std::size_t separator_length(std::string_view text, std::size_t at) {
  // Plain `char` may be signed, and then a byte such as 0xe2 would compare as negative.
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == '"' || c == '\'' || c == ';' || c == '=' || c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto is = [&](std::string_view seq) { return text.substr(at).starts_with(seq); };
  if (is("\xc2\x85") || is("\xc2\xa0")) return 2;
  if (is("\xe1\x9a\x80") || is("\xe2\x80\xa8") || is("\xe2\x80\xa9") || is("\xe2\x80\xaf") || is("\xe2\x81\x9f") ||
      is("\xe3\x80\x80")) {
    return 3;
  }
  // The bounds test comes first because the text may end in the middle of a sequence.
  if (c == 0xe2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) {
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (third >= 0x80 && third <= 0x8a) return 3;  // U+2000..U+200A
  }
  return 0;
}

// Cuts the value at separators and tests each piece. In `attachment; filename="Song.ZIP"` the
// pieces "attachment" and "filename" fail, the empty ones between separators fail too, and
// "Song.ZIP" matches at the closing quote.
bool value_names_archive(std::string_view value) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size();) {
    if (auto length = separator_length(value, i)) {
      if (has_archive_extension(value.substr(start, i - start))) return true;
      // Skips the separator's full byte length, so the next piece never starts inside a multi-byte
      // character.
      i += length;
      start = i;
    } else {
      ++i;
    }
  }
  // The last piece has no separator after it to trigger the test in the loop.
  return has_archive_extension(value.substr(start));
}

}  // namespace

bool is_allowed_video_source_url(const Url& url) {
  if (is_video_cdn_url(url)) {
    const auto pairs = url.query_pairs();
    // One sign is enough: a parameter named "download", whatever its value, then an archive name
    // in the path, then one inside a query value. A CDN URL with none of them goes on to the
    // storage test below.
    for (const auto& [name, value] : pairs) {
      if (name == "download") return true;
    }
    for (const auto& segment : url.path_segments()) {
      if (!segment.empty() && has_archive_extension(segment)) return true;
    }
    for (const auto& [name, value] : pairs) {
      if (value_names_archive(value)) return true;
    }
  }
  return is_local_backend_storage_url(url);
}

bool is_product_cdn_download_url(const Url& url) {
  const auto* host = https_host(url);
  if (!host) return false;
  const auto& s = host_settings();
  if (contains(s.download_cdn_hosts, *host)) return true;
  const std::string suffix = "." + s.product_bare_domain;
  // Keeps prefix and suffix from overlapping and the subtraction below from wrapping around. With
  // "dl" and ".example.com", "dl12.example.com" leaves 16 - 2 - 12 = 2 characters, "12".
  if (host->size() < s.numbered_download_prefix.size() + suffix.size()) return false;
  if (!host->starts_with(s.numbered_download_prefix) || !host->ends_with(suffix)) return false;
  const auto digits = std::string_view(*host).substr(s.numbered_download_prefix.size(),
                                                     host->size() - s.numbered_download_prefix.size() - suffix.size());
  // Also true when nothing stands between prefix and suffix, as `all_of` is for an empty range.
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_sign_in_account_page(const Url& url) {
  const auto* host = https_host(url);
  return host && contains(host_settings().account_hosts, *host);
}

std::optional<Url> is_support_mail_url(const Url& url) {
  if (url.scheme() != "mailto") return std::nullopt;
  const auto address = url.path();
  const auto at = address.find('@');
  // An address needs something before the "@". The split is at the first one, so a second "@"
  // falls into the domain and has to pass the list there.
  if (at == std::string::npos || at == 0) return std::nullopt;
  const auto local = std::string_view(address).substr(0, at);
  for (char c : local) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return std::nullopt;
  }
  // Only the domain is lowered, so the listed domains must be lower case to match; the local part
  // keeps its case.
  const auto domain = lower(std::string_view(address).substr(at + 1));
  if (!contains(host_settings().support_mail_domains, domain)) return std::nullopt;
  auto normalised = Url::parse("mailto:" + std::string(local) + "@" + domain);
  if (!normalised) return std::nullopt;
  return *normalised;
}

std::string loggable_url(const Url& url) {
  if (url.host()) {
    // The https rule applies here too: an http URL on a product host is logged as the host alone.
    if (is_allowed_product_host(url)) return *url.host() + url.path();
    return *url.host();
  }
  return url.scheme() + ":" + url.path();
}

// Asked of the session on each call and not kept here, unlike the host settings.
std::optional<std::string> local_backend_api_base() { return session::local_backend_api_base(); }

}  // namespace tessaran::bridge
