/*
 * Parses URLs into parts, edits single parts and writes the whole back as text. A state machine
 * reads the input byte by byte and stores what it finds in a Url. A full parse starts at the
 * scheme and may borrow parts from a base, while most setters start the same machine at the state
 * for their part and let it change the live URL. The run loop moves one position forward between
 * steps, so a state that wants the next state to see the same character steps back first. The href
 * is a cached copy, which is why edits end with rebuild_href.
 */
#include "base/url/url.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace tessaran {
namespace {

// Lies outside the 0 to 255 that at() returns for input bytes, so no byte of the input can be
// mistaken for the end.
constexpr int kEof = -1;

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Schemes without a known default, "file" among them, give nullopt. That equals no port number, so
// an explicit port is kept for them.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

// The letter must be followed by the end or a delimiter: "C:/x" starts with a drive letter, "C:x"
// does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || utf8::equals_ignore_ascii_case(s, "%2e"); }

// Path text is not decoded while parsing, so the escaped spellings have to be recognized here.
// Otherwise "%2e%2e" would stay as an ordinary segment.
bool is_double_dot(std::string_view s) {
  return s == ".." || utf8::equals_ignore_ascii_case(s, ".%2e") || utf8::equals_ignore_ascii_case(s, "%2e.") ||
         utf8::equals_ignore_ascii_case(s, "%2e%2e");
}

// `c` must be a real byte: kEof would come out as "%FF". None of the sets passed here contains
// '%', so escapes already in the input are not encoded twice.
void append_encoded(std::string& out, int c, PercentEncodeSet set) {
  char byte = static_cast<char>(c);
  percent_encode_into(out, std::string_view(&byte, 1), set);
}

std::string remove_tab_and_newline(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

// The basic URL parser of the standard, one state per case. With a state
// override it serves the setters and edits the URL it is given in place.
class UrlParser {
 public:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    // Shares its code with Host, but as an override it refuses a ':' after the host instead of
    // reading a port.
    Hostname,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // Keeps a reference to `url` and a pointer to `base`, so both must outlive the parser.
  UrlParser(std::string input, Url& url, const Url* base, std::optional<State> state_override)
      : input_(std::move(input)),
        url_(url),
        base_(base),
        override_(state_override),
        state_(state_override.value_or(State::SchemeStart)) {}

  // A failure with a state override is the standard's "return failure": the
  // setter ignores it, keeping whatever the parser had already changed.
  Result<void> run();

 private:
  // Positions outside the input read as the end, so states can look ahead with p_ + 1 without a
  // bounds check.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  std::string_view rest_from(std::ptrdiff_t i) const { return std::string_view(input_).substr(i); }
  // Asks about the URL being built, so the answer can change as soon as its scheme is set.
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path();
  Result<void> run_state(int c);
  Result<void> done() {
    done_ = true;
    return {};
  }

  std::string input_;
  Url& url_;
  const Url* base_;
  std::optional<State> override_;
  State state_;
  // Signed, because a step back from the first character gives -1 until the loop adds one.
  std::ptrdiff_t p_ = 0;
  // Text collected for the part being read, such as a scheme, a host, port digits or one path
  // segment. A state that finishes a part clears it for the next one.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // While set, a ':' belongs to an IPv6 address and does not start the port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  bool done_ = false;  // an override's early, successful return
};

void UrlParser::shorten_path() {
  auto& path = url_.segments_;
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

Result<void> UrlParser::run() {
  const auto n = static_cast<std::ptrdiff_t>(input_.size());
  // The end of the input gets a step of its own, so states can finish what they have buffered. The
  // exit test comes after the step: a state that stepped back from the end lets its successor see
  // the end too.
  for (;; ++p_) {
    auto step = run_state(at(p_));
    if (!step) return step;
    if (done_ || p_ >= n) return {};
  }
}

Result<void> UrlParser::run_state(int c) {
  Url& url = url_;
  // A backslash ends the host or port only for special schemes; elsewhere it is an ordinary
  // character here.
  const bool is_url_end = c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  switch (state_) {
    case State::SchemeStart:
      if (is_alpha(c)) {
        buffer_ += to_lower(c);
        state_ = State::Scheme;
      } else if (!override_) {
        state_ = State::NoScheme;
        --p_;
      } else {
        return fail("invalid scheme");
      }
      return {};

    case State::Scheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += to_lower(c);
      } else if (c == ':') {
        if (override_) {
          // A setter cannot move a URL between special and non-special schemes, because its other
          // parts were parsed under the rules of the old kind. This and the next two tests leave
          // the URL unchanged.
          if (is_special_scheme(url.scheme_) != is_special_scheme(buffer_)) return done();
          // A file URL holds neither credentials nor a port.
          if ((url.includes_credentials() || url.port_) && buffer_ == "file") return done();
          // A file URL with an empty host cannot become, say, an http one, which needs a host.
          if (url.scheme_ == "file" && url.host_ && url.host_->empty()) return done();
        }
        url.scheme_ = std::move(buffer_);
        buffer_.clear();
        if (override_) {
          if (url.port_ && url.port_ == default_port(url.scheme_)) url.port_.reset();
          return done();
        }
        if (url.scheme_ == "file") {
          state_ = State::File;
        } else if (special() && base_ && base_->scheme_ == url.scheme_) {
          state_ = State::SpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (at(p_ + 1) == '/') {
          state_ = State::PathOrAuthority;
          ++p_;
        } else {
          url.opaque_path_ = true;
          url.opaque_path_text_.clear();
          state_ = State::OpaquePath;
        }
      } else if (!override_) {
        buffer_.clear();
        state_ = State::NoScheme;
        // There was no scheme after all, as in "a/b", so the whole input is read again as a
        // relative reference. The loop turns -1 into 0.
        p_ = -1;
      } else {
        return fail("invalid scheme");
      }
      return {};

    case State::NoScheme:
      if (!base_) return fail("relative URL without a base");
      // An opaque path has no segments to resolve against, so only a new fragment can be applied
      // to such a base.
      if (base_->opaque_path_ && c != '#') return fail("relative URL with a cannot-be-a-base base");
      if (base_->opaque_path_) {
        url.scheme_ = base_->scheme_;
        url.opaque_path_ = true;
        url.opaque_path_text_ = base_->opaque_path_text_;
        url.query_ = base_->query_;
        url.fragment_ = "";
        state_ = State::Fragment;
      } else {
        state_ = base_->scheme_ != "file" ? State::Relative : State::File;
        --p_;
      }
      return {};

    case State::SpecialRelativeOrAuthority:
      if (c == '/' && at(p_ + 1) == '/') {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::Relative;
        --p_;
      }
      return {};

    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --p_;
      }
      return {};

    case State::Relative:
      // Has to come before the test below, since special() reads this scheme.
      url.scheme_ = base_->scheme_;
      if (c == '/' || (special() && c == '\\')) {
        state_ = State::RelativeSlash;
        return {};
      }
      // Takes everything from the base, then replaces what the reference changes. "c" against
      // "/a/b?q" drops the query and the last segment and gives "/a/c"; an empty reference keeps
      // path and query.
      url.username_ = base_->username_;
      url.password_ = base_->password_;
      url.host_ = base_->host_;
      url.port_ = base_->port_;
      url.segments_ = base_->segments_;
      url.query_ = base_->query_;
      if (c == '?') {
        url.query_ = "";
        state_ = State::Query;
      } else if (c == '#') {
        url.fragment_ = "";
        state_ = State::Fragment;
      } else if (c != kEof) {
        url.query_.reset();
        shorten_path();
        state_ = State::Path;
        --p_;
      }
      return {};

    case State::RelativeSlash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::Authority;
      } else {
        // "/x" keeps the authority of the base but not its path, so no segments are copied.
        url.username_ = base_->username_;
        url.password_ = base_->password_;
        url.host_ = base_->host_;
        url.port_ = base_->port_;
        state_ = State::Path;
        --p_;
      }
      return {};

    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && at(p_ + 1) == '/') {
        ++p_;
      } else {
        // Missing slashes are tolerated: without a base of the same scheme, "http:a" still reads
        // "a" as the authority.
        --p_;
      }
      return {};

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --p_;
      }
      return {};

