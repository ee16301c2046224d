// The program's pictures where the desktop reads them: a window's icon as the window
// manager gets it (_NET_WM_ICON), and the tray's icon as a StatusNotifier host gets it
// from the item the backend registers with a real watcher (Debian's
// status-notifier-watcher) on the test's private bus.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <future>
#include <memory>

#include "child_process.h"
#include "gtk_fixture.h"

namespace tessaran::platform::gtk {
namespace {

using namespace testing_support;

constexpr const char* kWatcherProgram = "/usr/bin/status-notifier-watcher";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// A picture of one colour, RGBA.
Bytes solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  Bytes pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    pixels.insert(pixels.end(), rgba.begin(), rgba.end());
  }
  return pixels;
}

class GtkIcons : public GtkBackendTest {
 protected:
  void SetUp() override {
    host_.pages = {{"/blank.html", "<!doctype html><title>icons</title>"}};
    GtkBackendTest::SetUp();
  }
  // The tray goes before its watcher: without one AppIndicator falls back to a tray of its own.
  void TearDown() override {
    GtkBackendTest::TearDown();
    watcher_ = {};
  }
  tessaran::testing::ChildProcess watcher_;

  // A D-Bus call from a connection of the test's own, on a thread of its own while the
  // loop turns: the backend answers from the loop. The reply, or null.
  static GVariant* call(GDBusConnection* connection, const std::string& name, const std::string& path,
                        const char* interface, const char* method, GVariant* parameters, const char* reply_type) {
    auto answer = std::async(std::launch::async, [=] {
      return g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface, method, parameters,
                                         G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    });
    pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }, 30s);
    return answer.get();
  }

  // A property of an object on the bus, as text ("" when it has none).
  static std::string text_property(GDBusConnection* connection, const std::string& name, const std::string& path,
                                   const char* interface, const char* property) {
    GVariant* reply = call(connection, name, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, property), "(v)");
    if (reply == nullptr) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  // The first object below `path` of the name that has the item's interface.
  static std::optional<std::string> item_object(GDBusConnection* connection, const std::string& name,
                                                const std::string& path) {
    GVariant* reply = call(connection, name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
    if (reply == nullptr) return std::nullopt;
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_variant_unref(reply);
    if (node == nullptr) return std::nullopt;
    std::optional<std::string> found;
    if (g_dbus_node_info_lookup_interface(node, kItemInterface) != nullptr) found = path;
    for (GDBusNodeInfo** child = node->nodes; !found && child != nullptr && *child != nullptr; ++child) {
      found = item_object(connection, name, (path == "/" ? "" : path) + "/" + (*child)->path);
    }
    g_dbus_node_info_unref(node);
    return found;
  }

  // The items the watcher lists ("<bus name><object path>" or "<bus name>").
  static std::vector<std::string> registered_items(GDBusConnection* connection) {
    std::vector<std::string> items;
    GVariant* reply = call(connection, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), "(v)");
    if (reply == nullptr) return items;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
      GVariantIter iter;
      const gchar* item = nullptr;
      g_variant_iter_init(&iter, value);
      while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return items;
  }
};

TEST_F(GtkIcons, AWindowsIconReachesTheWindowManagerAlsoWhenItIsLarge) {
  // 512 pixels, as the built-in icon: more than X takes in one property.
  WindowSpec spec;
  spec.webview.label = "main";
  spec.webview.url = "tessaran-test://app/blank.html";
  spec.title = "icons";
  spec.inner_size = {400, 300};
  spec.icon = Image{solid(512, 512, {0x20, 0x80, 0xe0, 0xff}), 512, 512};
  ASSERT_TRUE(platform_->create_window(spec));
  ASSERT_TRUE(pump_until([&] { return !host_.finished_loads.empty(); }));
  GtkWindow* window = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
    if (title != nullptr && std::string(title) == "icons") window = GTK_WINDOW(it->data);
  }
  g_list_free(all);
  ASSERT_NE(window, nullptr);

  GdkAtom type = nullptr;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  ASSERT_TRUE(pump_until(
      [&] {
        if (data != nullptr) return true;
        gdk_property_get(gtk_widget_get_window(GTK_WIDGET(window)), gdk_atom_intern_static_string("_NET_WM_ICON"),
                         gdk_atom_intern_static_string("CARDINAL"), 0, 4 * 1024 * 1024, FALSE, &type, &format, &length,
                         &data);
        return data != nullptr;
      },
      10s))
      << "the window manager gets no icon";
  ASSERT_EQ(format, 32);
  // Width, height, then ARGB values, for each size; 32-bit values arrive as longs.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  const std::size_t count = static_cast<std::size_t>(length) / sizeof(unsigned long);
  std::vector<unsigned long> sides;
  for (std::size_t at = 0; at + 2 <= count;) {
    const unsigned long width = values[at];
    const unsigned long height = values[at + 1];
    ASSERT_LE(at + 2 + width * height, count);
    sides.push_back(width);
    EXPECT_EQ(width, height);
    EXPECT_EQ(values[at + 2] & 0xffffffffUL, 0xff2080e0UL) << "a copy of " << width << " pixels shows another colour";
    at += 2 + width * height;
  }
  g_free(data);
  EXPECT_THAT(sides, ::testing::Contains(256ul));
  EXPECT_THAT(sides, ::testing::Contains(16ul));
}

