// The menu and tray model, and what the headless desktop shows of it.
#include "framework_fixture.h"

namespace tessaran::framework::testing {
namespace {

using platform::Menu;
using platform::MenuItem;

// An edit finds its item by id at whatever depth, so set_text reaches `about` inside `help` just
// as it would a top-level item. The rendered text pins order, indent, shortcuts and the marks for
// disabled and unchecked items in one comparison.
TEST(MenuModel, EditsByIdAtAnyDepthAndRendersAsText) {
  Menu menu;
  ASSERT_TRUE(menu.append(MenuItem::item("open", "Open Tessaran")));
  ASSERT_TRUE(menu.append(MenuItem::submenu("help", "Help", {MenuItem::item("about", "About", "F1")})));
  ASSERT_TRUE(menu.append(MenuItem::separator()));
  ASSERT_TRUE(menu.append(MenuItem::check("tray", "Keep in tray", true)));
  ASSERT_TRUE(menu.append(MenuItem::item("quit", "Quit", "Ctrl+Q")));
  // Positions count from zero: 1 puts `sync` between `open` and `help`, and 0 below puts `logs`
  // ahead of `about`.
  ASSERT_TRUE(menu.insert(1, MenuItem::item("sync", "Sync paused")));
  ASSERT_TRUE(menu.insert_into("help", 0, MenuItem::item("logs", "Show logs")));
  ASSERT_TRUE(menu.set_enabled("sync", false));
  ASSERT_TRUE(menu.set_text("about", "About Tessaran"));
  ASSERT_TRUE(menu.set_checked("tray", false));

  EXPECT_EQ(menu.render_text(),
            "Open Tessaran #open\n"
            "[disabled] Sync paused #sync\n"
            "Help > #help\n"
            "  Show logs #logs\n"
            "  About Tessaran (F1) #about\n"
            "---\n"
            "[ ] Keep in tray #tray\n"
            "Quit (Ctrl+Q) #quit\n");

  ASSERT_TRUE(menu.remove("logs"));
  EXPECT_FALSE(menu.contains("logs"));
  // Ids are unique over the whole tree: the `about` that blocks this top-level append sits inside
  // `help`.
  EXPECT_EQ(menu.append(MenuItem::item("about", "Again")).error(), "menu item id `about` is already in use");
  EXPECT_EQ(menu.set_text("missing", "x").error(), "menu item id `missing` not found");
  // `quit` is a plain item, so it can neither be checked nor, on the next line, take children.
  EXPECT_FALSE(menu.set_checked("quit", true));
  EXPECT_FALSE(menu.append_to("quit", MenuItem::item("x", "x")));
}

class ShellSurfaces : public FrameworkTest {};

TEST_F(ShellSurfaces, MenusTrayAndPopupsReachTheDesktop) {
  std::vector<std::string> clicks;
  build();
  open_window("main");
  // `app` is empty until build() has run, so the handler can only be registered after it.
  app->on_menu_event([&](App&, const std::string& id) { clicks.push_back(id); });

  Menu tray({MenuItem::item("show", "Show"), MenuItem::item("quit", "Quit")});
  ASSERT_TRUE(app->create_tray({"tessaran-tray", "Tessaran", "tessaran-tray", tray, true}));
  // The edit is made on the test's own Menu; the desktop's text is read only after set_tray_menu
  // has handed that menu over again.
  ASSERT_TRUE(tray.set_text("show", "Open"));
  ASSERT_TRUE(app->set_tray_menu("tessaran-tray", tray));
  EXPECT_EQ(desktop.tray_menu_text("tessaran-tray"), "Open #show\nQuit #quit\n");
  ASSERT_TRUE(app->set_tray_visible("tessaran-tray", false));
  EXPECT_EQ(desktop.tray_visible("tessaran-tray"), false);

  // A popup returns after it closed; the click arrives after that.
  desktop.set_popup_choice("reload");
  ASSERT_TRUE(app->popup_menu("main", Menu({MenuItem::item("reload", "Reload")}), {10, 20}));
  EXPECT_TRUE(clicks.empty());
  // Running the desktop's queue is what delivers the click, so the check for no clicks has to
  // stand before it.
  desktop.run_until_idle();
  EXPECT_EQ(clicks, std::vector<std::string>{"reload"});
  ASSERT_EQ(desktop.popups().size(), 1u);
  EXPECT_EQ(desktop.popups()[0].menu_text, "Reload #reload\n");

  desktop.fail_operation(Op::ShellPopupMenu, "popup failed");
  EXPECT_EQ(app->popup_menu("main", tray, {0, 0}).error(), "popup failed");
  // This click reaches the handler within the call, with no run of the queue in between.
  desktop.click_menu_item("quit");
  EXPECT_EQ(clicks.back(), "quit");
}

TEST_F(ShellSurfaces, DialogsAndPickersAnswerAsScripted) {
  build();
  auto& shell = desktop.shell();
  desktop.push_message_box_answer(false);
  desktop.push_folder_pick(std::filesystem::path("/tmp/sync"));
  EXPECT_EQ(shell.message_box({std::nullopt, "Title", "Body", platform::MessageKind::Error,
                               platform::MessageButtons::OkCancel, std::nullopt, std::nullopt}),
            false);
  // The only scripted pick is used up here, which leaves the next call with nothing to answer.
  EXPECT_EQ(*shell.pick_folder({}), std::filesystem::path("/tmp/sync"));
  EXPECT_EQ(*shell.pick_folder({}), std::nullopt);  // nothing scripted: cancelled
  EXPECT_TRUE(shell.pick_files({})->empty());
  EXPECT_EQ(desktop.message_boxes().at(0).body, "Body");
  // A cancelled pick is recorded as well: one answered and one cancelled make 2.
  EXPECT_EQ(desktop.folder_picks().size(), 2u);
}

}  // namespace
}  // namespace tessaran::framework::testing
