// The application menu, the tray and its Sync entries, Recent Downloads and re-labelling,
// as the headless desktop shows them.
#include <regex>

#include <gmock/gmock.h>

#include "base/log/log_capture.h"
#include "menus_fixture.h"
#include "tabs/desktop_state.h"

namespace tessaran::menus::testing {
namespace {

// The facility's own ids vary from run to run; "{P}" is the product name.
std::string stable(const std::string& text) {
  // Generated ids have lowercase letters, a dash and digits after `#tessaran-` and become `#-`.
  // Ids given by hand, such as `#new-tab`, don't match and stay in the compared text.
  return std::regex_replace(text, std::regex("#tessaran-[a-z]+-[0-9]+"), "#-");
}
// The name is asked for instead of written out, so the expected texts follow it when it changes.
std::string product() { return tabs::app_product_name(); }
std::string named(const std::string& text) { return fill_template_placeholder(text, "P", product()); }

class NativeShell : public MenusTest {};

TEST_F(NativeShell, SetupShowsTheMenuBarTheTrayAndAFortyTwoEntryRegistry) {
  start();
  // The whole bar is compared as one text, which fixes the order, the separators, the shortcuts
  // and the ids together. Two spaces of indent stand for one level, so a changed entry has to be
  // changed here too.
  EXPECT_EQ(stable(app_menu_text()), named("File > #-\n"
                                           "  New Tab (CmdOrCtrl+T) #new-tab\n"
                                           "  Reopen Closed Tab (CmdOrCtrl+Shift+T) #reopen-closed-tab\n"
                                           "  ---\n"
                                           "  Import Media\u2026 (CmdOrCtrl+O) #import-image\n"
                                           "  ---\n"
                                           "  Recent Downloads > #-\n"
                                           "    [disabled] No Recent Downloads #no-recent-downloads\n"
                                           "  Open Downloads Folder (CmdOrCtrl+Shift+J) #open-downloads-folder\n"
                                           "  ---\n"
                                           "  Close Tab (CmdOrCtrl+W) #close-tab\n"
                                           "  Close Window (CmdOrCtrl+Shift+W) #close-window\n"
                                           "  ---\n"
                                           "  Preferences\u2026 (CmdOrCtrl+Comma) #preferences\n"
                                           "  ---\n"
                                           "  [standard:quit] Quit {P} (CmdOrCtrl+Q) #-\n"
                                           "Edit > #-\n"
                                           "  Undo #edit-undo\n"
                                           "  Redo #edit-redo\n"
                                           "  ---\n"
                                           "  [standard:cut] Cut #-\n"
                                           "  [standard:copy] Copy #-\n"
                                           "  [standard:paste] Paste #-\n"
                                           "  Select All #edit-select-all\n"
                                           "View > #-\n"
                                           "  Reload Tab (CmdOrCtrl+R) #reload-tab\n"
                                           "  ---\n"
                                           "  Original Size #view-original-size\n"
                                           "  Zoom In #view-zoom-in\n"
                                           "  Zoom Out #view-zoom-out\n"
                                           "  ---\n"
                                           "  [standard:full-screen] Full Screen #-\n"
                                           "  ---\n"
                                           "  Assistant #open-assistant\n"
                                           "Window > #-\n"
                                           "  [standard:minimize] Minimize #-\n"
                                           "  [standard:maximize] Maximize #-\n"
                                           "Help > #-\n"
                                           "  Keyboard Shortcuts #keyboard-shortcuts\n"
                                           "  Welcome Tour #welcome-tour\n"
                                           "  ---\n"
                                           "  Check for Updates\u2026 #check-updates\n"
                                           "  Send Feedback\u2026 #send-feedback\n"
                                           "  Export Logs\u2026 #export-logs\n"
                                           "  ---\n"
                                           "  About {P} #about\n"));
  EXPECT_EQ(stable(tray_text()), named("Open Tessaran #open\n"
                                       "Recent Downloads > #-\n"
                                       "  [disabled] No Recent Downloads #no-recent-downloads\n"
                                       "---\n"
                                       "Preferences\u2026 #preferences\n"
                                       "Check for Updates\u2026 #check-updates\n"
                                       "Send Feedback\u2026 #send-feedback\n"
                                       "---\n"
                                       "Quit {P} #quit\n"));
  auto tray = desktop.tray(std::string(kTrayId));
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, product());
  EXPECT_TRUE(tray->menu_on_left_click);

