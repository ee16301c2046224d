// What a window does with the pointer before its pages see it: the last button press is
// kept (a menu the page asks for later pops up with it), and an undecorated window that may
// be resized takes a press on its border as the start of a resize, as a frame would.

#include <optional>

#include "platform/gtk/gtk_impl.h"

namespace tessaran::platform::gtk {

namespace {

// How far in from the window's edge a press resizes, and how far along an edge a corner
// reaches.
constexpr double kBorder = 6;
constexpr double kCorner = 18;

struct WindowInput {
  GtkPlatform::Impl* impl = nullptr;
  // Only for the pointer leaving the window.
  GObjectPtr<GtkEventController> motion;
  // While the pointer is on the border: the window under it and the cursor it had.
  GdkWindow* cursor_window = nullptr;
  GObjectPtr<GdkCursor> saved_cursor;
  GObjectPtr<GdkCursor> edge_cursor;
  std::optional<GdkWindowEdge> shown_edge;
  // While an edge's cursor shows: sets it again where the page put its own back.
  guint reassert_source = 0;
};

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  return "default";
}

// Maximised, full-screen or tiled windows have no free edge to pull.
bool may_resize_by_edges(GtkWindow* window) {
  if (gtk_window_get_decorated(window) || !gtk_window_get_resizable(window)) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return false;
  constexpr int kFixed = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
  return (gdk_window_get_state(gdk) & kFixed) == 0;
}

std::optional<GdkWindowEdge> edge_under(GtkWindow* window, double x, double y) {
  if (!may_resize_by_edges(window)) return std::nullopt;
  return resize_edge_at(gtk_widget_get_allocated_width(GTK_WIDGET(window)),
                        gtk_widget_get_allocated_height(GTK_WIDGET(window)), x, y);
}

void restore_cursor(WindowInput& input) {
  if (input.reassert_source != 0) g_source_remove(input.reassert_source);
  input.reassert_source = 0;
  if (input.cursor_window) {
    gdk_window_set_cursor(input.cursor_window, input.saved_cursor.get());
    g_object_remove_weak_pointer(G_OBJECT(input.cursor_window), reinterpret_cast<gpointer*>(&input.cursor_window));
  }
  input.cursor_window = nullptr;
  input.saved_cursor.reset();
  input.shown_edge.reset();
}

// The page sets its own cursor on its window at each motion it sees, so the edge's cursor
// goes on the window under the pointer and is set again at each motion on the border.
void show_edge_cursor(WindowInput& input, GdkWindow* under, std::optional<GdkWindowEdge> edge) {
  if (edge != input.shown_edge || under != input.cursor_window) {
    restore_cursor(input);
    if (!edge || !under) return;
    input.cursor_window = under;
    // The page's window may go while the pointer rests on the border.
    g_object_add_weak_pointer(G_OBJECT(under), reinterpret_cast<gpointer*>(&input.cursor_window));
    input.saved_cursor = GObjectPtr<GdkCursor>::ref(gdk_window_get_cursor(under));
    input.edge_cursor =
        GObjectPtr<GdkCursor>::adopt(gdk_cursor_new_from_name(gdk_window_get_display(under), cursor_name(*edge)));
    input.shown_edge = edge;
    // The page sets its cursor also when the pointer crosses into its window, answering
    // later than this motion: a tenth of a second later the edge's is put back.
    input.reassert_source = g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          auto* shown = static_cast<WindowInput*>(data);
          if (shown->cursor_window == nullptr || !shown->edge_cursor) {
            shown->reassert_source = 0;
            return G_SOURCE_REMOVE;
          }
          if (gdk_window_get_cursor(shown->cursor_window) != shown->edge_cursor.get()) {
            gdk_window_set_cursor(shown->cursor_window, shown->edge_cursor.get());
          }
          return G_SOURCE_CONTINUE;
        },
        &input);
  }
  if (gdk_window_get_cursor(under) != input.edge_cursor.get()) gdk_window_set_cursor(under, input.edge_cursor.get());
}

// An event's point in the coordinates of the toplevel's own window; none when the event's
// window is not inside it.
std::optional<std::pair<double, double>> toplevel_point(GtkWidget* toplevel, GdkWindow* from, double x, double y) {
  GdkWindow* top = gtk_widget_get_window(toplevel);
  while (from && from != top) {
    gdk_window_coords_to_parent(from, x, y, &x, &y);
    from = gdk_window_get_parent(from);
  }
  if (!from) return std::nullopt;
  return std::pair{x, y};
}

