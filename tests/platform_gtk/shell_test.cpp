// Shell surfaces and system facts of the GTK backend on the test X server: popups with
// their nested loop, message boxes, the clipboard, the autostart entry, system facts.

#include <fstream>
#include <future>
#include <sstream>

#include <gio/gunixsocketaddress.h>

#include "gtk_fixture.h"

namespace tessaran::platform::gtk {
namespace {

using namespace testing_support;

// Fixture for the shell surfaces. The tests call the backend through `platform_`, read what it
// reported from the recording `host_`, and look at the real GTK widgets to check what a user would
// see.
class GtkShell : public GtkBackendTest {
 protected:
  // The page table is filled before the base fixture's SetUp runs, so anything that starts there
  // already finds the blank page.
  void SetUp() override {
    host_.pages = {{"/blank.html", "<!doctype html><title>shell</title>"}};
    GtkBackendTest::SetUp();
  }

  // Opens a window labelled "main" and looks up its GtkWindow by title, since create_window does
  // not hand one out. The wait ends on any finished load, so it only tells something for the first
  // window of a test. Returns null when no title matches, which callers assert on.
  GtkWindow* open_window(const std::string& title) {
    WindowSpec spec;
    spec.webview.label = "main";
    spec.webview.url = "tessaran-test://app/blank.html";
    spec.title = title;
    spec.inner_size = {400, 300};
    EXPECT_TRUE(platform_->create_window(spec));
    EXPECT_TRUE(pump_until([&] { return !host_.finished_loads.empty(); }));
    return toplevel([&](GtkWindow* w) {
      // A toplevel without a title gives null here, so the pointer is tested before it is
      // compared.
      const char* t = gtk_window_get_title(w);
      return t && title == t;
    });
  }

  // Returns the last toplevel that satisfies `match`, or null when none does. Freeing the list
  // leaves the windows alone: it holds no references to them, and the caller gets a borrowed
  // pointer.
  static GtkWindow* toplevel(const std::function<bool(GtkWindow*)>& match) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
      if (match(GTK_WINDOW(it->data))) found = GTK_WINDOW(it->data);
    }
    g_list_free(all);
    return found;
  }
};

// Runs `act` from the loop the blocking call below it keeps turning, until it says done;
// gives up with a failure after 30 s (the backend's own limit then ends the blocking call).
void while_blocked(std::function<bool()> act) {
  // Lives on the heap because while_blocked returns at once, before the timer has fired. The
  // destroy callback given to the source deletes it, however the source ends.
  struct Step {
    std::function<bool()> act;
    std::chrono::steady_clock::time_point end;
  };
  auto* step = new Step{std::move(act), std::chrono::steady_clock::now() + 30s};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Step*>(data);
        // `act` is tried before the deadline is looked at, so a success on the last turn still
        // counts. False means "not there yet" and brings another try 50 ms later; anything `act`
        // captures by reference has to live until it is done.
        if (s->act()) return G_SOURCE_REMOVE;
        if (std::chrono::steady_clock::now() < s->end) return G_SOURCE_CONTINUE;
        ADD_FAILURE() << "what the test waited for inside the blocking call never showed";
        return G_SOURCE_REMOVE;
      },
      step, [](gpointer data) { delete static_cast<Step*>(data); });
}

