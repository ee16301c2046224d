// The backend's D-Bus neighbours, played by fake services on private buses: logind (sleep
// and shutdown), the notification server, the file manager and the tray's watcher.

#include <mutex>

#include <gmock/gmock.h>

#include "dbus_fixture.h"
#include "gtk_fixture.h"
#include "missing_tool.h"

namespace tessaran::platform::gtk {
namespace {

using namespace testing_support;

// Signals alone: with no method declared, GDBus has nothing to dispatch to the handler, and the
// tests drive this service through emit().
constexpr const char* kLoginXml = R"(<node><interface name="org.freedesktop.login1.Manager">
  <signal name="PrepareForSleep"><arg type="b"/></signal>
  <signal name="PrepareForShutdown"><arg type="b"/></signal>
</interface></node>)";

// GDBus checks an incoming call against these argument types before the handler sees it. Notify's
// inputs add up to (susssasa{sv}i), which the handler's unpacking format must match, and its reply
// has to be a (u).
constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>)";

constexpr const char* kFileManagerXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

// The properties are read through the service's property callback, not its method handler. A name
// declared here for which the callback returns nullptr is answered with a D-Bus error.
constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)";

// Puts the backend on the private session and system buses before the base fixture is set up, and
// gives the tests a way to call objects that the backend exports from this same process.
class DesktopBus : public GtkBackendTest {
 protected:
  void SetUp() override {
    // The first call to each accessor starts its daemon, and later tests reuse it. An empty
    // address means the daemon printed none, so there is no bus to test against.
    if (DbusDaemon::session().address().empty() || DbusDaemon::system().address().empty()) {
      TESSARAN_SKIP_MISSING_TOOL("no dbus-daemon");
    }
    // Both addresses must be in the environment before the base set-up runs. GIO reads them when
    // it first makes a shared connection, and a connection made earlier would stay on the bus it
    // already had.
    DbusDaemon::session().use();
    DbusDaemon::system().use();
    GtkBackendTest::SetUp();
  }

  // Lets messages already on their way arrive (not a timing check: nothing may come).
  static void settle() {
    // The condition never holds, so the loop runs for the whole second.
    pump_until([] { return false; }, std::chrono::seconds(1));
  }

  // A method call answered while the loop runs, for services the backend itself serves.
  static GVariant* call(GDBusConnection* bus, const std::string& destination, const std::string& path,
                        const char* interface, const char* method, GVariant* parameters) {
    struct Result {
      GVariant* value = nullptr;
      bool done = false;
    } result;
    // The call has to be asynchronous: a blocking one would hold the main thread, which is the
    // thread that must serve the request. An error or the 5000 ms timeout also runs the callback.
    // Finish then returns null and done still becomes true, so the caller sees a null reply.
    g_dbus_connection_call(
        bus, destination.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          r->done = true;
        },
        &result);
    pump_until([&] { return result.done; });
    // The caller owns the reply and must unref it.
    return result.value;
  }
};

// logind says the system woke up or is shutting down; only logind's own name counts.
TEST_F(DesktopBus, ResumeAndShutdownComeFromLogindOnly) {
  FakeService logind(DbusDaemon::system(), "org.freedesktop.login1", "/org/freedesktop/login1", kLoginXml,
                     [](auto&&...) -> GVariant* { return nullptr; });
  ASSERT_TRUE(logind.ok());
  const char* manager = "org.freedesktop.login1.Manager";
  // The backend subscribes once its own connection is up; until then signals go nowhere.
  ASSERT_TRUE(pump_until([&] {
    // The boolean tells the two phases apart: TRUE announces that the system is about to sleep,
    // FALSE that it has woken up.
    logind.emit(manager, "PrepareForSleep", g_variant_new("(b)", FALSE));
    pump_until([&] { return host_.resumes > 0; }, std::chrono::seconds(1));
    return host_.resumes > 0;
  }));
  settle();
  // The retries above may have delivered more than one resume, so later checks count from here. If
  // two got through, this is 2 and the next check expects 3.
  const int resumes = host_.resumes;

  // The same signal from a peer that is not logind, and logind going to sleep: nothing.
  GDBusConnection* impostor = DbusDaemon::system().connect();
  // A signal carries the unique name of the connection that sent it. The impostor therefore needs
  // its own connection, so that its messages match logind's in path, interface and member and
  // differ in the sender.
  ASSERT_NE(impostor, nullptr);
  g_dbus_connection_emit_signal(impostor, nullptr, "/org/freedesktop/login1", manager, "PrepareForSleep",
                                g_variant_new("(b)", FALSE), nullptr);
  g_dbus_connection_emit_signal(impostor, nullptr, "/org/freedesktop/login1", manager, "PrepareForShutdown",
                                g_variant_new("(b)", TRUE), nullptr);
  // Emitting only queues the message. The reply to a later call on the same connection proves that
  // the bus has already routed the two signals, so they precede logind's next ones.
  FakeService::round_trip(impostor);
  logind.emit(manager, "PrepareForSleep", g_variant_new("(b)", TRUE));
  logind.emit(manager, "PrepareForSleep", g_variant_new("(b)", FALSE));
  // Four signals were sent since the count was taken and one may count: logind's last FALSE. Its
  // arrival also shows that the earlier ones have had their turn, which gives the exact checks
  // below their meaning.
  ASSERT_TRUE(pump_until([&] { return host_.resumes > resumes; }));
  settle();
  EXPECT_EQ(host_.resumes, resumes + 1);
  EXPECT_EQ(host_.session_ends, 0);

  // Shutdown ends the session once, however often logind repeats it.
  logind.emit(manager, "PrepareForShutdown", g_variant_new("(b)", TRUE));
  logind.emit(manager, "PrepareForShutdown", g_variant_new("(b)", TRUE));
  ASSERT_TRUE(pump_until([&] { return host_.session_ends > 0; }));
  // The wait above ends at the first session end. Without this pause a second one, caused by the
  // repeated signal, could arrive after the check.
  settle();
  EXPECT_EQ(host_.session_ends, 1);
  g_object_unref(impostor);
}