TEST_F(GtkIcons, TheTrayIconIsWhatTheStatusNotifierItemShows) {
  if (access(kWatcherProgram, X_OK) != 0) {
    TESSARAN_SKIP_MISSING_TOOL("no StatusNotifier watcher (haskell-status-notifier-item-utils)");
  }
  watcher_ = tessaran::testing::ChildProcess::spawn({.argv = {kWatcherProgram}, .env = std::nullopt, .cwd = {}});
  std::unique_ptr<GDBusConnection, void (*)(gpointer)> owned(DbusDaemon::session().connect(), g_object_unref);
  GDBusConnection* bus = owned.get();
  ASSERT_NE(bus, nullptr);
  auto name_owned = [&] {
    GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", kWatcherName), "(b)");
    gboolean has_owner = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &has_owner);
      g_variant_unref(reply);
    }
    return has_owner != FALSE;
  };
  ASSERT_TRUE(pump_until(name_owned, 20s)) << "the watcher did not take its name";

  ASSERT_TRUE(platform_->create_tray({.id = "tessaran-tray", .tooltip = "Tessaran", .icon_name = "", .menu = {}}));
  const Bytes first = solid(32, 32, {0xe0, 0x30, 0x30, 0xff});
  ASSERT_TRUE(platform_->set_tray_icon("tessaran-tray", first, 32, 32));

  std::vector<std::string> items;
  ASSERT_TRUE(pump_until([&] { return !(items = registered_items(bus)).empty(); }, 20s))
      << "the tray registered no StatusNotifierItem";
  ASSERT_EQ(items.size(), 1u);
  // "<bus name>[<path>]"; without a path, a host looks for the item's object as here.
  const std::size_t slash = items[0].find('/');
  const std::string item_name = items[0].substr(0, slash);
  const std::string item_path =
      slash == std::string::npos ? item_object(bus, item_name, "/").value_or("") : items[0].substr(slash);
  ASSERT_FALSE(item_path.empty()) << item_name << " serves no " << kItemInterface;
  EXPECT_EQ(text_property(bus, item_name, item_path, kItemInterface, "Status"), "Active");
  EXPECT_EQ(text_property(bus, item_name, item_path, kItemInterface, "Title"), "Tessaran");

  // What a host that looks icons up by name draws (swaybar): the icon named, a theme name and
  // no path, found in the item's icon theme path; the picture the program set.
  auto shown_picture = [&]() -> std::optional<Bytes> {
    const std::string icon = text_property(bus, item_name, item_path, kItemInterface, "IconName");
    const std::string folder = text_property(bus, item_name, item_path, kItemInterface, "IconThemePath");
    if (icon.empty() || icon.find('/') != std::string::npos || folder.empty()) return std::nullopt;
    const std::string file = folder + "/" + icon + ".png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (pixbuf == nullptr) return std::nullopt;
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    Bytes pixels;
    const int width = gdk_pixbuf_get_width(with_alpha);
    const int stride = gdk_pixbuf_get_rowstride(with_alpha);
    const guchar* bytes = gdk_pixbuf_read_pixels(with_alpha);
    for (int row = 0; row < gdk_pixbuf_get_height(with_alpha); ++row) {
      pixels.insert(pixels.end(), bytes + row * stride, bytes + row * stride + width * 4);
    }
    g_object_unref(with_alpha);
    return pixels;
  };
  EXPECT_EQ(shown_picture(), first) << "the item does not show the tray's picture";

  // A new picture (the badge): the item shows it instead.
  const Bytes second = solid(32, 32, {0x30, 0xc0, 0x50, 0xff});
  ASSERT_TRUE(platform_->set_tray_icon("tessaran-tray", second, 32, 32));
  EXPECT_TRUE(pump_until([&] { return shown_picture() == second; }, 10s)) << "the item kept the old picture";
}

}  // namespace
}  // namespace tessaran::platform::gtk
