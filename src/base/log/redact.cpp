// Word-by-word redaction of outside texts before they are logged or reported.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/log/secret_mask.h"
#include "base/utf8.h"

namespace tessaran {
namespace {

// Every replaced secret is this one text, so a pass can tell which words it replaced.
constexpr std::string_view kRedacted = "[redacted]";

// Length of the Unicode White_Space character that starts at `pos`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) -> unsigned char {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0;
  };
  const unsigned char b0 = byte(0);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    const unsigned char b2 = byte(2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  const std::size_t size = text.size();
  const char* data = text.data();
  while (pos < size) {
    // Printable ASCII is never white space: skip it without decoding.
    const auto c = static_cast<unsigned char>(data[pos]);
    if (c > 0x20 && c < 0x80) {
      if (start == std::string_view::npos) start = pos;
      ++pos;
      continue;
    }
    const std::size_t space = white_space_at(text, pos);
    if (space > 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
      pos += space;
    } else {
      if (start == std::string_view::npos) start = pos;
      ++pos;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string ascii_lower(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Keys whose value is a secret wherever it is assigned: `key=`, `key%3d`, `key%253d`
// and `"key":` match anywhere in a word (so `access_token=` and `client_secret=` do);
// `key:value` needs the key to start the word or follow punctuation.
constexpr std::array<std::string_view, 19> kSecretKeys = {
    "token", "password",      "passwd",      "pwd",        "secret",     "signature", "sig",
    "code",  "state",         "session",     "sid",        "api_key",    "apikey",    "api-key",
    "auth",  "authorization", "private_key", "credential", "credentials"};
// Keys whose value may follow after white space (`password: hunter2`). Common words such
// as "code", "state" and "session" are left out: `status code: 403` and log prefixes
// like `session:` are prose.
constexpr std::array<std::string_view, 10> kSpacedKeys = {
    "token", "password", "passwd", "pwd", "secret", "api_key", "apikey", "api-key", "credential", "credentials"};
// Keys too short to match inside a word: `key=` and `?key=`, not `hotkey=` or `sort_key=`.
constexpr std::array<std::string_view, 1> kWordKeys = {"key"};
// Parts of a key's name that make its value a secret wherever they appear in the name:
// `AWS_SECRET_ACCESS_KEY=`, `?session_id=`, `db_passphrase=`, `x-refresh-token:`.
constexpr std::array<std::string_view, 7> kSecretNameParts = {"secret", "token",      "passphrase", "password",
                                                              "passwd", "credential", "session"};
// The same after white space (`passphrase: x`), where "session" is a log prefix.
constexpr std::array<std::string_view, 6> kSpacedNameParts = {"secret",   "token",  "passphrase",
                                                              "password", "passwd", "credential"};
// The common words among the keys: after white space (`state: abc123def`) only a value
// that looks like a credential is hidden, so `sync state: idle` stays readable.
constexpr std::array<std::string_view, 7> kProseKeys = {"code", "state", "session", "sid", "sig", "signature", "auth"};
// Values that say a secret is absent: `secret: none configured` hides nothing.
constexpr std::array<std::string_view, 11> kNoValueWords = {"none",   "null", "nil", "unset", "empty",   "missing",
                                                            "absent", "not",  "no",  "n/a",   "required"};
constexpr std::array<std::string_view, 5> kAuthSchemes = {"bearer", "basic", "digest", "negotiate", "token"};

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The key name that ends where `before` ends: letters, digits, "_", "-" and ".".
std::string_view key_name(std::string_view before) {
  std::size_t start = before.size();
  while (start > 0 && (is_alnum(before[start - 1]) || before[start - 1] == '-' || before[start - 1] == '.')) --start;
  return before.substr(start);
}

template <std::size_t N>
bool has_part(std::string_view name, const std::array<std::string_view, N>& parts) {
  for (std::string_view part : parts) {
    if (contains(name, part)) return true;
  }
  return false;
}

// The value that starts at `at`, up to the next separator.
std::string_view value_at(std::string_view lower, std::size_t at) {
  const std::string_view rest = lower.substr(std::min(at, lower.size()));
  return rest.substr(0, rest.find_first_of("&;,\"')}]"));
}

// An ordinary word as a value (`state=idle`, `state=paused`): letters, "_" and "-" only.
bool is_plain_word(std::string_view value) {
  if (value.empty() || value.size() > 20) return false;
  for (char c : value) {
    if (!((c >= 'a' && c <= 'z') || c == '_' || c == '-')) return false;
  }
  return true;
}

bool looks_like_credential(std::string_view word);

template <std::size_t N>
bool ends_with_key(std::string_view text, const std::array<std::string_view, N>& keys, bool at_boundary) {
  for (std::string_view key : keys) {
    if (!ends_with(text, key)) continue;
    if (!at_boundary || text.size() == key.size() || !is_alnum(text[text.size() - key.size() - 1])) return true;
  }
  return false;
}

// True when the word carries user:password@ in a URL's authority.
bool has_url_password(std::string_view word) {
  const std::size_t scheme_end = word.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view rest = word.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  return at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
}

bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A JSON Web Token: base64url header (always "eyJ" for `{"`), payload and signature.
bool has_jwt(std::string_view word) {
  for (std::size_t at = word.find("eyJ"); at != std::string_view::npos; at = word.find("eyJ", at + 1)) {
    std::size_t segments = 1;
    std::size_t length = 0;
    std::size_t first = 0;
    for (std::size_t i = at; i < word.size(); ++i) {
      if (word[i] == '.') {
        if (length == 0) break;
        if (segments == 1) first = length;
        ++segments;
        length = 0;
      } else if (is_base64url(word[i])) {
        ++length;
      } else {
        break;
      }
    }
    if (segments >= 3 && first >= 10) return true;
  }
  return false;
}

bool has_prefixed_token(std::string_view word);

// Whether the value assigned after `before` (by "=" or "%3d", the value starting at
// `value_start`) is a secret.
bool assigns_secret(std::string_view lower, std::string_view before, std::size_t value_start) {
  const std::string_view name = key_name(before);
  if (has_part(name, kSecretNameParts)) return true;
  // A sync or job state outside a URL's query is prose; an OAuth state is not.
  if (ends_with(before, "state") && before.find_first_of("?&") == std::string_view::npos &&
      is_plain_word(value_at(lower, value_start))) {
    return false;
  }
  if (ends_with_key(before, kSecretKeys, false) || ends_with_key(before, kWordKeys, true)) return true;
  // `cache_key=AbC123…`, not `hotkey=F5` or `sort_key=name`.
  return ends_with(name, "key") && looks_like_credential(value_at(lower, value_start));
}

// Cloud access-key identifiers: "AKIA…" and its kin (16 upper-case letters or digits
// follow) and "AIza…" keys (30 or more letters, digits, "-" or "_").
bool has_access_key_id(std::string_view word) {
  const auto upper_or_digit = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  for (std::string_view prefix : {"AKIA", "ASIA", "AGPA", "AIDA", "AROA", "AIPA", "ANPA", "ANVA", "ABIA", "ACCA"}) {
    for (std::size_t at = word.find(prefix); at != std::string_view::npos; at = word.find(prefix, at + 1)) {
      if (at > 0 && upper_or_digit(word[at - 1])) continue;
      std::size_t length = 0;
      for (std::size_t i = at + prefix.size(); i < word.size() && upper_or_digit(word[i]); ++i) ++length;
      if (length >= 16) return true;
    }
  }
  for (std::size_t at = word.find("AIza"); at != std::string_view::npos; at = word.find("AIza", at + 1)) {
    std::size_t length = 0;
    for (std::size_t i = at + 4; i < word.size() && is_base64url(word[i]); ++i) ++length;
    if (length >= 30) return true;
  }
  return false;
}

// A mail vendor's API key: "SG." and two base64url parts joined by "." (22 and 43
// characters as issued).
bool has_dotted_vendor_key(std::string_view word) {
  const auto part = [&](std::size_t from) {
    std::size_t end = from;
    while (end < word.size() && is_base64url(word[end])) ++end;
    return end - from;
  };
  for (std::size_t at = word.find("SG."); at != std::string_view::npos; at = word.find("SG.", at + 1)) {
    if (at > 0 && is_base64url(word[at - 1])) continue;
    const std::size_t first = part(at + 3);
    if (first < 16 || at + 3 + first >= word.size() || word[at + 3 + first] != '.') continue;
    if (part(at + 4 + first) >= 16) return true;
  }
  return false;
}

// A webhook's URL: the path after "/hooks/", "/webhook/" (and their kin) or on a
// "hooks." host is the secret that lets anyone post to it.
bool has_webhook_url(std::string_view lower) {
  for (std::size_t scheme = lower.find("://"); scheme != std::string_view::npos;
       scheme = lower.find("://", scheme + 3)) {
    const std::string_view rest = lower.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view host = rest.substr(0, slash);
    std::string_view path = rest.substr(slash + 1);
    path = path.substr(0, path.find_first_of("?# \"'"));
    bool hook = host.starts_with("hooks.");
    while (!path.empty()) {
      const std::size_t end = path.find('/');
      const std::string_view segment = path.substr(0, end);
      path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
      if (hook && !segment.empty()) return true;
      hook = hook || segment == "hooks" || segment == "hook" || segment == "webhook" || segment == "webhooks";
    }
  }
  return false;
}

// HTTP tools' credential options written with "=": `--user=alice:pw`, `--oauth2-bearer=t`.
bool is_credential_option_assignment(std::string_view lower) {
  for (std::string_view option : {"--user=", "--proxy-user=", "--oauth2-bearer=", "--password=", "--http-password="}) {
    if (lower.starts_with(option) && lower.size() > option.size()) return true;
  }
  return false;
}

std::string hide_credentials(std::string_view input, bool& found);

// Base64 (standard or URL-safe) of `text`, what does not decode dropped.
std::string base64_decoded(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+' || c == '-') value = 62;
    if (c == '/' || c == '_') value = 63;
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Base64 of a JSON object ("eyJ" is `{"`) that holds a secret by its key: the object is
// read as a text of its own.
bool has_encoded_json_secret(std::string_view word) {
  for (std::size_t at = word.find("eyJ"); at != std::string_view::npos; at = word.find("eyJ", at + 1)) {
    std::size_t end = at;
    while (end < word.size() && (is_base64url(word[end]) || word[end] == '+' || word[end] == '/')) ++end;
    if (end - at < 16) continue;
    bool found = false;
    (void)hide_credentials(base64_decoded(word.substr(at, end - at)), found);
    if (found) return true;
  }
  return false;
}

bool is_secret_word(std::string_view word, std::string_view lower) {
  if (has_prefixed_token(word) || has_access_key_id(word) || has_dotted_vendor_key(word)) return true;
  if (word.size() >= 16 && has_encoded_json_secret(word)) return true;
  if (is_credential_option_assignment(lower)) return true;
  // Every rule below needs one of these; most words have none.
  if (lower.find_first_of("=%\":.") == std::string_view::npos) return false;
  // The program's own session cookies in any syntax: `QX_REFRESH=…`, `"QX_REFRESH":"…"`,
  // `{"name":"QX_REFRESH","value":"…"}`.
  if (const auto own = word.find("QX_"); own != std::string_view::npos) {
    if (contains(word, "=") || word.find(':', own) != std::string_view::npos) return true;
  }
  if (contains(lower, "bearer%20")) return true;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const std::string_view before = lower.substr(0, i);
    switch (lower[i]) {
      case '=':
        if (assigns_secret(lower, before, i + 1)) return true;
        break;
      case '%':
        if (lower.substr(i, 3) == "%3d" || lower.substr(i, 5) == "%253d") {
          // Encoded, so inside a URL: a state here is an OAuth state.
          if (has_part(key_name(before), kSecretNameParts) || ends_with_key(before, kSecretKeys, false) ||
              ends_with_key(before, kWordKeys, true)) {
            return true;
          }
        }
        break;
      case ':':
        if (i > 0 && (lower[i - 1] == '"' || lower[i - 1] == '\'')) {
          std::string_view key = before.substr(0, i - 1);
          // A JSON text carried in a JSON string: `{\"password\":\"…\"}`.
          if (key.ends_with('\\')) key.remove_suffix(1);
          if (ends_with_key(key, kSecretKeys, false) || has_part(key_name(key), kSecretNameParts)) return true;
          // A dump of headers: `{"set-cookie":"lb=…"}`, `{'cookie': 'a=…; b=…'}`.
          if (ends_with(key_name(key), "cookie")) return true;
        }
        // `token:abc`, not `session:` alone nor a `scheme://`.
        if (i + 1 < lower.size() && lower[i + 1] != '/' && lower[i + 1] != ':' &&
            (ends_with_key(before, kSecretKeys, true) || ends_with_key(before, kWordKeys, true) ||
             has_part(key_name(before), kSecretNameParts))) {
          return true;
        }
        break;
      default:
        break;
    }
  }
  return has_url_password(word) || has_jwt(word) || has_webhook_url(lower);
}

// A token known by its prefix and the letters, digits and underscores (and dashes, where
// the issuer uses them) that follow it.
struct TokenPrefix {
  std::string_view prefix;
  bool dashes;
  std::size_t min_length;
};
constexpr std::array<TokenPrefix, 14> kTokenPrefixes = {{
    {"ghp_", false, 20},
    {"gho_", false, 20},
    {"ghu_", false, 20},
    {"ghs_", false, 20},
    {"ghr_", false, 20},
    {"github_pat_", false, 20},
    {"sk-", true, 20},  // secret API keys, "sk-proj-…" among them
    {"xoxb-", true, 10},
    {"xoxp-", true, 10},
    {"xoxa-", true, 10},
    {"xoxr-", true, 10},
    {"xoxs-", true, 10},
    {"xapp-", true, 10},
    {"glpat-", true, 20},
}};

bool has_prefixed_token(std::string_view word) {
  for (const auto& [prefix, dashes, min_length] : kTokenPrefixes) {
    for (std::size_t at = word.find(prefix); at != std::string_view::npos; at = word.find(prefix, at + 1)) {
      if (at > 0 && is_base64url(word[at - 1])) continue;
      std::size_t length = 0;
      for (std::size_t i = at + prefix.size(); i < word.size() && is_base64url(word[i]) && (dashes || word[i] != '-');
           ++i) {
        ++length;
      }
      if (length >= min_length) return true;
    }
  }
  return false;
}

std::string_view trim_leading(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  return text;
}

std::string_view trim_trailing(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// What follows a bare "Bearer" or "Basic" is hidden only when it looks like a credential,
// so prose ("the bearer of news", "basic authentication") stays readable.
bool looks_like_credential(std::string_view word) {
  const std::string_view value = trim_trailing(trim_leading(word, "\"'"), "\"'),;.");
  if (value.size() < 8) return false;
  bool plain_lowercase = true;
  for (char c : value) {
    const bool letter = (c >= 'a' && c <= 'z');
    if (!letter && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') &&
        std::string_view("-._~+/=").find(c) == std::string_view::npos) {
      return false;
    }
    if (!letter) plain_lowercase = false;
  }
  return !plain_lowercase;
}

enum class Pending {
  None,
  HideNext,
  HideNextIfValue,
  HideNextIfCredential,
  AfterAuthHeader,
  AfterQuotedKey,
  CookiePairs,
  AfterOwnCookieName,
  AfterBareKey,
  UserOption,
  PrivateKeyHeader,
  PrivateKeyBody
};

bool is_no_value_word(std::string_view lower) {
  const std::string_view word = trim_leading(trim_trailing(lower, ".,;)"), "(");
  for (std::string_view none : kNoValueWords) {
    if (word == none) return true;
  }
  return false;
}

// A command line's secret option: `--password hunter2`, `-token abc`.
bool is_secret_option(std::string_view lower) {
  if (!lower.starts_with('-')) return false;
  const std::string_view name = trim_leading(lower, "-");
  for (std::string_view key : kSpacedKeys) {
    if (name == key) return true;
  }
  // `--client-secret x`, `--access-token x`, `--db-password x` too.
  if (name.size() + 1 < lower.size() && has_part(name, kSpacedNameParts)) return true;
  return name == "key" || name == "private-key" || name == "passphrase" || name == "oauth2-bearer" || name == "auth";
}

// `curl -u alice:hunter2`, `--user alice:hunter2`: the value is hidden when it carries a password.
bool is_user_option(std::string_view lower) {
  return lower == "-u" || lower == "--user" || lower == "--proxy-user" || lower == "-U";
}

// A word that is a secret's key by itself, its value in the next word (`password = x`,
// `password\tx`, `DB_PASSWORD Xy7k2Pq9z`); quotes and brackets around it aside.
bool is_bare_secret_key(std::string_view lower) {
  const std::string_view key = trim_trailing(trim_leading(lower, "{[(,'\"\\"), "'\"\\");
  if (key.empty() || key_name(key).size() != key.size()) return false;
  for (std::string_view spaced : kSpacedKeys) {
    if (key == spaced) return true;
  }
  // The program's own cookie names too: `QX_REFRESH<TAB>value` in a cookie dump.
  return key == "auth" || key.starts_with("qx_") || has_part(key, kSpacedNameParts);
}

bool is_separator_word(std::string_view word) {
  return word == "=" || word == ":" || word == ":=" || word == "=>" || word == "->";
}

// The quote a value opens and does not close within its word, after the key's
// separator: `password='two words'` opens "'", `{\"token\":\"a b\"}` opens '"'.
char quote_left_open(std::string_view word) {
  std::size_t start = word.find_first_of("=:");
  start = start == std::string_view::npos ? 0 : start + 1;
  const std::string_view value = word.substr(start);
  const std::size_t first = value.find_first_of("'\"");
  if (first == std::string_view::npos) return '\0';
  const char quote = value[first];
  std::size_t count = 0;
  for (char c : value) count += c == quote ? 1 : 0;
  return count % 2 == 1 ? quote : '\0';
}

// The list a hidden value opens and does not close within its word: the value word
// starts it (`["a=1; Path=/",`), or a key's separator does (`"set-cookie":["a=1;`).
char list_left_open(std::string_view word, bool value_word) {
  std::size_t open = std::string_view::npos;
  if (value_word) {
    const std::string_view value = trim_leading(word, "{(,\\");
    if (value.starts_with('[')) open = word.size() - value.size();
  } else {
    open = word.find(":[");
    if (open == std::string_view::npos) open = word.find("=[");
  }
  if (open == std::string_view::npos) return '\0';
  return word.find(']', open) == std::string_view::npos ? ']' : '\0';
}

// What the word asks of the words after it: "Bearer <token>", a key whose value was
// split off by white space ("password= hunter2", `"code" : "x"`), a cookie header.
Pending hides_after(std::string_view lower, bool redacted) {
  if (ends_with(lower, "set-cookie:")) return Pending::HideNext;
  if (ends_with(lower, "cookie:")) return Pending::CookiePairs;
  if (ends_with(lower, "=bearer") || ends_with(lower, ":bearer") || ends_with(lower, "\"bearer"))
    return Pending::HideNext;
  const std::string_view trimmed = trim_leading(lower, "\"'{([");
  if (trimmed == "bearer" || trimmed == "basic") return Pending::HideNextIfCredential;
  if (redacted &&
      (ends_with(lower, "=") || ends_with(lower, "%3d") || ends_with(lower, "\":") || ends_with(lower, "':")))
    return Pending::HideNext;
  if (redacted && ends_with(lower, ":") && contains(lower, "qx_")) return Pending::HideNext;
  // A cookie record written with spaces: `"name": "QX_REFRESH", "value": "…"`.
  if (!redacted && (contains(lower, "\"qx_") || contains(lower, "'qx_") || contains(lower, "`qx_")))
    return Pending::AfterOwnCookieName;
  if (ends_with(lower, ":") && (ends_with_key(lower.substr(0, lower.size() - 1), kSpacedKeys, true) ||
                                has_part(key_name(lower.substr(0, lower.size() - 1)), kSpacedNameParts)))
    return Pending::HideNextIfValue;
  if (ends_with(lower, ":") && (ends_with_key(lower.substr(0, lower.size() - 1), kProseKeys, true) ||
                                ends_with_key(lower.substr(0, lower.size() - 1), kWordKeys, true)))
    return Pending::HideNextIfCredential;
  if (is_secret_option(lower)) return Pending::HideNextIfValue;
  if (is_user_option(lower)) return Pending::UserOption;
  if (lower.starts_with("-----begin")) return Pending::PrivateKeyHeader;
  const std::string_view unbracketed = trim_leading(lower, "{[(,");
  if (unbracketed.size() >= 3 && (unbracketed.front() == '"' || unbracketed.front() == '\'') &&
      unbracketed.back() == unbracketed.front()) {
    const std::string_view key = unbracketed.substr(1, unbracketed.size() - 2);
    for (std::string_view secret : kSecretKeys) {
      if (key == secret) return Pending::AfterQuotedKey;
    }
    if (key_name(key).size() == key.size() && has_part(key, kSecretNameParts)) return Pending::AfterQuotedKey;
  }
  if (!redacted && is_bare_secret_key(lower)) return Pending::AfterBareKey;
  return Pending::None;
}

bool is_auth_header_name(std::string_view lower) {
  return ends_with(lower, "authorization:") || ends_with(lower, "authorization\":");
}

bool is_auth_scheme(std::string_view lower) {
  const std::string_view trimmed = trim_leading(lower, "\"'");
  for (std::string_view scheme : kAuthSchemes) {
    if (trimmed == scheme) return true;
  }
  return false;
}

bool has_tab_label(std::string_view lower) {
  for (std::size_t at = lower.find("tab-"); at != std::string_view::npos; at = lower.find("tab-", at + 1)) {
    if (at + 4 < lower.size() && lower[at + 4] >= '0' && lower[at + 4] <= '9') return true;
  }
  return false;
}

// A home folder by the shell's shorthand: "~", "~/Documents", "~alice".
bool is_tilde_path(std::string_view lower) {
  const std::string_view text = trim_leading(lower, "\"'([{=");
  return text.size() >= 2 && text[0] == '~' && ((text[1] >= 'a' && text[1] <= 'z') || text[1] == '/');
}

bool is_local_path(std::string_view lower) {
  if (contains(lower, "/users/") || contains(lower, "file://") || contains(lower, ":\\users\\")) return true;
  // Home folders on this platform name the user just like /Users/ does elsewhere, also
  // with JSON's escaped slashes and outside /home.
  for (std::string_view home : {"/home/", "/root/", "/homes/", "\\/home\\/", "\\/root\\/", "\\/users\\/"}) {
    if (contains(lower, home)) return true;
  }
  return is_tilde_path(lower);
}

bool has_email(std::string_view word, std::string_view lower) {
  std::size_t at = word.find('@');
  if (at == std::string_view::npos) at = lower.find("%40");
  return at != std::string_view::npos && word.find('.', at + 1) != std::string_view::npos;
}

// An http(s) URL that names only a place: no user, no query and no fragment (which carry
// data), and nothing personal in its path.
bool is_plain_url(std::string_view word, std::string_view lower) {
  const std::size_t scheme = lower.find("://");
  const std::string_view rest = word.substr(scheme + 3);
  if (rest.find_first_of("?#@%") != std::string_view::npos) return false;
  return !is_local_path(lower) && !has_tab_label(lower);
}

// `plain_urls`: whether a URL that names only a place may stay (in a text that carried
// no secret, so the place cannot lead to one).
std::string_view log_word(std::string_view word, bool plain_urls) {
  if (word.find_first_of("/\\@-~%") == std::string_view::npos) return word;
  const std::string lower = ascii_lower(word);
  // Frame URLs carry the token that serves the frames.
  if (contains(lower, "tessaran-local://")) return "[url]";
  if (contains(lower, "http://") || contains(lower, "https://"))
    return plain_urls && is_plain_url(word, lower) ? word : "[url]";
  if (is_local_path(lower)) return "[local-path]";
  if (has_email(word, lower)) return "[email]";
  if (has_tab_label(lower)) return "[tab]";
  return word;
}

std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view word : words) {
    if (word.empty()) continue;  // folded into the word before it
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Control characters would let a text rewrite a terminal or forge log lines: they are
// written as \xNN. Invalid UTF-8 stays as it is.
std::string escape_control_characters(std::string text) {
  const auto is_c0 = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  const auto is_c1_at = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
           static_cast<unsigned char>(text[i + 1]) != 0x85;
  };
  bool any = false;
  for (std::size_t i = 0; i < text.size() && !any; ++i) any = is_c0(static_cast<unsigned char>(text[i])) || is_c1_at(i);
  if (!any) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_c0(c) && c != '\t' && c != '\n' && c != '\r') {
      out += fmt::format("\\x{:02x}", c);
    } else if (is_c1_at(i)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The quote a hidden value opens and does not close within its word (`'two words'`).
char value_quote_left_open(std::string_view word) {
  const std::string_view value = trim_leading(word, "{[(,\\");
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) return '\0';
  std::size_t count = 0;
  for (char c : value) count += c == value.front() ? 1 : 0;
  return count % 2 == 1 ? value.front() : '\0';
}

bool is_cookie_flag(std::string_view field) { return field == "TRUE" || field == "FALSE"; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A cookie-jar text line (domain, flag, path, secure, expiry, name, value, by tabs): the
// value goes, up to the white space that no cookie value holds.
bool hide_cookie_jar_values(std::string& text) {
  if (text.find('\t') == std::string::npos) return false;
  bool any = false;
  std::string out;
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    std::string_view line(text.data() + line_start, line_end - line_start);
    std::vector<std::size_t> tabs;
    for (std::size_t i = 0; i < line.size() && tabs.size() < 6; ++i) {
      if (line[i] == '\t') tabs.push_back(i);
    }
    const auto field = [&](std::size_t n) { return line.substr(tabs[n - 1] + 1, tabs[n] - tabs[n - 1] - 1); };
    std::string kept(line);
    if (tabs.size() == 6 && is_cookie_flag(field(1)) && is_cookie_flag(field(3)) && all_digits(field(4))) {
      const std::size_t value_start = tabs[5] + 1;
      std::size_t value_end = value_start;
      while (value_end < line.size() && white_space_at(line, value_end) == 0) ++value_end;
      if (value_end > value_start) {
        kept = std::string(line.substr(0, value_start)) + std::string(kRedacted) + std::string(line.substr(value_end));
        any = true;
      }
    }
    out += kept;
    if (line_end == text.size()) break;
    out += '\n';
    line_start = line_end + 1;
  }
  if (any) text = std::move(out);
  return any;
}

// Private-key blocks, also written on one line with "\n" escapes: the body goes, up to
// the END line (or the end of the text when it has none).
bool hide_private_key_bodies(std::string& text) {
  if (text.find("-----") == std::string::npos) return false;
  const std::string lower = ascii_lower(text);
  if (lower.find("-----begin") == std::string::npos) return false;
  bool any = false;
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t begin = lower.find("-----begin", from);
    if (begin == std::string::npos) break;
    const std::size_t label = begin + 10;
    const std::size_t header_end = lower.find("-----", label);
    if (header_end == std::string::npos || header_end - label > 64) {
      from = label;
      continue;
    }
    const std::size_t body_start = header_end + 5;
    const std::string_view label_text(lower.data() + label, header_end - label);
    if (label_text.find("private") == std::string_view::npos) {
      from = body_start;
      continue;
    }
    const std::size_t end_line = lower.find("-----end", body_start);
    const std::size_t body_end = end_line == std::string::npos ? lower.size() : end_line;
    std::string_view body(text.data() + body_start, body_end - body_start);
    std::string_view rest = body;
    while (!rest.empty() && (white_space_at(rest, 0) > 0 || rest.starts_with("\\n") || rest.starts_with("\\r"))) {
      rest.remove_prefix(white_space_at(rest, 0) > 0 ? white_space_at(rest, 0) : 2);
    }
    if (!rest.empty()) {
      out.append(text, copied, body_start - copied);
      out += " ";
      out += kRedacted;
      out += " ";
      copied = body_end;
      any = true;
    }
    from = body_end;
  }
  if (!any) return false;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

// The words with their secrets replaced; `found` tells whether there were any.
std::string hide_credentials(std::string_view input, bool& found) {
  // The program's own secrets go first, whatever surrounds them; then the shapes that
  // span words: cookie-jar lines and private-key blocks.
  std::string masked(input);
  bool shaped = log::detail::mask_registered_secrets(masked);
  shaped = hide_cookie_jar_values(masked) || shaped;
  shaped = hide_private_key_bodies(masked) || shaped;
  const std::string_view text = masked;
  found = false;
  std::vector<std::string_view> words = split_words(text);
  Pending pending = Pending::None;
  bool private_key = false;
  bool hidden_body = false;
  // A hidden value opened this quote: the words up to its close go with it.
  char open_value_quote = '\0';
  const char* previous_end = text.data();
  for (std::string_view& word : words) {
    const std::string lower = ascii_lower(word);
    const std::string_view gap(previous_end, static_cast<std::size_t>(word.data() - previous_end));
    previous_end = word.data() + word.size();
    if (open_value_quote != '\0') {
      if (word.find(open_value_quote) != std::string_view::npos) {
        open_value_quote = '\0';
        // The word that closes the quote may go on with a key of its own (`'a b' 'token':'c d'`).
        if (is_secret_word(word, lower)) {
          open_value_quote = quote_left_open(word);
          if (open_value_quote == '\0') pending = hides_after(lower, true);
        }
      }
      word = std::string_view();
      continue;
    }
    // A hidden value that is itself a key (`token = auth:<TAB>x`) still gives its own value away next.
    const auto hide_value = [&] {
      const bool secret_itself = is_secret_word(word, lower);
      open_value_quote = list_left_open(word, true);
      if (open_value_quote == '\0') open_value_quote = value_quote_left_open(word);
      if (open_value_quote == '\0') open_value_quote = quote_left_open(word);
      if (open_value_quote == '\0') pending = hides_after(lower, secret_itself);
      word = kRedacted;
    };
    if (pending != Pending::PrivateKeyBody) hidden_body = false;
    // A word that names a key or an option of its own is read as that, not taken as a value.
    const bool names_key = (ends_with(lower, ":") || ends_with(lower, "=") || ends_with(lower, "%3d")) &&
                           !is_separator_word(word) && is_secret_word(word, lower);
    // After a key that asks for a value (`--password`, `password =`), only a key with its
    // own separator or an option is not that value; after a bare key's name (`token`), a
    // secret's key name is not either.
    const bool own_shape = names_key || is_secret_option(lower) || is_user_option(lower);
    const bool weak = pending == Pending::HideNextIfCredential || pending == Pending::AfterBareKey;
    if ((own_shape && (weak || pending == Pending::HideNextIfValue || pending == Pending::UserOption)) ||
        (weak && is_bare_secret_key(lower))) {
      pending = Pending::None;
    }
    switch (pending) {
      case Pending::HideNext:
        pending = Pending::None;
        hide_value();
        continue;
      case Pending::CookiePairs:
        // Every pair of a Cookie header, whatever its name; the pairs end at the last ';'.
        pending = ends_with(word, ";") ? Pending::CookiePairs : Pending::None;
        word = kRedacted;
        continue;
      case Pending::AfterAuthHeader:
        // "Authorization: Bearer <token>" keeps the scheme word and hides the one after it.
        if (is_auth_scheme(lower)) {
          pending = Pending::HideNext;
        } else {
          pending = Pending::None;
          hide_value();
        }
        continue;
      case Pending::AfterQuotedKey:
        pending = Pending::None;
        if (is_separator_word(word)) {
          pending = Pending::HideNext;
          continue;
        }
        if (word.front() == ':' || word.front() == '=') {
          open_value_quote = quote_left_open(word);
          word = kRedacted;
          continue;
        }
        break;
      case Pending::AfterOwnCookieName: {
        pending = Pending::None;
        // `"value":`, `value:`, `'value':` or `value=`, its value in this word or the next.
        const std::string_view key = trim_leading(lower, "{,");
        const std::string_view unquoted = trim_leading(key, "\"'`");
        if (unquoted.starts_with("value")) {
          const std::string_view after = trim_leading(unquoted.substr(5), "\"'`");
          if (after == ":" || after == "=") {
            pending = Pending::HideNext;
            continue;
          }
          if (after.starts_with(':') || after.starts_with('=')) {
            open_value_quote = quote_left_open(word);
            word = kRedacted;
            continue;
          }
        }
        break;
      }
      case Pending::AfterBareKey:
        pending = Pending::None;
        if (is_separator_word(word)) {
          pending = Pending::HideNextIfValue;
          continue;
        }
        // `password<TAB>hunter2`, or a value that looks like a credential after a key's name.
        if ((gap.find('\t') != std::string_view::npos || looks_like_credential(word)) && !is_no_value_word(lower)) {
          hide_value();
          continue;
        }
        break;
      case Pending::UserOption:
        pending = Pending::None;
        if (word.find(':') != std::string_view::npos) {
          hide_value();
          continue;
        }
        break;
      case Pending::HideNextIfCredential:
        pending = Pending::None;
        if (looks_like_credential(word)) {
          hide_value();
          continue;
        }
        break;
      case Pending::HideNextIfValue:
        pending = Pending::None;
        if (!is_no_value_word(lower)) {
          hide_value();
          continue;
        }
        break;
      case Pending::PrivateKeyHeader:
        // "-----BEGIN RSA PRIVATE KEY-----": the block is hidden when its label says private.
        if (lower == "private") private_key = true;
        if (ends_with(lower, "-----")) pending = private_key ? Pending::PrivateKeyBody : Pending::None;
        continue;
      case Pending::PrivateKeyBody:
        if (lower.starts_with("-----end")) {
          pending = Pending::None;
          private_key = false;
          continue;
        }
        word = hidden_body ? std::string_view() : kRedacted;
        hidden_body = true;
        continue;
      case Pending::None:
        break;
    }
    // The header's name stays; its value goes.
    if (is_auth_header_name(lower)) {
      pending = Pending::AfterAuthHeader;
      continue;
    }
    const bool secret = is_secret_word(word, lower);
    pending = hides_after(lower, secret);
    if (pending == Pending::PrivateKeyHeader && ends_with(lower, "-----") && lower.size() > 10) pending = Pending::None;
    if (secret) {
      // `password='two words'`: the quoted value goes whole, and so does a list.
      open_value_quote = list_left_open(word, false);
      if (open_value_quote == '\0') open_value_quote = quote_left_open(word);
      if (open_value_quote != '\0') pending = Pending::None;
      word = kRedacted;
    }
  }
  found = shaped;
  for (std::string_view word : words) found = found || word.data() == kRedacted.data();
  return escape_control_characters(join(words));
}

}  // namespace

std::string redact_credentials(std::string_view text) {
  bool found = false;
  return hide_credentials(text, found);
}

namespace {

// How far past an excerpt's cut the masks read: further than any registered value
// stands written, escapes and all.
constexpr std::size_t kExcerptLookahead = 32 * 1024;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string log_excerpt(std::string_view text, std::size_t max_chars) {
  const std::string_view head = utf8::truncate_to_scalars(text, max_chars);
  std::string window(text.substr(0, std::min(text.size(), head.size() + kExcerptLookahead)));
  (void)log::detail::mask_registered_secrets(window);
  std::string out(utf8::truncate_to_scalars(window, max_chars));
  if (out.size() == window.size()) return out;
  // A mask the cut fell in is kept whole.
  for (std::size_t back = 1; back < kRedacted.size() && back <= out.size(); ++back) {
    if (std::string_view(window).substr(out.size() - back).starts_with(kRedacted)) {
      out.resize(out.size() - back);
      out += kRedacted;
      return out;
    }
  }
  // The word the cut fell in goes whole when it is a secret by its shape.
  if (out.empty() || is_ascii_space(out.back()) || is_ascii_space(window[out.size()])) return out;
  std::size_t start = out.size();
  while (start > 0 && !is_ascii_space(out[start - 1])) --start;
  std::size_t end = out.size();
  while (end < window.size() && !is_ascii_space(window[end])) ++end;
  const std::string_view word = std::string_view(window).substr(start, end - start);
  if (redact_credentials(word) != word) {
    out.resize(start);
    out += kRedacted;
  }
  return out;
}

namespace {

// The quote a path opens and does not close in its word ('/home/a/My Files/x.pdf').
char open_quote(std::string_view word) {
  const char first = word.empty() ? '\0' : word.front();
  if (first != '\'' && first != '"') return '\0';
  return word.find(first, 1) == std::string_view::npos ? first : '\0';
}

}  // namespace

std::string redact_for_log(std::string_view text) {
  bool had_secret = false;
  const std::string credentials_done = hide_credentials(text, had_secret);
  std::vector<std::string_view> words = split_words(credentials_done);
  // The rest of a path split by a space goes with it: up to the closing quote, or the
  // words that go on with a "/".
  char quote = '\0';
  bool after_path = false;
  for (std::string_view& word : words) {
    if (quote != '\0') {
      if (word.find(quote) != std::string_view::npos) quote = '\0';
      word = std::string_view();
      continue;
    }
    if (after_path && word.find('/') != std::string_view::npos && !word.starts_with('/') &&
        word.find("://") == std::string_view::npos) {
      word = std::string_view();
      continue;
    }
    const std::string_view logged = log_word(word, !had_secret);
    after_path = logged == "[local-path]";
    if (after_path) quote = open_quote(word);
    word = logged;
  }
  return join(words);
}

}  // namespace tessaran
