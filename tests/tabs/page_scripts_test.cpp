// The native side of the tabs' page scripts: the template helper, the user agent,
// references and current work, the set's order, and every filled script parsed by
// Node.

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync/sync.h"
#include "tabs/bridge_token.h"
#include "tabs/page_scripts.h"
#include "tabs/sync_hold.h"
#include "tabs/tab_creation.h"
#include "tabs/tab_reports.h"
#include "temp_home.h"

namespace tessaran::tabs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(FillTemplate, ReplacesEveryOccurrenceAndNeverRescansInsertedText) {
  EXPECT_EQ(fill_template("a __X__ b __X__", {{"__X__", "1"}}), "a 1 b 1");
  // A value that looks like a placeholder stays as it was inserted.
  EXPECT_EQ(fill_template("__A__ __B__", {{"__A__", "__B__"}, {"__B__", "2"}}), "__B__ 2");
  EXPECT_EQ(fill_template("__A__", {{"__A__", "__A____A__"}}), "__A____A__");
  EXPECT_EQ(fill_template("no placeholders", {{"__A__", "x"}}), "no placeholders");
  EXPECT_EQ(fill_template("__A_", {{"__A__", "x"}}), "__A_");
}

TEST(NativeUserAgent, TheShellsTokensAreReplacedByTheCurrentVersion) {
  struct Case {
    std::string given;
    std::optional<std::string> expected;
  };
  const std::string agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
  const Case cases[] = {
      {agent, agent + " TessaranDesktop/1.5.0"},
      {" \t" + agent + "\n ", agent + " TessaranDesktop/1.5.0"},  // white space of any kind is trimmed
      {"  " + agent + "  ", agent + " TessaranDesktop/1.5.0"},
      {agent + " TessaranDesktop/1.0.0", agent + " TessaranDesktop/1.5.0"},
      {agent + "  TessaranDesktop  TessaranDesktopShell x", agent + " x TessaranDesktop/1.5.0"},
      {agent + " TessaranDesktopShell/2 tessarandesktop/3", agent + " TessaranDesktopShell/2 tessarandesktop/3 "
                                                                    "TessaranDesktop/1.5.0"},
      {"TessaranDesktop/1.4.0", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7f"
       "b",
       std::nullopt},
      {"a\xc2\x85"
       "b",  // U+0085, a C1 control
       std::nullopt},
      {"a\xe3\x80\x80"
       "b",  // U+3000 separates tokens
       "a b TessaranDesktop/1.5.0"},
      {"\xff", std::nullopt},
      {std::string(2048, 'a'), std::string(2048, 'a') + " TessaranDesktop/1.5.0"},
      {std::string(2049, 'a'), std::nullopt},
      {"  " + std::string(2048, 'a') + "  ", std::string(2048, 'a') + " TessaranDesktop/1.5.0"},
  };
  for (const auto& c : cases) {
    auto composed = validate_native_user_agent(c.given, "1.5.0");
    if (c.expected) {
      ASSERT_TRUE(composed) << c.given;
      EXPECT_EQ(*composed, *c.expected);
    } else {
      ASSERT_FALSE(composed) << c.given;
      EXPECT_EQ(composed.error(), "The native user agent is invalid");
    }
  }
}

TEST(References, TheRuleAndTheCurrentWorkScript) {
  EXPECT_TRUE(is_reference_token("a"));
  EXPECT_TRUE(is_reference_token("A-z_09"));
  EXPECT_TRUE(is_reference_token(std::string(128, 'x')));
  EXPECT_FALSE(is_reference_token(std::string(129, 'x')));
  EXPECT_FALSE(is_reference_token(""));
  EXPECT_FALSE(is_reference_token("a b"));
  EXPECT_FALSE(is_reference_token("a\"b"));
  EXPECT_FALSE(is_reference_token("\xc3\xa9"));

  EXPECT_FALSE(current_work_script(std::nullopt));
  EXPECT_FALSE(current_work_script(TabCurrentWork{"", "f"}));
  EXPECT_FALSE(current_work_script(TabCurrentWork{"p\"); alert(1); (\"", std::nullopt}));
  auto both = current_work_script(TabCurrentWork{"p1", "f_2"});
  ASSERT_TRUE(both);
  EXPECT_THAT(*both, HasSubstr(R"(var work = {"projectReference":"p1","folderReference":"f_2"};)"));
  auto bad_folder = current_work_script(TabCurrentWork{"p1", "</script>"});
  ASSERT_TRUE(bad_folder);
  EXPECT_THAT(*bad_folder, HasSubstr(R"({"projectReference":"p1","folderReference":null})"));
}

