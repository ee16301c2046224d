#pragma once

// Shell-style wildcard patterns over webview and window labels.
//
//   auto tabs = LabelPattern::compile("tab-*");
//   tabs->matches("tab-a1b2c");  // true
//   tabs->matches("tabs");       // false: the whole label must match
//
// `*` matches any run of characters, `?` one character, `[...]` one character of a
// class (`[!...]` or `[^...]` negates it, `a-z` ranges, `\` escapes). A pattern that
// is not well formed (an unclosed class, a trailing escape) is refused when it is
// compiled, so a typo in a capability never turns into a wider or narrower grant.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaran::acl {

class LabelPattern {
 public:
  [[nodiscard]] static Result<LabelPattern> compile(std::string_view text);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

  friend bool operator==(const LabelPattern& a, const LabelPattern& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const LabelPattern& a, const LabelPattern& b) { return a.text_ <=> b.text_; }

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace tessaran::acl
