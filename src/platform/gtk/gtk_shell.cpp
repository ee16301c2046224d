// Shell surfaces (menus, tray, dialogs, clipboard, toasts, opener) and system facts on
// GTK, AppIndicator, libnotify and GIO.

#include <fmt/format.h>
#include <libnotify/notify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/app_dirs.h"
#include "base/json_file.h"
#include "base/log/log.h"
#include "base/system_call.h"
#include "platform/gtk/gtk_impl.h"

namespace tessaran::platform::gtk {

namespace {

constexpr const char* kTarget = "tessaran_desktop_lib::platform::gtk";

// One per clickable widget, deleted by the signal connection's destroy notify. It holds a copy of
// the id, so the Menu the widget was built from may go away first.
struct MenuClick {
  GtkPlatform::Impl* impl;
  std::string id;
};

// A popup's click is kept until the popup call returned; others are posted.
void report_click(GtkPlatform::Impl* impl, const std::string& id) {
  // popup_clicks points at a vector on the stack of do_popup_menu and is non-null only while that
  // call runs. Clicks from the tray menus that arrive in that time land in the same vector and are
  // posted with the others.
  if (impl->popup_clicks != nullptr) return impl->popup_clicks->push_back(id);
  impl->tasks->post([impl, id] {
    if (impl->host) impl->host->on_menu_event(id);
  });
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* click = static_cast<MenuClick*>(data);
  report_click(click->impl, click->id);
}

// The item is passed on as a plain activation, so the host learns only the id and not the new
// check state.
void on_check_toggled(GtkCheckMenuItem* item, gpointer data) {
  // Toggling happens when the user clicks; our own set_active while building is not a click.
  if (g_object_get_data(G_OBJECT(item), "tessaran-building")) return;
  on_item_activate(GTK_MENU_ITEM(item), data);
}

// The active window of ours, if any.
GtkWindow* active_window(GtkPlatform::Impl& impl) {
  // Searches only the windows recorded in impl. The result is null when another program, or a
  // window that is not recorded, has the focus, and callers treat that as nothing to do.
  for (auto& [label, record] : impl.windows) {
    if (gtk_window_is_active(GTK_WINDOW(record.window))) return GTK_WINDOW(record.window);
  }
  return nullptr;
}

// The webview that has the keyboard focus inside the active window.
WebKitWebView* focused_webview(GtkPlatform::Impl& impl) {
  GtkWindow* window = active_window(impl);
  if (!window) return nullptr;
  GtkWidget* focus = gtk_window_get_focus(window);
  // Climbs from the focused widget to the first web view around it, starting with the widget
  // itself. With no focus the loop does not run and the result is null.
  for (GtkWidget* w = focus; w; w = gtk_widget_get_parent(w)) {
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  }
  return nullptr;
}

struct StandardClick {
  GtkPlatform::Impl* impl;
  StandardItem action;
};

void on_standard_activate(GtkMenuItem*, gpointer data) {
  auto* click = static_cast<StandardClick*>(data);
  // The values are copied out before posting: the click record dies with its menu widget, which
  // may be destroyed before the task runs.
  GtkPlatform::Impl* impl = click->impl;
  const StandardItem action = click->action;
  // After the menu closed, so the active window is the one the user was in.
  impl->tasks->post([impl, action] { perform_standard(*impl, action); });
}

// An item with a small RGBA picture before its literal label.
GtkWidget* icon_item(const MenuItem& item) {
  GtkWidget* widget = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // Widened to size_t before multiplying, so the product is not computed in a narrower type. A 16
  // by 16 picture must hold 16 * 16 * 4 = 1024 bytes; with any other size the picture is left out
  // and the item shows its label alone, since the pixbuf would read past the buffer.
  const std::size_t expected = static_cast<std::size_t>(item.icon_width) * item.icon_height * 4;
  if (item.icon_width > 0 && item.icon_height > 0 && item.icon_rgba.size() == expected) {
    // The bytes are copied, so the pixbuf does not depend on the item's own buffer. The last
    // argument below is the row length: four bytes a pixel with no padding, 64 for a width of 16.
    BytesPtr bytes(g_bytes_new(item.icon_rgba.data(), item.icon_rgba.size()));
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(item.icon_width),
                                  static_cast<int>(item.icon_height), static_cast<int>(item.icon_width * 4)));
    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pixbuf.get()), FALSE, FALSE, 0);
  }
  GtkWidget* label = gtk_label_new(item.text.c_str());
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(widget), box);
  return widget;
}

// The item's shortcut, drawn at the right of its label as GTK does in menus. Only a hint:
// the keys themselves are the windows' accelerators.
void show_accelerator_hint(GtkWidget* widget, const std::string& accelerator) {
  if (accelerator.empty()) return;
  guint key = 0;
  GdkModifierType mods{};
  // Text that does not parse just leaves the item without a hint; connect_accelerators is where
  // the application menu's bad shortcuts are logged.
  if (!parse_accelerator(accelerator, key, mods)) return;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  // Items made with a label have an accel label as their child. An icon item holds a box and a
  // separator has no such label, so neither gets a hint.
  if (child && GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
}

// Turns each item into a widget in menu order and calls itself for submenus. The first switch
// picks the widget, and the part after it adds what the kinds share: sensitivity, shortcut hint
// and click handler. A new kind needs a case in the switch, because the lines below use widget
// without a null check.
void append_items(GtkPlatform::Impl& impl, GtkWidget* menu, const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Check:
        // Labels are shown as written: no mnemonics, no markup.
        widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        g_object_set_data(G_OBJECT(widget), "tessaran-building", GINT_TO_POINTER(1));
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        g_object_set_data(G_OBJECT(widget), "tessaran-building", nullptr);
        break;
      case MenuItem::Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        append_items(impl, sub, item.items);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        break;
      }
      case MenuItem::Kind::Icon:
        widget = icon_item(item);
        break;
      case MenuItem::Kind::Item:
      case MenuItem::Kind::Standard:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    show_accelerator_hint(widget, item.accelerator);
    // Standard items carry an action that perform_standard runs here, while the other clickable
    // kinds carry an id for the host. Separators and submenus get no handler at all.
    if (item.kind == MenuItem::Kind::Standard) {
      auto* click = new StandardClick{&impl, item.standard};
      auto free_click = [](gpointer p, GClosure*) { delete static_cast<StandardClick*>(p); };
      // The destroy notify deletes the record when the handler goes away with its widget, so
      // nothing else may free it.
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_standard_activate), click, free_click, GConnectFlags{});
    } else if (item.kind == MenuItem::Kind::Item || item.kind == MenuItem::Kind::Check ||
               item.kind == MenuItem::Kind::Icon) {
      auto* click = new MenuClick{&impl, item.id};
      auto free_click = [](gpointer p, GClosure*) { delete static_cast<MenuClick*>(p); };
      // Check items listen to "toggled" rather than "activate", so on_check_toggled can leave out
      // changes made while the menu is being built.
      if (item.kind == MenuItem::Kind::Check) {
        g_signal_connect_data(widget, "toggled", G_CALLBACK(on_check_toggled), click, free_click, GConnectFlags{});
      } else {
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), click, free_click, GConnectFlags{});
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
}

