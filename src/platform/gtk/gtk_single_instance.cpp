// Single instance over a Unix socket: the first process holds a lock file and listens;
// later starts connect, check that the listener runs as the same user, send their
// arguments as one JSON object and end. The primary checks the sender's user as well.

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.h"
#include "platform/gtk/gtk_impl.h"

namespace tessaran::platform::gtk {
namespace {

constexpr const char* kTarget = "tessaran_desktop_lib::platform::gtk";
// Arguments and a working folder never come near this; more is a confused or hostile peer.
constexpr gsize kMaxMessage = 1 << 20;

std::filesystem::path runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir && *dir && std::filesystem::path(dir).is_absolute()) return dir;
  // Without a runtime folder, a private folder of ours under the user's cache.
  return std::filesystem::path(g_get_user_cache_dir()) / "tessaran-run";
}

bool peer_is_us(GSocket* socket) {
  GError* error = nullptr;
  GCredentials* credentials = g_socket_get_credentials(socket, &error);
  if (!credentials) {
    if (error) g_error_free(error);
    return false;
  }
  uid_t uid = g_credentials_get_unix_user(credentials, nullptr);
  g_object_unref(credentials);
  return uid == getuid();
}

struct Incoming {
  GtkPlatform::Impl* impl;
  GSocketConnection* connection;
  std::string data;
  guint8 buffer[8192];
};

void finish_incoming(Incoming* in) {
  auto message = Json::parse(in->data, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("args") || !message["args"].is_array() ||
      !message.contains("cwd") || !message["cwd"].is_string()) {
    log::warn(kTarget, "single instance: ignored a malformed message from a second start");
  } else {
    std::vector<std::string> args;
    bool ok = true;
    for (const auto& a : message["args"]) {
      if (!a.is_string()) ok = false;
      else args.push_back(a.get<std::string>());
    }
    std::filesystem::path cwd = message["cwd"].get<std::string>();
    if (ok && in->impl->host) in->impl->host->on_second_instance(args, cwd);
  }
  g_object_unref(in->connection);
  delete in;
}

void read_more(GObject* source, GAsyncResult* result, gpointer data) {
  auto* in = static_cast<Incoming*>(data);
  GError* error = nullptr;
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n < 0 || in->data.size() + static_cast<gsize>(n) > kMaxMessage) {
    // A cancelled read means the backend is going away: touch nothing of it.
    if (error) g_error_free(error);
    g_object_unref(in->connection);
    delete in;
    return;
  }
  if (n == 0) {
    finish_incoming(in);
    return;
  }
  in->data.append(reinterpret_cast<const char*>(in->buffer), static_cast<std::size_t>(n));
  g_input_stream_read_async(G_INPUT_STREAM(source), in->buffer, sizeof in->buffer, G_PRIORITY_DEFAULT,
                            in->impl->instance_cancel, read_more, in);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  if (!peer_is_us(g_socket_connection_get_socket(connection))) {
    log::warn(kTarget, "single instance: refused a connection from another user");
    return TRUE;  // dropping our reference closes it
  }
  auto* in = new Incoming{impl, G_SOCKET_CONNECTION(g_object_ref(connection)), {}, {}};
  GInputStream* stream = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  g_input_stream_read_async(stream, in->buffer, sizeof in->buffer, G_PRIORITY_DEFAULT, impl->instance_cancel,
                            read_more, in);
  return TRUE;
}

std::string socket_name(const std::string& identifier) {
  // The identifier names files: keep it to a safe alphabet.
  std::string safe;
  for (char c : identifier) safe += (g_ascii_isalnum(c) || c == '.' || c == '-' || c == '_') ? c : '_';
  return safe;
}

}  // namespace

void GtkPlatform::Impl::release_single_instance() {
  if (instance_cancel) {
    g_cancellable_cancel(instance_cancel);
    g_object_unref(instance_cancel);
    instance_cancel = nullptr;
  }
  if (instance_service) {
    g_socket_service_stop(instance_service);
    g_socket_listener_close(G_SOCKET_LISTENER(instance_service));
    g_object_unref(instance_service);
    instance_service = nullptr;
  }
  if (instance_primary) {
    std::error_code ec;
    std::filesystem::remove(instance_socket, ec);
    instance_primary = false;
  }
  if (instance_lock_fd >= 0) {
    close(instance_lock_fd);
    instance_lock_fd = -1;
  }
}

Result<bool> GtkPlatform::acquire_single_instance(const std::string& identifier) {
  if (impl_->instance_primary) return true;
  const auto dir = runtime_dir();
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  }
  if (ec) return fail(fmt::format("single instance: cannot create `{}`: {}", dir.string(), ec.message()));
  const std::string name = socket_name(identifier);
  const auto lock_path = dir / (name + ".lock");
  impl_->instance_socket = dir / (name + ".sock");

  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("single instance: cannot open the lock file: {}", std::strerror(errno)));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return false;
    return fail(fmt::format("single instance: cannot lock: {}", std::strerror(err)));
  }
  impl_->instance_lock_fd = fd;

  // We hold the lock, so a socket file left behind belongs to a process that is gone.
  std::filesystem::remove(impl_->instance_socket, ec);
  GSocketAddress* address = g_unix_socket_address_new(impl_->instance_socket.c_str());
  impl_->instance_service = g_socket_service_new();
  GError* error = nullptr;
  gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(impl_->instance_service), address,
                                                 G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr,
                                                 &error);
  g_object_unref(address);
  if (!added) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    impl_->release_single_instance();
    return fail(fmt::format("single instance: cannot listen: {}", text));
  }
  impl_->instance_primary = true;
  chmod(impl_->instance_socket.c_str(), 0600);
  impl_->instance_cancel = g_cancellable_new();
  g_signal_connect(impl_->instance_service, "incoming", G_CALLBACK(on_incoming), impl_.get());
  g_socket_service_start(impl_->instance_service);
  return true;
}

Result<void> GtkPlatform::forward_to_primary(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  if (impl_->instance_socket.empty()) return fail("single instance: acquire_single_instance was not called");
  GSocketAddress* address = g_unix_socket_address_new(impl_->instance_socket.c_str());
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, 5);
  GError* error = nullptr;
  GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
  g_object_unref(address);
  g_object_unref(client);
  if (!connection) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(fmt::format("single instance: cannot reach the running instance: {}", text));
  }
  // Arguments may carry links with sign-in codes: only hand them to our own user's process.
  if (!peer_is_us(g_socket_connection_get_socket(connection))) {
    g_object_unref(connection);
    return fail("single instance: the running instance belongs to another user");
  }
  Json message;
  message["args"] = args;
  message["cwd"] = cwd.string();
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  gsize written = 0;
  gboolean ok = g_output_stream_write_all(out, text.data(), text.size(), &written, nullptr, &error) &&
                g_io_stream_close(G_IO_STREAM(connection), nullptr, &error);
  g_object_unref(connection);
  if (!ok) {
    std::string reason = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(fmt::format("single instance: cannot send the arguments: {}", reason));
  }
  return {};
}

}  // namespace tessaran::platform::gtk
