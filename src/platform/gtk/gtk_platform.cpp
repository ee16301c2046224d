// The loop, construction and windows on GTK 3; webviews live in gtk_webviews.cpp.

#include "platform/gtk/gtk_platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/app_dirs.h"
#include "base/log/log.h"
#include "platform/gtk/gtk_impl.h"
#include "platform/kept_picture.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tessaran::platform::gtk {
namespace {

constexpr const char* kTarget = "tessaran_desktop_lib::platform::gtk";

// X takes a window's icons in one property of at most 256 Ki values, and GDK silently
// drops a picture above it (the built-in 512-pixel icon): a large one goes as copies of
// the sizes docks and task lists show.
constexpr int kLargestWindowIcon = 256;

// The sizes made of the last picture given, kept for the process (main thread only): every
// window gets the program's one icon, and scaling it anew for each window costs a frame.
struct KeptIconList {
  Bytes rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<GObjectPtr<GdkPixbuf>> sizes;
};

const std::vector<GObjectPtr<GdkPixbuf>>& icon_sizes(const Bytes& rgba, std::uint32_t width, std::uint32_t height) {
  // Never destroyed: its pictures may be held by windows up to the process's end.
  static auto* kept = new KeptIconList;
  if (!kept->sizes.empty() && kept->width == width && kept->height == height && kept->rgba == rgba) {
    return kept->sizes;
  }
  BytesPtr bytes(g_bytes_new(rgba.data(), rgba.size()));
  auto owned = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                      static_cast<int>(width), static_cast<int>(height),
                                                                      static_cast<int>(width * 4)));
  std::vector<GObjectPtr<GdkPixbuf>> sizes;
  const int largest = static_cast<int>(std::max(width, height));
  if (largest <= kLargestWindowIcon) {
    sizes.push_back(std::move(owned));
  } else {
    for (int side : {kLargestWindowIcon, 128, 64, 48, 32, 16}) {
      const int w = std::max(1, static_cast<int>(width) * side / largest);
      const int h = std::max(1, static_cast<int>(height) * side / largest);
      sizes.push_back(GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(owned.get(), w, h, GDK_INTERP_BILINEAR)));
    }
  }
  *kept = KeptIconList{rgba, width, height, std::move(sizes)};
  return kept->sizes;
}

void apply_icon(GtkWindow* window, const Bytes& rgba, std::uint32_t width, std::uint32_t height) {
  const auto& sizes = icon_sizes(rgba, width, height);
  if (sizes.size() == 1) {
    gtk_window_set_icon(window, sizes.front().get());
    return;
  }
  GList* icons = nullptr;
  for (const auto& size : sizes) icons = g_list_append(icons, size.get());
  gtk_window_set_icon_list(window, icons);
  g_list_free(icons);  // the window holds its own references
}

}  // namespace

// ---------------------------------------------------------------------------
// The task queue

namespace {
// A burst of posted tasks is spread over turns of the loop: none holds a frame for long.
constexpr std::chrono::milliseconds kDrainBudget{8};
}  // namespace

void TaskQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  tasks_.push_back(std::move(task));
  if (source_ == 0) source_ = g_idle_add(&TaskQueue::drain, this);
}

void TaskQueue::run_or_post(std::function<void()> task) {
  if (on_main_thread()) {
    task();
  } else {
    post(std::move(task));
  }
}

void TaskQueue::release_on_main(std::function<void()> release) const {
  if (on_main_thread()) {
    release();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(release)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void TaskQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    dropped.swap(tasks_);
  }
}

gboolean TaskQueue::drain(gpointer data) {
  // Held while its tasks run: one of them may let go of the backend and its queue.
  const auto self = static_cast<TaskQueue*>(data)->shared_from_this();
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(self->mutex_);
    tasks.swap(self->tasks_);
    self->source_ = 0;
  }
  const auto until = std::chrono::steady_clock::now() + kDrainBudget;
  while (!tasks.empty()) {
    auto task = std::move(tasks.front());
    tasks.pop_front();
    try {
      task();
    } catch (const std::exception& e) {
      log::error(kTarget, "platform: a posted task threw: {}", e.what());
    }
    if (tasks.empty() || std::chrono::steady_clock::now() < until) continue;
    // The rest runs first on a later turn, with input and drawing in between.
    std::lock_guard lock(self->mutex_);
    if (!self->open_) continue;  // a closed queue takes nothing back: the rest runs now
    self->tasks_.insert(self->tasks_.begin(), std::make_move_iterator(tasks.begin()),
                        std::make_move_iterator(tasks.end()));
    if (self->source_ == 0) self->source_ = g_idle_add(&TaskQueue::drain, self.get());
    break;
  }
  return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------------------
