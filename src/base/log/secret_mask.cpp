// The program's own secrets, masked by value in every text that is logged or reported.
#include "base/log/secret_mask.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log/secrets.h"

namespace tessaran {
namespace log {
namespace {

constexpr std::string_view kMask = "[redacted]";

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

std::string hex_of(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- the decoded view ------------------------------------------------------
//
// A text as the masks read it: percent-escapes, JSON's escapes and HTML's character
// references decoded, line breaks (also JSON's "\n" and "\r") left out so that Base64
// broken into lines reads whole. Each byte remembers the stretch of the text it came
// from, so a value found in the view masks what stood for it in the text.

struct View {
  std::string bytes;
  std::vector<std::uint32_t> from;
  std::vector<std::uint32_t> to;

  void add(std::string_view decoded, std::size_t begin, std::size_t end) {
    for (char c : decoded) {
      bytes += c;
      from.push_back(static_cast<std::uint32_t>(begin));
      to.push_back(static_cast<std::uint32_t>(end));
    }
  }
};

std::string utf8_of(std::uint32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

bool is_scalar(std::uint32_t code) { return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF); }

// The number `text` starts with in `base` (at most `max_digits` digits), and its length.
std::pair<std::uint32_t, std::size_t> number_at(std::string_view text, int base, std::size_t max_digits) {
  std::uint32_t value = 0;
  std::size_t length = 0;
  while (length < text.size() && length < max_digits) {
    const int digit = hex_digit(text[length]);
    if (digit < 0 || digit >= base) break;
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
    ++length;
  }
  return {value, length};
}

// The named references a secret's characters are written with.
constexpr std::array<std::pair<std::string_view, char>, 16> kNamedReferences = {{
    {"amp;", '&'},
    {"quot;", '"'},
    {"apos;", '\''},
    {"lt;", '<'},
    {"gt;", '>'},
    {"sol;", '/'},
    {"bsol;", '\\'},
    {"plus;", '+'},
    {"equals;", '='},
    {"percnt;", '%'},
    {"lowbar;", '_'},
    {"period;", '.'},
    {"hyphen;", '-'},
    {"colon;", ':'},
    {"semi;", ';'},
    {"num;", '#'},
}};

// What an escape at `at` stands for and how long it is; length 0 when none starts there.
std::pair<std::string, std::size_t> escape_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  switch (rest[0]) {
    case '\r':
    case '\n':
      return {std::string(), 1};
    case '%':
      if (rest.size() >= 3 && hex_digit(rest[1]) >= 0 && hex_digit(rest[2]) >= 0) {
        return {std::string(1, static_cast<char>(hex_digit(rest[1]) * 16 + hex_digit(rest[2]))), 3};
      }
      return {std::string(), 0};
    case '\\': {
      if (rest.size() < 2) return {std::string(), 0};
      const char next = rest[1];
      if (next == 'n' || next == 'r') return {std::string(), 2};
      if (next == '/' || next == '"' || next == '\\' || next == '\'') return {std::string(1, next), 2};
      if (next == 'u' || next == 'U') {
        const auto [code, digits] = number_at(rest.substr(2), 16, 4);
        if (digits == 4 && is_scalar(code)) return {utf8_of(code), 6};
      }
      return {std::string(), 0};
    }
    case '&': {
      if (rest.size() >= 3 && rest[1] == '#') {
        const bool hex = rest[2] == 'x' || rest[2] == 'X';
        const std::size_t digits_at = hex ? 3 : 2;
        const auto [code, digits] = number_at(rest.substr(digits_at), hex ? 16 : 10, hex ? 6 : 7);
        if (digits == 0 || !is_scalar(code)) return {std::string(), 0};
        std::size_t length = digits_at + digits;
        if (length < rest.size() && rest[length] == ';') ++length;
        return {utf8_of(code), length};
      }
      for (const auto& [name, c] : kNamedReferences) {
        if (rest.substr(1).starts_with(name)) return {std::string(1, c), 1 + name.size()};
      }
      return {std::string(), 0};
    }
    default:
      return {std::string(), 0};
  }
}

// The bytes an escape starts with, as a table: this runs over every logged byte.
constexpr std::array<bool, 256> kEscapeStarts = [] {
  std::array<bool, 256> starts{};
  for (unsigned char c : std::string_view("\r\n%\\&")) starts[c] = true;
  return starts;
}();

std::size_t next_escape(std::string_view text, std::size_t from) {
  while (from < text.size() && !kEscapeStarts[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

bool has_escapes(std::string_view text) { return next_escape(text, 0) < text.size(); }

View view_of(std::string_view text) {
  View view;
  view.bytes.reserve(text.size());
  view.from.reserve(text.size());
  view.to.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t plain_end = next_escape(text, i);
    for (; i < plain_end; ++i) view.add(text.substr(i, 1), i, i + 1);
    if (i == text.size()) break;
    const auto [decoded, length] = escape_at(text, i);
    if (length == 0) {
      view.add(text.substr(i, 1), i, i + 1);
      ++i;
    } else {
      view.add(decoded, i, i + length);
      i += length;
    }
  }
  return view;
}

// The value as it reads in a view: a value that holds escapes of its own (a cookie that
// is itself percent-encoded) is found in a view by what they decode to.
std::string decoded(std::string_view value) {
  if (!has_escapes(value)) return std::string(value);
  return view_of(value).bytes;
}

// Every form of a value the masks look for; escapes are the view's part.
std::vector<std::string> forms_of(std::string_view value) {
  std::vector<std::string> forms{std::string(value), decoded(value)};
  forms.push_back(base64(value, false, true));
  forms.push_back(base64(value, true, false));
  for (std::size_t offset = 0; offset < 3; ++offset) {
    forms.push_back(base64_inner(value, offset, false));
    forms.push_back(base64_inner(value, offset, true));
  }
  forms.push_back(hex_of(value, false));
  forms.push_back(hex_of(value, true));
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

std::size_t pair_of(const char* at) {
  return static_cast<std::size_t>(static_cast<unsigned char>(at[0])) << 8 | static_cast<unsigned char>(at[1]);
}

struct Registry {
  std::shared_mutex mutex;
  // Each value with its forms: the lasting ones for the whole run, the passing ones
  // (oldest first in `passing_order`) up to kMaxPassingSecrets.
  std::unordered_map<std::string, std::vector<std::string>> lasting;
  std::unordered_map<std::string, std::vector<std::string>> passing;
  std::deque<std::string> passing_order;
  // Every form with the number of values that have it and its slot in `by_head`, where
  // the forms are found by their first four bytes; `pairs` counts the forms by their
  // first two, so most places of a text are passed at a glance.
  struct Pattern {
    std::size_t values = 0;
    std::size_t slot = 0;
  };
  std::unordered_map<std::string, Pattern> patterns;
  std::unordered_map<std::uint32_t, std::vector<const std::string*>> by_head;
  std::vector<std::uint32_t> pairs = std::vector<std::uint32_t>(1 << 16);
  std::atomic<bool> any{false};

  void add_forms(const std::vector<std::string>& forms) {
    for (const auto& form : forms) {
      const auto [it, added] = patterns.try_emplace(form);
      ++it->second.values;
      if (!added) continue;
      auto& slots = by_head[head_of(it->first.data())];
      it->second.slot = slots.size();
      slots.push_back(&it->first);
      ++pairs[pair_of(it->first.data())];
    }
    any.store(!patterns.empty(), std::memory_order_release);
  }

  void remove_forms(const std::vector<std::string>& forms) {
    for (const auto& form : forms) {
      const auto it = patterns.find(form);
      if (it == patterns.end() || --it->second.values > 0) continue;
      const auto head = by_head.find(head_of(form.data()));
      // Every form has its head's slot; a missing one only drops the form.
      if (head != by_head.end() && !head->second.empty() && it->second.slot < head->second.size()) {
        auto& slots = head->second;
        // The last form of the head takes the slot that is freed.
        const std::string* last = slots.back();
        slots[it->second.slot] = last;
        if (const auto moved = patterns.find(*last); moved != patterns.end()) moved->second.slot = it->second.slot;
        slots.pop_back();
        if (slots.empty()) by_head.erase(head);
      }
      --pairs[pair_of(form.data())];
      patterns.erase(it);
    }
    any.store(!patterns.empty(), std::memory_order_release);
  }

  bool knows(const std::string& value, bool lasting_only) const {
    return lasting.contains(value) || (!lasting_only && passing.contains(value));
  }

  // The longest form that starts at `at` of `text`, or 0.
  std::size_t match_at(std::string_view text, std::size_t at) const {
    if (pairs[pair_of(text.data() + at)] == 0) return 0;
    const auto found = by_head.find(head_of(text.data() + at));
    if (found == by_head.end()) return 0;
    std::size_t length = 0;
    for (const std::string* form : found->second) {
      if (form->size() > length && text.compare(at, form->size(), *form) == 0) length = form->size();
    }
    return length;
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
  const std::string key(value);
  {
    std::shared_lock lock(r.mutex);
    if (r.knows(key, true)) return;
  }
  std::unique_lock lock(r.mutex);
  if (r.knows(key, true)) return;
  auto forms = forms_of(value);
  r.add_forms(forms);
  r.lasting.emplace(key, std::move(forms));
  // A passing value that turns out to be lasting is kept as that alone.
  if (const auto passing = r.passing.find(key); passing != r.passing.end()) {
    r.remove_forms(passing->second);
    r.passing.erase(passing);
    std::erase(r.passing_order, key);
  }
}

void register_passing_secret(std::string_view value) {
  if (value.size() < kMinSecretBytes) return;
  Registry& r = registry();
  const std::string key(value);
  {
    std::shared_lock lock(r.mutex);
    if (r.knows(key, false)) return;
  }
  std::unique_lock lock(r.mutex);
  if (r.knows(key, false)) return;
  auto forms = forms_of(value);
  r.add_forms(forms);
  r.passing.emplace(key, std::move(forms));
  r.passing_order.push_back(key);
  if (r.passing_order.size() > kMaxPassingSecrets) {
    const auto oldest = r.passing.find(r.passing_order.front());
    r.remove_forms(oldest->second);
    r.passing.erase(oldest);
    r.passing_order.pop_front();
  }
}

namespace {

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
    register_passing_secret(value);
    register_passing_secret(percent_decoded(value));
  }
}

void forget_registered_secrets_for_test() {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.lasting.clear();
  r.passing.clear();
  r.passing_order.clear();
  r.patterns.clear();
  r.by_head.clear();
  std::fill(r.pairs.begin(), r.pairs.end(), 0);
  r.any.store(false, std::memory_order_release);
}

namespace detail {

bool mask_registered_secrets(std::string& text) {
  Registry& r = registry();
  if (!r.any.load(std::memory_order_acquire) || text.size() < kMinSecretBytes) return false;
  std::shared_lock lock(r.mutex);
  // The stretches of `text` to mask.
  std::vector<std::pair<std::size_t, std::size_t>> found;
  const auto scan = [&](std::string_view read, const View* view) {
    std::size_t i = 0;
    while (i + kMinSecretBytes <= read.size()) {
      const std::size_t length = r.match_at(read, i);
      if (length == 0) {
        ++i;
        continue;
      }
      if (view != nullptr) {
        found.emplace_back(view->from[i], view->to[i + length - 1]);
      } else {
        found.emplace_back(i, i + length);
      }
      i += length;
    }
  };
  scan(text, nullptr);
  // Most lines hold no escape. Those that do are read decoded too: what looks like an
  // escape may be a "%" or "\\" written just before a value.
  if (has_escapes(text) && text.size() <= UINT32_MAX) {
    const View view = view_of(text);
    scan(view.bytes, &view);
  }
  if (found.empty()) return false;
  std::sort(found.begin(), found.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : found) {
    // Stretches that overlap (one value read both ways, two in one escape) are one.
    if (end <= copied) continue;
    if (begin >= copied) {
      out.append(text, copied, begin - copied);
      out += kMask;
    }
    copied = end;
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

}  // namespace detail
}  // namespace log
}  // namespace tessaran