// A logical coordinate as GTK's int, clamped first: converting a double outside the int
// range is undefined.
int clamp_to_int(double value) {
  // Only NaN differs from itself. It has to be caught before the clamp, which would pass it
  // through to the undefined cast.
  if (!(value == value)) return 0;  // NaN
  // Both int limits fit a double exactly, so the clamped value always converts: 3e9 becomes
  // 2147483647 and 12.7 is cut to 12.
  constexpr double kLow = static_cast<double>(std::numeric_limits<int>::min());
  constexpr double kHigh = static_cast<double>(std::numeric_limits<int>::max());
  return static_cast<int>(std::clamp(value, kLow, kHigh));
}

// An AppIndicator that never falls back to a GtkStatusIcon: where no StatusNotifier host
// runs (GNOME without a tray extension) that icon has no place to show under Wayland and
// only warns. The item stays on the bus, so a host that comes later still shows it.
struct TrayIndicator {
  // GObject needs the parent instance as the first member, because a pointer to this type is also
  // used as a pointer to AppIndicator. The class struct below follows the same rule.
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

void tray_indicator_class_init(TrayIndicatorClass* klass) {
  // Clearing the slots changes this subclass's copy of the class table only; an ordinary
  // AppIndicator keeps its fallback.
  APP_INDICATOR_CLASS(klass)->fallback = nullptr;
  APP_INDICATOR_CLASS(klass)->unfallback = nullptr;
}

// Nothing to set up, but G_DEFINE_TYPE refers to the function by this name.
void tray_indicator_init(TrayIndicator*) {}

}  // namespace

// Runs a built-in action on whatever is active at the moment of the call, for both menu clicks and
// keyboard shortcuts. Except for Quit, which goes to the host, each action needs an active window
// of ours, and the editing ones a focused web view in it; without that the call does nothing.
void perform_standard(GtkPlatform::Impl& impl, StandardItem action) {
  switch (action) {
    case StandardItem::Quit:
      if (impl.host) impl.host->on_quit_requested();
      return;
    case StandardItem::Cut:
    case StandardItem::Copy:
    case StandardItem::Paste: {
      WebKitWebView* view = focused_webview(impl);
      if (!view) return;
      const char* command = action == StandardItem::Cut    ? WEBKIT_EDITING_COMMAND_CUT
                            : action == StandardItem::Copy ? WEBKIT_EDITING_COMMAND_COPY
                                                           : WEBKIT_EDITING_COMMAND_PASTE;
      webkit_web_view_execute_editing_command(view, command);
      return;
    }
    case StandardItem::FullScreen: {
      GtkWindow* window = active_window(impl);
      if (!window) return;
      // Null until the window is realized, which then counts as not full screen. The state is read
      // from GDK at each call, so a change made by the window manager is seen and the action
      // toggles from the real state.
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
      const bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      full ? gtk_window_unfullscreen(window) : gtk_window_fullscreen(window);
      return;
    }
    case StandardItem::Minimize:
      if (GtkWindow* window = active_window(impl)) gtk_window_iconify(window);
      return;
    case StandardItem::Maximize:
      if (GtkWindow* window = active_window(impl)) {
        gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
      }
      return;
  }
}

// Builds the whole widget tree anew. GtkMenu's show_all shows the children and leaves the menu
// itself hidden, and do_popup_menu relies on that when it reads the menu's visibility to learn
// whether the popup opened.
GtkWidget* build_gtk_menu(GtkPlatform::Impl& impl, const Menu& menu) {
  GtkWidget* widget = gtk_menu_new();
  append_items(impl, widget, menu.items());
  gtk_widget_show_all(widget);
  return widget;
}

// ---------------------------------------------------------------------------
// Menus and tray

Result<void> GtkPlatform::do_set_app_menu(const Menu& menu) {
  // No menubar is shown; the menu lives on as the windows' keyboard accelerators.
  impl_->app_menu = menu;
  // Has to follow the assignment above: the new accelerators are read from impl_->app_menu, and
  // their handlers look items up there too.
  install_app_accelerators(*impl_);
  return {};
}