  const auto& registry = app->state<NativeMenuRegistry>();
  std::vector<int> kinds;
  for (const auto& entry : registry.entries) kinds.push_back(entry.kind);
  // The order counts as well as the numbers. Kinds are not unique: 49 and 50 each occur twice
  // among the 42 entries, so a kind alone does not identify an entry.
  EXPECT_EQ(kinds,
            (std::vector<int>{11, 12, 15, 25, 26, 27, 28, 13, 4,  30, 41, 42, 3,  2,  43, 16, 49, 14, 9,  10, 18,
                              19, 20, 21, 22, 23, 17, 29, 24, 36, 37, 35, 1,  40, 44, 45, 46, 47, 49, 48, 50, 50}));
  // The Sync entries exist but are in no menu.
  EXPECT_FALSE(handles().sync_status->attached());
  EXPECT_EQ(handles().sync_status->text(), "Sync");
  EXPECT_FALSE(handles().sync_status->enabled());
}

// The parameter is the desktop operation that fails during setup.
class FailedNativeShell : public MenusTest, public ::testing::WithParamInterface<Op> {};

TEST_P(FailedNativeShell, AFailedStepEndsSetupWithTheFacilitysError) {
  // The failure is armed before setup runs. The steps of start are repeated here by hand because
  // start itself asserts that setup succeeds.
  desktop.fail_operation(GetParam(), "no desktop here", 1);
  build([](framework::AppBuilder& builder) { builder.emplace_state<i18n::NativeCopyState>(); });
  open_window("main");
  auto shell = setup_native_shell(*app);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error(), "no desktop here");
  // The registry is absent after a failure in either step, so its presence can be read as the sign
  // of a finished setup.
  EXPECT_EQ(app->try_state<NativeMenuRegistry>(), nullptr);
}
INSTANTIATE_TEST_SUITE_P(Steps, FailedNativeShell, ::testing::Values(Op::ShellSetAppMenu, Op::ShellCreateTray));

// As a program without the run loop ends: the app goes before its desktop, and nothing the
// shell left behind may keep it, or its destructor reaches the desktop after that has gone.
TEST_F(NativeShell, TheAppEndsWithItsOwnerAndALaterPopupCloseReplaysNothing) {
  start();
  // The weak handle does not keep the app alive, so a failed lock after the reset shows that no
  // owner is left, the shell's own callbacks included.
  const framework::WeakApp weak(*app);
  app.reset();
  EXPECT_FALSE(weak.lock());
  {
    // The popup opens and closes with no app alive, so its closing has nobody to replay a write
    // to.
    auto popup = enter_native_popup(NativePopupKind::AppMenu);
    ASSERT_TRUE(popup);
    // Asking during a popup is refused and also noted as a skipped write. The note is still there
    // after the close, because it was not replayed.
    EXPECT_FALSE(native_menu_write_allowed(kWriteTraySyncStatus));
  }
  EXPECT_EQ(skipped_native_writes(), kSkippedTraySyncStatus);
}

TEST_F(NativeShell, SyncEntriesComeAndGoWithTheFlagWithoutDuplicates) {
  start();
  set_sync_menu_visibility(*app, true);
  // The repeated request must find the entries in place and add nothing; the text below has each
  // of them once.
  set_sync_menu_visibility(*app, true);
  EXPECT_EQ(stable(tray_text()), named("[disabled] Sync #sync-status\n"
                                       "---\n"
                                       "Open Tessaran #open\n"
                                       "Sync Folders\u2026 #sync-folders\n"
                                       "Recent Downloads > #-\n"
                                       "  [disabled] No Recent Downloads #no-recent-downloads\n"
                                       "---\n"
                                       "Preferences\u2026 #preferences\n"
                                       "Check for Updates\u2026 #check-updates\n"
                                       "Send Feedback\u2026 #send-feedback\n"
                                       "---\n"
                                       "Quit {P} #quit\n"));
  // Separators count as entries: New Tab, Reopen Closed Tab, a separator and Import Media take 0
  // to 3, so Sync Folders comes right after Import Media.
  EXPECT_EQ(handles().file_menu->entries()[4]->id(), "sync-folders");
  const std::string shown_app = app_menu_text();

  set_sync_menu_visibility(*app, false);
  set_sync_menu_visibility(*app, false);
  // With a start position of 0, rfind matches at the very beginning or not at all. So nothing may
  // be left above Open, and nothing between Open and Recent Downloads.
  EXPECT_EQ(stable(tray_text()).rfind("Open Tessaran #open\nRecent Downloads", 0), 0u);
  EXPECT_EQ(app_submenu_text("File").find("sync-folders"), std::string::npos);
  EXPECT_NE(shown_app.find("Sync Folders"), std::string::npos);

  // The engine's flag, once readable, decides over the request.
  set_sync_flag_reader([](const App&) { return std::optional<bool>(true); });
  // The request says hide, the flag says show, and the entries come back.
  set_sync_menu_visibility(*app, false);
  EXPECT_TRUE(find_menu_item_by_id(handles().tray_menu, "sync-status"));
}