TEST_F(GtkShell, PopupReportsTheClickAfterItReturnsAndShowsLabelsLiterally) {
  GtkWindow* window = open_window("Popup");
  ASSERT_NE(window, nullptr);
  // The menu is attached to the window's only child, so asking GTK for the menus of that widget
  // finds the open popup from inside the nested loop.
  GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window));
  Menu menu({MenuItem::item("open", "Open & <b>_go</b>"), MenuItem::separator(), MenuItem::check("keep", "Keep", true),
             MenuItem::submenu("more", "More", {MenuItem::item("deep", "Deep")})});

  std::string seen_label;
  bool seen_underline = true;
  while_blocked([&] {
    GList* menus = gtk_menu_get_for_attach_widget(overlay);
    // GTK returns a null list while no menu is attached yet. This list belongs to GTK and is not
    // freed, unlike the list of children below, which belongs to the caller.
    if (!menus) return false;
    auto* shell = GTK_MENU_SHELL(menus->data);
    GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
    auto* first = GTK_MENU_ITEM(items->data);
    // The label and the underline flag are read before the activation, because activating closes
    // the menu and its items may go with it.
    seen_label = gtk_menu_item_get_label(first);
    seen_underline = gtk_menu_item_get_use_underline(first);
    // TRUE also deactivates the menu shell, so the popup closes as it does after a real click and
    // popup_menu can return.
    gtk_menu_shell_activate_item(shell, GTK_WIDGET(first), TRUE);
    g_list_free(items);
    return true;
  });
  // The step has to be scheduled before this line, since popup_menu blocks until the menu closes.
  ASSERT_TRUE(platform_->popup_menu("main", menu, {20, 20}));
  // Posted: the caller has released what it held around the popup before the click is handled.
  EXPECT_TRUE(host_.menu_events.empty());
  ASSERT_TRUE(pump_until([&] { return !host_.menu_events.empty(); }));
  EXPECT_EQ(host_.menu_events, std::vector<std::string>{"open"});
  EXPECT_EQ(seen_label, "Open & <b>_go</b>");
  // With underlines in use GTK would take "_g" for a mnemonic and not show the underscore.
  EXPECT_FALSE(seen_underline);
}

TEST_F(GtkShell, IconItemsShowTheirPictureAndStandardItemsArePerformedNotReported) {
  GtkWindow* window = open_window("Popup");
  ASSERT_NE(window, nullptr);
  GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window));
  // 16 by 16 pixels at four bytes each make the 1024 bytes of the picture.
  Menu menu({MenuItem::icon("color-pink", "Pink", std::vector<std::uint8_t>(16 * 16 * 4, 200), 16, 16),
             MenuItem::standard_item("std-quit", StandardItem::Quit, "Quit Tessaran")});
  bool has_picture = false;
  std::string quit_label;
  while_blocked([&] {
    GList* menus = gtk_menu_get_for_attach_widget(overlay);
    if (!menus) return false;
    auto* shell = GTK_MENU_SHELL(menus->data);
    GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(items->data));
    // An item whose child is no box leaves has_picture false, so the check after the popup fails
    // instead of a cast going wrong here.
    if (GTK_IS_BOX(box)) {
      GList* parts = gtk_container_get_children(GTK_CONTAINER(box));
      has_picture = parts && GTK_IS_IMAGE(parts->data);
      g_list_free(parts);
    }
    quit_label = gtk_menu_item_get_label(GTK_MENU_ITEM(items->next->data));
    // Activates the second item, Quit. It must arrive as a quit request and leave menu_events
    // empty.
    gtk_menu_shell_activate_item(shell, GTK_WIDGET(items->next->data), TRUE);
    g_list_free(items);
    return true;
  });
  ASSERT_TRUE(platform_->popup_menu("main", menu, {20, 20}));
  ASSERT_TRUE(pump_until([&] { return host_.quit_requests == 1; }));
  EXPECT_TRUE(has_picture);
  EXPECT_EQ(quit_label, "Quit Tessaran");
  EXPECT_TRUE(host_.menu_events.empty());
}

// A popup shows each item's shortcut beside its label, standard items' too.
TEST_F(GtkShell, PopupItemsShowTheirShortcuts) {
  GtkWindow* window = open_window("Popup");
  ASSERT_NE(window, nullptr);
  GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window));
  Menu menu({MenuItem::item("new-tab", "New Tab", "CmdOrCtrl+T"), MenuItem::item("plain", "Plain"),
             MenuItem::standard_item("std-quit", StandardItem::Quit, "Quit Tessaran", "CmdOrCtrl+Q")});
  std::vector<std::pair<guint, GdkModifierType>> hints;
  while_blocked([&] {
    GList* menus = gtk_menu_get_for_attach_widget(overlay);
    if (!menus) return false;
    auto* shell = GTK_MENU_SHELL(menus->data);
    GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* it = items; it; it = it->next) {
      guint key = 0;
      GdkModifierType mods{};
      // Reads the shortcut the label displays, not one that is bound to a window. An item without
      // a shortcut yields key 0 and no modifiers.
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(it->data))), &key, &mods);
      hints.emplace_back(key, mods);
    }
    g_list_free(items);
    // Closes the popup without choosing an item, which is enough to let popup_menu return.
    gtk_menu_shell_deactivate(shell);
    return true;
  });
  ASSERT_TRUE(platform_->popup_menu("main", menu, {20, 20}));
  // CmdOrCtrl becomes Control on this platform, and the key is expected as the lower-case keyval:
  // "CmdOrCtrl+T" gives GDK_KEY_t.
  const std::vector<std::pair<guint, GdkModifierType>> expected{
      {GDK_KEY_t, GDK_CONTROL_MASK}, {0, GdkModifierType(0)}, {GDK_KEY_q, GDK_CONTROL_MASK}};
  EXPECT_EQ(hints, expected);
}