// Shows the menu and returns only once it is closed. The clicks are collected in a local vector
// meanwhile and posted at the end. A menu closed without a choice is a success with no event,
// while a wait past user_wait_limit closes the menu and returns an error.
Result<void> GtkPlatform::do_popup_menu(const std::string& window_label, const Menu& menu, LogicalPoint position) {
  auto w = impl_->need_window(window_label);
  if (!w) return propagate(w);
  GtkWidget* widget = build_gtk_menu(*impl_, menu);
  gtk_menu_attach_to_widget(GTK_MENU(widget), (*w)->overlay, nullptr);
  GdkWindow* gdk_window = gtk_widget_get_window((*w)->overlay);
  if (!gdk_window) {
    // This return comes before the normal cleanup at the end, so the menu is destroyed here.
    gtk_widget_destroy(widget);
    return fail(fmt::format("window `{}` is not shown", window_label));
  }
  // Item clicks arrive on "activate" before "deactivate" ends the nested loop; they are
  // posted, so the caller sees them after this returned.
  bool closed = false;
  std::vector<std::string> clicks;
  // From here on report_click writes to the local vector. The pointer has to be cleared before
  // this method returns, so an early return added below must do that too.
  impl_->popup_clicks = &clicks;
  SignalConnection deactivated(
      widget,
      g_signal_connect(widget, "deactivate",
                       G_CALLBACK(+[](GtkMenuShell*, gpointer done) { *static_cast<bool*>(done) = true; }), &closed));
  // The position is relative to the overlay's GDK window. A rectangle of one pixel with both
  // gravities at north west puts the menu's top left corner at that point.
  GdkRectangle rect{clamp_to_int(position.x), clamp_to_int(position.y), 1, 1};
  // The page asks for its menu after the press that opened it was handled: without that
  // press GTK takes the button's release as a click outside the menu, and a press-drag-release
  // onto an item chooses nothing.
  GdkEvent* current = gtk_get_current_event();
  // gtk_get_current_event hands over a copy that is freed below, whereas last_press stays with the
  // window record and must not be freed here.
  const GdkEvent* trigger = current ? current : (*w)->last_press.get();
  gtk_menu_popup_at_rect(GTK_MENU(widget), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  if (!gtk_widget_get_visible(widget) && trigger != nullptr) {
    // A press older than another program's grab cannot take the pointer.
    gtk_menu_popup_at_rect(GTK_MENU(widget), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           nullptr);
  }
  if (current) gdk_event_free(current);
  bool answered = true;
  // When neither attempt opened the menu there is no closing to wait for, so the wait is skipped;
  // it would otherwise run to the full limit.
  if (gtk_widget_get_visible(widget)) {
    answered = impl_->wait_for([&] { return closed; }, impl_->options.user_wait_limit);
    if (!answered) gtk_menu_popdown(GTK_MENU(widget));
  }
  // Let a pending "activate" run before the caller goes on (bounded: sources that keep
  // coming back must not hold the caller).
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  // The handler writes to the local variable closed, so it is removed before the menu is destroyed
  // and before this frame ends.
  deactivated.disconnect();
  gtk_widget_destroy(widget);
  // Cleared only after the pending events have run and the menu is destroyed, so a click delivered
  // late still reaches the vector. Clicks after this line are posted directly.
  impl_->popup_clicks = nullptr;
  // Posted now, so the caller sees them after this returned (and after what it releases).
  for (auto& id : clicks) {
    // Clicks are posted even when the wait timed out. The host is tested when the task runs, not
    // now, because it may be gone by then.
    impl_->tasks->post([impl = impl_.get(), id = std::move(id)] {
      if (impl->host) impl->host->on_menu_event(id);
    });
  }
  if (!answered) return fail("the popup menu got no answer in time");
  return {};
}

namespace {

// The tray's pictures: a folder only we may write to.
Result<std::filesystem::path> tray_icon_folder(GtkPlatform::Impl& impl) {
  // Creates the folder if needed and returns its path, so callers can use it both as the icon
  // theme path and as the place to write to. It may be called any number of times.
  std::filesystem::path folder = impl.options.data_dir / "tray-icons";
  auto made = sys::checked(g_mkdir_with_parents(folder.c_str(), 0700));
  // Creating the folder leaves the mode of one that already exists as it is, so the mode is set
  // again in either case.
  if (made) made = sys::checked(::chmod(folder.c_str(), 0700));
  if (!made) return fail(fmt::format("tray icon: {}", made.error().message()));
  return folder;
}

}  // namespace

Result<void> GtkPlatform::do_create_tray(const TraySpec& spec) {
  // A duplicate id is refused rather than replaced; the tray that is already there stays as it is.
  if (impl_->trays.contains(spec.id)) return fail(fmt::format("tray `{}` already exists", spec.id));
  auto record = std::make_unique<TrayRecord>();
  record->id = spec.id;
  record->icon_name = spec.icon_name;
  // Asked now so the log tells, once, when nothing will show the item.
  (void)impl_->tray_host_present();
  // The folder of the pictures `set_tray_icon` writes, given to hosts as the item's icon theme
  // path once, from the start: hosts such as swaybar look an icon up by name, in the theme and
  // in that folder, and draw no file path.
  auto folder = tray_icon_folder(*impl_);
  // Leaves before anything is stored: the record enters impl_->trays only at the end, so a failed
  // call adds no half-made tray and the same id can be tried again.
  if (!folder) return propagate(folder);
  record->indicator = GObjectPtr<AppIndicator>::adopt(
      APP_INDICATOR(g_object_new(tray_indicator_get_type(), "id", spec.id.c_str(), "category", "ApplicationStatus",
                                 "icon-name", spec.icon_name.c_str(), "icon-theme-path", folder->c_str(), nullptr)));
  app_indicator_set_title(record->indicator.get(), spec.tooltip.c_str());
  // The record keeps the menu pointer beside the indicator that shows it. do_set_tray_menu
  // replaces both in the same order.
  record->menu = build_gtk_menu(*impl_, spec.menu);
  app_indicator_set_menu(record->indicator.get(), GTK_MENU(record->menu));
  app_indicator_set_status(record->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  // The panel, not the program, handles clicks on an AppIndicator: a left click always opens
  // the menu, and no click reaches us as an event.
  if (!spec.menu_on_left_click) {
    log::info(kTarget, "platform: tray `{}`: the desktop's indicator always opens the menu on a left click", spec.id);
  }
  impl_->trays[spec.id] = std::move(record);
  return {};
}

// The menu is rebuilt as a whole rather than changed in place, so check marks, labels and enabled
// states all come from the new Menu.
Result<void> GtkPlatform::do_set_tray_menu(const std::string& tray_id, const Menu& menu) {
  auto it = impl_->trays.find(tray_id);
  if (it == impl_->trays.end()) return fail(not_found("tray", tray_id));
  it->second->menu = build_gtk_menu(*impl_, menu);
  app_indicator_set_menu(it->second->indicator.get(), GTK_MENU(it->second->menu));
  return {};
}

Result<void> GtkPlatform::do_set_tray_tooltip(const std::string& tray_id, const std::string& text) {
  auto it = impl_->trays.find(tray_id);
  if (it == impl_->trays.end()) return fail(not_found("tray", tray_id));
  // AppIndicator has no tooltip; its title is what hosts show on hover.
  app_indicator_set_title(it->second->indicator.get(), text.c_str());
  return {};
}

// Picks one of two sources. If the current icon theme has the tray's icon_name, that icon is used
// and the pixels passed in are ignored; otherwise they are saved as a PNG in the tray folder and
// shown by file name.
Result<void> GtkPlatform::do_set_tray_icon(const std::string& tray_id, const Bytes& rgba, std::uint32_t width,
                                           std::uint32_t height) {
  auto it = impl_->trays.find(tray_id);
  if (it == impl_->trays.end()) return fail(not_found("tray", tray_id));
  // The installed theme's icon where there is one (the package installs it).
  if (!it->second->icon_name.empty() &&
      gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), it->second->icon_name.c_str())) {
    app_indicator_set_icon_full(it->second->indicator.get(), it->second->icon_name.c_str(), "Tessaran");
    return {};
  }
  // Else one PNG per picture in the item's icon theme path, named by its pixels.
  auto folder_made = tray_icon_folder(*impl_);
  if (!folder_made) return propagate(folder_made);
  const std::filesystem::path folder = *folder_made;
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a over the pixels names the picture
  // The name follows from the pixels and the size, so the same picture maps to the same file and
  // is written over, while a changed picture gets a new name and the indicator sees a change. The
  // size is part of it because 16 by 32 and 32 by 16 pictures both hold 2048 bytes, which could be
  // identical.
  for (auto byte : rgba) hash = (hash ^ byte) * 1099511628211ULL;
  const std::string name = fmt::format("tray-{:016x}-{}x{}", hash, width, height);
  const std::filesystem::path file = folder / (name + ".png");
  BytesPtr bytes(g_bytes_new(rgba.data(), rgba.size()));
  // The row length is four bytes a pixel, so rgba is expected as tightly packed rows of 8-bit
  // channels: 88 bytes a row for a width of 22.
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                static_cast<int>(height), static_cast<int>(width) * 4));
  GError* error = nullptr;
  // The file must be complete before the indicator is given its name below, because a host may
  // look for it as soon as it hears of the change.
  const gboolean saved = gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(fmt::format("tray icon: {}", text));
  }
  // By name, found in the icon theme path the item was made with (never changed after).
  app_indicator_set_icon_full(it->second->indicator.get(), name.c_str(), "Tessaran");
  return {};
}