// Impl

GtkPlatform::Impl::~Impl() {
  // Nobody listens any more; destroying the windows must not call into the framework.
  host = nullptr;
  if (unresponsive_timer) g_source_remove(unresponsive_timer);
  if (teardown) g_cancellable_cancel(teardown.get());
  download_started.disconnect();
  for (auto& connection : theme_changed) connection.disconnect();
  keymap_changed.disconnect();
  tasks->close();
  sound.reset();
  unwatch_login_manager(*this);
  release_single_instance();
  trays.clear();
  std::vector<GtkWidget*> widgets;
  for (auto& [label, record] : windows) widgets.push_back(record.window);
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  windows.clear();
  webviews.clear();
  // In this order: the accelerators and the spare view, then the engine they belong to.
  accel_group.reset();
  spare_view.reset();
  context.reset();
  data_manager.reset();
  main_loop.reset();
}

WindowRecord* GtkPlatform::Impl::window(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : &it->second;
}

WebviewRecord* GtkPlatform::Impl::webview(const std::string& label) {
  auto it = webviews.find(label);
  return it == webviews.end() ? nullptr : &it->second;
}

Result<WindowRecord*> GtkPlatform::Impl::need_window(const std::string& label) {
  if (auto* w = window(label)) return w;
  return propagate(missing("window", label));
}

Result<WebviewRecord*> GtkPlatform::Impl::need_webview(const std::string& label) {
  if (auto* w = webview(label)) return w;
  return propagate(missing("webview", label));
}

std::string GtkPlatform::Impl::label_of(WebKitWebView* view) const {
  for (const auto& [label, record] : webviews) {
    if (record.view == view) return label;
  }
  return {};
}

bool GtkPlatform::Impl::wait_for(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> limit) {
  GMainContext* ctx = g_main_context_default();
  if (!limit) {
    while (!done()) g_main_context_iteration(ctx, TRUE);
    return true;
  }
  auto expired = std::make_shared<bool>(false);
  // The timer wakes the blocking iteration; it holds its own share of the flag.
  auto* share = new std::shared_ptr<bool>(expired);
  guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limit->count()),
      [](gpointer data) {
        **static_cast<std::shared_ptr<bool>*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      share, [](gpointer data) { delete static_cast<std::shared_ptr<bool>*>(data); });
  while (!done() && !*expired) g_main_context_iteration(ctx, TRUE);
  if (!*expired) g_source_remove(timer);
  return done();
}

namespace {

// ---- window signals

constexpr std::string_view kPositionUnknownError = "platform: the display server does not tell a window's position";

// The display backend GDK runs on, for the log and the About window.
std::string display_backend_name() {
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_WAYLAND
  if (display && GDK_IS_WAYLAND_DISPLAY(display)) return "Wayland";
#endif
#ifdef GDK_WINDOWING_X11
  if (display && GDK_IS_X11_DISPLAY(display)) return "X11";
#endif
  return display ? G_OBJECT_TYPE_NAME(display) : "none";
}

bool on_wayland(GtkWidget* widget) {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget));
#else
  (void)widget;
  return false;
#endif
}

// A Wayland client can neither learn nor choose where its window is.
bool position_unknown(GtkWidget* widget) { return on_wayland(widget); }

// An undecorated window draws its own title bar: told so, a compositor that decorates
// windows itself (sway, KWin) adds no second one.
void on_realize_announce_decorations(GtkWidget* widget, gpointer) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk && GDK_IS_WAYLAND_WINDOW(gdk) && !gtk_window_get_decorated(GTK_WINDOW(widget))) {
    gdk_wayland_window_announce_csd(gdk);
  }
#else
  (void)widget;
#endif
}

