// WindowSystem on the headless desktop.

#include <fmt/format.h>

#include "platform/headless/headless_internal.h"
#include "platform/headless/headless_platform.h"

namespace tessaran::platform::headless {

// The gate runs before the lookup, so a refused operation answers with the gate's error even when
// the label is unknown too. The caller must already hold mutex_ and keep it while using the
// pointer: it points into windows_, and do_destroy_window on another thread could otherwise free
// the record.
Result<WindowSnapshot*> HeadlessPlatform::open_window_locked(Op op, const std::string& label) {
  if (auto ok = gate_locked(op); !ok) return propagate(ok);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(not_found("window", label));
  return &it->second.snap;
}

// Both records are stored only after the gate and label checks have passed, so a refused creation
// leaves windows_ and webviews_ untouched. The window and its own webview share one label, which
// is why it must be free in both maps.
Result<void> HeadlessPlatform::do_create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::WindowCreate); !ok) return ok;
  const std::string& label = spec.webview.label;
  if (windows_.contains(label) || webviews_.contains(label)) return fail(label_taken(label));
  WindowRec window;
  window.snap.spec = spec;
  if (spec.icon) window.snap.icon = IconPicture{spec.icon->rgba, spec.icon->width, spec.icon->height};
  window.snap.title = spec.title;
  window.snap.visible = spec.visible;
  if (spec.theme) window.snap.theme = *spec.theme;
  window.snap.scale_factor = monitors_.empty() ? 1.0 : monitors_.front().scale_factor;
  // The spec gives a logical size and the snapshot holds a physical one, so the scale factor must
  // be set first. The cast drops the fraction: 801 x 600 at 1.25 is 1001.25 x 750 and is stored as
  // 1001 x 750.
  window.snap.size = PhysicalSize{static_cast<std::uint32_t>(spec.inner_size.width * window.snap.scale_factor),
                                  static_cast<std::uint32_t>(spec.inner_size.height * window.snap.scale_factor)};
  windows_[label] = std::move(window);
  WebviewRec webview;
  webview.snap.label = label;
  webview.snap.window_label = label;
  webview.snap.url = spec.webview.url;
  webview.snap.history = {spec.webview.url};
  webview.snap.init_scripts = spec.webview.init_scripts;
  webview.snap.init_script_origins = spec.webview.init_script_origins;
  webview.snap.user_agent = spec.webview.user_agent;
  webview.snap.data_store_id = spec.webview.data_store_id;
  webview.snap.bounds = LogicalRect{0, 0, spec.inner_size.width, spec.inner_size.height};
  webviews_[label] = std::move(webview);
  return {};
}

// Removes the window, its own webview and any other webview whose window_label names it, then
// tells the host. A refused gate or an unknown label returns before the event is sent.
Result<void> HeadlessPlatform::do_destroy_window(const std::string& label) {
  {
    // The inner scope ends the lock before on_window_event runs, so a host that calls back into
    // this class does not find mutex_ still held here.
    std::lock_guard lock(mutex_);
    if (auto ok = gate_locked(Op::WindowDestroy); !ok) return ok;
    if (!windows_.erase(label)) return fail(not_found("window", label));
    for (auto it = webviews_.begin(); it != webviews_.end();) {
      // erase returns the iterator after the removed entry; incrementing the erased one would be
      // undefined behaviour.
      it = it->second.snap.window_label == label ? webviews_.erase(it) : std::next(it);
    }
  }
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  host().on_window_event(label, event);
  return {};
}

// A window operation that changes its record.
#define TESSARAN_SET_WINDOW(op, label, change) \
  std::lock_guard lock(mutex_);                \
  auto snap = open_window_locked(op, label);   \
  if (!snap) return propagate(snap);           \
  change;                                      \
  return {}

// A window operation that reads its record.
#define TESSARAN_GET_WINDOW(op, label, value) \
  std::lock_guard lock(mutex_);               \
  auto snap = open_window_locked(op, label);  \
  if (!snap) return propagate(snap);          \
  return (*snap)->value