    case State::Authority:
      if (c == '@') {
        // An earlier '@' turned out to be part of the credentials. In "u@v@h" the user name is
        // "u%40v" and the host is "h".
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char b : buffer_) {
          // Only the first ':' separates user name and password. The flag outlasts this loop, so
          // later colons are encoded into the password.
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          append_encoded(password_token_seen_ ? url.password_ : url.username_, static_cast<unsigned char>(b),
                         PercentEncodeSet::Userinfo);
        }
        buffer_.clear();
      } else if (is_url_end) {
        if (at_sign_seen_ && buffer_.empty()) return fail("empty host");
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
      } else {
        buffer_ += static_cast<char>(c);
      }
      return {};

    case State::Host:
    case State::Hostname:
      // File hosts have rules of their own and no port, so a setter on a file URL is sent there.
      if (override_ && url.scheme_ == "file") {
        --p_;
        state_ = State::FileHost;
      } else if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return fail("empty host");
        if (override_ == State::Hostname) return fail("invalid host");
        auto host = parse_url_host(buffer_, !special());
        if (!host) return propagate(host);
        url.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::Port;
      } else if (is_url_end) {
        // PathStart needs to see this delimiter again to tell a path from a query or a fragment.
        --p_;
        if (special() && buffer_.empty()) return fail("empty host");
        // Emptying the host would leave credentials or a port with nothing to belong to.
        if (override_ && buffer_.empty() && (url.includes_credentials() || url.port_)) return done();
        auto host = parse_url_host(buffer_, !special());
        if (!host) return propagate(host);
        url.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::PathStart;
        if (override_) return done();
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(c);
      }
      return {};

    case State::Port:
      if (is_digit(c)) {
        buffer_ += static_cast<char>(c);
      } else if (is_url_end || override_) {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (char d : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            // Checked after every digit, so a long run of digits cannot overflow `port`.
            if (port > 65535) return fail("invalid port number");
          }
          if (default_port(url.scheme_) == port) {
            url.port_.reset();
          } else {
            url.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
          if (override_) return done();
        }
        // Reached when a setter's value has no leading digit. "8080x" does not get here: it sets
        // 8080 and stops at the 'x'.
        if (override_) return fail("invalid port number");
        state_ = State::PathStart;
        --p_;
      } else {
        return fail("invalid port number");
      }
      return {};

    case State::File:
      url.scheme_ = "file";
      url.host_ = "";
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
      } else if (base_ && base_->scheme_ == "file") {
        url.host_ = base_->host_;
        url.segments_ = base_->segments_;
        url.query_ = base_->query_;
        if (c == '?') {
          url.query_ = "";
          state_ = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state_ = State::Fragment;
        } else if (c != kEof) {
          url.query_.reset();
          // A reference that names its own drive takes nothing from the path of the base.
          if (!starts_with_windows_drive_letter(rest_from(p_))) {
            shorten_path();
          } else {
            url.segments_.clear();
          }
          state_ = State::Path;
          --p_;
        }
      } else {
        state_ = State::Path;
        --p_;
      }
      return {};

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
      } else {
        if (base_ && base_->scheme_ == "file") {
          url.host_ = base_->host_;
          if (!starts_with_windows_drive_letter(rest_from(p_)) && !base_->segments_.empty() &&
              is_normalized_windows_drive_letter(base_->segments_[0])) {
            url.segments_.push_back(base_->segments_[0]);
          }
        }
        state_ = State::Path;
        --p_;
      }
      return {};

    case State::FileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p_;
        if (!override_ && is_windows_drive_letter(buffer_)) {
          // "file://C:/x": the drive letter stays in the buffer and opens the path.
          state_ = State::Path;
        } else if (buffer_.empty()) {
          url.host_ = "";
          if (override_) return done();
          state_ = State::PathStart;
        } else {
          auto host = parse_url_host(buffer_, false);
          if (!host) return propagate(host);
          if (*host == "localhost") host->clear();
          url.host_ = std::move(*host);
          if (override_) return done();
          buffer_.clear();
          state_ = State::PathStart;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      return {};

    case State::PathStart:
      if (special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\') --p_;
      } else if (!override_ && c == '?') {
        url.query_ = "";
        state_ = State::Query;
      } else if (!override_ && c == '#') {
        url.fragment_ = "";
        state_ = State::Fragment;
      } else if (c != kEof) {
        state_ = State::Path;
        if (c != '/') --p_;
      } else if (override_ && !url.host_) {
        url.segments_.emplace_back();
      }
      return {};

    case State::Path: {
      const bool slash = c == '/' || (special() && c == '\\');
      // For a setter '?' and '#' are part of the path and are encoded as %3F and %23, so they
      // cannot open a query or fragment.
      if (c == kEof || slash || (!override_ && (c == '?' || c == '#'))) {
        if (is_double_dot(buffer_)) {
          shorten_path();
          // The empty segment keeps the trailing slash when a dot segment ends the path: "/a/b/.."
          // becomes "/a/". Before a slash, the next segment takes that place.
          if (!slash) url.segments_.emplace_back();
        } else if (is_single_dot(buffer_)) {
          if (!slash) url.segments_.emplace_back();
        } else {
          if (url.scheme_ == "file" && url.segments_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
          url.segments_.push_back(std::move(buffer_));
        }
        // Also needed after the move above, which leaves the buffer in an unspecified state.
        buffer_.clear();
        if (c == '?') {
          url.query_ = "";
          state_ = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state_ = State::Fragment;
        }
      } else {
        append_encoded(buffer_, c, PercentEncodeSet::Path);
      }
      return {};
    }

    case State::OpaquePath:
      if (c == '?') {
        url.query_ = "";
        state_ = State::Query;
      } else if (c == '#') {
        url.fragment_ = "";
        state_ = State::Fragment;
      } else if (c == ' ' && (at(p_ + 1) == '?' || at(p_ + 1) == '#')) {
        // An opaque path never ends in a bare space, so the URL survives losing its
        // query or fragment unchanged.
        url.opaque_path_text_ += "%20";
      } else if (c != kEof) {
        append_encoded(url.opaque_path_text_, c, PercentEncodeSet::C0Control);
      }
      return {};

    case State::Query:
      if (!override_ && c == '#') {
        url.fragment_ = "";
        state_ = State::Fragment;
      } else if (c != kEof) {
        // Relies on query_ holding a string already. Whoever enters this state sets it to ""
        // first, and the same goes for fragment_ and the Fragment state.
        append_encoded(*url.query_, c, special() ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
      }
      return {};

    case State::Fragment:
      if (c != kEof) append_encoded(*url.fragment_, c, PercentEncodeSet::Fragment);
      return {};
  }
  return {};
}

// Builds a new Url, so a failed parse hands back an error and no half-filled result. `base` is
// used only during the call.
Result<Url> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  Url url;
  UrlParser parser(remove_tab_and_newline(input), url, base, std::nullopt);
  if (auto ran = parser.run(); !ran) return propagate(ran);
  url.rebuild_href();
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_known_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::path() const {
  if (opaque_path_) return opaque_path_text_;
  std::string out;
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // The origin of the URL inside, when that is an http(s) URL; a blob URL
    // whose inner host we cannot parse (IDNA) gets the opaque origin.
    auto inner = parse(path());
    // The inner URL is http or https here, so this call cannot come back to the blob branch.
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme_ == "file") return "null";
  std::string out = scheme_ + "://" + host_.value_or("");
  if (port_) out += fmt::format(":{}", *port_);
  return out;
}