#ifdef GDK_WINDOWING_WAYLAND
// No shadow round a window of our own title bar where the compositor decorates windows itself
// (it draws no shadows either). Asked once the window is realized: the compositor tells it
// only some time after the start, after the first windows were made.
void drop_shadow_where_compositor_decorates(GtkWidget* widget, gpointer) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!gdk_wayland_display_prefers_ssd(display)) return;
  static const bool styled = [display] {
    const auto css = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(
        css.get(), "window.tessaran-own-title-bar decoration { box-shadow: none; margin: 0; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_display_get_default_screen(display), GTK_STYLE_PROVIDER(css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return true;
  }();
  (void)styled;
  gtk_style_context_add_class(gtk_widget_get_style_context(widget), "tessaran-own-title-bar");
}
#endif

// A decorated window under Wayland draws its own title bar with its ×, and announces it:
// a compositor that decorates windows itself (sway) would give it a bar with no buttons,
// and no way to close it by the mouse.
void give_own_title_bar(GtkWindow* window, const std::string& title) {
#ifdef GDK_WINDOWING_WAYLAND
  if (!GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) return;
  g_signal_connect(window, "realize", G_CALLBACK(drop_shadow_where_compositor_decorates), nullptr);
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), ":close");
  gtk_widget_show(bar);
  gtk_window_set_titlebar(window, bar);
#else
  (void)window;
  (void)title;
#endif
}

double scale_of(GtkWidget* widget) { return static_cast<double>(gtk_widget_get_scale_factor(widget)); }

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  for (auto& [label, record] : impl->windows) {
    if (record.window != widget) continue;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    if (impl->host) impl->host->on_window_event(label, event);
    return event.prevent_close ? TRUE : FALSE;
  }
  return FALSE;
}

void forget_window(GtkPlatform::Impl* impl, GtkWidget* widget) {
  std::string label;
  for (auto& [l, record] : impl->windows) {
    if (record.window == widget) label = l;
  }
  if (label.empty()) return;
  impl->windows.erase(label);
  impl->set_window_active(label, false);
  for (auto it = impl->webviews.begin(); it != impl->webviews.end();) {
    if (it->second.window_label == label) {
      it = impl->webviews.erase(it);
    } else {
      ++it;
    }
  }
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  if (impl->host) impl->host->on_window_event(label, event);
}

void on_destroy(GtkWidget* widget, gpointer data) { forget_window(static_cast<GtkPlatform::Impl*>(data), widget); }

std::string window_label(GtkPlatform::Impl* impl, GtkWidget* widget) {
  for (auto& [l, record] : impl->windows) {
    if (record.window == widget) return l;
  }
  return {};
}

void on_active_change(GObject* object, GParamSpec*, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  auto label = window_label(impl, GTK_WIDGET(object));
  if (label.empty()) return;
  impl->set_window_active(label, gtk_window_is_active(GTK_WINDOW(object)) != FALSE);
  impl->refresh_modifiers();
}

void on_keymap_state(GdkKeymap*, gpointer data) { static_cast<GtkPlatform::Impl*>(data)->refresh_modifiers(); }

