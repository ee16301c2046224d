// The native shell in the whole program on the headless desktop.

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/acl_tables.h"
#include "i18n/bundled_catalog.h"
#include "i18n/copy_state.h"
#include "menus/native_menu_guard.h"
#include "menus/native_menus.h"
#include "program_fixture.h"
#include "tabs/secondary_windows.h"

namespace tessaran::menus {
namespace {

using app::testing_support::HeadlessPlatform;
using app::testing_support::Program;
using json = nlohmann::json;

// Boots the whole program on the headless desktop and drives its native menus through
// desktop.call, then reads back the app menu text, the tray menu text and the shared copy state.
// The first test sends a catalog with a single changed title, from a page that is refused and from
// the main window. The second sends every listed catalog in turn to one running program. Both go
// through this wrapper, which resets the menu guard before the run and hands run_program a
// callable that clears the tabs' write guard and resets again, so no guard state passes between
// tests.
void run_menu_program(Program& program, const std::function<void(framework::App&, HeadlessPlatform&)>& body) {
  reset_native_menu_guard_for_test();
  app::testing_support::run_program(program, body, [] {
    tabs::set_native_menu_write_guard(nullptr);
    reset_native_menu_guard_for_test();
  });
}

// Only the File title differs from the built-in English, so finding "Fichier >" in the menu proves
// that the sent copy was applied and not merely the locale name.
json french_args() {
  json copy = json::parse(i18n::bundled_native_catalog_text())["native"];
  copy["menus"]["file"]["title"] = "Fichier";
  return {{"locale", "fr_FR"}, {"copy", copy}};
}

TEST(NativeShellProgram, SetupBuildsTheShellAndTheLocaleCommandWorksFromMainOnly) {
  Program program;
  run_menu_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    // An exact count: adding or removing a registered menu entry means updating this number too.
    EXPECT_EQ(app.state<NativeMenuRegistry>().entries.size(), 42u);
    EXPECT_TRUE(desktop.tray(std::string(kTrayId)));
    EXPECT_NE(desktop.app_menu_text().find("File >"), std::string::npos);

    platform::ChildWebviewSpec tab;
    tab.webview.label = "home";
    // The tab sits on the product's own web host, so the refusal below shows that even a page from
    // there may not run the shell's locale command.
    tab.webview.url = "https://" + std::string(config::product_web_host()) + "/home";
    tab.bounds = {0, 52, 800, 500};
    ASSERT_TRUE(app.add_child_webview("main", tab));
    desktop.run_until_idle();
    auto refused = desktop.call("home", "set_shell_locale", french_args());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json_text, "\"Command set_shell_locale not allowed by ACL\"");

    auto answer = desktop.call("main", "set_shell_locale", french_args());
    ASSERT_TRUE(answer.ok) << answer.json_text;
    // The stored state is checked apart from the menu text, since later readers take their
    // translations from it.
    EXPECT_EQ(i18n::native_translations_or_default(&app.state<i18n::NativeCopyState>()).locale, "fr_FR");
    EXPECT_NE(desktop.app_menu_text().find("Fichier >"), std::string::npos);
    // The locale script reached the tab before the answer (other pushes may follow it).
    auto scripts = desktop.evaluated_scripts("home");
    EXPECT_TRUE(std::any_of(scripts.begin(), scripts.end(),
                            [](const std::string& script) { return script.find("fr_FR") != std::string::npos; }));

    // The page's popup: the application menu, answered after it closed.
    EXPECT_TRUE(desktop.call("main", "show_app_menu", {{"x", 10}, {"y", 10}}).ok);
    EXPECT_EQ(desktop.popups().size(), 1u);
  });
}

// What the shell window sends for a locale with a native catalog: the catalog's texts
// over the built-in English (plural forms the language never uses stay English).
json shipped_copy(const std::string& locale) {
  // The catalog is read from the source tree through a path fixed at build time. If the file is
  // missing the stream yields empty text, and json::parse below throws, which fails the test.
  std::ifstream file(std::string(TESSARAN_SOURCE_DIR) + "/src/locales/" + locale + "/native/catalog.json");
  std::stringstream text;
  text << file.rdbuf();
  json copy = json::parse(i18n::bundled_native_catalog_text())["native"];
  // merge_patch merges objects key by key, so texts absent from the catalog keep the English
  // value. An array would be replaced whole, and a null would delete its key.
  copy.merge_patch(json::parse(text.str())["native"]);
  return copy;
}

TEST(NativeShellProgram, EveryShippedNativeCatalogRelabelsTheMenusAndTray) {
  Program program;
  run_menu_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    // One program serves all five locales, so each pass after the first must replace the labels of
    // the previous language, not just the English ones.
    for (const std::string locale : {"de_DE", "es_ES", "fr_FR", "it_IT", "sv_SE"}) {
      SCOPED_TRACE(locale);
      const json copy = shipped_copy(locale);
      auto answer = desktop.call("main", "set_shell_locale", {{"locale", locale}, {"copy", copy}});
      ASSERT_TRUE(answer.ok) << answer.json_text;
      EXPECT_NE(desktop.app_menu_text().find(copy["menus"]["file"]["title"].get<std::string>() + " >"),
                std::string::npos);
      EXPECT_NE(desktop.tray_menu_text(std::string(kTrayId)).find(copy["tray"]["open"].get<std::string>()),
                std::string::npos);
      // The checks above compare the menus with the same file that was sent, so they would also
      // pass for a catalog left in English. These literal German texts pin real translated content
      // for one locale.
      if (locale == "de_DE") {
        EXPECT_NE(desktop.app_menu_text().find("Datei >"), std::string::npos);
        EXPECT_NE(desktop.tray_menu_text(std::string(kTrayId)).find("Tessaran öffnen"), std::string::npos);
      }
    }
  });
}

}  // namespace
}  // namespace tessaran::menus
