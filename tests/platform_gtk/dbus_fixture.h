#pragma once

// Private D-Bus daemons and fake desktop services for the GTK backend tests. The daemons
// live as long as the test program: GIO's shared bus connections end the process when
// their bus goes away.

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "child_process.h"

namespace tessaran::platform::gtk::testing_support {

class DbusDaemon {
 public:
  // Started once per program; the address is empty when dbus-daemon cannot run.
  static DbusDaemon& session() {
    static DbusDaemon bus(G_BUS_TYPE_SESSION);
    return bus;
  }
  // Plays the system bus (same rules as a session bus: anyone may own any name).
  static DbusDaemon& system() {
    static DbusDaemon bus(G_BUS_TYPE_SYSTEM);
    return bus;
  }
  // Points the process's GIO at this bus.
  void use() const {
    setenv(type_ == G_BUS_TYPE_SYSTEM ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  const std::string& address() const { return address_; }

  // A connection of the test's own, not GIO's shared one.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  ~DbusDaemon() {
    // GIO's shared connection to this bus would end the process when the bus goes away.
    const char* in_use =
        std::getenv(type_ == G_BUS_TYPE_SYSTEM ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS");
    if (pid_ > 0 && in_use && address_ == in_use) {
      if (GDBusConnection* shared = g_bus_get_sync(type_, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(shared, FALSE);
        g_object_unref(shared);
      }
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!config_path_.empty()) unlink(config_path_.c_str());
  }

 private:
  explicit DbusDaemon(GBusType type) : type_(type) {
    // A bus of our own rules and no service folders: a Secret Service or notification
    // server installed on the machine must not be started on it by activation.
    char config[] = "/tmp/tessaran-test-bus-XXXXXX";
    const int config_fd = mkstemp(config);
    if (config_fd < 0) return;
    config_path_ = config;
    static constexpr std::string_view kConfig =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const bool written = write(config_fd, kConfig.data(), kConfig.size()) == static_cast<ssize_t>(kConfig.size());
    close(config_fd);
    if (!written) return;
    const std::string config_arg = "--config-file=" + config_path_;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      tessaran::testing::die_with_parent();
      close(fds[0]);
      dup2(fds[1], STDOUT_FILENO);
      execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
  }
  GBusType type_;
  pid_t pid_ = -1;
  std::string config_path_;
  std::string address_;
};

// Owns `name` on a bus and answers method calls of one object on a thread of its own, so
// the backend's blocking calls from the main thread get their answers.
class FakeService {
 public:
  // Returns the reply (floating is fine), or nullptr for an empty reply.
  using Handler = std::function<GVariant*(const std::string& sender, const std::string& method, GVariant* parameters)>;
  // Returns a property's value.
  using Properties = std::function<GVariant*(const std::string& property)>;

  FakeService(const DbusDaemon& bus, std::string name, std::string path, std::string xml, Handler handler,
              Properties properties = {})
      : name_(std::move(name)),
        path_(std::move(path)),
        xml_(std::move(xml)),
        handler_(std::move(handler)),
        properties_(std::move(properties)) {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable ready_cv;
    thread_ = std::thread([&, address = bus.address()] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (connection_) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeService::on_call, &FakeService::on_get, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_, path_.c_str(), node->interfaces[0], &vtable,
                                                          this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (owned) {
          guint32 code = 0;
          g_variant_get(owned, "(u)", &code);
          ok_ = code == 1;
          g_variant_unref(owned);
        }
      }
      {
        // Notified under the lock: the constructor's condition variable ends with it.
        std::lock_guard l(m);
        started_ = true;
        ready_cv.notify_all();
      }
      g_main_loop_run(loop_);
      if (connection_) {
        if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
      g_main_context_pop_thread_default(context_);
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
    });
    ready_cv.wait(lock, [&] { return started_; });
  }

  ~FakeService() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  bool ok() const { return ok_; }
  GDBusConnection* connection() const { return connection_; }

  // Emits a signal of the service's object, and waits until the bus has routed it.
  void emit(const char* interface, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interface, signal, parameters, nullptr);
    round_trip(connection_);
  }

  static void round_trip(GDBusConnection* connection) {
    GVariant* id =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id) g_variant_unref(id);
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeService*>(data);
    GVariant* reply = self->handler_(sender ? sender : "", method, parameters);
    g_dbus_method_invocation_return_value(invocation, reply);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data) {
    auto* self = static_cast<FakeService*>(data);
    GVariant* value = self->properties_ ? self->properties_(property) : nullptr;
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return value;
  }

  std::string name_, path_, xml_;
  Handler handler_;
  Properties properties_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  bool started_ = false;
  bool ok_ = false;
};

}  // namespace tessaran::platform::gtk::testing_support
