// The popup guard, its replay, and the three popups with their action events.
#include <regex>

#include "fake_clock.h"
#include "menus_fixture.h"
#include "tabs/secondary_windows.h"

namespace tessaran::menus::testing {
namespace {

// Exercises the guard without showing a menu. enter_native_popup gives a handle, and while it is
// held further popups and native menu writes are refused. Letting go of it restores the phase and
// hands the recorded writes to the deferred callback, if one is set.
class Guard : public MenusTest {};

TEST_F(Guard, ASecondPopupIsRefusedWithTheOpenKindNamed) {
  // The phase in force on entry is the one that leaving restores, so it is set to a known value
  // first.
  set_app_phase(AppPhase::SetupFinished);
  auto first = enter_native_popup(NativePopupKind::AppMenu);
  ASSERT_TRUE(first);
  EXPECT_EQ(current_app_phase(), AppPhase::NativeMenuPopup);
  auto second = enter_native_popup(NativePopupKind::TabContextMenu);
  ASSERT_FALSE(second);
  // The message names the open kind first and the refused kind second; the report key below has
  // them the other way round.
  EXPECT_EQ(second.error(), "The app-menu is already open; ignoring the tab-context-menu request");
  EXPECT_TRUE(crash::report_key_seen_before("native-menu.reentrancy-refused.popup.tab-context-menu.app-menu"));
  // A phase change while open is undone on leaving.
  set_app_phase(AppPhase::SyncMenuUpdate);
  // Leaving goes back to the phase saved on entry, SetupFinished, and not to the SyncMenuUpdate
  // set in between.
  first->release();
  EXPECT_EQ(current_app_phase(), AppPhase::SetupFinished);
  EXPECT_EQ(open_native_popup(), NativePopupKind::None);
  // The handle is a temporary here, so this popup is entered and left again within the statement.
  EXPECT_TRUE(enter_native_popup(NativePopupKind::LinkContextMenu));
}

TEST_F(Guard, RefusedWritesSetOneBitEachAndOnlyKnownNamesAreKept) {
  std::vector<int> replays;
  {
    // The slot is held locked by this object. The inner block gives it back before a popup closes,
    // since the close has to reach the callback in it.
    auto slot = lock_native_popup_deferred();
    // Taking the bits also clears them. Each run of the callback adds one entry, so the vector
    // shows both how often it ran and with which bits.
    slot.callback = std::make_shared<std::function<void()>>([&] { replays.push_back(take_skipped_native_writes()); });
  }
  // With no popup open the write is allowed and leaves no bit behind.
  EXPECT_TRUE(native_menu_write_allowed(kWriteTraySyncStatus));
  {
    auto popup = enter_native_popup(NativePopupKind::TabContextMenu);
    ASSERT_TRUE(popup);
    // Three refusals of one write set the same bit, so the close replays it once.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(native_menu_write_allowed(kWriteTraySyncStatus));
    // An unknown name is refused like the others but has no bit, so it is not replayed and the
    // mask stays as it was.
    EXPECT_FALSE(native_menu_write_allowed("unknown-write"));
    EXPECT_EQ(skipped_native_writes(), kSkippedTraySyncStatus);
    EXPECT_TRUE(
        crash::report_key_seen_before("native-menu.reentrancy-refused.write.tray-sync-status.tab-context-menu"));
    // Nothing is replayed while the popup is open; the callback runs when the handle goes out of
    // scope.
    EXPECT_TRUE(replays.empty());
  }
  EXPECT_EQ(replays, std::vector<int>{kSkippedTraySyncStatus});
}

TEST_F(Guard, WithAnEmptySlotTheBitsWaitForALaterClose) {
  {
    auto popup = enter_native_popup(NativePopupKind::AppMenu);
    ASSERT_TRUE(popup);
    EXPECT_FALSE(native_menu_write_allowed(kWriteRecentDownloadsMenu));
  }
  // No callback was there to take the bits at the close, so they are kept instead of being
  // dropped.
  EXPECT_EQ(skipped_native_writes(), kSkippedRecentDownloadsMenu);
}

// Runs the same mechanism through a started app, with real popups on the fake desktop and the
// app's own replay.
class Replay : public MenusTest {};

TEST_F(Replay, AllFiveWritesRunOnceInTheirOrderFromTheStateAtTheClose) {
  tessaran::testing::FakeClock fake;
  set_clock_for_test(&fake);
  // Puts the clock back on every way out, a failed ASSERT included. It is declared after the fake
  // clock and so is destroyed before it, which leaves no moment with a pointer to a dead clock.
  struct ClockBack {
    ~ClockBack() { set_clock_for_test(nullptr); }
  } clock_back;
  start();
  open_window("preferences");
  std::vector<std::string> order;
  // The replay asks this reader for the current flag. One entry in the vector at the end means
  // that the visibility write was replayed exactly once.
  set_sync_flag_reader([&](const App&) {
    order.push_back("visibility");
    return std::optional<bool>(true);
  });
  // Refusals in another order than the replay's.
  desktop.set_during_popup([&] {
    EXPECT_FALSE(native_menu_write_allowed(kWriteSyncWindowPrewarm));
    store_tray_sync_status(*app, {2, 0});
    // Storing the status only posts the tray update. Running the loop here makes that update
    // happen under the popup, where it is refused and sets its bit.
    desktop.run_until_idle();
    // This succeeds although the menu is not redrawn: the new list is stored, and only the native
    // write is held back.
    EXPECT_TRUE(replace_recent_downloads(*app, {{"recent-download-1", "one.png"}}));
    EXPECT_TRUE(apply_native_locale(*app, french()));
    set_sync_menu_visibility(*app, false);
    // Stored before the close: the replay shows it.
    ASSERT_TRUE(i18n::replace_native_copy(app->state<i18n::NativeCopyState>(), french()));
    // 31 is 1 + 2 + 4 + 8 + 16, so all five writes have been recorded.
    EXPECT_EQ(skipped_native_writes(), 31);
    EXPECT_EQ(tray_text().find("one.png"), std::string::npos);
  });
  // The call returns after the popup has closed and the replay has run, so the results can be
  // checked straight away.
  ASSERT_TRUE(show_app_menu(*app, 4, 5));
  // Clears the hook so that it does not run under a later popup.
  desktop.set_during_popup({});
  EXPECT_EQ(skipped_native_writes(), 0);
  EXPECT_EQ(order, std::vector<std::string>{"visibility"});
  EXPECT_NE(tray_text().find("Sync — Syncing…"), std::string::npos);
  EXPECT_NE(tray_text().find("one.png #recent-download-1"), std::string::npos);
  EXPECT_NE(app_menu_text().find("Fichier >"), std::string::npos);
  // The prewarm was scheduled; it ends before the test does.
  EXPECT_TRUE(tabs::preferences_prewarm_pending(*app));
  // The prewarm waits on the clock, so moving the fake one by three seconds makes it due; the loop
  // then has to run for it to finish.
  fake.advance(std::chrono::seconds(3));
  EXPECT_TRUE(desktop.wait_until([&] { return !tabs::preferences_prewarm_pending(*app); }));
  desktop.run_until_idle();
}

TEST_F(Replay, ATurnsRenderWaitsForThePopupToCloseAndThenRunsOnce) {
  start();
  auto open = find_menu_item_by_id(handles().tray_menu, "open");
  // Exports are counted from here on, so those made while starting do not matter.
  const auto tray = desktop.operation_count(Op::ShellSetTrayMenu);
  std::string during;
  std::size_t exports_during = 0;
  desktop.set_during_popup([&] {
    // The popup's loop runs the render posted before it opened: held back, not shown.
    desktop.run_until_idle();
    exports_during = desktop.operation_count(Op::ShellSetTrayMenu) - tray;
    during = desktop.tray_menu_text(std::string(kTrayId));
  });
  // Changed in the turn that opens the popup.
  ASSERT_TRUE(set_text(open, "Öffnen"));
  ASSERT_TRUE(show_app_menu(*app, 4, 5));
  desktop.set_during_popup({});
  EXPECT_EQ(exports_during, 0u);
  EXPECT_EQ(during.find("Öffnen"), std::string::npos);
  // Expected, so not reported as a refused write.
  EXPECT_FALSE(crash::report_key_seen_before("native-menu.reentrancy-refused.write.menu-render.app-menu"));
  // Shown once by the close.
  EXPECT_NE(tray_text().find("Öffnen #open"), std::string::npos);
  // Exactly one export: the close does the held-back render, and the posted one does not add a
  // second.
  EXPECT_EQ(desktop.operation_count(Op::ShellSetTrayMenu) - tray, 1u);
  // A render put off like this has its own path and sets none of the skipped-write bits.
  EXPECT_EQ(skipped_native_writes(), 0);
  // Later changes post their render again.
  ASSERT_TRUE(set_text(open, "Open"));
  EXPECT_NE(tray_text().find("Open #open"), std::string::npos);
}

TEST_F(Replay, ACloseWithNothingRecordedReplaysNothing) {
  start();
  // App menu and tray exports are added together, so a needless render of either one would change
  // the sum.
  const auto renders = desktop.operation_count(Op::ShellSetAppMenu) + desktop.operation_count(Op::ShellSetTrayMenu);
  ASSERT_TRUE(show_app_menu(*app, 0, 0));
  EXPECT_EQ(desktop.operation_count(Op::ShellSetAppMenu) + desktop.operation_count(Op::ShellSetTrayMenu), renders);
}

class Popups : public MenusTest {};

TEST_F(Popups, TheAppMenuPopsUpAndItsChoiceArrivesAfterTheGuardIsReleased) {
  start();
  std::vector<std::string> seen;
  // Notes whether the guard is still held when the choice arrives. A handler that opens another
  // popup would be refused if it ran any earlier.
  app->on_menu_event([&](App&, const std::string& id) {
    seen.push_back(id + (open_native_popup() == NativePopupKind::None ? " after" : " during"));
  });
  desktop.set_popup_choice("view-zoom-in");
  auto answer = desktop.call("main", "show_app_menu", Json{{"x", 12.5}, {"y", 40}});
  EXPECT_TRUE(answer.ok) << answer.json_text;
  // The choice is delivered by the loop and not within the command, so the loop has to run before
  // the check.
  desktop.run_until_idle();
  EXPECT_EQ(seen, std::vector<std::string>{"view-zoom-in after"});
  ASSERT_EQ(desktop.popups().size(), 1u);
  EXPECT_EQ(desktop.popups()[0].menu_text, app_menu_text());
  EXPECT_EQ(desktop.popups()[0].position.x, 12.5);

  // The last argument limits the failure to one operation, which lets the next popup succeed.
  desktop.fail_operation(Op::ShellPopupMenu, "no pointer", 1);
  EXPECT_EQ(error(desktop.call("main", "show_app_menu", Json{{"x", 0}, {"y", 0}})),
            "Could not show the application menu: no pointer");
  // The guard was left: the next popup is not refused.
  EXPECT_TRUE(desktop.call("main", "show_app_menu", Json{{"x", 0}, {"y", 0}}).ok);
}

TEST_F(Popups, APopupUnderAnOpenPopupIsRefusedAndShowsNothing) {
  start();
  std::string refused;
  desktop.set_during_popup([&] {
    // The hook clears itself first; otherwise a nested popup that did open would run it again
    // without end.
    desktop.set_during_popup({});
    auto tab = show_tab_context_menu(*app, home_tab_request());
    // An unexpected success leaves the string empty, which fails the comparison below.
    refused = tab ? "" : tab.error();
  });
  ASSERT_TRUE(show_link_context_menu(*app, "explore", 1, 2));
  EXPECT_EQ(refused, "The link-context-menu is already open; ignoring the tab-context-menu request");
  ASSERT_EQ(desktop.popups().size(), 1u);
  EXPECT_EQ(desktop.popups()[0].menu_text, "Open link in new tab #link-ctx-menu:open-new-tab:explore\n");
}

TEST_F(Popups, WithoutTheMainWindowNothingIsBuilt) {
  // Builds an app without the menus' usual state, so that each refusal can be reached in turn. A
  // window with another label does not count as the main one.
  build([](framework::AppBuilder& builder) { builder.emplace_state<i18n::NativeCopyState>(); });
  open_window("other");
  EXPECT_EQ(show_app_menu(*app, 0, 0).error(), "Main window is not available");
  EXPECT_EQ(show_link_context_menu(*app, "home", 0, 0).error(), "Main window is not available");
  EXPECT_EQ(show_tab_context_menu(*app, {}).error(), "Main window is not available");
  open_window("main");
  // With the main window there, the call gets as far as the menu itself, which was never set up.
  // The window is thus checked first.
  EXPECT_EQ(show_app_menu(*app, 0, 0).error(), "The application menu is not available");
}

TEST_F(Popups, TheTabMenuFollowsTheTabsAbilitiesAndColour) {
  start();
  Json args{{"tabId", "home"},
            {"tabTitle", "Home"},
            {"x", 1},
            {"y", 2},
            {"canAddTab", true},
            {"canDuplicate", false},
            {"canClose", true},
            {"canCloseOthers", false},
            {"canCloseToRight", true},
            {"canReopen", false},
            {"canRename", false},
            {"canResetName", false},
            {"showProjectName", true},
            {"customColor", "pink"}};
  ASSERT_TRUE(desktop.call("main", "show_tab_context_menu", args).ok);
  std::string text = desktop.popups().back().menu_text;
  // Submenus get generated ids that end in a number. They are replaced by a fixed mark so that the
  // whole text can be compared.
  text = std::regex_replace(text, std::regex("#tessaran-[a-z]+-[0-9]+"), "#-");
  // Most abilities that are false leave their row in place but disabled, as with Duplicate tab.
  // canResetName is different: its row is missing altogether. The colour "pink" puts the tick on
  // Pink and leaves Automatic unchecked.
  EXPECT_EQ(text,
            "New tab #tab-ctx-menu:new-tab:home\n"
            "Reload #tab-ctx-menu:reload:home\n"
            "[disabled] Duplicate tab #tab-ctx-menu:duplicate:home\n"
            "Close tab #tab-ctx-menu:close-tab:home\n"
            "---\n"
            "[disabled] Rename tab\u2026 #tab-ctx-menu:rename:home\n"
            "[disabled] Tab color > #-\n"
            "  [ ] Automatic (project color) #tab-ctx-menu:color-automatic:home\n"
            "  [icon] Pink \u2713 #tab-ctx-menu:color-pink:home\n"
            "  [icon] Purple #tab-ctx-menu:color-purple:home\n"
            "  [icon] Blue #tab-ctx-menu:color-blue:home\n"
            "  [icon] Green #tab-ctx-menu:color-green:home\n"
            "  [icon] Yellow #tab-ctx-menu:color-yellow:home\n"
            "  [icon] Orange #tab-ctx-menu:color-orange:home\n"
            "[x] Show project name in tabs #tab-ctx-menu:toggle-project-name:home\n"
            "---\n"
            "Copy URL #tab-ctx-menu:copy-url:home\n"
            "Open in browser #tab-ctx-menu:open-in-browser:home\n"
            "---\n"
            "[disabled] Close other tabs #tab-ctx-menu:close-others:home\n"
            "Close tabs to the right #tab-ctx-menu:close-right:home\n"
            "[disabled] Reopen closed tab #tab-ctx-menu:reopen:home\n");

  // Names are matched exactly, so "Pink" is as unknown as "teal". An unknown or empty colour ticks
  // no row, yet Automatic stays unchecked too, because a value was given.
  for (const char* colour : {"Pink", "teal", ""}) {
    args["customColor"] = colour;
    args["canResetName"] = true;
    ASSERT_TRUE(desktop.call("main", "show_tab_context_menu", args).ok);
    const std::string shown = desktop.popups().back().menu_text;
    EXPECT_EQ(shown.find("\u2713"), std::string::npos) << colour;
    EXPECT_NE(shown.find("[ ] Automatic"), std::string::npos) << colour;
    EXPECT_NE(shown.find("#tab-ctx-menu:reset-name:home"), std::string::npos);
  }
  // Only a missing key means the automatic colour, unlike the empty string above.
  args.erase("customColor");
  ASSERT_TRUE(desktop.call("main", "show_tab_context_menu", args).ok);
  EXPECT_NE(desktop.popups().back().menu_text.find("[x] Automatic"), std::string::npos);
  // The colour may be left out, but the abilities may not: a missing one fails the command before
  // any menu is shown.
  args.erase("canReopen");
  EXPECT_EQ(error(desktop.call("main", "show_tab_context_menu", args)),
            "invalid args `canReopen` for command `show_tab_context_menu`: command show_tab_context_menu missing "
            "required key canReopen");
}

TEST(ColourSwatch, IsAnAntiAliasedDisc) {
  const auto swatch = colour_swatch(236, 72, 153);
  std::vector<int> row7;
  // The picture is 16 pixels wide with four bytes a pixel, alpha last. Column 0 of row 7 is at (7
  // * 16 + 0) * 4 + 3 = 451. The row runs from clear through a partly covered edge (122) to solid
  // (255) and back.
  for (int c = 0; c < 16; ++c) row7.push_back(swatch[static_cast<std::size_t>((7 * 16 + c) * 4 + 3)]);
  EXPECT_EQ(row7, (std::vector<int>{0, 122, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 122, 0}));
  // The corner pixel has the disc's red value although its alpha is 0, so the colour is the same
  // outside the disc and only the alpha shapes it.
  EXPECT_EQ(swatch[0], 236);
  EXPECT_EQ(swatch[3], 0);
}

TEST_F(Popups, ContextMenuChoicesComeBackAsActionEvents) {
  start();
  struct Case {
    std::string id;
    std::string event;
    // No value means that the id must not produce an event.
    std::optional<Json> payload;
  };
  // An id is a prefix, an action and a tab id. Only the first two colons separate, so "tab-a:b"
  // stays whole as the tab id. An id that ends before the tab id is ignored.
  const Case cases[] = {
      {"tab-ctx-menu:close-others:home", "tessaran://tab-context-menu-action",
       Json{{"type", "action"}, {"action", "close-others"}, {"tabId", "home"}}},
      {"link-ctx-menu:open-new-tab:tab-a:b", "tessaran://link-context-menu-action",
       Json{{"type", "action"}, {"action", "open-new-tab"}, {"tabId", "tab-a:b"}}},
      {"tab-ctx-menu:", "", std::nullopt},
      {"tab-ctx-menu:reload", "", std::nullopt},
  };
  listen("tessaran://tab-context-menu-action");
  listen("tessaran://link-context-menu-action");
  for (const auto& c : cases) {
    // Delivered events pile up over the cases, so each case is compared with the count just before
    // it.
    const auto before = desktop.delivered_events("main").size();
    handle_menu_event(*app, c.id);
    auto events = desktop.delivered_events("main");
    if (!c.payload) {
      EXPECT_EQ(events.size(), before) << c.id;
      continue;
    }
    ASSERT_EQ(events.size(), before + 1) << c.id;
    EXPECT_EQ(events.back()["event"], c.event);
    EXPECT_EQ(events.back()["payload"].dump(), c.payload->dump());
  }
}

}  // namespace
}  // namespace tessaran::menus::testing