TEST_F(NativeShell, HidingAfterAFailedSeparatorInsertKeepsOpen) {
  start();
  // The status line goes in; the turn that inserts the separator is not shown, and undone.
  ASSERT_TRUE(insert(handles().tray_menu, handles().sync_status, 0));
  // The status line is rendered in a turn of its own, so the failure armed next hits the separator
  // and does not undo the line as well.
  desktop.run_until_idle();
  desktop.fail_operation(Op::ShellSetTrayMenu, "tray busy", 1);
  ASSERT_TRUE(insert(handles().tray_menu, handles().sync_separator, 1));
  EXPECT_EQ(stable(tray_text()).rfind("[disabled] Sync #sync-status\nOpen Tessaran #open\n", 0), 0u);

  // Here the status line is at index 0 and Open at index 1, where the separator would be. Hiding
  // that removed the first two entries by position would take Open away.
  set_sync_menu_visibility(*app, false);
  EXPECT_EQ(stable(tray_text()).rfind("Open Tessaran #open\nRecent Downloads > #-\n", 0), 0u);
  EXPECT_TRUE(find_menu_item_by_id(handles().tray_menu, "open"));
}

TEST_F(NativeShell, AFailedTrayInsertLeavesTheTrayAndStillShowsTheFileEntry) {
  start();
  const std::string before = tray_text();
  desktop.fail_operation(Op::ShellSetTrayMenu, "tray busy", 1);
  set_sync_menu_visibility(*app, true);
  // The tray is back to its old text as a whole: when the render fails, no part of the change
  // stays behind.
  EXPECT_EQ(tray_text(), before);
  // The two menus are handled separately, so the tray's failure does not keep the entry out of the
  // File menu.
  EXPECT_EQ(handles().file_menu->entries()[4]->id(), "sync-folders");
  // The next request tries again.
  set_sync_menu_visibility(*app, true);
  EXPECT_TRUE(find_menu_item_by_id(handles().tray_menu, "sync-folders"));
}

TEST_F(NativeShell, AFailedRenderUndoesTheChangeAndADetachedItemKeepsItsText) {
  start();
  // Both items are held by pointer, because Quit can't be found by its id once it is out of the
  // menu.
  auto open = find_menu_item_by_id(handles().tray_menu, "open");
  auto quit = find_menu_item_by_id(handles().tray_menu, "quit");
  const std::string shown = tray_text();
  log::LogCapture capture;
  desktop.fail_operation(Op::ShellSetTrayMenu, "no tray", 1);
  // The changes go in the turn's one render; it fails, and both are taken back.
  ASSERT_TRUE(set_text(open, "Öffnen"));
  ASSERT_TRUE(remove(handles().tray_menu, quit));
  ASSERT_TRUE(set_text(quit, "Beenden"));
  desktop.run_until_idle();
  // Open was in the menu when its text changed, so the change belonged to the failed render and is
  // taken back.
  EXPECT_EQ(open->text(), "Open Tessaran");
  // Re-labelled while out of the menu, it comes back with its new text, and the desktop is
  // shown that (the one failure was the first render's).
  EXPECT_EQ(quit->text(), "Beenden");
  // The same object is back in the menu, not a copy, so pointers held elsewhere remain valid for
  // later changes.
  EXPECT_EQ(find_menu_item_by_id(handles().tray_menu, "quit"), quit);
  std::string expected = shown;
  const std::string was = named("Quit {P} #quit");
  ASSERT_NE(expected.find(was), std::string::npos);
  expected.replace(expected.find(was), was.size(), "Beenden #quit");
  EXPECT_EQ(tray_text(), expected);
  // Nothing may stay queued, or a later turn would apply the undone changes again.
  EXPECT_EQ(handles().tray_menu->pending_changes(), 0u);
  // The 2 changes are the new text of Open and the removal of Quit. The text set on Quit after its
  // removal is not counted, which is also why it survives the undo.
  EXPECT_THAT(capture.messages(),
              ::testing::Contains("menu: could not show 2 change(s) to a menu, so they were undone: no tray"));

  // Re-labelled while out of every menu: the text is there when it is shown again.
  const auto before = desktop.operation_count(Op::ShellSetTrayMenu);
  ASSERT_TRUE(set_text(handles().tray_sync_folders, "Dossiers…"));
  EXPECT_EQ(desktop.operation_count(Op::ShellSetTrayMenu), before);
  // The label set while the item was detached has to appear with it, without being set a second
  // time.
  set_sync_menu_visibility(*app, true);
  EXPECT_NE(tray_text().find("Dossiers… #sync-folders"), std::string::npos);
}

