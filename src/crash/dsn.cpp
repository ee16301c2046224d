/*
 * Takes a DSN apart with plain string searches and builds the envelope URL and the auth header
 * from the pieces. parse_dsn cuts from the left: the scheme, the key up to the '@', host and port
 * up to the first slash, then the path, whose last segment is the project. Each piece is checked
 * as it is cut, and every refusal carries the same text, so a caller can't tell which piece was
 * wrong. The Dsn methods only join the stored pieces and check nothing again.
 */
#include "crash/dsn.h"

#include <charconv>

#include <fmt/format.h>

namespace tessaran::crash {
namespace {

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An IPv6 literal in brackets is refused, while a trailing dot passes. 253 is the longest a DNS
// name can be.
bool is_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return host.front() != '.' && host.front() != '-' && host.back() != '-';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<Dsn> parse_dsn(std::string_view text) {
  const auto invalid = [] { return fail(std::string(kInvalidDsnText)); };
  Dsn dsn;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return invalid();
  dsn.scheme = lower(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http") return invalid();
  std::string_view rest = text.substr(scheme_end + 3);

  const std::size_t at = rest.find('@');
  const std::size_t slash = rest.find('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return invalid();
  const std::string_view key = rest.substr(0, at);
  // A secret key after a colon is a leftover of old DSNs; nothing of ours may carry one.
  if (key.size() != 32 || !is_lower_hex(key)) return invalid();
  dsn.public_key = std::string(key);

  std::string_view authority = rest.substr(at + 1, slash - at - 1);
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(colon + 1);
    unsigned port = 0;
    // The five-digit cap keeps the conversion below from overflowing: "99999" fits and then fails
    // the range test. "host:" fails here on its empty port.
    if (!is_digits(port_text) || port_text.size() > 5) return invalid();
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port == 0 || port > 65535) return invalid();
    dsn.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (!is_host(authority)) return invalid();
  dsn.host = lower(authority);

  std::string_view path = rest.substr(slash);
  if (path.find_first_of("?#") != std::string_view::npos) return invalid();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The path starts with a slash, so one is found; a bare "/" leaves an empty project, which is
  // refused.
  const std::size_t last = path.rfind('/');
  const std::string_view project = path.substr(last + 1);
  if (!is_digits(project)) return invalid();
  dsn.project_id = std::string(project);
  // Empty segments ("//43", "/a//b/7") would give the endpoint an empty segment: drop them.
  std::string_view prefix = path.substr(0, last);
  // For "/a//b" the rounds see "/a", "/" and "/b"; the lone slash is dropped and the prefix
  // becomes "/a/b". The search starts at 1 to pass the segment's own slash.
  while (!prefix.empty()) {
    const std::size_t next = prefix.find('/', 1);
    const std::string_view segment = prefix.substr(0, next);
    if (segment.size() > 1) dsn.path_prefix += segment;
    if (next == std::string_view::npos) break;
    prefix.remove_prefix(next);
  }
  return dsn;
}

std::string Dsn::to_string() const {
  std::string port_text = port ? fmt::format(":{}", *port) : std::string();
  return fmt::format("{}://{}@{}{}{}/{}", scheme, public_key, host, port_text, path_prefix, project_id);
}

std::string Dsn::envelope_url() const {
  std::string port_text = port ? fmt::format(":{}", *port) : std::string();
  return fmt::format("{}://{}{}{}/api/{}/envelope/", scheme, host, port_text, path_prefix, project_id);
}

std::string Dsn::auth_header(std::string_view client_name) const {
  return fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client={}", public_key, client_name);
}

}  // namespace tessaran::crash
