// The locale switch's application on the main thread, through the command table.
#include <chrono>

#include "i18n/bundled_catalog.h"
#include "menus_fixture.h"

namespace tessaran::menus::testing {
namespace {

// Drives the `set_shell_locale` command from the `main` window and checks what follows: the stored
// locale, the app menu and tray labels, and the script evaluated in tabs. The command tests start
// the shell through the fixture, send the arguments of french_args, in one test spoiled on
// purpose, and read the outcome back through locale_now and the menu texts. The last test starts
// no app: it hands reply channels straight to await_native_apply_result to pin down when the
// waiting ends.
class LocaleApply : public MenusTest {
 protected:
  // The copy is the whole bundled catalog, so it is complete until a test spoils a key. The two
  // French labels are the marks looked for in the app menu and the tray.
  static Json french_args() {
    Json copy = Json::parse(i18n::bundled_native_catalog_text())["native"];
    copy["menus"]["file"]["title"] = "Fichier";
    copy["tray"]["open"] = "Ouvrir Tessaran";
    return Json{{"locale", "fr_FR"}, {"copy", copy}};
  }
  std::string locale_now() { return i18n::native_translations_or_default(&app->state<i18n::NativeCopyState>()).locale; }
};

TEST_F(LocaleApply, TheStateIsReplacedBeforeTheCallResolvesAndOnlyProductTabsGetTheScript) {
  start();
  open_tab("home", "https://app.tessaran.test/home");
  open_tab("tab-abc12", "https://app.tessaran.test/x");
  open_tab("overlay", "https://app.tessaran.test/y");
  auto answer = desktop.call("main", "set_shell_locale", french_args());
  ASSERT_TRUE(answer.ok) << answer.json_text;
  EXPECT_EQ(locale_now(), "fr_FR");
  EXPECT_NE(app_menu_text().find("Fichier >"), std::string::npos);
  EXPECT_NE(tray_text().find("Ouvrir Tessaran #open"), std::string::npos);
  // The three tabs share one host, so the address does not tell them apart: `home` and `tab-abc12`
  // get exactly one script, `overlay` none.
  for (const char* tab : {"home", "tab-abc12"}) {
    ASSERT_EQ(desktop.evaluated_scripts(tab).size(), 1u) << tab;
    EXPECT_NE(desktop.evaluated_scripts(tab)[0].find("fr_FR"), std::string::npos);
  }
  EXPECT_TRUE(desktop.evaluated_scripts("overlay").empty());
  EXPECT_TRUE(desktop.evaluated_scripts("main").empty());
}

TEST_F(LocaleApply, AFailingApplyNamesTheCauseAndKeepsTheState) {
  start();
  const std::string before = app_menu_text();
  desktop.fail_operation(Op::ShellSetAppMenu, "menu locked", 1);
  auto answer = desktop.call("main", "set_shell_locale", french_args());
  EXPECT_EQ(error(answer), "Could not update native menu text: menu locked");
  EXPECT_EQ(locale_now(), "en_US");
  EXPECT_EQ(app_menu_text(), before);
}

TEST_F(LocaleApply, UnderAPopupTheCallSucceedsAndTheMenusChangeOnClose) {
  start();
  std::string menu_during;
  std::optional<platform::IpcAnswer> answer;
  desktop.set_during_popup([&] {
    desktop.set_during_popup({});
    answer = desktop.call("main", "set_shell_locale", french_args());
    menu_during = app_menu_text();
  });
  ASSERT_TRUE(show_tab_context_menu(*app, home_tab_request()));
  ASSERT_TRUE(answer && answer->ok);
  // The call was answered while the popup was open, yet the menu read at that moment lacks the
  // French title; it appears once show_tab_context_menu has returned.
  EXPECT_EQ(menu_during.find("Fichier"), std::string::npos);
  EXPECT_NE(app_menu_text().find("Fichier >"), std::string::npos);
  EXPECT_EQ(locale_now(), "fr_FR");
}

TEST_F(LocaleApply, BadArgumentsAreRefusedBeforeAnythingIsApplied) {
  start();
  auto args = french_args();
  args["copy"]["tray"].erase("open");
  EXPECT_NE(error(desktop.call("main", "set_shell_locale", args)).find("invalid args `copy`"), std::string::npos);
  args = french_args();
  args["locale"] = "xx_XX";
  EXPECT_FALSE(desktop.call("main", "set_shell_locale", args).ok);
  EXPECT_EQ(locale_now(), "en_US");
}

TEST_F(LocaleApply, TheWaitEndsByTheJobsAnswerOrItsGoingAndNeverByATimer) {
  auto [told, heard] = reply::channel<Result<void>>();
  {
    // The sender dies in the inner block without a value, so the receiver can't get one. The
    // callback must then be handed an error instead of staying silent.
    auto [sender, receiver] = reply::channel<Result<void>>();
    { auto gone = std::move(sender); }
    await_native_apply_result(receiver, [to = told](Result<void> r) { to.send(std::move(r)); });
  }
  // A wait of zero seconds finds the answer only if it is already there.
  auto ended = heard.wait_for(std::chrono::seconds(0));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error(), "Native translation application did not complete");

  // A job still queued is waited for: its answer, however late, is what the page hears.
  auto [late_told, late_heard] = reply::channel<Result<void>>();
  auto [kept, waited] = reply::channel<Result<void>>();
  await_native_apply_result(waited, [to = late_told](Result<void> r) { to.send(std::move(r)); });
  EXPECT_FALSE(late_heard.settled());
  ASSERT_TRUE(kept.send(Result<void>{}));
  auto late = late_heard.wait_for(std::chrono::seconds(0));
  ASSERT_TRUE(late);
  EXPECT_TRUE(*late);
}

}  // namespace
}  // namespace tessaran::menus::testing
