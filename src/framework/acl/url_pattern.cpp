#include "framework/acl/url_pattern.h"

#include <fmt/format.h>

#include "base/url/url.h"
#include "base/utf8.h"

namespace tessaran::acl {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A scheme as the URL standard spells it: a letter, then letters, digits, "+", "-", ".".
bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Host names only: letters, digits, "-" and "." in non-empty labels. Escapes, IPv6
// literals and anything a canonical URL would not carry are refused.
bool valid_host(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.front() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

struct Authority {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::string_view> port;  // text after ":", when present
  std::string_view rest;                 // from the first "/", "?" or "#" on
};

Result<Authority> split(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return fail("no scheme");
  Authority a;
  a.scheme = url.substr(0, colon);
  if (!valid_scheme(a.scheme)) return fail("invalid scheme");
  std::string_view after = url.substr(colon + 1);
  if (after.substr(0, 2) != "//") return fail("no host");
  after.remove_prefix(2);
  const size_t end = after.find_first_of("/?#\\");
  if (end != std::string_view::npos && after[end] == '\\') return fail("backslash in URL");
  std::string_view authority = after.substr(0, end == std::string_view::npos ? after.size() : end);
  a.rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail("user info in URL");
  const size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos) {
    a.port = authority.substr(port_colon + 1);
    authority = authority.substr(0, port_colon);
  }
  a.host = authority;
  if (!valid_host(a.host)) return fail("invalid host");
  return a;
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

Result<PageOrigin> PageOrigin::parse(std::string_view url) {
  // Url::parse would quietly strip or drop these; a webview never reports them.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return fail("page URL is not canonical");
    }
  }
  auto parsed = Url::parse(url);
  if (!parsed) return fail(fmt::format("page URL is not understood: {}", parsed.error()));
  if (!parsed->host() || !valid_host(*parsed->host())) {
    return fail("page URL is not understood: invalid host");
  }
  PageOrigin origin;
  origin.scheme = parsed->scheme();
  origin.host = utf8::to_ascii_lowercase(*parsed->host());
  // The parser repairs user info, backslashes, escapes and numeric forms in the
  // authority; the text itself must already read "scheme://host[:port]".
  const std::string canonical = origin.scheme + "://" + origin.host;
  if (!utf8::equals_ignore_ascii_case(url.substr(0, canonical.size()), canonical)) {
    return fail("page URL is not canonical");
  }
  std::string_view rest = url.substr(canonical.size());
  bool explicit_port = false;
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    explicit_port = digits > 0;
    rest.remove_prefix(digits);
  }
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return fail("page URL is not canonical");
  }
  // An explicit port counts even when it is the scheme's default; without one, only
  // http and https have a port to match.
  const auto port = explicit_port ? parsed->port_or_known_default() : default_port(origin.scheme);
  if (port) {
    origin.port = *port;
    origin.has_port = true;
  }
  return origin;
}

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  auto refuse = [&](std::string_view why) { return fail(fmt::format("unsupported URL pattern `{}`: {}", text, why)); };
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return refuse("unexpected character");
    }
  }
  // Host and port are checked by hand below; a "*" host or scheme is not a form we grant.
  auto parts = split(text);
  if (!parts) return refuse(parts.error());
  if (parts->rest != "/*") return refuse("the path must be \"/*\" with no query or fragment");
  UrlPattern p;
  p.text_ = std::string(text);
  p.scheme_ = utf8::to_ascii_lowercase(parts->scheme);
  p.host_ = utf8::to_ascii_lowercase(parts->host);
  if (!parts->port) {
    p.port_ = default_port(p.scheme_);
    if (!p.port_) return refuse("a scheme without a default port needs an explicit port");
  } else if (*parts->port == "*") {
    p.any_port_ = true;
  } else {
    p.port_ = parse_port(*parts->port);
    if (!p.port_) return refuse("invalid port");
  }
  return p;
}

bool UrlPattern::matches(const PageOrigin& page) const {
  if (page.scheme != scheme_ || page.host != host_) return false;
  if (any_port_) return true;
  return page.has_port && port_ && page.port == *port_;
}

}  // namespace tessaran::acl
