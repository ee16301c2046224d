// Word-by-word redaction of outside texts before they are logged or reported.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace tessaran {
namespace {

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

// Secrets beyond the session cookie and the sign-in parameters: keys that show up
// in query strings, form bodies and JSON error texts (`key=`, `key%3d`, `key":`),
// signed-URL signatures (S3, GCS, CloudFront, Azure SAS), the encoded sign-in
// parameters and header values passed as parameters.
constexpr std::array<std::string_view, 18> kSecretNeedles = {
    "token=",  "token%3d",  "token\":",  "password=",  "password%3d",    "password\":",
    "secret=", "secret%3d", "secret\":", "signature=", "signature%3d",   "sig=",
    "sig%3d",  "code%3d",   "state%3d",  "bearer%20",  "authorization=", "authorization%3d"};
constexpr std::array<std::string_view, 5> kAuthSchemes = {"bearer", "basic", "digest", "negotiate", "token"};

// True when the word carries user:password@ in a URL's authority.
bool has_url_password(std::string_view word) {
  const std::size_t scheme_end = word.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view rest = word.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  return at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
}

bool is_secret_word(std::string_view word, std::string_view lower) {
  // Every rule below needs one of these; most words have none.
  if (lower.find_first_of("=%\":") == std::string_view::npos) return false;
  if (contains(word, "QX_") && contains(word, "=")) return true;
  if (contains(lower, "code=") || contains(lower, "state=")) return true;
  for (std::string_view needle : kSecretNeedles) {
    if (contains(lower, needle)) return true;
  }
  return has_url_password(word);
}

// A word after which the next word is the secret itself: "Bearer <token>", or a
// key whose value was split off by white space ("password= hunter2").
bool hides_next_word(std::string_view lower, bool redacted) {
  std::string_view trimmed = lower;
  while (!trimmed.empty() && (trimmed.front() == '"' || trimmed.front() == '\'' || trimmed.front() == '{')) {
    trimmed.remove_prefix(1);
  }
  if (trimmed == "bearer" || ends_with(lower, "\"bearer") || ends_with(lower, ":bearer")) return true;
  return redacted && (ends_with(lower, "=") || ends_with(lower, "%3d") || ends_with(lower, "\":"));
}

bool is_auth_header_name(std::string_view lower) {
  return ends_with(lower, "authorization:") || ends_with(lower, "authorization\":");
}

bool is_auth_scheme(std::string_view lower) {
  std::string_view trimmed = lower;
  while (!trimmed.empty() && (trimmed.front() == '"' || trimmed.front() == '\'')) trimmed.remove_prefix(1);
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

std::string_view log_word(std::string_view word) {
  if (word.find_first_of("/\\@-") == std::string_view::npos) return word;
  const std::string lower = ascii_lower(word);
  // Frame URLs carry the token that serves the frames.
  if (contains(lower, "http://") || contains(lower, "https://") || contains(lower, "tessaran-local://")) return "[url]";
  if (contains(lower, "/users/") || contains(lower, "file://") || contains(lower, ":\\users\\")) {
    return "[local-path]";
  }
  // Home folders on this platform name the user just like /Users/ does elsewhere.
  if (contains(lower, "/home/") || contains(lower, "/root/")) return "[local-path]";
  const std::size_t at = word.find('@');
  if (at != std::string_view::npos && word.find('.', at + 1) != std::string_view::npos) return "[email]";
  if (has_tab_label(lower)) return "[tab]";
  return word;
}

std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

std::string redact_credentials(std::string_view text) {
  std::vector<std::string_view> words = split_words(text);
  enum class Pending { None, HideNext, AfterAuthHeader };
  Pending pending = Pending::None;
  for (std::string_view& word : words) {
    const std::string lower = ascii_lower(word);
    if (pending == Pending::HideNext) {
      word = "[redacted]";
      pending = Pending::None;
      continue;
    }
    if (pending == Pending::AfterAuthHeader) {
      // "Authorization: Bearer <token>" keeps the scheme word and hides the one after it.
      if (is_auth_scheme(lower)) {
        pending = Pending::HideNext;
      } else {
        word = "[redacted]";
        pending = Pending::None;
      }
      continue;
    }
    const bool secret = is_secret_word(word, lower);
    if (is_auth_header_name(lower)) {
      pending = Pending::AfterAuthHeader;
    } else if (hides_next_word(lower, secret)) {
      pending = Pending::HideNext;
    }
    if (secret) word = "[redacted]";
  }
  return join(words);
}

std::string redact_for_log(std::string_view text) {
  const std::string credentials_done = redact_credentials(text);
  std::vector<std::string_view> words = split_words(credentials_done);
  for (std::string_view& word : words) word = log_word(word);
  return join(words);
}

}  // namespace tessaran
