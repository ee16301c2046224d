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
  GObjectPtr<GtkGesture> presses;
  GObjectPtr<GtkEventController> motion;
  // While the pointer is on the border: the window under it and the cursor it had.
  GdkWindow* cursor_window = nullptr;
  GObjectPtr<GdkCursor> saved_cursor;
  std::optional<GdkWindowEdge> shown_edge;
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
  if (input.cursor_window) {
    gdk_window_set_cursor(input.cursor_window, input.saved_cursor.get());
    g_object_remove_weak_pointer(G_OBJECT(input.cursor_window), reinterpret_cast<gpointer*>(&input.cursor_window));
  }
  input.cursor_window = nullptr;
  input.saved_cursor.reset();
  input.shown_edge.reset();
}

void show_edge_cursor(WindowInput& input, GtkWindow* window, std::optional<GdkWindowEdge> edge) {
  if (edge == input.shown_edge) return;
  restore_cursor(input);
  if (!edge) return;
  // The cursor goes on the window under the pointer (the page's own, mostly): the one a
  // window shows is its own or, unset, its parent's.
  GdkEvent* event = gtk_get_current_event();
  GdkWindow* under = event ? event->any.window : nullptr;
  if (!under) under = gtk_widget_get_window(GTK_WIDGET(window));
  if (under) {
    input.cursor_window = under;
    // The page's window may go while the pointer rests on the border.
    g_object_add_weak_pointer(G_OBJECT(under), reinterpret_cast<gpointer*>(&input.cursor_window));
    input.saved_cursor = GObjectPtr<GdkCursor>::ref(gdk_window_get_cursor(under));
    auto cursor =
        GObjectPtr<GdkCursor>::adopt(gdk_cursor_new_from_name(gdk_window_get_display(under), cursor_name(*edge)));
    gdk_window_set_cursor(under, cursor.get());
    input.shown_edge = edge;
  }
  if (event) gdk_event_free(event);
}

void on_pressed(GtkGestureMultiPress* gesture, gint, gdouble x, gdouble y, gpointer data) {
  auto* input = static_cast<WindowInput*>(data);
  GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
  GdkEventSequence* sequence = gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(gesture));
  const GdkEvent* event = gtk_gesture_get_last_event(GTK_GESTURE(gesture), sequence);
  if (event) {
    for (auto& [label, record] : input->impl->windows) {
      if (record.window == widget) record.last_press.reset(gdk_event_copy(event), gdk_event_free);
    }
  }
  const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture));
  auto edge = edge_under(GTK_WINDOW(widget), x, y);
  if (!event || button != GDK_BUTTON_PRIMARY || !edge) {
    // Not ours: the press goes on to the page.
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_DENIED);
    return;
  }
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
  double root_x = 0, root_y = 0;
  gdk_event_get_root_coords(event, &root_x, &root_y);
  restore_cursor(*input);
  gtk_window_begin_resize_drag(GTK_WINDOW(widget), *edge, static_cast<gint>(button), static_cast<gint>(root_x),
                               static_cast<gint>(root_y), gdk_event_get_time(event));
}

void on_motion(GtkEventControllerMotion* controller, gdouble x, gdouble y, gpointer data) {
  auto* input = static_cast<WindowInput*>(data);
  GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
  show_edge_cursor(*input, GTK_WINDOW(widget), edge_under(GTK_WINDOW(widget), x, y));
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
  // Capture phase: the window sees a press before the page under it does.
  input->presses = GObjectPtr<GtkGesture>::adopt(gtk_gesture_multi_press_new(window));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(input->presses.get()), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(input->presses.get()), GTK_PHASE_CAPTURE);
  g_signal_connect(input->presses.get(), "pressed", G_CALLBACK(on_pressed), input);
  input->motion = GObjectPtr<GtkEventController>::adopt(gtk_event_controller_motion_new(window));
  gtk_event_controller_set_propagation_phase(input->motion.get(), GTK_PHASE_CAPTURE);
  g_signal_connect(input->motion.get(), "motion", G_CALLBACK(on_motion), input);
  g_signal_connect(input->motion.get(), "leave", G_CALLBACK(on_leave), input);
  // Goes with the window; the controllers' handlers go with the controllers.
  g_object_set_data_full(G_OBJECT(window), "tessaran-window-input", input, [](gpointer data) {
    auto* owned = static_cast<WindowInput*>(data);
    restore_cursor(*owned);
    delete owned;
  });
}

}  // namespace tessaran::platform::gtk
