#include "i18n/plural.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace tessaran::i18n {

namespace {

using Rule = CardinalCategory (*)(std::uint64_t n);

// Every count is a whole number, so v = w = f = t = e = 0 and n = i; the CLDR rules
// below are written for those operands only.
CardinalCategory rule_one_is_1(std::uint64_t n) {  // i = 1 and v = 0; n = 1
  return n == 1 ? CardinalCategory::One : CardinalCategory::Other;
}
CardinalCategory rule_one_is_0_or_1(std::uint64_t n) {  // i = 0 or n = 1; i = 0,1
  return n <= 1 ? CardinalCategory::One : CardinalCategory::Other;
}
bool is_million_multiple(std::uint64_t n) { return n != 0 && n % 1000000 == 0; }
CardinalCategory rule_one_1_many_million(std::uint64_t n) {  // es, it
  if (n == 1) return CardinalCategory::One;
  if (is_million_multiple(n)) return CardinalCategory::Many;
  return CardinalCategory::Other;
}
CardinalCategory rule_one_0_1_many_million(std::uint64_t n) {  // fr, pt
  if (n <= 1) return CardinalCategory::One;
  if (is_million_multiple(n)) return CardinalCategory::Many;
  return CardinalCategory::Other;
}
CardinalCategory rule_czech(std::uint64_t n) {  // many needs v != 0, which whole counts never have
  if (n == 1) return CardinalCategory::One;
  if (n >= 2 && n <= 4) return CardinalCategory::Few;
  return CardinalCategory::Other;
}
CardinalCategory rule_polish(std::uint64_t n) {
  if (n == 1) return CardinalCategory::One;
  const std::uint64_t last = n % 10;
  const std::uint64_t last_two = n % 100;
  if (last >= 2 && last <= 4 && !(last_two >= 12 && last_two <= 14)) return CardinalCategory::Few;
  if ((n != 1 && last <= 1) || (last >= 5 && last <= 9) || (last_two >= 12 && last_two <= 14)) {
    return CardinalCategory::Many;
  }
  return CardinalCategory::Other;
}
CardinalCategory rule_east_slavic(std::uint64_t n) {  // ru, uk
  const std::uint64_t last = n % 10;
  const std::uint64_t last_two = n % 100;
  if (last == 1 && last_two != 11) return CardinalCategory::One;
  if (last >= 2 && last <= 4 && !(last_two >= 12 && last_two <= 14)) return CardinalCategory::Few;
  if (last == 0 || (last >= 5 && last <= 9) || (last_two >= 11 && last_two <= 14)) return CardinalCategory::Many;
  return CardinalCategory::Other;
}
CardinalCategory rule_other_only(std::uint64_t) { return CardinalCategory::Other; }

struct RuleEntry {
  std::string_view locale;  // canonical BCP 47 form
  Rule rule;
};

// The languages of the supported locales. Languages whose CLDR rules have only
// `other` (ja, ko, zh, id, vi, th, ms) are listed so the lookup is explicit. `tl`
// is deliberately absent: CLDR keeps the Filipino rules under "fil" and gives "tl"
// no fallback to it, so Tagalog falls through to the root's `other`.
// Danish (n = 1 or t != 0 and i = 0,1), Turkish and Norwegian (n = 1) all come to
// "one for 1" for whole counts.
constexpr std::array<RuleEntry, 26> kRules{{
    {"en", rule_one_is_1},
    {"de", rule_one_is_1},
    {"nl", rule_one_is_1},
    {"sv", rule_one_is_1},
    {"fi", rule_one_is_1},
    {"it", rule_one_1_many_million},
    {"da", rule_one_is_1},
    {"tr", rule_one_is_1},
    {"no", rule_one_is_1},
    {"hi", rule_one_is_0_or_1},
    {"es", rule_one_1_many_million},
    {"fr", rule_one_0_1_many_million},
    {"pt", rule_one_0_1_many_million},
    {"pt-PT", rule_one_1_many_million},
    {"cs", rule_czech},
    {"pl", rule_polish},
    {"ru", rule_east_slavic},
    {"uk", rule_east_slavic},
    {"ja", rule_other_only},
    {"ko", rule_other_only},
    {"zh", rule_other_only},
    {"id", rule_other_only},
    {"vi", rule_other_only},
    {"th", rule_other_only},
    {"ms", rule_other_only},
    {"und", rule_other_only},
}};

// CLDR parent locales that differ from truncation.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kParents{{
    {"nb", "no"},
    {"nn", "no"},
}};