TEST_F(DesktopBus, ToastGoesToTheServerAndItsClickComesBack) {
  struct Notify {
    std::string app, summary, body;
    std::vector<std::string> actions;
    std::string sound_name;
    bool suppress_sound = false;
  };
  // The handler runs on the service's thread while the checks run on the main thread, so the list
  // is touched under this lock on both sides.
  std::mutex mutex;
  std::vector<Notify> shown;
  FakeService server(DbusDaemon::session(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     kNotificationsXml,
                     [&](const std::string&, const std::string& method, GVariant* args) -> GVariant* {
                       if (method == "GetCapabilities") {
                         const gchar* caps[] = {"actions", "body", nullptr};
                         return g_variant_new("(^as)", caps);
                       }
                       if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "test", "1", "1.2");
                       if (method == "Notify") {
                         const gchar *app, *icon, *summary, *body;
                         guint32 replaces;
                         GVariantIter* actions;
                         GVariant* hints;
                         gint32 timeout;
                         // The &s strings point into args and are not freed. The iterator for the
                         // actions and the reference to the hints are owned here, so both are
                         // released below. The struct copies the strings, because args does not
                         // outlive the call.
                         g_variant_get(args, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                                       &hints, &timeout);
                         Notify n{app, summary, body, {}, {}, false};
                         const gchar* action;
                         while (g_variant_iter_loop(actions, "&s", &action)) n.actions.push_back(action);
                         g_variant_iter_free(actions);
                         const gchar* sound = nullptr;
                         // A failed lookup leaves the variable untouched, so a hint that was not
                         // sent shows up as an empty sound name or a false flag.
                         if (g_variant_lookup(hints, "sound-name", "&s", &sound)) n.sound_name = sound;
                         gboolean quiet = FALSE;
                         if (g_variant_lookup(hints, "suppress-sound", "b", &quiet)) n.suppress_sound = quiet;
                         g_variant_unref(hints);
                         std::lock_guard lock(mutex);
                         shown.push_back(n);
                         // Both toasts get id 42, and both carry the same extra, so the click sent
                         // later resolves to download 7 whichever toast it is matched with.
                         return g_variant_new("(u)", 42u);
                       }
                       return nullptr;
                     });
  ASSERT_TRUE(server.ok());

  EXPECT_EQ(platform_->notification_permission().value(), NotificationPermission::Granted);
  NotificationSpec spec;
  spec.title = "Export finished <b>";
  spec.body = "3 files & more";
  spec.extra = Json{{"download", 7}};
  ASSERT_TRUE(platform_->show_notification(spec));
  // The same spec is sent again with a label and silence added, so the second record differs from
  // the first in just those two respects.
  spec.action_label = "Öffnen";
  spec.silent = true;
  ASSERT_TRUE(platform_->show_notification(spec));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].app, "tessaran-test");
    // The summary is plain text in the notification protocol, so its angle brackets must arrive
    // unescaped, unlike the ampersand in the body.
    EXPECT_EQ(shown[0].summary, "Export finished <b>");
    // Servers read the body as markup: it arrives escaped, so it shows as written.
    EXPECT_EQ(shown[0].body, "3 files &amp; more");
    // Actions travel as a flat list of key and label pairs: index 0 is the first key and index 1
    // its label. One action therefore gives two entries.
    ASSERT_GE(shown[0].actions.size(), 2u);
    EXPECT_EQ(shown[0].actions[0], "default");
    EXPECT_EQ(shown[0].sound_name, "message-new-instant");
    EXPECT_FALSE(shown[0].suppress_sound);
    ASSERT_GE(shown[1].actions.size(), 2u);
    EXPECT_EQ(shown[1].actions[1], "Öffnen");
    EXPECT_EQ(shown[1].sound_name, "");
    EXPECT_TRUE(shown[1].suppress_sound);
  }

  // The click names the toast by the id the server returned and the action by its key. The backend
  // has to map that back to the extra data given when the toast was shown.
  server.emit("org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", 42u, "default"));
  ASSERT_TRUE(pump_until([&] { return !host_.notification_actions.empty(); }));
  EXPECT_EQ(host_.notification_actions[0], (Json{{"download", 7}}));
}