// What a window of ours does with a press or a motion before GTK hands it to any widget (the
// page above all); true when it took the event. Plain event handling, not a gesture: a gesture
// that claimed a press whose release the compositor kept (its resize took the pointer)
// ignored the next press, so under sway every second drag was lost.
bool take_window_input(GdkEvent* event) {
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_MOTION_NOTIFY && event->type != GDK_ENTER_NOTIFY) {
    return false;
  }
  if (event->any.window == nullptr) return false;
  GdkWindow* top = gdk_window_get_toplevel(event->any.window);
  gpointer user = nullptr;
  if (top != nullptr) gdk_window_get_user_data(top, &user);
  if (user == nullptr || !GTK_IS_WINDOW(user)) return false;
  GtkWidget* widget = GTK_WIDGET(user);
  auto* input = static_cast<WindowInput*>(g_object_get_data(G_OBJECT(widget), "tessaran-window-input"));
  if (input == nullptr) return false;
  if (event->type == GDK_BUTTON_PRESS) {
    for (auto& [label, record] : input->impl->windows) {
      if (record.window == widget) record.last_press.reset(gdk_event_copy(event), gdk_event_free);
    }
    // A menu or another grab of GTK's takes the press (to close itself) first.
    if (event->button.button != GDK_BUTTON_PRIMARY || gtk_grab_get_current() != nullptr) return false;
    const auto point = toplevel_point(widget, event->any.window, event->button.x, event->button.y);
    const auto edge = point ? edge_under(GTK_WINDOW(widget), point->first, point->second) : std::nullopt;
    // Not ours: the press goes on to the page.
    if (!edge) return false;
    restore_cursor(*input);
    gtk_window_begin_resize_drag(GTK_WINDOW(widget), *edge, static_cast<gint>(event->button.button),
                                 static_cast<gint>(event->button.x_root), static_cast<gint>(event->button.y_root),
                                 event->button.time);
    return true;
  }
  // The pointer may come in right on the border (under Wayland with no motion yet): the
  // edge's cursor shows at once, and GTK still learns of the crossing.
  if (event->type == GDK_ENTER_NOTIFY) {
    if ((event->crossing.state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0) return false;
    const auto point = toplevel_point(widget, event->any.window, event->crossing.x, event->crossing.y);
    show_edge_cursor(*input, event->any.window,
                     point ? edge_under(GTK_WINDOW(widget), point->first, point->second) : std::nullopt);
    return false;
  }
  // A drag the page began keeps its motions, also across the border.
  constexpr guint kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;
  if ((event->motion.state & kButtons) != 0 || gtk_grab_get_current() != nullptr) return false;
  const auto point = toplevel_point(widget, event->any.window, event->motion.x, event->motion.y);
  const auto edge = point ? edge_under(GTK_WINDOW(widget), point->first, point->second) : std::nullopt;
  show_edge_cursor(*input, event->any.window, edge);
  // On the border the page sees no motion, so it sets no cursor of its own over the edge's.
  return edge.has_value();
}

void on_gdk_event(GdkEvent* event, gpointer) {
  if (!take_window_input(event)) gtk_main_do_event(event);
}

void on_leave(GtkEventControllerMotion*, gpointer data) { restore_cursor(*static_cast<WindowInput*>(data)); }

}  // namespace

std::optional<GdkWindowEdge> resize_edge_at(int width, int height, double x, double y) {
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const bool left = x < kBorder, right = x >= width - kBorder;
  const bool top = y < kBorder, bottom = y >= height - kBorder;
  if (!left && !right && !top && !bottom) return std::nullopt;
  const bool west = x < kCorner, east = x >= width - kCorner;
  const bool north = y < kCorner, south = y >= height - kCorner;
  if ((top || left) && north && west) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top || right) && north && east) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom || left) && south && west) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom || right) && south && east) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  return left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

void watch_window_input(GtkPlatform::Impl& impl, GtkWidget* window) {
  auto* input = new WindowInput;
  input->impl = &impl;
  // Every event of the display passes here before GTK's own handling; once for all windows.
  static const bool installed = [] {
    gdk_event_handler_set(on_gdk_event, nullptr, nullptr);
    return true;
  }();
  (void)installed;
  input->motion = GObjectPtr<GtkEventController>::adopt(gtk_event_controller_motion_new(window));
  g_signal_connect(input->motion.get(), "leave", G_CALLBACK(on_leave), input);
  // Goes with the window; the controllers' handlers go with the controllers.
  g_object_set_data_full(G_OBJECT(window), "tessaran-window-input", input, [](gpointer data) {
    auto* owned = static_cast<WindowInput*>(data);
    restore_cursor(*owned);
    delete owned;
  });
}

}  // namespace tessaran::platform::gtk