// Passive hides the item but keeps the indicator, its menu and its icon, so showing it again needs
// no rebuilding.
Result<void> GtkPlatform::do_set_tray_visible(const std::string& tray_id, bool visible) {
  auto it = impl_->trays.find(tray_id);
  if (it == impl_->trays.end()) return fail(not_found("tray", tray_id));
  app_indicator_set_status(it->second->indicator.get(),
                           visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

// ---------------------------------------------------------------------------
// Dialogs

namespace {
// A missing label and a label that matches no window both give null. The dialog then opens without
// a parent instead of failing.
GtkWindow* parent_of(GtkPlatform::Impl& impl, const std::optional<std::string>& label) {
  if (!label) return nullptr;
  auto* w = impl.window(*label);
  return w ? GTK_WINDOW(w->window) : nullptr;
}

// A dialog's answer, given by its "response" signal.
struct DialogAnswer {
  bool done = false;
  // Not read as an answer: the waiting code looks at response only after done has become true.
  int response = GTK_RESPONSE_NONE;
};
// The sender is a plain pointer because two kinds connect here, GtkNativeDialog from run_native
// and GtkDialog from do_message_box. Both send the response as an int.
void on_dialog_response(gpointer, int response, gpointer data) {
  auto* answer = static_cast<DialogAnswer*>(data);
  answer->response = response;
  answer->done = true;
}

// Shows a native dialog and waits for the user's answer within the limit; past it the
// dialog goes away and the call fails.
Result<int> run_native(GtkPlatform::Impl& impl, GtkNativeDialog* dialog, const char* what) {
  DialogAnswer answer;
  gtk_native_dialog_set_modal(dialog, TRUE);
  SignalConnection responded(dialog, g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), &answer));
  gtk_native_dialog_show(dialog);
  const bool answered = impl.wait_for([&] { return answer.done; }, impl.options.user_wait_limit);
  // The handler points at the local answer, so it is cut off before either return. The dialog
  // itself belongs to the caller and outlives this call.
  responded.disconnect();
  if (!answered) {
    gtk_native_dialog_hide(dialog);
    return fail(fmt::format("the {} got no answer in time", what));
  }
  return answer.response;
}
}  // namespace

// Returns true for the OK or Yes response and false for any other, including the one GTK sends
// when the window is closed. Running out of time is an error, so a caller can tell it from a
// refusal.
Result<bool> GtkPlatform::do_message_box(const MessageBoxSpec& spec) {
  GtkMessageType type = spec.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : spec.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                            : GTK_MESSAGE_INFO;
  // One custom label is enough to build all the buttons by hand; the stock set is then switched
  // off, or its buttons would appear beside ours.
  const bool custom = spec.ok_label.has_value() || spec.cancel_label.has_value();
  GtkButtonsType buttons = custom                                     ? GTK_BUTTONS_NONE
                           : spec.buttons == MessageButtons::Ok       ? GTK_BUTTONS_OK
                           : spec.buttons == MessageButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                      : GTK_BUTTONS_YES_NO;
  // "%s" keeps the body literal: no printf directives or markup from the text.
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(*impl_, spec.parent_label), GTK_DIALOG_MODAL, type, buttons,
                                             "%s", spec.body.c_str());
  if (custom) {
    // Plain labels (no mnemonics), in the order given; the first one answers true.
    auto add = [&](const std::string& label, GtkResponseType response) {
      GtkWidget* button = gtk_button_new_with_label(label.c_str());
      gtk_widget_show(button);
      gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
    };
    // Labels left out get the default for the button set. YesNo with only ok_label "Delete" gives
    // "Delete", which answers Yes, and "No". With the Ok set there is one button, and a
    // cancel_label is not used.
    const bool yes_no = spec.buttons == MessageButtons::YesNo;
    add(spec.ok_label.value_or(yes_no ? "Yes" : "OK"), yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    if (spec.buttons != MessageButtons::Ok) {
      add(spec.cancel_label.value_or(yes_no ? "No" : "Cancel"), yes_no ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL);
    }
  }
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  DialogAnswer answer;
  // Closing the dialog destroys it; our reference keeps it valid until we are done.
  const auto held = GObjectPtr<GtkWidget>::ref(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  SignalConnection responded(dialog, g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), &answer));
  gtk_widget_show(dialog);
  const bool answered = impl_->wait_for([&] { return answer.done; }, impl_->options.user_wait_limit);
  responded.disconnect();
  // Needed after a timeout too, when the dialog is still on screen. The reference in held lets
  // this run even if the dialog has already been destroyed.
  gtk_widget_destroy(dialog);
  if (!answered) return fail("the message box got no answer in time");
  // Custom buttons use the same response codes as the stock ones, so this test covers both.
  return answer.response == GTK_RESPONSE_OK || answer.response == GTK_RESPONSE_YES;
}

