/*
 * Extracts a parameter from a Content-Disposition header and cleans names that come from outside.
 * The two steps are independent: the parser returns the value as it was sent, separators and
 * controls included, so a caller that wants a file name passes the result to the cleaner.
 */
#include "base/file_names.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace tessaran::file_names {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, so the result doesn't depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool forbidden_in_file_name(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
    return true;
  }
  return c == '/' || c == '\\';
}

std::string clean_outside_file_name(std::string_view name) {
  // Repairing the bytes first lets the loop below walk whole scalars.
  const std::string valid = utf8::to_valid_lossy(name);
  std::string out;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    auto scalar = utf8::next_scalar(valid, pos);
    if (!scalar) break;
    if (forbidden_in_file_name(*scalar)) {
      out += '_';
    } else {
      utf8::append_scalar(out, *scalar);
    }
  }
  std::string_view view = out;
  // White space and dots may alternate, so each pass drops one run of white space and at most one
  // dot until nothing changes: ". .x" becomes " .x", then "x".
  while (!view.empty()) {
    auto trimmed = utf8::trim_white_space_start(view);
    if (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    if (trimmed.size() == view.size()) break;
    view = trimmed;
  }
  return std::string(view);
}

std::optional<std::string> content_disposition_parameter(std::string_view header, std::string_view name) {
  std::size_t at = 0;
  bool first = true;
  // `at` equals the size after a trailing semicolon, which gives one empty segment that is
  // skipped. The last segment sets `at` past the size and ends the loop.
  while (at <= header.size()) {
    // One segment: up to the next semicolon outside a quoted string.
    std::size_t end = at;
    bool quoted = false;
    for (; end < header.size(); ++end) {
      const char c = header[end];
      // Steps over the escaped character, so \" doesn't close the string.
      if (quoted && c == '\\') {
        ++end;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == ';') {
        break;
      }
    }
    // A backslash as the last character pushes `end` one past the size.
    end = std::min(end, header.size());
    const std::string_view segment = header.substr(at, end - at);
    at = end + 1;
    // The first equals sign splits the segment, so the value may hold more of them.
    const auto equals = segment.find('=');
    // The first segment is the disposition type, unless it is already a parameter.
    if (std::exchange(first, false) && equals == std::string_view::npos) continue;
    if (equals == std::string_view::npos) continue;
    if (!equals_ignoring_ascii_case(trim(segment.substr(0, equals)), name)) continue;
    std::string_view raw = trim(segment.substr(equals + 1));
    if (raw.empty() || raw.front() != '"') return std::string(raw);
    std::string value;
    // Stops at the first unescaped quote and drops what follows; without a closing quote the rest
    // is taken. A final lone backslash is kept as it is.
    for (std::size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] == '"') break;
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace tessaran::file_names