TEST_F(GtkShell, MessageBoxAnswersAndKeepsTheBodyLiteral) {
  ASSERT_NE(open_window("Owner"), nullptr);
  // Pairs a button set with the response the user gives and the answer expected: OK and Yes mean
  // true, Cancel and No mean false.
  struct Case {
    MessageButtons buttons;
    int response;
    bool expected;
  };
  for (const Case& c :
       {Case{MessageButtons::OkCancel, GTK_RESPONSE_OK, true},
        Case{MessageButtons::OkCancel, GTK_RESPONSE_CANCEL, false}, Case{MessageButtons::YesNo, GTK_RESPONSE_YES, true},
        Case{MessageButtons::YesNo, GTK_RESPONSE_NO, false}}) {
    std::string body;
    while_blocked([&] {
      GtkWindow* dialog =
          toplevel([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)); });
      if (!dialog) return false;
      gchar* text = nullptr;
      // g_object_get returns a copy of the text, freed below. It is read before the response,
      // which ends the dialog.
      g_object_get(dialog, "text", &text, nullptr);
      body = text ? text : "";
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(dialog), c.response);
      return true;
    });
    MessageBoxSpec spec;
    spec.parent_label = "main";
    spec.title = "Question";
    // Holds a bare percent sign, a "%s" and markup, so the text would come out changed if it were
    // used as a format string or parsed as Pango markup.
    spec.body = "100% %s <b>sure</b>?";
    spec.buttons = c.buttons;
    auto answer = platform_->message_box(spec);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.expected) << c.response;
    EXPECT_EQ(body, "100% %s <b>sure</b>?");
  }
}

TEST_F(GtkShell, ClipboardHoldsTextAndFilesForTheFileManager) {
  ASSERT_TRUE(platform_->clipboard_write_text("héllo\nworld"));
  EXPECT_EQ(platform_->clipboard_read_text().value(), "héllo\nworld");

  ASSERT_TRUE(platform_->clipboard_write_files({"/tmp/a b.txt", "/tmp/c"}));
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  auto read = [&](const char* target) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE));
    if (!data) return std::string("<none>");
    int length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    gtk_selection_data_free(data);
    return out;
  };
  // The file manager's format puts the action "copy" on the first line and has no newline at the
  // end, while text/uri-list ends each line with CR LF. In both, the space of "a b.txt" is escaped
  // as %20.
  EXPECT_EQ(read("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20b.txt\nfile:///tmp/c");
  EXPECT_EQ(read("text/uri-list"), "file:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n");
  // A file URI needs an absolute path, so a relative one is refused.
  EXPECT_FALSE(platform_->clipboard_write_files({"relative/path"}));
}