gboolean on_focus_change(GtkWidget* widget, GdkEventFocus* focus, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  if (focus->in != 0) impl->refresh_modifiers();
  auto label = window_label(impl, widget);
  if (label.empty() || !impl->host) return FALSE;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Focused;
  event.focused = focus->in != 0;
  impl->host->on_window_event(label, event);
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* configure, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  auto label = window_label(impl, widget);
  if (label.empty() || !impl->host) return FALSE;
  double scale = scale_of(widget);
  if (!position_unknown(widget)) {
    WindowEvent moved;
    moved.kind = WindowEvent::Kind::Moved;
    moved.position = {static_cast<std::int32_t>(configure->x * scale), static_cast<std::int32_t>(configure->y * scale)};
    impl->host->on_window_event(label, moved);
  }
  WindowEvent resized;
  resized.kind = WindowEvent::Kind::Resized;
  resized.size = {static_cast<std::uint32_t>(configure->width * scale),
                  static_cast<std::uint32_t>(configure->height * scale)};
  impl->host->on_window_event(label, resized);
  return FALSE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* state, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  auto label = window_label(impl, widget);
  if (auto* record = impl->window(label)) {
    record->minimized = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return FALSE;
}

void on_scale_changed(GtkWidget* widget, GParamSpec*, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  auto label = window_label(impl, widget);
  if (label.empty() || !impl->host) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::ScaleFactorChanged;
  event.scale_factor = scale_of(widget);
  impl->host->on_window_event(label, event);
}

Theme current_theme(GtkSettings* settings) {
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  bool dark = prefer_dark || (name && g_str_has_suffix(name, "-dark"));
  g_free(name);
  return dark ? Theme::Dark : Theme::Light;
}

void on_theme_setting(GtkSettings* settings, GParamSpec*, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  if (!impl->host) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::ThemeChanged;
  event.theme = current_theme(settings);
  std::vector<std::string> labels;
  for (const auto& [label, record] : impl->windows) labels.push_back(label);
  for (const auto& label : labels) impl->host->on_window_event(label, event);
}

// GTK 3 has one theme preference per process, and reloads its whole theme at each write of
// it, even of the value it holds (tens of milliseconds with a few windows open): it is
// written only when it changes. Main thread only.
void apply_theme_preference(Theme theme) {
  static Theme applied = Theme::System;
  if (theme == applied) return;
  applied = theme;
  GtkSettings* settings = gtk_settings_get_default();
  if (theme == Theme::System) {
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
  } else {
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme == Theme::Dark, nullptr);
  }
}

// The folder of the web processes' modules, installed beside the program; none when the
// program runs without them (a test program, a build without the module).
std::optional<std::string> web_extensions_dir() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const auto dir = program.parent_path() / "web-extensions";
  if (!std::filesystem::is_regular_file(dir / "tessaran-web-idle-trim.so", error)) return std::nullopt;
  return dir.string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and the loop

GtkPlatform::GtkPlatform(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkPlatform::~GtkPlatform() = default;

Result<std::unique_ptr<GtkPlatform>> GtkPlatform::create(GtkPlatformOptions options) {
  // GDK takes its launch token out of the environment while it opens the display.
  std::string launch_token = launch_activation_token();
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string(kNoDisplayError));
  auto impl = std::make_unique<Impl>();
  impl->launch_token = std::move(launch_token);
  impl->display_backend = display_backend_name();
  log::info(kTarget, "platform: display backend {}", impl->display_backend);
  impl->options = std::move(options);
  impl->main_thread = std::this_thread::get_id();
  impl->tasks = std::make_shared<TaskQueue>(impl->main_thread);
  impl->main_loop.reset(g_main_loop_new(nullptr, FALSE));
  impl->teardown = GObjectPtr<GCancellable>::adopt(g_cancellable_new());

  // The app-data folder above it too, when this makes it first.
  if (auto made = app_dirs::make_private_dir(impl->options.data_dir); !made) {
    return fail(fmt::format("platform: cannot create the webview data folder: {}", made.error()));
  }
  const std::string data = (impl->options.data_dir / "data").string();
  const std::string cache = (impl->options.data_dir / "cache").string();
  impl->data_manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
      WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                                               "base-cache-directory", cache.c_str(), nullptr)));
  impl->context =
      GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(impl->data_manager.get()));
  const std::string cookies = (impl->options.data_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(impl->data_manager.get()),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
#if TESSARAN_WORLD_BUILD
  if (impl->options.world) {
    const auto& world = *impl->options.world;
    // Loopback stays direct: the program's own local servers are reached without the proxy.
    const char* direct[] = {"localhost", "127.0.0.1", "::1", nullptr};
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(world.proxy_url.c_str(), direct);
    webkit_website_data_manager_set_network_proxy_settings(impl->data_manager.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                           proxy);
    webkit_network_proxy_settings_free(proxy);
    GError* error = nullptr;
    const auto certificate =
        GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_pem(world.certificate_pem.c_str(), -1, &error));
    if (!certificate) {
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail(fmt::format("platform: the world's certificate is not usable: {}", text));
    }
    for (const auto& host : world.hosts) {
      webkit_web_context_allow_tls_certificate_for_host(impl->context.get(), certificate.get(), host.c_str());
    }
  }
