// Keyboard accelerators of the application menu, and the file and folder pickers driven
// the way a user would: keys through the window, a choice in GTK's own chooser dialog.

#include <fstream>

#include "dbus_fixture.h"
#include "gtk_fixture.h"

namespace tessaran::platform::gtk {
namespace {

using namespace testing_support;

class ShellInput : public GtkBackendTest {
 protected:
  void SetUp() override {
    host_.pages = {{"/blank.html", "<!doctype html><title>shell</title>"}};
    // The chooser talks to the session bus; a private one, not one started for the display.
    if (!DbusDaemon::session().address().empty()) DbusDaemon::session().use();
    GtkBackendTest::SetUp();
  }

  GtkWindow* open(const std::string& label) {
    WindowSpec spec;
    spec.webview.label = label;
    spec.webview.url = "tessaran-test://app/blank.html";
    spec.title = "window " + label;
    spec.inner_size = {400, 300};
    EXPECT_TRUE(platform_->create_window(spec));
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) {
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(it->data)), spec.title.c_str()) == 0) found = GTK_WINDOW(it->data);
    }
    g_list_free(toplevels);
    EXPECT_NE(found, nullptr);
    pump_until([&] { return found && gtk_widget_get_window(GTK_WIDGET(found)); });
    return found;
  }

  // A key press as the X server would deliver it to the window.
  static bool press(GtkWindow* window, guint keyval, GdkModifierType mods) {
    GdkDisplay* display = gdk_display_get_default();
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), gdk_keyval_to_lower(keyval), &keys,
                                           &count) ||
        count == 0) {
      ADD_FAILURE() << "no key for " << gdk_keyval_name(keyval);
      return false;
    }
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = mods;
    event->key.keyval = keyval;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    g_free(keys);
    gboolean handled = gtk_window_activate_key(window, &event->key);
    gdk_event_free(event);
    return handled;
  }
};