TEST_F(GtkShell, AutostartEntryQuotesArgumentsAndGoesAway) {
  EXPECT_FALSE(platform_->is_autostart_enabled().value());
  ASSERT_TRUE(platform_->enable_autostart({"--minimized", "a \"b\" $HOME 100%"}));
  EXPECT_TRUE(platform_->is_autostart_enabled().value());
  std::ifstream in(home_.config_home() / "autostart" / "tessaran-test.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // Each argument stands in double quotes, with inner quotes and the dollar sign escaped by a
  // backslash and the percent sign doubled, because a single one starts a field code in a desktop
  // entry. So `100%` is written as `100%%`.
  EXPECT_NE(text.str().find(" \"--minimized\" \"a \\\"b\\\" \\$HOME 100%%\"\n"), std::string::npos) << text.str();
  ASSERT_TRUE(platform_->disable_autostart());
  EXPECT_FALSE(platform_->is_autostart_enabled().value());
  // Disabling an entry that is already gone counts as success.
  EXPECT_TRUE(platform_->disable_autostart());
}

TEST_F(GtkShell, SystemFactsAndFolders) {
  EXPECT_GT(platform_->free_disk_space(home_.root()).value(), 0u);
  EXPECT_FALSE(platform_->free_disk_space(home_.root() / "missing"));
  auto memory = platform_->memory().value();
  EXPECT_GT(memory.total_bytes, 0u);
  EXPECT_LE(memory.available_bytes, memory.total_bytes);
  EXPECT_FALSE(platform_->os_version().value().empty());
  EXPECT_TRUE(platform_->modifier_keys());
  // Application data goes under the config home, logs under the state home.
  EXPECT_EQ(platform_->app_data_dir("com.example").value(), home_.config_home() / "com.example");
  EXPECT_EQ(platform_->app_log_dir("com.example").value(), home_.state_home() / "com.example" / "logs");
  auto monitors = platform_->available_monitors().value();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].size.width, 1280u);
  EXPECT_EQ(monitors[0].size.height, 800u);
}

TEST_F(GtkShell, ThemeChangesReachEveryWindow) {
  ASSERT_NE(open_window("Themed"), nullptr);
  ASSERT_TRUE(platform_->set_theme("main", Theme::Dark));
  ASSERT_TRUE(pump_until([&] { return !host_.themes.empty(); }));
  EXPECT_EQ(host_.themes.back(), (std::pair<std::string, Theme>{"main", Theme::Dark}));
  ASSERT_TRUE(platform_->set_theme("main", Theme::Light));
  // The wait above has already seen one entry, so `back()` has something to return.
  ASSERT_TRUE(pump_until([&] { return host_.themes.back().second == Theme::Light; }));
  EXPECT_FALSE(platform_->set_theme("nope", Theme::Dark));

  // A window built with a theme shows it from the start, and the others with it.
  WindowSpec spec;
  spec.webview.label = "dark";
  spec.webview.url = "tessaran-test://app/blank.html";
  spec.theme = Theme::Dark;
  ASSERT_TRUE(platform_->create_window(spec));
  auto shown = platform_->theme("dark");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, Theme::Dark);
  // The last report before this window was Light, so a Dark one at the end stems from creating it.
  ASSERT_TRUE(pump_until([&] { return host_.themes.back().second == Theme::Dark; }));
}