#endif
  impl->download_started = SignalConnection(
      impl->context.get(),
      g_signal_connect(impl->context.get(), "download-started", G_CALLBACK(on_download_started), impl.get()));
  // Read as each web process starts, the spare's below among them.
  if (const auto dir = web_extensions_dir()) {
    webkit_web_context_set_web_extensions_directory(impl->context.get(), dir->c_str());
  }
  // Launching a web process takes longer than anything else before the first page can
  // draw: it starts here, in parallel with the rest of the program's start.
  impl->spare_view = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context.get(), nullptr))));
  webkit_web_view_load_uri(impl->spare_view.get(), "about:blank");
  GtkSettings* settings = gtk_settings_get_default();
  impl->theme_changed[0] = SignalConnection(
      settings, g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_setting), impl.get()));
  impl->theme_changed[1] =
      SignalConnection(settings, g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                                  G_CALLBACK(on_theme_setting), impl.get()));
  watch_login_manager(*impl);
  if (GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default())) {
    impl->keymap_changed =
        SignalConnection(keymap, g_signal_connect(keymap, "state-changed", G_CALLBACK(on_keymap_state), impl.get()));
    impl->refresh_modifiers();
  }
  return std::unique_ptr<GtkPlatform>(new GtkPlatform(std::move(impl)));
}

void GtkPlatform::do_set_host(PlatformHost* host) { impl_->host = host; }

void GtkPlatform::post(std::function<void()> task) { impl_->tasks->post(std::move(task)); }

bool GtkPlatform::is_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

int GtkPlatform::run() {
  impl_->exit_code = 0;
  g_main_loop_run(impl_->main_loop.get());
  return impl_->exit_code;
}

void GtkPlatform::quit(int code) {
  impl_->exit_code = code;
  g_main_loop_quit(impl_->main_loop.get());
}

// ---------------------------------------------------------------------------
// Windows

Result<void> GtkPlatform::do_create_window(const WindowSpec& spec) {
  const std::string& label = spec.webview.label;
  if (impl_->window(label) || impl_->webview(label)) return fail(label_taken(label));
  auto view = make_webview(*impl_, spec.webview);
  if (!view) return propagate(view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  attach_app_accelerators(*impl_, window);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(spec.inner_size.width),
                              static_cast<int>(spec.inner_size.height));
  // Under Wayland GTK holds a window at its least size against the compositor's own: a tile
  // of sway's narrower than it showed the window's left part only, its controls cut off. There
  // the page makes do with any width it is given; an X window manager keeps the least size.
  if (spec.min_inner_size && !on_wayland(window)) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec.min_inner_size->width);
    hints.min_height = static_cast<int>(spec.min_inner_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
  if (spec.decorations) give_own_title_bar(GTK_WINDOW(window), spec.title);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
  if (spec.icon) apply_icon(GTK_WINDOW(window), spec.icon->rgba, spec.icon->width, spec.icon->height);
  if (spec.background) {
    // The window shows this colour until the page paints.
    GdkRGBA color = to_gdk(*spec.background);
    const auto css = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", spec.background->r,
                                   spec.background->g, spec.background->b, color.alpha);
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(*view));
  gtk_container_add(GTK_CONTAINER(window), overlay);
  // No owners: these handlers go with the window and its overlay, which the backend destroys
  // (at the latest when it goes) and never hands out.
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), impl_.get());

  g_signal_connect(window, "realize", G_CALLBACK(on_realize_announce_decorations), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), impl_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), impl_.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_change), impl_.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_change), impl_.get());
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_change), impl_.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), impl_.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), impl_.get());
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), impl_.get());
  watch_window_input(*impl_, window);

  WindowRecord record;
  record.label = label;
  record.window = window;
  record.overlay = overlay;
  impl_->windows[label] = record;
  register_webview(*impl_, label, false, spec.webview, *view, {});

  webkit_web_view_load_uri(*view, spec.webview.url.c_str());
  // After the load went out, which the reload does not hold up; before the window is styled.
  if (spec.theme) apply_theme_preference(*spec.theme);
  gtk_widget_show_all(overlay);
  if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (spec.visible) gtk_widget_show(window);
  if (spec.webview.focus) gtk_widget_grab_focus(GTK_WIDGET(*view));
  return {};
}

Result<void> GtkPlatform::do_destroy_window(const std::string& label) {
  auto w = impl_->need_window(label);
  if (!w) return propagate(w);
  // "destroy" reports Destroyed and drops the records.
  gtk_widget_destroy((*w)->window);
  return {};
}