TEST_F(DesktopBus, RevealAsksTheFileManagerToShowTheItem) {
  std::mutex mutex;
  std::vector<std::vector<std::string>> asked;
  FakeService manager(DbusDaemon::session(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                      kFileManagerXml, [&](const std::string&, const std::string& method, GVariant* args) -> GVariant* {
                        if (method != "ShowItems") return nullptr;
                        GVariantIter* uris;
                        const gchar* startup;
                        // The iterator is owned and freed below, while the strings it yields are
                        // borrowed from args and copied into the list.
                        g_variant_get(args, "(as&s)", &uris, &startup);
                        std::vector<std::string> list;
                        const gchar* uri;
                        while (g_variant_iter_loop(uris, "&s", &uri)) list.push_back(uri);
                        g_variant_iter_free(uris);
                        std::lock_guard lock(mutex);
                        asked.push_back(list);
                        return nullptr;
                      });
  ASSERT_TRUE(manager.ok());
  // The name holds a space and a '#', which would start a fragment if left bare in a URI. They
  // must arrive as %20 and %23, with the slashes kept.
  auto file = home_.root() / "My Files" / "report #1.pdf";
  // The record is checked straight afterwards without pumping, so the request must have reached
  // the service by the time this returns.
  ASSERT_TRUE(platform_->reveal_path(file));
  std::lock_guard lock(mutex);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::vector<std::string>{"file://" + home_.root().string() + "/My%20Files/report%20%231.pdf"});
  EXPECT_FALSE(platform_->reveal_path("relative/path"));
}

