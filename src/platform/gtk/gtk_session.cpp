// The system's side of the session: logind's sleep and shutdown signals on the system bus,
// and the application menu's keyboard accelerators.

#include <fmt/format.h>

#include <cctype>

#include "base/log/log.h"
#include "platform/gtk/gtk_impl.h"

namespace tessaran::platform::gtk {

namespace {

constexpr const char* kTarget = "tessaran_desktop_lib::platform::gtk";
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

// Lives until the connection attempt finishes, so a backend gone meanwhile is noticed
// through the cancellable instead of a dangling pointer.
struct Connecting {
  GtkPlatform::Impl* impl;
  GObjectPtr<GCancellable> cancellable;
};

// Turns logind's two signals into host calls. Both carry one boolean, true before the event and
// false after it: PrepareForSleep with false means the machine woke up, PrepareForShutdown with
// true that it is about to go down. The other two combinations are ignored, and a payload of
// another type is dropped before g_variant_get could misread it.
void on_login_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                     GVariant* parameters, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  if (!impl->host || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean starting = FALSE;
  g_variant_get(parameters, "(b)", &starting);
  if (g_strcmp0(signal, "PrepareForSleep") == 0 && !starting) {
    log::info(kTarget, "platform: the system resumed from sleep");
    impl->host->on_system_resume();
  } else if (g_strcmp0(signal, "PrepareForShutdown") == 0 && starting && !impl->session_ended) {
    // Set before the host is called, so a further shutdown notice finds the flag and does not end
    // the session twice.
    impl->session_ended = true;
    log::info(kTarget, "platform: the system is shutting down; ending the session");
    impl->host->on_session_end();
  }
}

void on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
  // Owns the record from here on, so each return below frees it along with its reference to the
  // cancellable.
  std::unique_ptr<Connecting> connecting(static_cast<Connecting*>(data));
  GError* error = nullptr;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_finish(result, &error));
  // Tested before connecting->impl is used: after unwatch_login_manager has cancelled, the backend
  // may be gone. The finish call above still has to run first, to collect the connection or the
  // error.
  if (g_cancellable_is_cancelled(connecting->cancellable.get())) {
    if (error) g_error_free(error);
    return;
  }
  auto* impl = connecting->impl;
  if (!bus) {
    log::info(kTarget, "platform: no system bus, so no resume or shutdown notices: {}",
              error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return;
  }
  impl->system_bus = std::move(bus);
  // Only logind itself may tell us: the bus matches the sender against the name's owner.
  for (const char* signal : {"PrepareForSleep", "PrepareForShutdown"}) {
    impl->login_signals.push_back(
        g_dbus_connection_signal_subscribe(impl->system_bus.get(), kLogin, kLoginManager, signal, kLoginPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_login_signal, impl, nullptr));
  }
}

}  // namespace

// Looks up the bus address at once, then connects in the background; the subscriptions are made
// later, in on_system_bus. A failure at either stage is logged and only costs the resume and
// shutdown notices.
void watch_login_manager(GtkPlatform::Impl& impl) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) {
    log::info(kTarget, "platform: no system bus address: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return;
  }
  // A connection of our own rather than GIO's shared one: that one ends the process when
  // the bus goes away.
  impl.login_cancel = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  // The record holds its own reference to the cancellable, since unwatch_login_manager drops the
  // one in impl while the attempt may still be running. on_system_bus deletes the record.
  auto* connecting = new Connecting{&impl, GObjectPtr<GCancellable>::ref(impl.login_cancel.get())};
  g_dbus_connection_new_for_address(address,
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, impl.login_cancel.get(), on_system_bus, connecting);
  g_free(address);
}

// Covers both stages. While the connection is still being made, the cancel keeps on_system_bus
// away from impl; once it exists, the subscriptions, which carry impl as their data, are removed
// before the connection closes. A second call finds both members empty and does nothing.
void unwatch_login_manager(GtkPlatform::Impl& impl) {
  if (impl.login_cancel) {
    g_cancellable_cancel(impl.login_cancel.get());
    impl.login_cancel.reset();
  }
  if (impl.system_bus) {
    for (guint id : impl.login_signals) g_dbus_connection_signal_unsubscribe(impl.system_bus.get(), id);
    impl.login_signals.clear();
    g_dbus_connection_close(impl.system_bus.get(), nullptr, nullptr, nullptr);
    impl.system_bus.reset();
  }
}

// ---------------------------------------------------------------------------
// Application-menu accelerators

bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  // Cleared first, yet a false return may leave either output partly filled, so callers use them
  // only on true.
  key = 0;
  mods = GdkModifierType(0);
  std::vector<std::string> parts;
  std::string part;
  // For "Ctrl++" the first plus ends the part "Ctrl", and the second finds an empty part and is
  // kept as text, giving "Ctrl" and "+". "Ctrl+" gives the single part "Ctrl", which is then
  // looked up as a key name and refused.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A trailing "+" is the plus key itself ("Ctrl++").
    if (text[i] == '+' && !part.empty()) {
      parts.push_back(part);
      part.clear();
    } else {
      part += text[i];
    }
  }
  if (!part.empty()) parts.push_back(part);
  if (parts.empty()) return false;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Each part but the last must be a modifier, and one unknown word refuses the whole text.
  // "Ctrl+Shift+S" sets the control and shift bits and leaves "S" as the key.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" || m == "primary") {
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    } else if (m == "shift") {
      mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    } else if (m == "alt" || m == "option") {
      mods = GdkModifierType(mods | GDK_MOD1_MASK);
    } else if (m == "super" || m == "meta" || m == "cmd" || m == "command") {
      mods = GdkModifierType(mods | GDK_SUPER_MASK);
    } else {
      return false;
    }
  }
  const std::string& name = parts.back();
  // Counts characters, not bytes, so an accented letter takes this path too. The key is lowered so
  // that "Ctrl+S" and "Ctrl+s" are the same shortcut; Shift counts only when written as a
  // modifier.
  if (g_utf8_strlen(name.c_str(), -1) == 1) {
    key = gdk_keyval_to_lower(gdk_unicode_to_keyval(g_utf8_get_char(name.c_str())));
    return key != 0;
  }
  static const std::pair<const char*, const char*> kNames[] = {
      {"plus", "plus"},           {"minus", "minus"},   {"equal", "equal"},
      {"space", "space"},         {"tab", "Tab"},       {"enter", "Return"},
      {"return", "Return"},       {"escape", "Escape"}, {"esc", "Escape"},
      {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"},
      {"home", "Home"},           {"end", "End"},       {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},  {"up", "Up"},         {"down", "Down"},
      {"left", "Left"},           {"right", "Right"},   {"comma", "comma"},
      {"period", "period"},       {"slash", "slash"},   {"semicolon", "semicolon"},
  };
  const std::string wanted = lower(name);
  for (const auto& [ours, gdk] : kNames) {
    if (wanted == ours) key = gdk_keyval_from_name(gdk);
  }
  // Function keys and anything GDK names the same way ("F5").
  if (key == 0) key = gdk_keyval_from_name(name.c_str());
  // gdk_keyval_from_name answers VoidSymbol, not 0, for a name it does not know, so both values
  // are refused.
  return key != 0 && key != GDK_KEY_VoidSymbol;
}

namespace {

// Keeps the item's id rather than a pointer to it, because app_menu can be replaced while a
// closure is still alive.
struct AccelTarget {
  GtkPlatform::Impl* impl;
  std::string id;
};

// Looks the item up at each key press, so the enabled state is the one the menu has now. FALSE
// tells GTK that the key was not used here.
gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* target = static_cast<AccelTarget*>(data);
  const MenuItem* item = target->impl->app_menu.find(target->id);
  // A disabled item's shortcut does nothing, as its menu entry would.
  if (!item || !item->enabled || !target->impl->host) return FALSE;
  if (item->kind == MenuItem::Kind::Standard) {
    perform_standard(*target->impl, item->standard);
  } else {
    target->impl->host->on_menu_event(target->id);
  }
  return TRUE;
}

// Walks the menu depth first. A submenu is entered before the skip below, so its children get
// their keys even when it has none itself. An item without an id is passed over because
// on_accelerator finds items by id.
void connect_accelerators(GtkPlatform::Impl& impl, GtkAccelGroup* group, const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Submenu) connect_accelerators(impl, group, item.items);
    if (item.accelerator.empty() || item.id.empty()) continue;
    guint key = 0;
    GdkModifierType mods{};
    if (!parse_accelerator(item.accelerator, key, mods)) {
      log::warn(kTarget, "platform: menu item `{}` has an accelerator GTK cannot use: {}", item.id, item.accelerator);
      continue;
    }
    // The closure owns the AccelTarget and deletes it when the closure itself is finalized.
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), new AccelTarget{&impl, item.id},
                                       [](gpointer p, GClosure*) { delete static_cast<AccelTarget*>(p); });
    gtk_accel_group_connect(group, key, mods, GTK_ACCEL_VISIBLE, closure);
  }
}

}  // namespace

// Builds a fresh group from app_menu and swaps it in on each window. impl.accel_group is replaced
// last, because the loop needs the old group to take it off; on the first call there is none.
void install_app_accelerators(GtkPlatform::Impl& impl) {
  auto group = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  connect_accelerators(impl, group.get(), impl.app_menu.items());
  for (auto& [label, record] : impl.windows) {
    if (impl.accel_group) gtk_window_remove_accel_group(GTK_WINDOW(record.window), impl.accel_group.get());
    gtk_window_add_accel_group(GTK_WINDOW(record.window), group.get());
  }
  impl.accel_group = std::move(group);
}

// Gives one more window the shortcuts already in force; before a menu has been set it does
// nothing.
void attach_app_accelerators(GtkPlatform::Impl& impl, GtkWidget* window) {
  if (impl.accel_group) gtk_window_add_accel_group(GTK_WINDOW(window), impl.accel_group.get());
}

}  // namespace tessaran::platform::gtk
