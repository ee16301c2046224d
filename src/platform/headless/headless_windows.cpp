// WindowSystem on the headless desktop.

#include <fmt/format.h>

#include "platform/headless/headless_internal.h"
#include "platform/headless/headless_platform.h"

namespace tessaran::platform::headless {

Result<WindowSnapshot*> HeadlessPlatform::open_window_locked(Op op, const std::string& label) {
  if (auto ok = gate_locked(op); !ok) return tl::unexpected(ok.error());
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(not_found("window", label));
  return &it->second.snap;
}

Result<void> HeadlessPlatform::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::WindowCreate); !ok) return ok;
  const std::string& label = spec.webview.label;
  if (windows_.contains(label) || webviews_.contains(label)) {
    return fail(fmt::format("a window or webview labelled `{}` already exists", label));
  }
  if (spec.icon && (spec.icon->width == 0 || spec.icon->height == 0 ||
                    spec.icon->rgba.size() != static_cast<std::size_t>(spec.icon->width) * spec.icon->height * 4)) {
    return fail("icon size does not match its pixels");
  }
  WindowRec window;
  window.snap.spec = spec;
  if (spec.icon) window.snap.icon = IconPicture{spec.icon->rgba, spec.icon->width, spec.icon->height};
  window.snap.title = spec.title;
  window.snap.visible = spec.visible;
  window.snap.scale_factor = monitors_.empty() ? 1.0 : monitors_.front().scale_factor;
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

Result<void> HeadlessPlatform::destroy_window(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    if (auto ok = gate_locked(Op::WindowDestroy); !ok) return ok;
    if (!windows_.erase(label)) return fail(not_found("window", label));
    for (auto it = webviews_.begin(); it != webviews_.end();) {
      it = it->second.snap.window_label == label ? webviews_.erase(it) : std::next(it);
    }
  }
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  host().on_window_event(label, event);
  return {};
}

// A window operation that changes its record.
#define TESSARAN_SET_WINDOW(op, label, change)    \
  std::lock_guard lock(mutex_);                   \
  auto snap = open_window_locked(op, label);      \
  if (!snap) return tl::unexpected(snap.error()); \
  change;                                         \
  return {}

// A window operation that reads its record.
#define TESSARAN_GET_WINDOW(op, label, value)     \
  std::lock_guard lock(mutex_);                   \
  auto snap = open_window_locked(op, label);      \
  if (!snap) return tl::unexpected(snap.error()); \
  return (*snap)->value

Result<void> HeadlessPlatform::show(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowShow, label, ((*snap)->visible = true, (*snap)->minimized = false));
}
Result<void> HeadlessPlatform::hide(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowHide, label, (*snap)->visible = false);
}
Result<bool> HeadlessPlatform::is_visible(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowIsVisible, label, visible);
}
Result<bool> HeadlessPlatform::is_focused(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowIsFocused, label, focused);
}
Result<void> HeadlessPlatform::set_focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto snap = open_window_locked(Op::WindowSetFocus, label);
  if (!snap) return tl::unexpected(snap.error());
  for (auto& [other, rec] : windows_) rec.snap.focused = false;
  (*snap)->focused = true;
  return {};
}
Result<bool> HeadlessPlatform::is_window_active(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_any_thread_locked(Op::WindowIsActive); !ok) return tl::unexpected(ok.error());
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(not_found("window", label));
  return it->second.snap.focused;
}
Result<void> HeadlessPlatform::minimize(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowMinimize, label, (*snap)->minimized = true);
}
Result<void> HeadlessPlatform::unminimize(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowUnminimize, label, (*snap)->minimized = false);
}
Result<bool> HeadlessPlatform::is_minimized(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowIsMinimized, label, minimized);
}
Result<void> HeadlessPlatform::maximize(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowMaximize, label, (*snap)->maximized = true);
}
Result<void> HeadlessPlatform::unmaximize(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowUnmaximize, label, (*snap)->maximized = false);
}
Result<bool> HeadlessPlatform::is_maximized(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowIsMaximized, label, maximized);
}
Result<void> HeadlessPlatform::set_title(const std::string& label, const std::string& title) {
  TESSARAN_SET_WINDOW(Op::WindowSetTitle, label, (*snap)->title = title);
}
Result<void> HeadlessPlatform::set_theme(const std::string& label, Theme theme) {
  TESSARAN_SET_WINDOW(Op::WindowSetTheme, label, (*snap)->theme = theme);
}
Result<Theme> HeadlessPlatform::theme(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto snap = open_window_locked(Op::WindowTheme, label);
  if (!snap) return tl::unexpected(snap.error());
  return (*snap)->theme == Theme::System ? desktop_theme_ : (*snap)->theme;
}
Result<void> HeadlessPlatform::set_icon(const std::string& label, const Bytes& rgba, std::uint32_t width,
                                        std::uint32_t height) {
  std::lock_guard lock(mutex_);
  auto snap = open_window_locked(Op::WindowSetIcon, label);
  if (!snap) return tl::unexpected(snap.error());
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4) return fail("icon size does not match its pixels");
  (*snap)->icon = IconPicture{rgba, width, height};
  return {};
}
Result<PhysicalPosition> HeadlessPlatform::outer_position(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowOuterPosition, label, position);
}
Result<void> HeadlessPlatform::set_outer_position(const std::string& label, PhysicalPosition position) {
  TESSARAN_SET_WINDOW(Op::WindowSetOuterPosition, label, (*snap)->position = position);
}
Result<PhysicalSize> HeadlessPlatform::inner_size(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowInnerSize, label, size);
}
Result<void> HeadlessPlatform::set_inner_size(const std::string& label, PhysicalSize size) {
  TESSARAN_SET_WINDOW(Op::WindowSetInnerSize, label, (*snap)->size = size);
}
Result<double> HeadlessPlatform::scale_factor(const std::string& label) {
  TESSARAN_GET_WINDOW(Op::WindowScaleFactor, label, scale_factor);
}
Result<void> HeadlessPlatform::start_dragging(const std::string& label) {
  TESSARAN_SET_WINDOW(Op::WindowStartDragging, label, (void)0);
}
Result<void> HeadlessPlatform::start_resize_dragging(const std::string& label, ResizeEdge) {
  TESSARAN_SET_WINDOW(Op::WindowStartResizeDragging, label, (void)0);
}

#undef TESSARAN_SET_WINDOW
#undef TESSARAN_GET_WINDOW

Result<std::vector<Monitor>> HeadlessPlatform::available_monitors() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::WindowAvailableMonitors); !ok) return tl::unexpected(ok.error());
  return monitors_;
}

}  // namespace tessaran::platform::headless
