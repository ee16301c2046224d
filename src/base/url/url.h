// URLs as the WHATWG URL Standard parses and serializes them, for the subset
// the shell meets: special schemes (http, https, ws, wss, ftp, file) and every
// other scheme with an opaque host or an opaque path (mailto:, data:, about:,
// tessaran-web-event://emit?... and the like).
//
//   auto url = Url::parse("HTTPS://Example.com:443/a/./b/../c?q=1#top");
//   url->href();      // "https://example.com/a/c?q=1#top"
//   url->host();      // "example.com"
//   url->port();      // nullopt (the default port is dropped)
//   url->join("../x") // "https://example.com/x"
//
// Hosts with non-ASCII text or an "xn--" label go through UTS #46 (ICU, as the
// standard sets it up) and fail with kUrlInvalidIdn when they do not pass; other
// ASCII hosts are only lower-cased;
// input is taken as UTF-8 (ill-formed bytes are percent-encoded as they are).
// Everything else follows the standard; tests/base/url_test.cpp checks every
// component against a generated corpus of the standard's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url/form_urlencoded.h"
#include "base/url/host.h"
#include "base/url/percent_encoding.h"

namespace tessaran {

class Url {
 public:
  // Parses `input`, resolving it against `base` when it is relative. The
  // error text is a short reason ("empty host", "invalid port number", ...).
  [[nodiscard]] static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // `relative` resolved against this URL.
  [[nodiscard]] Result<Url> join(std::string_view relative) const { return parse(relative, this); }

  // The whole serialization.
  [[nodiscard]] const std::string& href() const { return href_; }

  // Lower-case, without the ':'.
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp and file.
  [[nodiscard]] bool is_special() const;
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  // Serialized: lower-case domain, dotted IPv4, "[...]" IPv6, or an opaque host
  // as written. Empty for "file:///x"; absent for "mailto:a@b" or "sc:/x".
  [[nodiscard]] const std::optional<std::string>& host() const { return host_; }
  // Absent when none was given or when it is the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  [[nodiscard]] std::optional<std::uint16_t> port_or_known_default() const;
  // The serialized path ("/a/b", or the opaque path of "mailto:x" as "x").
  [[nodiscard]] std::string path() const;
  // True for URLs like "mailto:x" or "data:,x" whose path is one opaque text.
  [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }
  // The path's segments, still percent-encoded; empty for an opaque path.
  [[nodiscard]] const std::vector<std::string>& path_segments() const { return segments_; }
  // Without the '?'; empty and absent differ ("http://a/?" vs "http://a/").
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  // Without the '#'.
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }
  // "scheme://host[:port]" for http(s), ws(s), ftp and blob: URLs of those;
  // "null" for every other URL. Two "null" origins are never the same origin.
  [[nodiscard]] std::string origin() const;
  // The query decoded as application/x-www-form-urlencoded, in order.
  [[nodiscard]] FormPairs query_pairs() const;

  // Setters with the URL standard's rules: a value the URL's kind does not
  // allow (a port on a file: URL, a host on "mailto:x", "https" -> "mailto")
  // leaves the URL as it was.
  void set_scheme(std::string_view scheme);
  void set_username(std::string_view username);
  void set_password(std::string_view password);
  // "host" or "host:port".
  void set_host(std::string_view host);
  void set_hostname(std::string_view hostname);
  // "" removes the port.
  void set_port(std::string_view port);
  void set_path(std::string_view path);
  // nullopt removes the query; the text is percent-encoded as needed.
  void set_query(std::optional<std::string_view> query);
  // Form-encodes the pairs; no pairs removes the query.
  void set_query_pairs(const FormPairs& pairs);
  void set_fragment(std::optional<std::string_view> fragment);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;

  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }
  bool cannot_have_credentials_or_port() const;
  void rebuild_href();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_path_text_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

}  // namespace tessaran
