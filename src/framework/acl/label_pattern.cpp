/*
 * Checks a wildcard pattern once when it is compiled, then leaves each match to the C library's
 * fnmatch.
 */
#include "framework/acl/label_pattern.h"

#include <fnmatch.h>

#include <fmt/format.h>

namespace tessaran::acl {

Result<LabelPattern> LabelPattern::compile(std::string_view text) {
  if (text.empty()) return fail("label pattern is empty");
  if (text.find('\0') != std::string_view::npos) return fail("label pattern contains a NUL byte");
  // fnmatch treats a malformed class as literal text; refuse it instead.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) return fail(fmt::format("label pattern `{}` ends with an escape", text));
      // Steps over the escaped character, so `\[` does not open a class.
      ++i;
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) ++j;
      // `[]]` is therefore a closed class, and `[]` an unclosed one.
      if (j < text.size() && text[j] == ']') ++j;  // a leading ']' is a member
      while (j < text.size() && text[j] != ']') ++j;
      if (j >= text.size()) return fail(fmt::format("label pattern `{}` has an unclosed `[`", text));
      i = j;
    }
  }
  return LabelPattern(std::string(text));
}

bool LabelPattern::matches(std::string_view label) const {
  // fnmatch takes C strings and would stop at the NUL, comparing only the part before it.
  if (label.find('\0') != std::string_view::npos) return false;
  const std::string subject(label);
  // With no flags set, `*` and `?` also match `/` and a leading dot.
  return ::fnmatch(text_.c_str(), subject.c_str(), 0) == 0;
}

}  // namespace tessaran::acl