TEST(PageScripts, PinnedSectionsThemeWordsAndTheLocaleMessages) {
  for (std::string label : {"home", "tools", "explore", "projects", "library"}) {
    EXPECT_EQ(pinned_section_of_label(label), label);
  }
  EXPECT_EQ(pinned_section_of_label("tab-home"), "");
  EXPECT_EQ(pinned_section_of_label("Home"), "");

  EXPECT_EQ(script_theme_word("light"), "light");
  EXPECT_EQ(script_theme_word("system"), "system");
  EXPECT_EQ(script_theme_word("dark"), "dark");
  EXPECT_EQ(script_theme_word("\"; alert(1); \""), "dark");
  EXPECT_THAT(theme_push_script("light"), HasSubstr("var theme = \"light\";"));

  EXPECT_EQ(wrap_main_frame_script("x();"), "if (window.top === window.self) {\nx();\n}\n");

  for (std::string locale : {"en", "en-US", "EN_US", "en_US ", "xx_XX"}) {
    auto scripts = tab_page_scripts({.locale = locale, .theme = "dark", .label = "home", .current_work = {}});
    ASSERT_FALSE(scripts) << locale;
    EXPECT_EQ(scripts.error(), "The native locale is unsupported or noncanonical");
  }
  auto german = tab_page_scripts({.locale = "de_DE", .theme = "light", .label = "home", .current_work = {}});
  ASSERT_TRUE(german);
  EXPECT_THAT((*german)[3], HasSubstr("var locale = \"de_DE\";"));
}

TEST(PageScripts, TheTokenIsThirtyTwoHexDigitsOfAVersionFourUuidAndGoesOnlyWhereAsked) {
  const std::string& token = bridge_token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
  EXPECT_EQ(&token, &bridge_token());

  auto scripts = tab_page_scripts({.locale = "en_US", .theme = "dark", .label = "tab-x", .current_work = {}});
  ASSERT_TRUE(scripts);
  ASSERT_EQ(scripts->size(), 22u);
  const std::set<std::size_t> with_token = {1, 4, 7, 8, 21};  // ready, network, theme reporter, events, links
  for (std::size_t i = 0; i < scripts->size(); ++i) {
    EXPECT_EQ((*scripts)[i].find(token) != std::string::npos, with_token.count(i) == 1) << i;
  }
}

TEST(PageScripts, TheScriptsThatMessageTheShellEachCarryTheSharedSenderOnce) {
  auto scripts = tab_page_scripts({.locale = "en_US", .theme = "dark", .label = "home", .current_work = {}});
  ASSERT_TRUE(scripts);
  const std::set<std::size_t> senders = {1, 4, 7, 8, 21};  // ready, network, theme reporter, events, links
  for (std::size_t i = 0; i < scripts->size(); ++i) {
    const std::string& script = (*scripts)[i];
    std::size_t count = 0;
    for (auto at = script.find("var deliverShellMessage = "); at != std::string::npos;
         at = script.find("var deliverShellMessage = ", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, senders.count(i)) << i;
    EXPECT_EQ(script.find("// @part"), std::string::npos) << i;
  }
}

TEST(SyncHold, OnlyEverMovesForward) {
  sync::sync_start_hold_until().store(100);
  EXPECT_EQ(raise_sync_start_hold(90), 100);
  EXPECT_EQ(sync::sync_start_hold_until().load(), 100);
  EXPECT_EQ(raise_sync_start_hold(115), 115);
  EXPECT_EQ(sync::sync_start_hold_until().load(), 115);
}

TEST(TabReports, PayloadsKeepTheirKeyOrder) {
  EXPECT_EQ(*tab_load_json({"home", "https://www.tessaran.com/app", false, false, std::nullopt}),
            R"({"tabId":"home","url":"https://www.tessaran.com/app","loaded":false,"painted":false})");
  EXPECT_EQ(*tab_load_json({"home", "https://www.tessaran.com/app", false, false, "Connection refused"}),
            R"({"tabId":"home","url":"https://www.tessaran.com/app","loaded":false,"painted":false,)"
            R"("error":"Connection refused"})");
  EXPECT_EQ(tab_navigation_value("tab-1", "https://www.tessaran.com/app/x").dump(),
            R"({"tabId":"tab-1","url":"https://www.tessaran.com/app/x"})");
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PageScripts, EveryFilledScriptParsesInNodeWithNoPlaceholderLeft) {
  tessaran::testing::TempHome home;
  std::vector<std::string> all;
  for (auto work : {std::optional<TabCurrentWork>{}, std::optional<TabCurrentWork>{TabCurrentWork{"p", "f"}}}) {
    for (std::string theme : {"dark", "light", "system"}) {
      auto scripts = tab_page_scripts({.locale = "en_US", .theme = theme, .label = "home", .current_work = work});
      ASSERT_TRUE(scripts);
      all.insert(all.end(), scripts->begin(), scripts->end());
    }
  }
  all.push_back(theme_push_script("light"));
  all.emplace_back(pinch_zoom_guard_script());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // The page side of the platform's bridge is a global of that shape, not a placeholder.
  const std::regex placeholder("__[A-Z_]+__");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto without_bridge = std::regex_replace(all[i], std::regex("__TESSARAN_BRIDGE__"), "");
    EXPECT_FALSE(std::regex_search(without_bridge, placeholder)) << all[i].substr(0, 200);
    const auto path = home.root() / ("script-" + std::to_string(i) + ".js");
    std::ofstream(path) << all[i];
    EXPECT_EQ(run("node --check '" + path.string() + "'"), 0) << all[i].substr(0, 200);
  }
}

}  // namespace
}  // namespace tessaran::tabs