TEST_F(ShellInput, AppMenuAcceleratorsReportTheirItems) {
  GtkWindow* main = open("main");
  ASSERT_NE(main, nullptr);
  MenuItem close = MenuItem::item("close-tab", "Close Tab", "Ctrl+W");
  close.enabled = false;
  Menu menu({MenuItem::submenu(
      "file", "File",
      {MenuItem::item("new-tab", "New Tab", "Ctrl+Shift+T"), close,
       MenuItem::item("zoom-in", "Zoom In", "CmdOrCtrl+Plus"), MenuItem::item("reload", "Reload", "F5"),
       MenuItem::item("preferences", "Preferences", "CmdOrCtrl+Comma")})});
  ASSERT_TRUE(platform_->set_app_menu(menu));

  EXPECT_TRUE(press(main, GDK_KEY_T, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
  EXPECT_TRUE(press(main, GDK_KEY_F5, GdkModifierType(0)));
  // On a US layout "+" is Shift and "=".
  EXPECT_TRUE(press(main, GDK_KEY_plus, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
  EXPECT_TRUE(press(main, GDK_KEY_comma, GDK_CONTROL_MASK));
  // A disabled item's shortcut does nothing; a key without an item is not taken.
  EXPECT_FALSE(press(main, GDK_KEY_w, GDK_CONTROL_MASK));
  EXPECT_FALSE(press(main, GDK_KEY_q, GDK_CONTROL_MASK));
  EXPECT_EQ(host_.menu_events, (std::vector<std::string>{"new-tab", "reload", "zoom-in", "preferences"}));

  // A new menu replaces the shortcuts, on windows old and new.
  ASSERT_TRUE(platform_->set_app_menu(Menu({MenuItem::item("close-tab", "Close Tab", "Ctrl+W")})));
  GtkWindow* second = open("second");
  ASSERT_NE(second, nullptr);
  host_.menu_events.clear();
  EXPECT_TRUE(press(main, GDK_KEY_w, GDK_CONTROL_MASK));
  EXPECT_TRUE(press(second, GDK_KEY_w, GDK_CONTROL_MASK));
  EXPECT_FALSE(press(main, GDK_KEY_F5, GdkModifierType(0)));
  EXPECT_EQ(host_.menu_events, (std::vector<std::string>{"close-tab", "close-tab"}));
}

// A standard item's shortcut performs it (Quit asks the host), as its menu entry would.
TEST_F(ShellInput, AStandardItemsAcceleratorPerformsIt) {
  GtkWindow* main = open("main");
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(platform_->set_app_menu(Menu({MenuItem::submenu(
      "file", "File", {MenuItem::standard_item("std-quit", StandardItem::Quit, "Quit", "CmdOrCtrl+Q")})})));
  EXPECT_TRUE(press(main, GDK_KEY_q, GDK_CONTROL_MASK));
  ASSERT_TRUE(pump_until([&] { return host_.quit_requests == 1; }));
  EXPECT_TRUE(host_.menu_events.empty());
}

// Plays the user in GTK's chooser: picks `choice` (or cancels when empty) once the
// dialog shows it. The chooser loads its folder in the background and that load may drop
// a selection made before it ended, so the user selects again until the chooser holds it.
struct ChooserUser {
  explicit ChooserUser(std::string wanted) : choice(std::move(wanted)) {}

  std::string choice;
  bool answered = false;
  std::string seen;  // what the chooser last held, for the failure message

  static gboolean step(gpointer data) {
    auto* self = static_cast<ChooserUser*>(data);
    GtkWidget* dialog = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
        dialog = GTK_WIDGET(it->data);
      }
    }
    g_list_free(toplevels);
    if (!dialog) return G_SOURCE_CONTINUE;
    if (self->choice.empty()) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      self->answered = true;
      return G_SOURCE_REMOVE;
    }
    gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool ready = current && self->choice == current;
    self->seen = current ? current : "<none>";
    g_free(current);
    if (!ready) {
      gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), self->choice.c_str());
      return G_SOURCE_CONTINUE;
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    self->answered = true;
    return G_SOURCE_REMOVE;
  }
};

TEST_F(ShellInput, PickersReturnTheChoiceOrNothingWhenCancelled) {
  open("main");
  tessaran::testing::TempDir dir;
  for (const char* name : {"notes.txt", "photo.png"}) std::ofstream(dir.path() / name) << "x";
  std::filesystem::create_directories(dir.path() / "exports");

  ChooserUser pick_file{(dir.path() / "notes.txt").string()};
  guint source = g_timeout_add(50, &ChooserUser::step, &pick_file);
  FilePickSpec files;
  files.parent_label = "main";
  files.title = "Open";
  files.start_folder = dir.path();
  files.filters = {{"Text", {"txt"}}};
  auto picked = platform_->pick_files(files);
  if (!pick_file.answered) g_source_remove(source);
  ASSERT_TRUE(pick_file.answered) << "the chooser never offered notes.txt to pick; it held " << pick_file.seen;
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, std::vector<std::filesystem::path>{dir.path() / "notes.txt"});

  ChooserUser pick_folder{(dir.path() / "exports").string()};
  source = g_timeout_add(50, &ChooserUser::step, &pick_folder);
  FolderPickSpec folder;
  folder.title = "Export to";
  folder.start_folder = dir.path();
  auto chosen = platform_->pick_folder(folder);
  if (!pick_folder.answered) g_source_remove(source);
  ASSERT_TRUE(pick_folder.answered) << "the chooser never offered the exports folder to pick; it held "
                                    << pick_folder.seen;
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, std::optional<std::filesystem::path>(dir.path() / "exports"));

  ChooserUser cancel{""};
  source = g_timeout_add(50, &ChooserUser::step, &cancel);
  auto none = platform_->pick_files(files);
  if (!cancel.answered) g_source_remove(source);
  ASSERT_TRUE(cancel.answered) << "the chooser never showed, so it could not be cancelled";
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tessaran::platform::gtk