// Three outcomes: a path, an empty optional when the user cancels, and an error when run_native
// gives up. Callers must test the Result before the optional.
Result<std::optional<std::filesystem::path>> GtkPlatform::do_pick_folder(const FolderPickSpec& spec) {
  const auto owned = GObjectPtr<GtkFileChooserNative>::adopt(
      gtk_file_chooser_native_new(spec.title.c_str(), parent_of(*impl_, spec.parent_label),
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
  GtkFileChooserNative* chooser = owned.get();
  if (spec.start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), spec.start_folder->c_str());
  std::optional<std::filesystem::path> out;
  auto response = run_native(*impl_, GTK_NATIVE_DIALOG(chooser), "folder picker");
  if (!response) return propagate(response);
  if (*response == GTK_RESPONSE_ACCEPT) {
    // Null when the chosen folder has no local path, which ends as an empty result like a cancel.
    // The returned string is ours to free.
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      out = std::filesystem::path(name);
      g_free(name);
    }
  }
  return out;
}

namespace {
// "*.[jJ][pP][gG]": GTK's patterns are case-sensitive, and "PHOTO.JPG" is a JPEG too.
std::string case_insensitive_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // Goes through unsigned char because tolower and toupper are undefined for negative values,
    // which a plain char can hold.
    const auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Characters without two cases are copied as they are: "mp4" becomes "*.[mM][pP]4".
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}
}  // namespace

// A cancelled dialog gives an empty vector and success, so emptiness is how callers see that
// nothing was picked. With multiple off the vector holds one path at most.
Result<std::vector<std::filesystem::path>> GtkPlatform::do_pick_files(const FilePickSpec& spec) {
  const auto owned = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      spec.title.c_str(), parent_of(*impl_, spec.parent_label), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
  GtkFileChooserNative* chooser = owned.get();
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), spec.multiple);
  if (spec.start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), spec.start_folder->c_str());
  // Extensions are expected without their dot, since the pattern adds "*." itself. The patterns of
  // one filter are alternatives, and the chooser takes ownership of each filter added to it.
  for (const auto& f : spec.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  std::vector<std::filesystem::path> out;
  auto response = run_native(*impl_, GTK_NATIVE_DIALOG(chooser), "file picker");
  if (!response) return propagate(response);
  if (*response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    // Each name is copied into a path before the list and its strings are freed together.
    for (GSList* it = names; it; it = it->next) out.emplace_back(static_cast<char*>(it->data));
    g_slist_free_full(names, g_free);
  }
  return out;
}

// Only asks for a name; nothing is written here. Works like do_pick_folder in its three outcomes,
// with filters built as in do_pick_files.
Result<std::optional<std::filesystem::path>> GtkPlatform::do_pick_save_file(const SaveFileSpec& spec) {
  const auto owned = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      spec.title.c_str(), parent_of(*impl_, spec.parent_label), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
  GtkFileChooserNative* chooser = owned.get();
  // GTK asks the user before accepting the name of an existing file, so an accepted path may well
  // exist already.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (spec.start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), spec.start_folder->c_str());
  if (!spec.default_name.empty())
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), spec.default_name.c_str());
  for (const auto& f : spec.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  std::optional<std::filesystem::path> out;
  auto response = run_native(*impl_, GTK_NATIVE_DIALOG(chooser), "save dialog");
  if (!response) return propagate(response);
  if (*response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      out = std::filesystem::path(name);
      g_free(name);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Clipboard

Result<void> GtkPlatform::do_clipboard_write_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // Asks the desktop to keep a copy, so the text can still be pasted after this program has ended.
  gtk_clipboard_store(clipboard);
  return {};
}

// Asks the clipboard's owner, which may be another program, and waits for the reply. A clipboard
// without text is a success with an empty string; only an owner that does not answer within
// engine_wait_limit is an error.
Result<std::string> GtkPlatform::do_clipboard_read_text() {
  struct Read {
    bool done = false;
    std::string text;
  };
  // Shared with the callback, which may come after a wait that gave up.
  auto read = std::make_shared<Read>();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer data) {
        // Takes over the heap-allocated shared_ptr passed as data and frees it when the callback
        // ends. The Read it shares lives on until both this copy and the one in the waiting method
        // are gone, whichever comes last.
        std::unique_ptr<std::shared_ptr<Read>> share(static_cast<std::shared_ptr<Read>*>(data));
        (*share)->text = text ? text : "";
        (*share)->done = true;
      },
      new std::shared_ptr<Read>(read));
  if (!impl_->wait_for([&] { return read->done; }, impl_->options.engine_wait_limit)) {
    return fail("clipboard: the owner of the clipboard did not answer in time");
  }
  return read->text;
}

namespace {
// The same files in two formats, prepared up front because the clipboard asks for them later,
// possibly many times.
struct FileClip {
  std::string gnome;     // x-special/gnome-copied-files
  std::string uri_list;  // text/uri-list
};
}  // namespace

// All or nothing: the first path that cannot become a URI ends the call before the clipboard is
// touched, so its old content stays.
Result<void> GtkPlatform::do_clipboard_write_files(const std::vector<std::filesystem::path>& paths) {
  auto* clip = new FileClip;
  clip->gnome = "copy";
  for (const auto& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) {
      delete clip;
      return fail(fmt::format("clipboard: `{}` is not an absolute path", path.string()));
    }
    // For /a and /b the first text is "copy", then each URI on a line of its own with no line
    // break at the end; the second has each URI followed by a carriage return and line feed. The
    // word "copy" tells the pasting file manager not to move the files.
    clip->gnome += std::string("\n") + uri;
    clip->uri_list += std::string(uri) + "\r\n";
    g_free(uri);
  }
  // The last number of each entry comes back as info in the callback below, where 0 selects the
  // gnome text and 1 the URI list. The two places have to change together.
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("x-special/gnome-copied-files"), 0, 0},
                                     {const_cast<gchar*>("text/uri-list"), 0, 1}};
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // On success the clipboard owns clip until something else takes its place, and then the second
  // callback deletes it. That is why clip is a raw pointer and not a local object.
  bool ok = gtk_clipboard_set_with_data(
      clipboard, targets, 2,
      [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
        auto* c = static_cast<FileClip*>(user);
        const std::string& text = info == 0 ? c->gnome : c->uri_list;
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
      },
      [](GtkClipboard*, gpointer user) { delete static_cast<FileClip*>(user); }, clip);
  if (!ok) {
    // When taking the clipboard fails GTK calls neither callback, so clip has to be deleted here.
    delete clip;
    return fail("clipboard: could not take the clipboard");
  }
  return {};
}

// ---------------------------------------------------------------------------
// Notifications