bool all_of_class(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

struct ParsedLocale {
  std::string language;
  std::string script;
  std::string region;
};

// A Unicode BCP 47 locale identifier: language, optional script, optional region,
// then variants, extensions and private use, which plural rules do not depend on.
std::optional<ParsedLocale> parse_locale(std::string_view id) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = id.find('-', start);
    parts.push_back(id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  for (const auto part : parts) {
    if (part.empty() || part.size() > 8 || !all_of_class(part, is_alnum)) return std::nullopt;
  }
  ParsedLocale parsed;
  std::size_t i = 0;
  const auto language = parts[i];
  const bool language_ok =
      all_of_class(language, is_alpha) && ((language.size() >= 2 && language.size() <= 3) || (language.size() >= 5));
  if (!language_ok) return std::nullopt;
  for (const char c : language) parsed.language += lower(c);
  ++i;
  if (i < parts.size() && parts[i].size() == 4 && all_of_class(parts[i], is_alpha)) {
    for (std::size_t k = 0; k < 4; ++k) parsed.script += k == 0 ? upper(parts[i][k]) : lower(parts[i][k]);
    ++i;
  }
  if (i < parts.size() && ((parts[i].size() == 2 && all_of_class(parts[i], is_alpha)) ||
                           (parts[i].size() == 3 && all_of_class(parts[i], is_digit)))) {
    for (const char c : parts[i]) parsed.region += upper(c);
    ++i;
  }
  while (i < parts.size()) {
    const auto part = parts[i];
    if (part.size() == 1) break;  // an extension or private use: the rest is checked below
    const bool variant = part.size() >= 5 || (part.size() == 4 && is_digit(part[0]));
    if (!variant) return std::nullopt;
    ++i;
  }
  while (i < parts.size()) {
    const bool private_use = lower(parts[i][0]) == 'x';
    ++i;
    std::size_t subtags = 0;
    while (i < parts.size() && (parts[i].size() > 1 || private_use)) {
      ++subtags;
      ++i;
    }
    if (subtags == 0) return std::nullopt;
  }
  return parsed;
}

std::optional<Rule> rule_for(std::string_view tag) {
  for (const auto& entry : kRules) {
    if (entry.locale == tag) return entry.rule;
  }
  return std::nullopt;
}

Rule find_rule(const ParsedLocale& locale) {
  std::vector<std::string> chain;
  auto join = [](const std::string& a, const std::string& b) { return b.empty() ? a : a + "-" + b; };
  if (!locale.script.empty() && !locale.region.empty()) {
    chain.push_back(join(join(locale.language, locale.script), locale.region));
  }
  if (!locale.region.empty()) chain.push_back(join(locale.language, locale.region));
  if (!locale.script.empty()) chain.push_back(join(locale.language, locale.script));
  chain.push_back(locale.language);
  for (const auto& tag : chain) {
    if (auto rule = rule_for(tag)) return *rule;
  }
  for (const auto& [child, parent] : kParents) {
    if (child == locale.language) {
      if (auto rule = rule_for(parent)) return *rule;
    }
  }
  return rule_other_only;  // the root "und"
}

}  // namespace

std::string_view cardinal_category_name(CardinalCategory category) {
  switch (category) {
    case CardinalCategory::Zero:
      return "zero";
    case CardinalCategory::One:
      return "one";
    case CardinalCategory::Two:
      return "two";
    case CardinalCategory::Few:
      return "few";
    case CardinalCategory::Many:
      return "many";
    case CardinalCategory::Other:
      return "other";
  }
  return "other";
}

CardinalCategory cardinal_category(std::string_view locale_id, std::uint64_t count) {
  std::string tag(locale_id);
  std::replace(tag.begin(), tag.end(), '_', '-');
  const auto parsed = parse_locale(tag);
  if (!parsed) return CardinalCategory::Other;
  return find_rule(*parsed)(count);
}

const std::string& select_cardinal_form(std::string_view locale_id, std::uint64_t count,
                                        const NativeCardinalForms& forms) {
  const std::string* chosen = &forms.other;
  switch (cardinal_category(locale_id, count)) {
    case CardinalCategory::Zero:
      chosen = &forms.zero;
      break;
    case CardinalCategory::One:
      chosen = &forms.one;
      break;
    case CardinalCategory::Two:
      chosen = &forms.two;
      break;
    case CardinalCategory::Few:
      chosen = &forms.few;
      break;
    case CardinalCategory::Many:
      chosen = &forms.many;
      break;
    case CardinalCategory::Other:
      break;
  }
  return chosen->empty() ? forms.other : *chosen;
}

}  // namespace tessaran::i18n