// Showing also clears minimized, while do_hide leaves that flag alone. The outer parentheses keep
// the two assignments together as one macro argument; a bare comma would split them.
Result<void> HeadlessPlatform::do_show(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowShow, label, ((*snap)->visible = true, (*snap)->minimized = false));
}
Result<void> HeadlessPlatform::do_hide(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowHide, label, (*snap)->visible = false);
}
Result<bool> HeadlessPlatform::do_is_visible(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowIsVisible, label, visible);
}
Result<bool> HeadlessPlatform::do_is_focused(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowIsFocused, label, focused);
}
// Clears the flag on every window before setting it on one, so no two windows are focused
// afterwards. The lookup comes first, so an unknown label leaves the focus where it was.
Result<void> HeadlessPlatform::do_set_focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto snap = open_window_locked(Op::WindowSetFocus, label);
  if (!snap) return propagate(snap);
  for (auto& [other, rec] : windows_) rec.snap.focused = false;
  (*snap)->focused = true;
  return {};
}
// Reads the same focused flag as do_is_focused, but under its own operation.
// WindowSystem::is_window_active calls this without a main-thread check, so the lock is what
// guards the read.
Result<bool> HeadlessPlatform::do_is_window_active(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::WindowIsActive); !ok) return propagate(ok);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(not_found("window", label));
  return it->second.snap.focused;
}
Result<void> HeadlessPlatform::do_minimize(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowMinimize, label, (*snap)->minimized = true);
}
Result<void> HeadlessPlatform::do_unminimize(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowUnminimize, label, (*snap)->minimized = false);
}
Result<bool> HeadlessPlatform::do_is_minimized(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowIsMinimized, label, minimized);
}
Result<void> HeadlessPlatform::do_maximize(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowMaximize, label, (*snap)->maximized = true);
}
Result<void> HeadlessPlatform::do_unmaximize(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowUnmaximize, label, (*snap)->maximized = false);
}
Result<bool> HeadlessPlatform::do_is_maximized(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowIsMaximized, label, maximized);
}
Result<void> HeadlessPlatform::do_set_title(const std::string& label, const std::string& title) {
  TESSARAN_SET_WINDOW(Op::WindowSetTitle, label, (*snap)->title = title);
}
Result<void> HeadlessPlatform::do_set_theme(const std::string& label, Theme theme) {
  TESSARAN_SET_WINDOW(Op::WindowSetTheme, label, (*snap)->theme = theme);
}
// Theme::System is resolved against desktop_theme_ at each call, so the stored value stays System
// and the answer follows the desktop.
Result<Theme> HeadlessPlatform::do_theme(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto snap = open_window_locked(Op::WindowTheme, label);
  if (!snap) return propagate(snap);
  return (*snap)->theme == Theme::System ? desktop_theme_ : (*snap)->theme;
}
Result<void> HeadlessPlatform::do_set_icon(const std::string& label, const Bytes& rgba, std::uint32_t width,
                                           std::uint32_t height) {
  std::lock_guard lock(mutex_);
  auto snap = open_window_locked(Op::WindowSetIcon, label);
  if (!snap) return propagate(snap);
  (*snap)->icon = IconPicture{rgba, width, height};
  return {};
}
Result<PhysicalPosition> HeadlessPlatform::do_outer_position(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowOuterPosition, label, position);
}
Result<void> HeadlessPlatform::do_set_outer_position(const std::string& label, PhysicalPosition position) {
  TESSARAN_SET_WINDOW(Op::WindowSetOuterPosition, label, (*snap)->position = position);
}
Result<PhysicalSize> HeadlessPlatform::do_inner_size(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowInnerSize, label, size);
}
Result<void> HeadlessPlatform::do_set_inner_size(const std::string& label, PhysicalSize size) {
  TESSARAN_SET_WINDOW(Op::WindowSetInnerSize, label, (*snap)->size = size);
}
Result<double> HeadlessPlatform::do_scale_factor(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowScaleFactor, label, scale_factor);
}
// The change is (void)0, so the record stays as it is, but the gate still runs and an unknown
// label is still an error.
Result<void> HeadlessPlatform::do_start_dragging(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowStartDragging, label, (void)0);
}
Result<void> HeadlessPlatform::do_start_resize_dragging(const std::string& label, ResizeEdge) {
  TESSARAN_SET_WINDOW(Op::WindowStartResizeDragging, label, (void)0);
}

#undef TESSARAN_SET_WINDOW
#undef TESSARAN_GET_WINDOW

// There is no label to look up, so the gate is called directly. The lock is held until the result
// has its copy of the list.
Result<std::vector<Monitor>> HeadlessPlatform::do_available_monitors() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::WindowAvailableMonitors); !ok) return propagate(ok);
  return monitors_;
}

}  // namespace tessaran::platform::headless