namespace {
// A toast may outlive the backend (it lives until the server closes it): then `teardown`
// says so, and `impl` must not be touched.
struct ToastData {
  GtkPlatform::Impl* impl;
  GObjectPtr<GCancellable> teardown;
  Json extra;
};

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";

// Whether the session bus has a notification server or can start one; else why not.
Result<void> find_notification_server() {
  GError* error = nullptr;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(fmt::format("no session bus: {}", text));
  }
  // Gives null on any error, including no reply within 2000 ms, and callers read that as no. With
  // both questions unanswered the search therefore takes about four seconds at most once the bus
  // is connected.
  auto ask = [&](const char* method, GVariant* parameters, const char* type) {
    return VariantPtr(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE(type),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  };
  bool found = false;
  if (auto owned = ask("NameHasOwner", g_variant_new("(s)", kNotificationsName), "(b)")) {
    gboolean has_owner = FALSE;
    g_variant_get(owned.get(), "(b)", &has_owner);
    found = has_owner != FALSE;
  }
  if (!found) {
    if (auto names = ask("ListActivatableNames", nullptr, "(as)")) {
      // The iterator is ours to free, but "&s" only borrows each name from the reply, so names has
      // to stay alive during the loop.
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names.get(), "(as)", &iter);
      while (!found && g_variant_iter_next(iter, "&s", &name)) found = g_strcmp0(name, kNotificationsName) == 0;
      g_variant_iter_free(iter);
    }
  }
  if (!found) return fail("nothing owns or can start org.freedesktop.Notifications");
  return {};
}

}  // namespace

bool GtkPlatform::Impl::tray_host_present() {
  // Probed once for each Impl and then remembered, so the log line appears once and later calls
  // cost nothing. A host that starts afterwards does not change the answer.
  std::call_once(tray_host_probe, [this] {
    GError* error = nullptr;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (error) g_error_free(error);
    if (bus) {
      // The no-auto-start flag keeps the question from launching a watcher that is not running; no
      // watcher then counts as no host.
      VariantPtr answer(g_dbus_connection_call_sync(
          bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
          "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr));
      if (answer) {
        GVariant* inner = nullptr;
        g_variant_get(answer.get(), "(v)", &inner);
        VariantPtr value(inner);
        // The property arrives wrapped in a variant of any type, so its type is tested before the
        // boolean is read.
        tray_host = value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
                    g_variant_get_boolean(value.get()) != FALSE;
      }
    }
    if (!tray_host) {
      log::info(kTarget, "platform: no StatusNotifier host on the session bus; this desktop shows no tray icon");
    }
  });
  return tray_host;
}

bool GtkPlatform::Impl::notifications_available() {
  // Remembered like the tray probe: a server that appears later in the run is not noticed, and
  // do_show_notification keeps failing early.
  std::call_once(notification_server_probe, [this] {
    auto found = find_notification_server();
    notification_server = found.has_value();
    if (!found) {
      log::info(kTarget,
                "notifications: no notification server on the session bus ({}); desktop notifications are "
                "off for this run",
                found.error());
    }
  });
  return notification_server;
}

Result<void> GtkPlatform::do_show_notification(const NotificationSpec& spec) {
  if (!impl_->notifications_available()) return fail("notifications: no notification server is running");
  // libnotify is set up on first use and only once, under the program's identifier;
  // do_notification_permission does the same, so either may come first.
  if (!notify_is_initted() && !notify_init(impl_->options.identifier.c_str())) {
    return fail("notifications: the notification service is not available");
  }
  // Servers read the body as markup: the text is escaped so it shows as written.
  gchar* body = g_markup_escape_text(spec.body.c_str(), -1);
  NotifyNotification* toast =
      notify_notification_new(spec.title.c_str(), body, spec.icon_path ? spec.icon_path->c_str() : nullptr);
  // libnotify keeps its own copy of the text.
  g_free(body);
  if (spec.silent) {
    notify_notification_set_hint(toast, "suppress-sound", g_variant_new_boolean(TRUE));
  } else {
    notify_notification_set_hint(toast, "sound-name", g_variant_new_string("message-new-instant"));
  }
  // Holds a reference to the teardown cancellable and a copy of extra, because the click may come
  // long after this method has returned. The destroy callback given with the action deletes it.
  auto* data = new ToastData{impl_.get(), GObjectPtr<GCancellable>::ref(impl_->teardown.get()), spec.extra};
  notify_notification_add_action(
      toast, "default", spec.action_label ? spec.action_label->c_str() : "Open",
      [](NotifyNotification* notification, char*, gpointer user) {
        auto* d = static_cast<ToastData*>(user);
        // The cancellable is asked first: once teardown is cancelled, d->impl may point to a
        // backend that no longer exists.
        if (!g_cancellable_is_cancelled(d->teardown.get()) && d->impl->host) {
          // The daemon's token lets the window come forward where the compositor asks
          // for one (GNOME under Wayland); the click is the user's, not ours.
          if (const char* token = notify_notification_get_activation_token(notification)) {
            d->impl->activation_token = token;
          }
          // The token is stored before this call, so it is already in place if the host brings a
          // window forward in answer.
          d->impl->host->on_notification_action(d->extra);
        }
      },
      data, [](gpointer p) { delete static_cast<ToastData*>(p); });
  // The toast object lives until the server closes it, so its action can still fire.
  g_signal_connect(toast, "closed", G_CALLBACK(g_object_unref), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(toast, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    // A toast that was not shown will not be closed by the server either, so the reference that
    // the "closed" handler would drop is dropped here.
    g_object_unref(toast);
    return fail(fmt::format("notifications: {}", text));
  }
  return {};
}

// Does not ask the user. Granted means that a server answered with at least one capability; no
// server, a failed setup or an empty answer gives Unknown, and no path here reports a refusal.
Result<NotificationPermission> GtkPlatform::do_notification_permission() {
  if (!impl_->notifications_available()) return NotificationPermission::Unknown;
  if (!notify_is_initted() && !notify_init(impl_->options.identifier.c_str())) return NotificationPermission::Unknown;
  GList* caps = notify_get_server_caps();
  // An empty GList is a null pointer, so this one test covers both no reply and no capabilities.
  NotificationPermission out = caps ? NotificationPermission::Granted : NotificationPermission::Unknown;
  g_list_free_full(caps, g_free);
  return out;
}

Result<void> GtkPlatform::do_set_badge_count(std::optional<std::int64_t> count) {
  // Docks and launchers listen for the Unity launcher-entry signal on the session bus.
  GError* error = nullptr;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(fmt::format("badge: no session bus: {}", text));
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // No count and a count of zero differ: without a value the signal says 0 and not visible, which
  // clears the badge, while zero is sent as a visible 0.
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  // Launchers match the signal to an application by its desktop file name, so the identifier has
  // to equal the name of the installed .desktop file.
  const std::string app_uri = "application://" + impl_->options.identifier + ".desktop";
  gboolean sent = g_dbus_connection_emit_signal(bus.get(), nullptr, "/com/canonical/unity/launcherentry/tessaran",
                                                "com.canonical.Unity.LauncherEntry", "Update",
                                                g_variant_new("(sa{sv})", app_uri.c_str(), &properties), &error);
  // Emitting only queues the signal; the flush sends it before returning. It succeeds whether or
  // not a launcher is listening.
  g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  if (!sent) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(fmt::format("badge: {}", text));
  }
  return {};
}

Result<std::shared_ptr<SoundPlayback>> GtkPlatform::do_play_sound(const Bytes& wav, std::uint8_t volume) {
  // The output is made at the first sound and kept for later ones, so a run without sounds does
  // not create it.
  if (!impl_->sound) impl_->sound = std::make_unique<SoundOutput>();
  return impl_->sound->play(wav, volume);
}

// ---------------------------------------------------------------------------
// Opener

namespace {
// Shared by do_open_url and do_open_path. Success means the desktop's default handler was
// launched, not that it could open the target.
Result<void> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(fmt::format("open: {}", text));
  }
  return {};
}
}  // namespace

