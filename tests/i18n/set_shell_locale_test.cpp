/*
 * Checks the rules that native interface texts must meet before a new locale and its copy are
 * accepted. The first tests work on the parts: the lists of text paths, then the check of a single
 * text, then the check of a plural group. The last ones send whole JSON arguments through the
 * entry point, which reads the pair, validates it and returns either both values or one message.
 * Since only one message comes back, the order of the checks is part of the tested behaviour.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "copy_json.h"
#include "i18n/bundled_catalog.h"
#include "i18n/copy_shape.h"
#include "locale/set_shell_locale.h"
#include "locale/template_validation.h"

namespace tessaran::locale {
namespace {

using i18n::NativeShellTranslations;
using nlohmann::json;

TEST(TemplateValidation, ListsNameEveryTextOnce) {
  const NativeShellTranslations copy = i18n::load_bundled_native_catalog();
  // A multiset keeps duplicates, so a path present in two lists, or twice in one, makes the
  // comparison below fail. A set would hide it.
  std::multiset<std::string> listed;
  for (const auto path : kPlainCopyTexts) {
    EXPECT_NE(i18n::find_copy_text(copy, path), nullptr) << path;
    listed.emplace(path);
  }
  for (const auto& entry : kTemplatedCopyTexts) {
    EXPECT_NE(i18n::find_copy_text(copy, entry.path), nullptr) << entry.path;
    listed.emplace(entry.path);
  }
  // A plural group is listed once by its own path but stands for six texts, so its forms are added
  // as group.zero to group.other to match the paths that for_each_copy_text reports.
  for (const auto group : kCardinalCopyGroups) {
    ASSERT_NE(i18n::find_cardinal_forms(copy, group), nullptr) << group;
    for (const auto form : {"zero", "one", "two", "few", "many", "other"}) {
      listed.emplace(std::string(group) + "." + form);
    }
  }
  std::multiset<std::string> all;
  i18n::for_each_copy_text(copy, [&](std::string_view path, const std::string&) { all.emplace(path); });
  EXPECT_EQ(listed, all);
  // Comparing the two multisets cannot notice a text missing from both, so the total is pinned as
  // well. Adding or removing a text means changing this number.
  EXPECT_EQ(all.size(), 123u);
}

TEST(TemplateValidation, SingleTextRules) {
  // An em dash takes three bytes in UTF-8, so this text is 480 bytes long but 160 characters. It
  // passes only if the limit counts characters.
  const std::string multibyte_160 = [] {
    std::string s;
    for (int i = 0; i < 160; ++i) s += "\xE2\x80\x94";  // em dash
    return s;
  }();
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> allowed;
    std::string error;  // empty: passes
  };
  // Several rows fix which rule speaks first. Twenty spaces and 150 letters make 170 characters,
  // over the limit although the trimmed text would fit. A placeholder counts as written: 152
  // letters and the nine characters of {appName} make 161. {AppName} is reported as a missing
  // {appName} and not as unsupported, so the exactly-once rule comes before the search for
  // leftover braces. {{appName}} passes the first of these and fails the second.
  const Case cases[] = {
      {"160 characters", std::string(160, 'a'), {}, ""},
      {"161 characters", std::string(161, 'a'), {}, "k must be 1-160 characters"},
      {"160 multibyte characters", multibyte_160, {}, ""},
      {"161 multibyte characters", multibyte_160 + "a", {}, "k must be 1-160 characters"},
      {"length counted before trimming",
       std::string(20, ' ') + std::string(150, 'a'),
       {},
       "k must be 1-160 characters"},
      {"empty", "", {}, "k must be 1-160 characters"},
      {"only spaces", "   ", {}, "k must be 1-160 characters"},
      {"only no-break spaces", "\xC2\xA0\xC2\xA0", {}, "k must be 1-160 characters"},
      {"ideographic space and line separator", "\xE3\x80\x80\xE2\x80\xA8", {}, "k must be 1-160 characters"},
      {"spaces around a visible character", "  a  ", {}, ""},
      {"tab", "Close\tTab", {}, "k contains control characters"},
      {"line feed", "a\nb", {}, "k contains control characters"},
      {"delete", "a\x7F", {}, "k contains control characters"},
      {"next line U+0085", "a\xC2\x85", {}, "k contains control characters"},
      {"C1 U+009F", "a\xC2\x9F", {}, "k contains control characters"},
      {"plain text with a placeholder", "Open {appName}", {}, "k contains an unsupported placeholder"},
      {"plain text with a stray brace", "a } b", {}, "k contains an unsupported placeholder"},
      {"placeholder alone", "{appName}", {"appName"}, ""},
      {"placeholder twice", "{appName} {appName}", {"appName"}, "k must contain {appName} exactly once"},
      {"placeholder missing", "About", {"appName"}, "k must contain {appName} exactly once"},
      {"wrong case", "{AppName}", {"appName"}, "k must contain {appName} exactly once"},
      {"second placeholder", "{appName} {fileName}", {"appName"}, "k contains an unsupported placeholder"},
      {"doubled braces", "{{appName}}", {"appName"}, "k contains an unsupported placeholder"},
      {"over-long with a placeholder", std::string(152, 'a') + "{appName}", {"appName"}, "k must be 1-160 characters"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto result = validate_copy_template("k", row.text, row.allowed);
    if (row.error.empty()) {
      // The streamed error() is evaluated only when the expectation fails, so a passing result is
      // not asked for an error.
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), row.error);
    }
  }
}

// The braces give the forms in the order zero, one, two, few, many, other. The first five may be
// empty and are then skipped, but other is required. A form that is filled in needs {count}
// exactly once, so "1 folder" is refused even for one.
TEST(TemplateValidation, PluralGroups) {
  const std::string key = "sync.status.attention";
  EXPECT_TRUE(validate_cardinal_forms(key, {"", "", "", "", "", "{count} folders"}));
  EXPECT_EQ(validate_cardinal_forms(key, {"", "", "", "", "", ""}).error(),
            "sync.status.attention.other must be 1-160 characters");
  EXPECT_EQ(validate_cardinal_forms(key, {"", "1 folder", "", "", "", "{count} folders"}).error(),
            "sync.status.attention.one must contain {count} exactly once");
  EXPECT_EQ(validate_cardinal_forms(key, {"  ", "", "", "", "", "{count}"}).error(),
            "sync.status.attention.zero must be 1-160 characters")
      << "a form of spaces is not empty";
  EXPECT_EQ(validate_cardinal_forms(key, {"", "", "", "", "{count} {count}", "bad"}).error(),
            "sync.status.attention.many must contain {count} exactly once")
      << "forms are tested zero to many, then other";
}

// Loads the catalogue anew on each call, so a case can edit its JSON without changing what the
// next case starts from.
json built_in_copy() { return i18n::testing::copy_to_json(i18n::load_bundled_native_catalog()); }

// Both parameters are json and not strings, which lets a case pass a number as the locale or null
// as the copy.
json request(json locale, json copy) { return json{{"locale", std::move(locale)}, {"copy", std::move(copy)}}; }

TEST(SetShellLocale, BuiltInCopyPassesAndComesBackAsThePair) {
  const auto next = read_and_validate_shell_locale(request("tl_PH", built_in_copy()));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->locale, "tl_PH");
  EXPECT_EQ(next->translations, i18n::load_bundled_native_catalog());
}

// The cases pair two mistakes where they can, and the expected message shows which is found first.
// The locale must be present and a string before the copy is looked at, and a malformed copy is
// reported before an unsupported locale. Among the texts, plain ones come first, then templated
// ones, then plural groups.
TEST(SetShellLocale, ErrorsInTheOrderTheyAreChecked) {
  // Takes any callable that changes the JSON in place and returns the edited copy, ready to be an
  // argument of request.
  auto edited = [](auto edit) {
    json copy = built_in_copy();
    edit(copy);
    return copy;
  };
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"no locale", json{{"copy", json(5)}},
       "invalid args `locale` for command `set_shell_locale`: command set_shell_locale missing required key locale"},
      {"locale not a string, whatever the copy", request(5, json(nullptr)),
       "invalid args `locale` for command `set_shell_locale`: invalid type: integer `5`, expected a string"},
      {"arguments not an object", json::array({"fr_FR"}),
       "invalid args `locale` for command `set_shell_locale`: command set_shell_locale missing required key locale"},
      {"no copy", json{{"locale", "fr_FR"}},
       "invalid args `copy` for command `set_shell_locale`: command set_shell_locale missing required key copy"},
      {"malformed copy wins over an unsupported locale", request("en-US", edited([](json& c) { c.erase("tray"); })),
       "invalid args `copy` for command `set_shell_locale`: missing field `tray`"},
      {"copy reading message", request("fr_FR", edited([](json& c) { c["contextMenus"]["tab"].erase("reopen"); })),
       "invalid args `copy` for command `set_shell_locale`: missing field `reopen`"},
      {"unsupported locale", request("en_US ", built_in_copy()), "The native locale is unsupported or noncanonical"},
      {"plain text before a later plain text", request("fr_FR", edited([](json& c) {
                                                         c["menus"]["file"]["title"] = "";
                                                         c["dialogs"]["mediaFilter"] = "";
                                                       })),
       "menus.file.title must be 1-160 characters"},
      {"tab group in validation order", request("fr_FR", edited([](json& c) {
                                                  c["contextMenus"]["tab"]["colorOrange"] = "{x}";
                                                  c["contextMenus"]["tab"]["rename"] = "{x}";
                                                })),
       "contextMenus.tab.rename contains an unsupported placeholder"},
      {"plain texts before templated ones", request("fr_FR", edited([](json& c) {
                                                      c["tray"]["quit"] = "Quit";
                                                      c["menus"]["app"]["services"] = "a\tb";
                                                    })),
       "menus.app.services contains control characters"},
      {"templated text", request("fr_FR", edited([](json& c) { c["tray"]["quit"] = "Quit"; })),
       "tray.quit must contain {appName} exactly once"},
      {"plain text with another text's placeholder",
       request("fr_FR", edited([](json& c) { c["tray"]["open"] = "Open {appName}"; })),
       "tray.open contains an unsupported placeholder"},
      {"templated before plural", request("fr_FR", edited([](json& c) {
                                            c["sync"]["status"]["attention"]["other"] = "";
                                            c["windows"]["about"] = "About";
                                          })),
       "windows.about must contain {appName} exactly once"},
      {"empty other",
       request("fr_FR", edited([](json& c) { c["sync"]["status"]["upToDateWithPaused"]["other"] = ""; })),
       "sync.status.upToDateWithPaused.other must be 1-160 characters"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto result = read_and_validate_shell_locale(row.args);
    // Stops the test if a case is accepted, because error() on the next line needs a failed
    // result.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
  }
}

}  // namespace
}  // namespace tessaran::locale
