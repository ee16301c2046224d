// A job-result toast on the GTK backend under the shared Xvfb, shown by a fake
// notification server on the private session bus: its click (ActionInvoked with
// "default") opens the job in the shell window and takes the badge away.

#include <mutex>

#include "app/deep_links.h"
#include "app/managed_states.h"
#include "dbus_fixture.h"
#include "gtk_fixture.h"
#include "missing_tool.h"
#include "notifications/job_result_open.h"
#include "notifications/jobs.h"
#include "notifications/notification_state.h"
#include "notifications/toasts.h"

namespace tessaran::notifications {
namespace {

using namespace platform::gtk::testing_support;
using Json = nlohmann::ordered_json;

// Runs the GTK backend against a fake notification server and follows one toast from display to
// click. The server answers the calls described by this interface text, and BadgeWatch listens on
// a bus connection of its own for launcher badge updates. The test shows a toast, marks one job
// unread, waits for the badge, then emits the click signal and waits for both the open event and
// the hidden badge. Signals arrive only while the main loop is pumped, so each wait goes through
// pump_until.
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

// The fake server returns this id from Notify and the test sends it back in ActionInvoked, which
// is how the click is matched to the toast.
constexpr guint32 kToastId = 42;

// The launcher-entry badge updates the backend sends on the session bus: the count, or
// nothing when the badge is hidden.
class BadgeWatch {
 public:
  BadgeWatch() {
    // Opens a separate connection instead of the process-wide shared one. The message-bus flag
    // makes GDBus register with the daemon, which is needed to receive broadcast signals. On
    // failure the pointer stays null and ok() reports it.
    bus_ = g_dbus_connection_new_for_address_sync(
        DbusDaemon::session().address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) return;
    // Sender and object path are left open, so an update matches whichever connection or path it
    // comes from.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto* self = static_cast<BadgeWatch*>(data);
          // Child 1 is the property dictionary that follows the entry's name. It comes back as a
          // new reference, hence the unref below. A key missing from the dictionary leaves the
          // default, so an update without count-visible is recorded as hidden.
          GVariant* properties = g_variant_get_child_value(parameters, 1);
          gint64 count = 0;
          gboolean visible = FALSE;
          g_variant_lookup(properties, "count", "x", &count);
          g_variant_lookup(properties, "count-visible", "b", &visible);
          g_variant_unref(properties);
          std::lock_guard lock(self->mutex_);
          // A hidden badge is stored as nullopt even if a count came with it, so a visible zero
          // and no badge remain distinct.
          self->updates_.push_back(visible ? std::optional<std::int64_t>(count) : std::nullopt);
        },
        this, nullptr);
  }
  ~BadgeWatch() {
    if (bus_ == nullptr) return;
    // The subscription holds a raw pointer to this object, so it is ended before the connection is
    // released. That pointer is also why the class cannot be copied.
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  BadgeWatch(const BadgeWatch&) = delete;
  BadgeWatch& operator=(const BadgeWatch&) = delete;

  bool ok() const { return bus_ != nullptr; }
  // Returns a copy made under the lock, so the caller can examine it while further updates arrive.
  std::vector<std::optional<std::int64_t>> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::optional<std::int64_t>> updates_;
};

TEST(GtkJobToast, ItsClickOpensTheJobAndClearsTheBadge) {
  if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no Xvfb to run the GTK backend on");
  if (DbusDaemon::session().address().empty()) TESSARAN_SKIP_MISSING_TOOL("no dbus-daemon");
  // The session bus is put in use before the server and the platform are created, so both come up
  // with it already in place.
  DbusDaemon::session().use();
  FakeService server(DbusDaemon::session(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     kNotificationsXml, [](const std::string&, const std::string& method, GVariant*) -> GVariant* {
                       if (method == "GetCapabilities") {
                         // The server declares support for actions, since the click under test
                         // arrives as a notification action.
                         const gchar* caps[] = {"actions", "body", nullptr};
                         return g_variant_new("(^as)", caps);
                       }
                       if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "test", "1", "1.2");
                       if (method == "Notify") return g_variant_new("(u)", kToastId);
                       return nullptr;
                     });
  ASSERT_TRUE(server.ok());
  BadgeWatch badge;
  ASSERT_TRUE(badge.ok());

  tessaran::testing::TempHome home;
  platform::gtk::GtkPlatformOptions options;
  options.data_dir = home.root() / "webview";
  options.identifier = "tessaran-test";
  auto created = platform::gtk::GtkPlatform::create(options);
  ASSERT_TRUE(created) << created.error();
  std::unique_ptr<platform::gtk::GtkPlatform> platform = std::move(*created);
  // Held in an optional so that Teardown can drop the app at a chosen moment, ahead of the
  // platform it was built on.
  std::optional<framework::App> app;
  {
    framework::AppBuilder builder;
    builder.identifier("tessaran-test");
    // Registers the managed states, among them the JobNotificationState that the test fetches
    // later with app->state.
    app::manage_initial_states(builder);
    auto built = std::move(builder).build(*platform);
    ASSERT_TRUE(built) << built.error().text;
    app = *built;
  }
  // Runs on every way out, including the early return of a failed ASSERT. Being declared after app
  // and platform, it is destroyed before them, and it stops the app, drops it and only then
  // destroys the platform.
  struct Teardown {
    std::optional<framework::App>& app;
    std::unique_ptr<platform::gtk::GtkPlatform>& platform;
    ~Teardown() {
      if (app) app->stop();
      app.reset();
      platform.reset();
    }
  } teardown{app, platform};
  app->start();
  app::register_notification_action_listener(*app);
  std::mutex mutex;
  std::vector<Json> opens;
  app->listen(kJobResultOpenEvent, [&](const framework::Event& event) {
    std::lock_guard lock(mutex);
    opens.push_back(event.payload);
  });
  platform::WindowSpec main;
  main.webview.label = "main";
  // An inline page, so the shell window loads without a network or server.
  main.webview.url = "data:text/html,<title>shell</title>";
  ASSERT_TRUE(app->create_window(main));

  // A job announced by toast while the shell was behind: the toast, one unread, the badge.
  JobNotification job;
  job.title = "Portrait";
  job.job_id = "job-1";
  job.media_kind = NotificationMediaKind::Image;
  const std::string url = "https://www.tessaran.com/app/r/1";
  ASSERT_TRUE(show_job_result_toast(*app, job, "tab-1", url));
  // The unread job is entered by hand: one finished target and a count of one, kept in step. The
  // target repeats the toast's tab id and url.
  auto& state = app->state<JobNotificationState>();
  (*state.finished_jobs.lock())->push_back(JobResultTarget{"tab-1", url});
  state.unread_count = 1;
  update_job_badge(*app);
  // Waiting for the visible badge first makes sure that the nullopt awaited later is a change
  // caused by the click.
  ASSERT_TRUE(pump_until([&] { return !badge.updates().empty(); })) << "no badge update";
  EXPECT_EQ(badge.updates().back(), std::optional<std::int64_t>(1));

  // "default" is the action key that the notification protocol uses for a click on the toast body.
  server.emit("org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", kToastId, "default"));
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(mutex);
    // One snapshot serves both the emptiness test and back(), so an update arriving in between
    // cannot split them. Open event and badge change are awaited together because either may come
    // first.
    const auto updates = badge.updates();
    return !opens.empty() && !updates.empty() && updates.back() == std::nullopt;
  })) << "no open, or the badge stayed";
  {
    std::lock_guard lock(mutex);
    // Exactly one open: a click handled twice would show up here.
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["tabId"], "tab-1");
    EXPECT_EQ(opens[0]["url"], url);
  }
  // The click must clear the state behind the badge too, otherwise the next badge update would
  // bring the old count back.
  EXPECT_EQ(state.unread_count, 0u);
  EXPECT_TRUE((*state.finished_jobs.lock())->empty());
}

}  // namespace
}  // namespace tessaran::notifications