Result<void> GtkPlatform::do_open_url(const std::string& url) {
#if TESSARAN_WORLD_BUILD
  // The world's pages open in the world's browser command: the system browser cannot reach them.
  if (const auto& world = impl_->options.world; world && !world->browser.empty()) {
    // The host is compared as a whole, not as a part of the URL text, so a listed name inside a
    // path or query does not match. URLs whose host is not in the list go on to the desktop's
    // handler below.
    const std::unique_ptr<GUri, UnrefWith<g_uri_unref>> parsed(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
    const std::string host = parsed && g_uri_get_host(parsed.get()) ? g_uri_get_host(parsed.get()) : "";
    if (std::find(world->hosts.begin(), world->hosts.end(), host) != world->hosts.end()) {
      gchar** words = nullptr;
      GError* error = nullptr;
      if (!g_shell_parse_argv(world->browser.c_str(), nullptr, &words, &error)) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(fmt::format("open: the world's browser command does not parse: {}", text));
      }
      // argv borrows its strings from words and url, so words is freed only after the spawn. The
      // URL is added as one argument of its own and no shell runs, so its characters need no
      // quoting. The closing null ends the list.
      std::vector<gchar*> argv;
      for (gchar** word = words; *word != nullptr; ++word) argv.push_back(*word);
      argv.push_back(const_cast<gchar*>(url.c_str()));
      argv.push_back(nullptr);
      const gboolean spawned =
          g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
      g_strfreev(words);
      if (!spawned) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(fmt::format("open: the world's browser command failed: {}", text));
      }
      return {};
    }
  }
#endif
  return launch_uri(url);
}

// The path must be absolute. It need not exist for the URI to be made, so a missing file shows up
// only as a failure of the launch.
Result<void> GtkPlatform::do_open_path(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return fail(fmt::format("open: `{}` is not an absolute path", path.string()));
  auto result = launch_uri(uri);
  g_free(uri);
  return result;
}

// Asks the desktop's file manager over D-Bus to show the item selected. If the bus or the service
// is missing or the call fails within its 5000 ms limit, the reason is logged and the parent
// folder is opened instead; only a failure of that reaches the caller.
Result<void> GtkPlatform::do_reveal_path(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return fail(fmt::format("reveal: `{}` is not an absolute path", path.string()));
  std::string file_uri = uri;
  g_free(uri);
  GError* error = nullptr;
  if (auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error))) {
    const gchar* uris[] = {file_uri.c_str(), nullptr};
    VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    if (reply) return {};
  }
  // One error variable serves both steps: it is filled either by the failed connection, in which
  // case the call was not made, or by the failed call.
  if (error) {
    log::info(kTarget, "platform: file manager reveal unavailable, opening the folder instead: {}", error->message);
    g_error_free(error);
  }
  // Without a file manager service, show the folder that holds the item.
  return open_path(path.parent_path());
}

// ---------------------------------------------------------------------------
// System

namespace {

// An unset, empty or relative value counts as not given. With XDG_STATE_HOME set to "state", the
// fallback is used rather than a folder that would depend on the working directory.
std::filesystem::path env_dir(const char* name, const std::filesystem::path& fallback) {
  const char* value = std::getenv(name);
  if (value && *value && std::filesystem::path(value).is_absolute()) return value;
  return fallback;
}

// Enabling, disabling and testing autostart all take the path from here, so they cannot disagree
// on the file. With XDG_CONFIG_HOME unset it lies in .config/autostart under the home folder.
std::filesystem::path autostart_file(const GtkPlatformOptions& options) {
  std::filesystem::path home = g_get_home_dir();
  return env_dir("XDG_CONFIG_HOME", home / ".config") / "autostart" / (options.identifier + ".desktop");
}

// Desktop-entry Exec quoting: every argument in double quotes, with \ " ` $ escaped.
std::string exec_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // The backslash goes in before the character: a$b becomes "a\$b" with its surrounding quotes.
    // Spaces need nothing more than the quotes.
    if (c == '\\' || c == '"' || c == '`' || c == '$') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Writes a desktop entry that starts this same program with args at login. An existing entry is
// replaced, so calling again with other arguments updates it.
Result<void> GtkPlatform::do_enable_autostart(const std::vector<std::string>& args) {
  std::error_code ec;
  // Reads the path of the running binary from the kernel, so the entry does not depend on how the
  // program was started or on PATH.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("autostart: cannot find the program: {}", ec.message()));
  std::string exec = exec_quote(exe.string());
  for (const auto& a : args) exec += " " + exec_quote(a);
  // Percent signs are field codes in Exec lines.
  std::string escaped;
  // Done after the quoting and over the whole line, so percent signs in the program's path are
  // covered as well: 50% becomes 50%%.
  for (char c : exec) escaped += (c == '%') ? std::string("%%") : std::string(1, c);
  auto file = autostart_file(impl_->options);
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("autostart: {}", ec.message()));
  // Others' session tools read the entry, so it keeps the usual 0644.
  json_file::WriteOptions options;
  // The folder was already made above, where a failure can be reported with its own message.
  options.create_folder = false;
  options.file_mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read | std::filesystem::perms::others_read;
  const std::string entry =
      fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\nX-GNOME-Autostart-enabled=true\n",
                  impl_->options.identifier, escaped);
  auto written = json_file::write_text_file(file, entry, options);
  // A failed rename is reported with the system's reason; failures at the other steps share the
  // general message below.
  if (!written && written.error().step == json_file::WriteStep::Rename) {
    return fail(fmt::format("autostart: {}", written.error().code.message()));
  }
  if (!written) return fail("autostart: cannot write the autostart entry");
  return {};
}