TEST_F(NativeShell, TheChangesOfOneTurnAreShownInOneRenderPerMenu) {
  start();
  set_sync_menu_visibility(*app, true);
  // The renders caused by setup and by the Sync entries are finished here, before the counts are
  // taken, so the differences below cover this test's changes alone.
  desktop.run_until_idle();
  const auto tray = desktop.operation_count(Op::ShellSetTrayMenu);
  const auto menu = desktop.operation_count(Op::ShellSetAppMenu);
  // Labels, a state and both Recent Downloads lists, all in one turn.
  for (const char* id : {"open", "preferences", "check-updates", "send-feedback", "quit"}) {
    ASSERT_TRUE(set_text(find_menu_item_by_id(handles().tray_menu, id), std::string("new ") + id));
  }
  ASSERT_TRUE(set_enabled(find_menu_item_by_id(handles().tray_menu, "preferences"), false));
  // Five labels and one state have changed, but the loop has not run since, so the desktop has
  // seen none of it.
  EXPECT_EQ(desktop.operation_count(Op::ShellSetTrayMenu), tray);
  // The Recent Downloads write answers the page with what the desktop said: it shows the
  // turn's changes at once, with its own, still in one render per menu.
  ASSERT_TRUE(replace_recent_downloads(*app, {{"recent-download-1", "one.png"}, {"recent-download-2", "two.png"}}));
  // The loop runs once more before counting, so a second render left over from the labels would
  // show up as a difference of 2.
  desktop.run_until_idle();
  EXPECT_EQ(desktop.operation_count(Op::ShellSetTrayMenu) - tray, 1u);
  EXPECT_EQ(desktop.operation_count(Op::ShellSetAppMenu) - menu, 1u);
  const std::string shown = tray_text();
  for (const char* text :
       {"new open #open", "[disabled] new preferences #preferences", "new quit #quit", "two.png #recent-download-2"}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text;
  }
  // A turn with no change renders nothing.
  desktop.run_until_idle();
  EXPECT_EQ(desktop.operation_count(Op::ShellSetTrayMenu) - tray, 1u);
}

TEST_F(NativeShell, StatusTextPicksThePluralFormAndWritesEveryDigit) {
  const auto copy = i18n::native_translations_or_default(nullptr).translations;
  struct Case {
    std::uint8_t kind;
    std::uint64_t count;
    const char* locale;
    std::string expected;
  };
  // Kinds 1 and 5 put the count in the text, the others leave it out. In English 1 takes the
  // singular and 0 the plural. The largest 64-bit value, 2^64 - 1, must come out digit by digit,
  // which a signed or floating-point conversion would spoil.
  for (const Case& c :
       {Case{0, 0, "en_US", "Sync — No folders yet"}, Case{1, 1, "en_US", "Sync — 1 folder needs attention"},
        Case{1, 0, "en_US", "Sync — 0 folders need attention"}, Case{2, 0, "en_US", "Sync — Syncing…"},
        Case{3, 0, "en_US", "Sync — Starting…"}, Case{4, 0, "en_US", "Sync — All paused"},
        Case{5, 18446744073709551615ULL, "en_US", "Sync — Up to date · 18446744073709551615 paused"},
        Case{6, 0, "en_US", "Sync — Up to date"}}) {
    EXPECT_EQ(sync_status_text(copy, c.locale, c.kind, c.count), c.expected) << int(c.kind) << " " << c.count;
  }
  // Two made-up forms tell which one was picked. French uses the singular for 0 as well as 1, so a
  // count of 0 gives `un 0`, where English rules would give `autre 0`.
  auto french = copy;
  french.sync.status.upToDateWithPaused.one = "un {count}";
  french.sync.status.upToDateWithPaused.other = "autre {count}";
  EXPECT_EQ(sync_status_text(french, "fr_FR", 5, 0), "un 0");
}