#define TESSARAN_WINDOW(var, label)                \
  auto var##_found = impl_->need_window(label);    \
  if (!var##_found) return propagate(var##_found); \
  GtkWindow* var = GTK_WINDOW((*var##_found)->window)

Result<void> GtkPlatform::do_show(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  gtk_widget_show(GTK_WIDGET(w));
  return {};
}
Result<void> GtkPlatform::do_hide(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  gtk_widget_hide(GTK_WIDGET(w));
  return {};
}
Result<bool> GtkPlatform::do_is_visible(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  return gtk_widget_get_visible(GTK_WIDGET(w)) != 0;
}
Result<bool> GtkPlatform::do_is_focused(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  return gtk_window_is_active(w) != 0;
}
Result<bool> GtkPlatform::do_is_window_active(const std::string& label) {
  std::lock_guard lock(impl_->active_mutex);
  return impl_->active_windows.contains(label);
}

Result<void> GtkPlatform::do_set_focus(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  impl_->present(w);
  return {};
}
Result<void> GtkPlatform::do_minimize(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  gtk_window_iconify(w);
  return {};
}
Result<void> GtkPlatform::do_unminimize(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  gtk_window_deiconify(w);
  return {};
}
Result<bool> GtkPlatform::do_is_minimized(const std::string& label) {
  auto w = impl_->need_window(label);
  if (!w) return propagate(w);
  return (*w)->minimized;
}
Result<void> GtkPlatform::do_maximize(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  gtk_window_maximize(w);
  return {};
}
Result<void> GtkPlatform::do_unmaximize(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  gtk_window_unmaximize(w);
  return {};
}
Result<bool> GtkPlatform::do_is_maximized(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  return gtk_window_is_maximized(w) != 0;
}
Result<void> GtkPlatform::do_set_title(const std::string& label, const std::string& title) {
  TESSARAN_WINDOW(w, label);
  gtk_window_set_title(w, title.c_str());
  if (GtkWidget* bar = gtk_window_get_titlebar(w); bar && GTK_IS_HEADER_BAR(bar)) {
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title.c_str());
  }
  return {};
}
Result<void> GtkPlatform::do_set_theme(const std::string& label, Theme theme) {
  TESSARAN_WINDOW(w, label);
  (void)w;
  apply_theme_preference(theme);
  return {};
}
Result<Theme> GtkPlatform::do_theme(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  (void)w;
  return current_theme(gtk_settings_get_default());
}
Result<void> GtkPlatform::do_set_icon(const std::string& label, const Bytes& rgba, std::uint32_t width,
                                      std::uint32_t height) {
  TESSARAN_WINDOW(w, label);
  apply_icon(w, rgba, width, height);
  return {};
}

namespace {

Result<Image> decode_with_loader(std::span<const std::uint8_t> png) {
  // The loader draws what arrived of a cut-off file without complaint: the file must end
  // with its end chunk.
  static constexpr std::uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  if (png.size() < sizeof kEnd || !std::equal(std::begin(kEnd), std::end(kEnd), png.end() - sizeof kEnd)) {
    return fail("image: truncated PNG file");
  }
  const auto owned = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  GdkPixbufLoader* loader = owned.get();
  if (loader == nullptr) return fail("image: no PNG loader");
  GError* error = nullptr;
  bool loaded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) != FALSE;
  if (!loaded) {
    // A failed write leaves the loader open; closing it reports nothing new.
    gdk_pixbuf_loader_close(loader, nullptr);
  } else {
    loaded = gdk_pixbuf_loader_close(loader, &error) != FALSE;
  }
  if (!loaded) {
    std::string text = fmt::format("image: {}", error ? error->message : "not a PNG image");
    if (error) g_error_free(error);
    return fail(std::move(text));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
    return fail("image: not an 8-bit RGB picture");
  }
  Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      image.rgba.insert(image.rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : guint8{255}});
    }
  }
  return image;
}

}  // namespace

