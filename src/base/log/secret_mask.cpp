// The program's own secrets, masked by value in every text that is logged or reported.
#include "base/log/secret_mask.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log/secrets.h"

namespace tessaran {
namespace log {
namespace {

constexpr std::string_view kMask = "[redacted]";
// Values kept at once; the oldest goes first (an expired cookie or a used code).
constexpr std::size_t kMaxSecrets = 256;

std::string base64(std::string_view bytes, bool url, bool pad) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* table = url ? kUrl : kStd;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += table[n >> 18 & 63];
    out += table[n >> 12 & 63];
    out += table[n >> 6 & 63];
    out += table[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += table[n >> 18 & 63];
    out += table[n >> 12 & 63];
    if (rest == 2) out += table[n >> 6 & 63];
    if (pad) out += rest == 2 ? "=" : "==";
  }
  return out;
}

// The characters of the Base64 of `value` that stand for its bytes alone when it is
// carried `offset` bytes (0, 1 or 2) into a longer encoded text: what any Base64 of a
// text holding the value shows, whatever comes before and after it.
std::string base64_inner(std::string_view value, std::size_t offset, bool url) {
  const std::string padded = std::string(offset, '\0') + std::string(value);
  const std::string encoded = base64(padded, url, false);
  const std::size_t first = (offset * 8 + 5) / 6;
  const std::size_t end = (offset + value.size()) * 8 / 6;
  return end > first ? encoded.substr(first, end - first) : std::string();
}

std::string percent_encoded(std::string_view value, bool lower) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* hex = lower ? kLower : kUpper;
  std::string out;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// JSON's escapes of what a secret may hold (Base64's "/" among them).
std::string json_escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> forms_of(std::string_view value) {
  std::vector<std::string> forms{std::string(value)};
  const std::string b64 = base64(value, false, true);
  forms.push_back(b64);
  forms.push_back(base64(value, true, false));
  for (std::size_t offset = 0; offset < 3; ++offset) {
    forms.push_back(base64_inner(value, offset, false));
    forms.push_back(base64_inner(value, offset, true));
  }
  for (std::string_view text : {value, std::string_view(b64)}) {
    forms.push_back(percent_encoded(text, false));
    forms.push_back(percent_encoded(text, true));
    forms.push_back(json_escaped(text));
  }
  std::vector<std::string> kept;
  for (auto& form : forms) {
    if (form.size() < kMinSecretBytes) continue;
    if (std::find(kept.begin(), kept.end(), form) == kept.end()) kept.push_back(std::move(form));
  }
  return kept;
}

std::uint32_t head_of(const char* at) {
  std::uint32_t head = 0;
  std::memcpy(&head, at, sizeof head);
  return head;
}

struct Registry {
  std::shared_mutex mutex;
  // Each value with its forms, oldest first.
  std::deque<std::pair<std::string, std::vector<std::string>>> values;
  std::unordered_set<std::string> known;
  std::vector<std::string> patterns;
  // The patterns by their first four bytes, longest first.
  std::unordered_multimap<std::uint32_t, std::size_t> by_head;
  std::atomic<bool> any{false};

  void rebuild() {
    patterns.clear();
    by_head.clear();
    for (const auto& [value, forms] : values) patterns.insert(patterns.end(), forms.begin(), forms.end());
    std::sort(patterns.begin(), patterns.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    for (std::size_t i = 0; i < patterns.size(); ++i) by_head.emplace(head_of(patterns[i].data()), i);
    any.store(!patterns.empty(), std::memory_order_release);
  }
};

// Never destroyed: threads may still log at exit.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace

void register_secret(std::string_view value) {
  if (value.size() < kMinSecretBytes) return;
  Registry& r = registry();
  {
    std::shared_lock lock(r.mutex);
    if (r.known.contains(std::string(value))) return;
  }
  std::unique_lock lock(r.mutex);
  if (!r.known.insert(std::string(value)).second) return;
  r.values.emplace_back(std::string(value), forms_of(value));
  if (r.values.size() > kMaxSecrets) {
    r.known.erase(r.values.front().first);
    r.values.pop_front();
  }
  r.rebuild();
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

}  // namespace

void register_url_signatures(std::string_view url) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = percent_decoded(pair.substr(0, eq));
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    bool signs = false;
    for (std::string_view part : {"sig", "token", "credential", "key", "policy", "secret"}) {
      signs = signs || key.find(part) != std::string::npos;
    }
    if (!signs) continue;
    const std::string_view value = pair.substr(eq + 1);
    register_secret(value);
    register_secret(percent_decoded(value));
  }
}

void forget_registered_secrets_for_test() {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.values.clear();
  r.known.clear();
  r.rebuild();
}

namespace detail {

bool mask_registered_secrets(std::string& text) {
  Registry& r = registry();
  if (!r.any.load(std::memory_order_acquire) || text.size() < kMinSecretBytes) return false;
  std::shared_lock lock(r.mutex);
  std::string out;
  bool masked = false;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i + kMinSecretBytes <= text.size()) {
    std::size_t length = 0;
    // The candidates come longest first per head; the longest match wins.
    const auto [from, to] = r.by_head.equal_range(head_of(text.data() + i));
    for (auto it = from; it != to; ++it) {
      const std::string& pattern = r.patterns[it->second];
      if (pattern.size() > length && text.compare(i, pattern.size(), pattern) == 0) length = pattern.size();
    }
    if (length == 0) {
      ++i;
      continue;
    }
    if (!masked) out.reserve(text.size());
    masked = true;
    out.append(text, copied, i - copied);
    out += kMask;
    i += length;
    copied = i;
  }
  if (!masked) return false;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

}  // namespace detail
}  // namespace log
}  // namespace tessaran