Result<void> GtkPlatform::do_disable_autostart() {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  std::filesystem::remove(autostart_file(impl_->options), ec);
  if (ec) return fail(fmt::format("autostart: {}", ec.message()));
  return {};
}

Result<bool> GtkPlatform::do_is_autostart_enabled() {
  std::error_code ec;
  // Tests only that the file exists, not what it says or whether it names this binary. An error
  // while looking is answered with false.
  return std::filesystem::exists(autostart_file(impl_->options), ec);
}

Result<std::uint64_t> GtkPlatform::do_free_disk_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return fail(fmt::format("disk space: cannot read `{}`", path.string()));
  // Counts the blocks open to ordinary users, which can be fewer than all free ones. The cast
  // comes first so the product is computed in 64 bits: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

Result<MemoryInfo> GtkPlatform::do_memory() {
  std::ifstream in("/proc/meminfo");
  if (!in) return fail("memory: cannot read /proc/meminfo");
  MemoryInfo info;
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  // Each line is a name with its colon, a number and mostly a unit; getline takes the rest of the
  // line so the next read starts at a name. The loop ends at the end of the file or at a line that
  // does not fit, and a value not found keeps its default.
  while (in >> key >> kib) {
    std::getline(in, unit);
    // The file counts in units of 1024 bytes: 16000000 becomes 16384000000 bytes.
    if (key == "MemTotal:") info.total_bytes = kib * 1024;
    if (key == "MemAvailable:") info.available_bytes = kib * 1024;
  }
  return info;
}

// The first call may wait on D-Bus, because tray_shown comes from the probe in tray_host_present;
// later calls reuse its answer.
Result<DesktopSession> GtkPlatform::do_desktop_session() {
  // The versions of the libraries loaded, not the ones built against.
  return DesktopSession{.display_backend = impl_->display_backend,
                        .tray_shown = impl_->tray_host_present(),
                        .web_engine = fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(),
                                                  webkit_get_minor_version(), webkit_get_micro_version()),
                        .toolkit = fmt::format("GTK {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                                               gtk_get_micro_version())};
}

// Joins the distribution's name with the kernel release in parentheses. Either may be missing:
// without a name the text starts with "Linux", and without a release the parentheses are left out.
Result<std::string> GtkPlatform::do_os_version() {
  std::string pretty;
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      // 12 is the length of "PRETTY_NAME=". A pair of double quotes around the value is removed,
      // but escapes inside it stay as written.
      pretty = line.substr(12);
      if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"')
        pretty = pretty.substr(1, pretty.size() - 2);
    }
  }
  struct utsname uts {};
  std::string kernel = uname(&uts) == 0 ? std::string(uts.release) : std::string();
  if (pretty.empty()) pretty = "Linux";
  return kernel.empty() ? pretty : fmt::format("{} ({})", pretty, kernel);
}

// Main thread: GDK may only be touched there.
void GtkPlatform::Impl::refresh_modifiers() {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  // Without a keymap the last stored bits stay and the listener is not called.
  if (keymap == nullptr) return;
  const guint state = gdk_keymap_get_modifier_state(keymap);
  // One bit for each modifier: control 1, shift 2, alt 4, super 8, so Ctrl+Shift is stored as 3.
  // do_modifier_keys unpacks the same numbers, so the two must change together.
  std::uint8_t bits = 0;
  if ((state & GDK_CONTROL_MASK) != 0) bits |= 1;
  if ((state & GDK_SHIFT_MASK) != 0) bits |= 2;
  if ((state & GDK_MOD1_MASK) != 0) bits |= 4;
  if ((state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0) bits |= 8;
  // Stored as one value, so a reader never sees half of a change, and before the listener runs, so
  // a listener that asks for the keys gets the new state.
  modifier_bits.store(bits);
  // A key, a focus or an active window changed: the listener decides what that means.
  if (modifiers_listener) modifiers_listener();
}

void GtkPlatform::Impl::set_window_active(const std::string& label, bool active) {
  // The lock guards the set of active labels. Repeating a state is harmless: inserting a label
  // twice or erasing a missing one changes nothing.
  std::lock_guard lock(active_mutex);
  if (active) {
    active_windows.insert(label);
  } else {
    active_windows.erase(label);
  }
}

// Answers from the bits refresh_modifiers stored last and does not touch GDK, so the result is as
// fresh as the last refresh.
Result<Modifiers> GtkPlatform::do_modifier_keys() {
  const std::uint8_t bits = impl_->modifier_bits.load();
  Modifiers m;
  m.control = (bits & 1) != 0;
  m.shift = (bits & 2) != 0;
  m.alt = (bits & 4) != 0;
  m.super = (bits & 8) != 0;
  return m;
}

void GtkPlatform::do_watch_modifier_keys(std::function<void()> changed) {
  // There is one listener; setting another replaces it, and an empty function switches the notices
  // off. refresh_modifiers calls it directly, in its own thread.
  impl_->modifiers_listener = std::move(changed);
}

Result<std::filesystem::path> GtkPlatform::do_app_data_dir(const std::string& identifier) {
  return app_dirs::app_data_dir(identifier);
}

// Only names the folder and does not create it. Without a usable XDG_STATE_HOME the logs go to
// .local/state, then the identifier, then logs, under the home folder.
Result<std::filesystem::path> GtkPlatform::do_app_log_dir(const std::string& identifier) {
  std::filesystem::path home = g_get_home_dir();
  return env_dir("XDG_STATE_HOME", home / ".local" / "state") / identifier / "logs";
}

Result<std::filesystem::path> GtkPlatform::do_download_dir() {
  // Only a folder the desktop names; callers decide on a fallback.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return std::filesystem::path(dir);
  // Reached when the desktop's user folders have no download entry; no path is made up from the
  // home folder.
  return fail("the desktop names no Downloads folder");
}

Result<std::filesystem::path> GtkPlatform::do_home_dir() { return std::filesystem::path(g_get_home_dir()); }

}  // namespace tessaran::platform::gtk