Result<Image> GtkPlatform::do_decode_png(std::span<const std::uint8_t> png) {
  return decode_png_kept(png, decode_with_loader);
}
Result<PhysicalPosition> GtkPlatform::do_outer_position(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  if (position_unknown(GTK_WIDGET(w))) return fail(std::string(kPositionUnknownError));
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  double scale = scale_of(GTK_WIDGET(w));
  return PhysicalPosition{static_cast<std::int32_t>(x * scale), static_cast<std::int32_t>(y * scale)};
}
Result<void> GtkPlatform::do_set_outer_position(const std::string& label, PhysicalPosition position) {
  TESSARAN_WINDOW(w, label);
  double scale = scale_of(GTK_WIDGET(w));
  gtk_window_move(w, static_cast<int>(position.x / scale), static_cast<int>(position.y / scale));
  return {};
}
Result<PhysicalSize> GtkPlatform::do_inner_size(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  double scale = scale_of(GTK_WIDGET(w));
  return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}
Result<void> GtkPlatform::do_set_inner_size(const std::string& label, PhysicalSize size) {
  TESSARAN_WINDOW(w, label);
  double scale = scale_of(GTK_WIDGET(w));
  gtk_window_resize(w, std::max(1, static_cast<int>(size.width / scale)),
                    std::max(1, static_cast<int>(size.height / scale)));
  return {};
}
Result<double> GtkPlatform::do_scale_factor(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  return scale_of(GTK_WIDGET(w));
}
Result<std::vector<Monitor>> GtkPlatform::do_available_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("platform: no display");
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    Monitor m;
    m.name = model ? model : fmt::format("monitor {}", i);
    m.position = {geometry.x * scale, geometry.y * scale};
    m.size = {static_cast<std::uint32_t>(geometry.width * scale), static_cast<std::uint32_t>(geometry.height * scale)};
    m.scale_factor = scale;
    out.push_back(std::move(m));
  }
  return out;
}

void GtkPlatform::Impl::present(GtkWindow* window) {
  const std::string token = std::exchange(activation_token, {});
  if (!token.empty()) {
#ifdef GDK_WINDOWING_WAYLAND
    // GDK's xdg-activation request takes the display's token; without one it asks for its
    // own, which mutter refuses for a window that has no input focus.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
    gtk_window_set_startup_id(window, token.c_str());
  }
  gtk_window_present(window);
}

namespace {
struct PointerState {
  int x = 0, y = 0;
  guint32 time = GDK_CURRENT_TIME;
};
PointerState pointer_now(GtkWidget* widget) {
  PointerState state;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
    gdk_device_get_position(pointer, nullptr, &state.x, &state.y);
  }
  state.time = gtk_get_current_event_time();
  return state;
}
}  // namespace

Result<void> GtkPlatform::do_start_dragging(const std::string& label) {
  TESSARAN_WINDOW(w, label);
  auto p = pointer_now(GTK_WIDGET(w));
  gtk_window_begin_move_drag(w, 1, p.x, p.y, p.time);
  return {};
}
Result<void> GtkPlatform::do_start_resize_dragging(const std::string& label, ResizeEdge edge) {
  TESSARAN_WINDOW(w, label);
  GdkWindowEdge gdk_edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  switch (edge) {
    case ResizeEdge::North:
      gdk_edge = GDK_WINDOW_EDGE_NORTH;
      break;
    case ResizeEdge::South:
      gdk_edge = GDK_WINDOW_EDGE_SOUTH;
      break;
    case ResizeEdge::East:
      gdk_edge = GDK_WINDOW_EDGE_EAST;
      break;
    case ResizeEdge::West:
      gdk_edge = GDK_WINDOW_EDGE_WEST;
      break;
    case ResizeEdge::NorthEast:
      gdk_edge = GDK_WINDOW_EDGE_NORTH_EAST;
      break;
    case ResizeEdge::NorthWest:
      gdk_edge = GDK_WINDOW_EDGE_NORTH_WEST;
      break;
    case ResizeEdge::SouthEast:
      gdk_edge = GDK_WINDOW_EDGE_SOUTH_EAST;
      break;
    case ResizeEdge::SouthWest:
      gdk_edge = GDK_WINDOW_EDGE_SOUTH_WEST;
      break;
  }
  auto p = pointer_now(GTK_WIDGET(w));
  gtk_window_begin_resize_drag(w, gdk_edge, 1, p.x, p.y, p.time);
  return {};
}

}  // namespace tessaran::platform::gtk