FormPairs Url::query_pairs() const { return query_ ? form_urlencoded_parse(*query_) : FormPairs{}; }

bool Url::cannot_have_credentials_or_port() const { return !host_ || host_->empty() || scheme_ == "file"; }

void Url::rebuild_href() {
  href_ = scheme_;
  href_ += ':';
  if (host_) {
    href_ += "//";
    if (includes_credentials()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += *host_;
    if (port_) href_ += fmt::format(":{}", *port_);
  }
  // Without a host, a path starting with "//" would be read back as an authority. The segments ""
  // and "x" under scheme "web" are therefore written as "web:/.//x", and parsing drops the dot
  // segment again.
  if (!host_ && !opaque_path_ && segments_.size() > 1 && segments_[0].empty()) href_ += "/.";
  href_ += path();
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

void Url::set_scheme(std::string_view scheme) {
  // Only the text up to the first ':' counts, as in "https:" or "https:x".
  std::string input = remove_tab_and_newline(scheme);
  // The scheme state accepts a scheme only on reaching a ':', so "https" alone would fail without
  // this.
  input += ':';
  // Ignored on purpose: a refused scheme leaves the URL as it was.
  (void)UrlParser(std::move(input), *this, nullptr, UrlParser::State::SchemeStart).run();
  rebuild_href();
}

void Url::set_username(std::string_view username) {
  if (cannot_have_credentials_or_port()) return;
  // The set covers ':', '@' and '/', so the value cannot end the credentials early when the href
  // is parsed again.
  username_ = percent_encode(username, PercentEncodeSet::Userinfo);
  rebuild_href();
}

void Url::set_password(std::string_view password) {
  if (cannot_have_credentials_or_port()) return;
  password_ = percent_encode(password, PercentEncodeSet::Userinfo);
  rebuild_href();
}

void Url::set_host(std::string_view host) {
  if (opaque_path_) return;
  (void)UrlParser(remove_tab_and_newline(host), *this, nullptr, UrlParser::State::Host).run();
  // Needed even after a failed run: "b:x" stores the host "b" before the port is refused.
  rebuild_href();
}

void Url::set_hostname(std::string_view hostname) {
  if (opaque_path_) return;
  (void)UrlParser(remove_tab_and_newline(hostname), *this, nullptr, UrlParser::State::Hostname).run();
  rebuild_href();
}

void Url::set_port(std::string_view port) {
  if (cannot_have_credentials_or_port()) return;
  // Only a truly empty value removes the port; one of tabs and newlines alone is
  // nothing once they are taken out, and leaves the port as it is.
  if (port.empty()) {
    port_.reset();
  } else if (std::string input = remove_tab_and_newline(port); !input.empty()) {
    (void)UrlParser(std::move(input), *this, nullptr, UrlParser::State::Port).run();
  }
  rebuild_href();
}

void Url::set_path(std::string_view path) {
  if (opaque_path_) return;
  // The path state appends to the segments, so the old ones have to go first.
  segments_.clear();
  (void)UrlParser(remove_tab_and_newline(path), *this, nullptr, UrlParser::State::PathStart).run();
  rebuild_href();
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
  } else {
    // An empty query differs from none: it keeps a bare '?' in the href.
    query_ = "";
    (void)UrlParser(remove_tab_and_newline(*query), *this, nullptr, UrlParser::State::Query).run();
  }
  rebuild_href();
}

void Url::set_query_pairs(const FormPairs& pairs) {
  std::string serialized = form_urlencoded_serialize(pairs);
  // An empty list removes the query altogether, so no lone '?' stays behind.
  set_query(serialized.empty() ? std::nullopt : std::optional<std::string_view>(serialized));
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
  } else {
    fragment_ = "";
    (void)UrlParser(remove_tab_and_newline(*fragment), *this, nullptr, UrlParser::State::Fragment).run();
  }
  rebuild_href();
}

}  // namespace tessaran