// The tray registers with the desktop's watcher and exports its title, status and menu.
TEST_F(DesktopBus, TrayIsExportedToTheWatcher) {
  std::mutex mutex;
  // The item registers with an object path alone, so the sender's unique name is kept as the
  // destination for the calls made to it later.
  std::string item_owner, item_path;
  FakeService watcher(
      DbusDaemon::session(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
      [&](const std::string& sender, const std::string& method, GVariant* args) -> GVariant* {
        if (method == "RegisterStatusNotifierItem") {
          const gchar* path;
          g_variant_get(args, "(&s)", &path);
          std::lock_guard lock(mutex);
          item_owner = sender;
          item_path = path;
        }
        return nullptr;
      },
      [](const std::string& property) -> GVariant* {
        // This answer stands for a desktop that can display items, which is what tray_shown is
        // expected to reflect below.
        if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (property == "ProtocolVersion") return g_variant_new_int32(0);
        if (property == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
        return nullptr;
      });
  ASSERT_TRUE(watcher.ok());

  TraySpec spec;
  spec.id = "tessaran-tray";
  spec.tooltip = "Tessaran";
  spec.icon_name = "dialog-information";
  spec.menu =
      Menu({MenuItem::item("open", "Open Tessaran"), MenuItem::separator(), MenuItem::item("quit", "Quit_now")});
  ASSERT_TRUE(platform_->create_tray(spec));
  EXPECT_EQ(platform_->desktop_session().value().display_backend, "X11");
  EXPECT_EQ(platform_->desktop_session().value().tray_shown, true);
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(mutex);
    return !item_path.empty();
  }));
  std::string owner, path;
  {
    std::lock_guard lock(mutex);
    // Copied out so that the lock is not held while the loop runs during the calls below.
    owner = item_owner;
    path = item_path;
  }
  GDBusConnection* bus = DbusDaemon::session().connect();
  ASSERT_NE(bus, nullptr);
  // Reads one property of the exported item. Get returns the value boxed in a variant. A missing
  // reply and a value that is neither a string nor an object path both come back as an empty
  // string. The object path case is there for Menu.
  auto property = [&](const char* name) {
    GVariant* reply = call(bus, owner, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    std::string out;
    if (reply) {
      GVariant* value;
      g_variant_get(reply, "(v)", &value);
      out =
          g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
              ? g_variant_get_string(value, nullptr)
              : "";
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    return out;
  };
  EXPECT_EQ(property("Id"), "tessaran-tray");
  EXPECT_EQ(property("Title"), "Tessaran");
  EXPECT_EQ(property("Status"), "Active");

  ASSERT_TRUE(platform_->set_tray_tooltip("tessaran-tray", "Tessaran: syncing"));
  ASSERT_TRUE(platform_->set_tray_visible("tessaran-tray", false));
  // Visibility is published as the item's status: hidden is Passive, shown is Active. It is polled
  // because the change may not be exported yet.
  EXPECT_TRUE(pump_until([&] { return property("Status") == "Passive"; }));
  EXPECT_EQ(property("Title"), "Tessaran: syncing");

  // The menu goes out over dbusmenu with its labels as written.
  const std::string menu_path = property("Menu");
  ASSERT_FALSE(menu_path.empty());
  std::vector<std::string> labels;
  // The top level of the exported layout, once it has `count` entries.
  auto read_labels = [&](std::size_t count) {
    return pump_until([&] {
      // Each attempt starts afresh, otherwise entries from a layout that was not ready would be
      // counted again.
      labels.clear();
      const gchar* none[] = {nullptr};
      GVariant* layout =
          call(bus, owner, menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
      if (!layout) return false;
      GVariant* root = g_variant_get_child_value(layout, 1);
      GVariant* children = g_variant_get_child_value(root, 2);
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child node is wrapped in a variant, so it takes two steps to reach it, and each
        // step returns a reference that is released below.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        GVariant* props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        // Ordinary entries may leave out the type, since standard is the default, and then fall
        // through to the label. An entry with neither is not counted, so the total stays short and
        // the read is tried again.
        if (g_variant_lookup(props, "type", "&s", &type) && g_strcmp0(type, "separator") == 0) {
          labels.push_back("---");
        } else if (g_variant_lookup(props, "label", "&s", &label)) {
          labels.push_back(label);
        }
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
      }
      g_variant_unref(children);
      g_variant_unref(root);
      g_variant_unref(layout);
      return labels.size() == count;
    });
  };
  ASSERT_TRUE(read_labels(3));
  // An underscore marks a keyboard mnemonic in a dbusmenu label, so a literal one is doubled:
  // "Quit_now" has to go out as "Quit__now".
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Tessaran", "---", "Quit__now"}));

  // A menu rendered again (the Sync entries shown, a label changed) is exported again.
  Menu shown({MenuItem::item("sync-status", "Sync \u2014 Syncing\u2026"), MenuItem::separator(),
              MenuItem::item("open", "Ouvrir Tessaran"), MenuItem::separator(),
              MenuItem::standard_item("std-quit", StandardItem::Quit, "Quit")});
  ASSERT_TRUE(platform_->set_tray_menu("tessaran-tray", shown));
  // The old menu has 3 entries and the new one 5, so a stale layout cannot end this wait.
  ASSERT_TRUE(read_labels(5));
  EXPECT_EQ(labels, (std::vector<std::string>{"Sync \u2014 Syncing\u2026", "---", "Ouvrir Tessaran", "---", "Quit"}));
  g_object_unref(bus);

  // An id that was never created is refused, and so is a second tray under an id already in use.
  EXPECT_FALSE(platform_->set_tray_tooltip("nope", "x"));
  EXPECT_FALSE(platform_->create_tray(spec));
}

// GNOME without a tray extension: no watcher, no host. The item is made (a host that comes
// later shows it) but no status icon stands in for it, and the desktop says it shows none.
TEST_F(DesktopBus, WithoutATrayHostNoStatusIconStandsIn) {
  TraySpec spec;
  spec.id = "tessaran-tray";
  spec.tooltip = "Tessaran";
  spec.icon_name = "dialog-information";
  spec.menu = Menu({MenuItem::item("open", "Open Tessaran")});
  ASSERT_TRUE(platform_->create_tray(spec));
  EXPECT_EQ(platform_->desktop_session().value().display_backend, "X11");
  EXPECT_EQ(platform_->desktop_session().value().tray_shown, false);
  ASSERT_TRUE(platform_->set_tray_tooltip("tessaran-tray", "Tessaran: syncing"));
  // AppIndicator falls back after a short wait for the watcher; give it well over that.
  pump_until([] { return false; }, std::chrono::seconds(2));
  // The list is owned by the caller but the windows in it are not, so the list alone is freed.
  GList* toplevels = gtk_window_list_toplevels();
  std::vector<std::string> kinds;
  // Windows are compared by type name because GtkTrayIcon, the window behind a GtkStatusIcon, is
  // internal to GTK and has no public type to test for.
  for (GList* it = toplevels; it; it = it->next) kinds.emplace_back(G_OBJECT_TYPE_NAME(it->data));
  g_list_free(toplevels);
  EXPECT_THAT(kinds, ::testing::Not(::testing::Contains("GtkTrayIcon")));
}

}  // namespace
}  // namespace tessaran::platform::gtk