// Posted tasks that together take longer than a frame give the loop back between them (a
// source of higher priority runs in between) and still run in the order they were posted.
TEST_F(GtkShell, ABurstOfPostedTasksLetsTheLoopRunBetweenThemInOrder) {
  std::vector<int> ran;
  // How many tasks had finished when the other source got its turn; empty until it has run.
  std::optional<std::size_t> other_source_at;
  // Bundles both references, since a GLib callback receives a single pointer.
  struct Seen {
    std::vector<int>& ran;
    std::optional<std::size_t>& at;
  } seen{ran, other_source_at};
  for (int i = 0; i < 10; ++i) {
    platform_->post([&, i] {
      if (i == 0) {
        // Added from inside the first task, so nine tasks are still waiting. If the burst ran in
        // one turn, this source would see 10 finished tasks; a value below 10 shows that the loop
        // got control in between.
        g_idle_add_full(
            G_PRIORITY_HIGH_IDLE,
            [](gpointer data) -> gboolean {
              auto* s = static_cast<Seen*>(data);
              s->at = s->ran.size();
              return G_SOURCE_REMOVE;
            },
            &seen, nullptr);
      }
      std::this_thread::sleep_for(3ms);  // ten of them are longer than a turn may be
      ran.push_back(i);
    });
  }
  ASSERT_TRUE(pump_until([&] { return ran.size() == 10 && other_source_at; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_LT(*other_source_at, 10u);
}

TEST_F(GtkShell, BadgeGoesOutAsALauncherEntrySignal) {
  // The program's private session bus, which the backend's badge signal goes out on.
  const DbusDaemon& bus = DbusDaemon::session();
  ASSERT_FALSE(bus.address().empty()) << "no dbus-daemon";
  // A connection of its own, so the signal is seen as another program on the bus would see it.
  GDBusConnection* watcher = bus.connect();
  ASSERT_NE(watcher, nullptr);
  std::vector<std::string> seen;
  g_dbus_connection_signal_subscribe(
      watcher, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        // Values inside a variant are printed with their type, hence the "int64" in the expected
        // texts.
        gchar* text = g_variant_print(parameters, FALSE);
        static_cast<std::vector<std::string>*>(data)->push_back(text);
        g_free(text);
      },
      &seen, nullptr);
  g_dbus_connection_flush_sync(watcher, nullptr, nullptr);
  // The match rule is in place once a round trip to the bus has completed.
  g_dbus_connection_call_sync(watcher, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                              nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);

  ASSERT_TRUE(platform_->set_badge_count(7));
  // No count is sent as 0 with count-visible false, which hides the badge.
  ASSERT_TRUE(platform_->set_badge_count(std::nullopt));
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen[0], "('application://tessaran-test.desktop', {'count': <int64 7>, 'count-visible': <true>})");
  EXPECT_EQ(seen[1], "('application://tessaran-test.desktop', {'count': <int64 0>, 'count-visible': <false>})");
  g_object_unref(watcher);
}

TEST_F(GtkShell, SecondStartHandsItsArgumentsToTheFirst) {
  ASSERT_TRUE(platform_->acquire_single_instance("tessaran-test").value());

  // A second backend with its own host and webview directory but the same application name,
  // playing the second process.
  RecordingHost second_host;
  auto second = GtkPlatform::create({home_.root() / "webview-2", "tessaran-test"});
  ASSERT_TRUE(second);
  (*second)->set_host(&second_host);
  ASSERT_FALSE((*second)->acquire_single_instance("tessaran-test").value());

  // Garbage on the socket is dropped; the next start still gets through.
  GSocketClient* client = g_socket_client_new();
  GSocketAddress* address = g_unix_socket_address_new((home_.runtime_dir() / "tessaran-test-si").c_str());
  GSocketConnection* raw = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  ASSERT_NE(raw, nullptr);
  // 9 is the length of "{not json", sent without a terminating zero.
  g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(raw)), "{not json", 9, nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(raw), nullptr, nullptr);
  g_object_unref(raw);
  g_object_unref(address);
  g_object_unref(client);

  // The second start returns only once the first has handled its hand-over on the main
  // thread (here one process plays both, so the hand-over runs beside the main loop).
  auto forwarded = std::async(std::launch::async, [&] {
    return (*second)->forward_to_primary({"--open", "tessaran://item/1?x=\"y\""}, "/srv/work");
  });
  std::size_t handled_when_answered = 0;
  ASSERT_TRUE(pump_until([&] {
    const bool answered = forwarded.wait_for(0s) == std::future_status::ready;
    // Taken at the moment the answer is first seen: a count of 1 shows the hand-over was handled
    // before the second start was told so.
    if (answered) handled_when_answered = host_.second_instances.size();
    return answered;
  }));
  ASSERT_TRUE(forwarded.get());
  EXPECT_EQ(handled_when_answered, 1u);
  // Pumps for one more second with a condition that never holds, so a duplicate or late hand-over
  // would show up in the count below.
  pump_until([] { return false; }, 1s);
  ASSERT_EQ(host_.second_instances.size(), 1u);
  EXPECT_EQ(host_.second_instances[0].first, (std::vector<std::string>{"--open", "tessaran://item/1?x=\"y\""}));
  EXPECT_EQ(host_.second_instances[0].second, "/srv/work");
  EXPECT_TRUE(second_host.second_instances.empty());

  // When the first instance goes, the next start becomes the first.
  platform_.reset();
  EXPECT_TRUE((*second)->acquire_single_instance("tessaran-test").value());
}

}  // namespace
}  // namespace tessaran::platform::gtk