TEST_F(NativeShell, TrayStatusLineFollowsTheCachedStatus) {
  start();
  // The status is a kind and a count, here kind 2, syncing, for which the count is not shown.
  store_tray_sync_status(*app, {2, 0});
  desktop.run_until_idle();
  // Hidden: cached, not shown.
  EXPECT_EQ(handles().sync_status->text(), "Sync");
  set_sync_menu_visibility(*app, true);
  // The cached status is written to the line now that it is visible.
  update_tray_sync_status(*app);
  EXPECT_NE(tray_text().find("[disabled] Sync — Syncing… #sync-status"), std::string::npos);
  // With the line visible, storing is enough: no separate update call is needed for the new text
  // to appear.
  store_tray_sync_status(*app, {1, 3});
  desktop.run_until_idle();
  EXPECT_NE(tray_text().find("Sync — 3 folders need attention"), std::string::npos);
}

TEST_F(NativeShell, RecentDownloadsShowTheFirstTenAndKeepTheWholeList) {
  start();
  auto list = [](int n) {
    std::vector<RecentDownloadMenuItem> items;
    for (int i = 0; i < n; ++i) items.push_back({"recent-download-" + std::to_string(i), "file " + std::to_string(i)});
    return items;
  };
  // Of 12 entries, 0 to 9 are shown and 10 and 11 are left out of both menus, while the stored
  // list keeps the full 12.
  ASSERT_TRUE(replace_recent_downloads(*app, list(12)));
  std::string expected;
  for (int i = 0; i < 10; ++i)
    expected += "file " + std::to_string(i) + " #recent-download-" + std::to_string(i) + "\n";
  EXPECT_EQ(stable(app_menu_recent()), stable(expected + "---\nClear Recent Downloads #clear-recent-downloads\n"));
  EXPECT_EQ((*app->state<RecentDownloadsMenus>().items.lock())->size(), 12u);
  EXPECT_NE(tray_text().find("  file 9 #recent-download-9\n  ---\n  Clear Recent Downloads"), std::string::npos);
  EXPECT_EQ(tray_text().find("file 10"), std::string::npos);

  // The reserved prefix alone is accepted as an id, whereas `download-1` further down is refused
  // for lacking it.
  ASSERT_TRUE(replace_recent_downloads(*app, {{"recent-download-", "bare prefix"}}));
  EXPECT_EQ(stable(app_menu_recent()),
            "bare prefix #recent-download-\n---\nClear Recent Downloads #clear-recent-downloads\n");
  // An empty list brings back the disabled placeholder, without the separator and the clear entry.
  ASSERT_TRUE(replace_recent_downloads(*app, {}));
  EXPECT_EQ(app_menu_recent(), "[disabled] No Recent Downloads #no-recent-downloads\n");

  EXPECT_EQ(replace_recent_downloads(*app, {{"download-1", "x"}}).error(),
            "Recent download menu ids must use the reserved prefix");
  // A desktop that refuses a menu: the page hears which, the list is kept and the menus keep
  // what was written (the next refresh shows it); after an app menu refused, the tray's is
  // not touched.
  const std::string one = "file 0 #recent-download-0\n---\nClear Recent Downloads #clear-recent-downloads\n";
  const std::string none = "[disabled] No Recent Downloads #no-recent-downloads\n";
  // Reads the submenu as the program holds it, not as the desktop shows it. After a refused render
  // the two differ, and the checks below compare both sides: this one and tray_text.
  auto tray_recent = [&] {
    return stable(app->state<RecentDownloadsMenus>().tray_submenu->to_platform().render_text());
  };
  // Pending changes are rendered first, so the single failure armed next meets the render of the
  // following call.
  desktop.run_until_idle();
  desktop.fail_operation(Op::ShellSetTrayMenu, "tray gone", 1);
  EXPECT_EQ(replace_recent_downloads(*app, list(1)).error(), "Could not update the tray menu: tray gone");
  EXPECT_EQ(tray_recent(), one);
  EXPECT_EQ(stable(app_menu_recent()), one);
  // The desktop still shows the old placeholder although the submenu already holds `file 0`:
  // running the loop does not try the refused render again by itself.
  EXPECT_NE(tray_text().find("No Recent Downloads"), std::string::npos);
  EXPECT_EQ((*app->state<RecentDownloadsMenus>().items.lock())->size(), 1u);

  desktop.fail_operation(Op::ShellSetAppMenu, "menu locked", 1);
  // The app menu comes first, and its refusal ends the call. So the app submenu is already empty,
  // while the tray's still holds `file 0` from the call before.
  EXPECT_EQ(replace_recent_downloads(*app, {}).error(), "Could not update the app menu: menu locked");
  EXPECT_EQ(app_menu_recent(), none);
  EXPECT_EQ(tray_recent(), one);
  // The refused render left the old entry on the desktop.
  EXPECT_NE(app_menu_text().find("file 0"), std::string::npos);
  // The next refresh shows both whole.
  ASSERT_TRUE(replace_recent_downloads(*app, {}));
  EXPECT_EQ(app_menu_text().find("file 0"), std::string::npos);
  EXPECT_EQ(tray_text().find("file 0"), std::string::npos);
}

