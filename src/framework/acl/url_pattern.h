#pragma once

// Remote page patterns of capabilities, and the origin of a calling page.
//
//   auto p = UrlPattern::parse("http://localhost:*/*");
//   auto page = PageOrigin::parse("http://localhost:3000/app?x=1");
//   p->matches(*page);  // true
//
// Only the forms our capabilities use are accepted: "<scheme>://<host>[:<port>]/*",
// where scheme and host are exact and the port is exact, `*` (any port) or absent
// (the scheme's default port only). Anything else (user info, query, fragment, a
// path other than "/*", wildcards in scheme or host, IPv6 literals) is refused when
// the pattern is parsed, so an unexpected pattern can never widen a grant.
//
// A page's query and fragment do not take part in matching. A page URL that is not
// in the canonical form a webview reports (user info, escapes, unusual bytes or a
// numeric shorthand in the host) matches nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaran::acl {

// Scheme, host and effective port of a page URL.
struct PageOrigin {
  std::string scheme;     // lower case
  std::string host;       // lower case
  uint16_t port = 0;      // the explicit port, or the scheme's default port
  bool has_port = false;  // false when the scheme has no default port and none was given

  [[nodiscard]] static Result<PageOrigin> parse(std::string_view url);
};

class UrlPattern {
 public:
  [[nodiscard]] static Result<UrlPattern> parse(std::string_view text);

  bool matches(const PageOrigin& page) const;
  const std::string& text() const { return text_; }

 private:
  UrlPattern() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;
  bool any_port_ = false;
  std::optional<uint16_t> port_;  // the port a page must use, when not any
};

// 80 for http, 443 for https; nothing for other schemes.
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace tessaran::acl