TEST_F(NativeShell, RecentDownloadsNeedTheNativeShell) {
  // The app is built without the native shell. Replacing the list is then an error the caller
  // hears, while refreshing the tray counts as done.
  build();
  EXPECT_EQ(replace_recent_downloads(*app, {}).error(), "Native menus are not available");
  EXPECT_TRUE(refresh_tray_menu(*app));
}

TEST_F(NativeShell, ALocaleRelabelsEveryEntryDetachedOnesAndTheStatusLine) {
  start();
  ASSERT_TRUE(replace_recent_downloads(*app, {}));
  ASSERT_TRUE(apply_native_locale(*app, french()));
  EXPECT_NE(app_menu_text().find("Fichier >"), std::string::npos);
  EXPECT_NE(app_menu_text().find("Nouvel onglet (CmdOrCtrl+T) #new-tab"), std::string::npos);
  // The French text holds the `{appName}` placeholder, which must be filled with the product name
  // in the app menu and the tray alike.
  EXPECT_NE(app_menu_text().find(named("[standard:quit] Quitter {P}")), std::string::npos);
  EXPECT_NE(tray_text().find(named("Quitter {P} #quit")), std::string::npos);
  EXPECT_NE(tray_text().find("  [disabled] Aucun téléchargement récent #no-recent-downloads"), std::string::npos);
  // This entry is in no menu while Sync is hidden, so its label is read through the handles.
  EXPECT_EQ(handles().file_sync_folders->text(), "Dossiers synchronisés…");
  // No status has been stored in this test, so the line carries the plain base text and not a
  // status sentence.
  EXPECT_EQ(handles().sync_status->text(), "Synchro");

  // Twice gives the same texts.
  const std::string once = app_menu_text() + tray_text();
  ASSERT_TRUE(apply_native_locale(*app, french()));
  EXPECT_EQ(app_menu_text() + tray_text(), once);
}

TEST_F(NativeShell, AFailureAtTheFirstEntryNamesTheCauseAndWritesNothing) {
  start();
  const std::string before = app_menu_text();
  // The failure is armed for a single operation, so reading the menu afterwards shows what the
  // failed call left behind.
  desktop.fail_operation(Op::ShellSetAppMenu, "menu locked", 1);
  EXPECT_EQ(apply_native_locale(*app, french()).error(), "Could not update native menu text: menu locked");
  EXPECT_EQ(app_menu_text(), before);
}

TEST_F(NativeShell, WindowTitlesOfOpenSecondaryWindowsAreRelabelled) {
  start();
  // The window is opened before the locale is applied, since the test is about titles of windows
  // already open.
  open_window("about");
  ASSERT_TRUE(apply_native_locale(*app, french()));
  EXPECT_EQ(desktop.window("about")->title, named("À propos de {P}"));
  desktop.fail_operation(Op::WindowSetTitle, "window busy", 1);
  // The menus take the texts without trouble this time, but a title that can't be set still makes
  // the whole call fail, with the window's label in the message.
  EXPECT_EQ(apply_native_locale(*app, french()).error(), "Could not update the about window title: window busy");
}

}  // namespace
}  // namespace tessaran::menus::testing
