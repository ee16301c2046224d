// The checked entry of every backend: each public call checks its thread and what it can
// of its arguments, in the same words for every backend, then hands over to the backend.

#include "platform/platform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include <fmt/format.h>

#include "base/log/log.h"

namespace tessaran::platform {

namespace {

// The log target under which main_thread_only reports refused calls.
constexpr std::string_view kLogTarget = "tessaran_desktop_lib::platform";

// The first refusal among `checks`, or the backend's answer.
template <class Call>
auto enter(std::initializer_list<Result<void>> checks, Call&& call) -> decltype(call()) {
  // The checks have all been evaluated by the time this loop runs, so it only picks which refusal
  // is reported: the first in the list. The return type is that of the backend call, so propagate
  // has to carry a Result<void> error over into, say, a Result<bool>.
  for (const auto& check : checks) {
    if (!check) return propagate(check);
  }
  return call();
}

// The form for a single check, used by most calls below. The callable runs before enter returns,
// which is why the lambdas below can capture their caller's arguments by reference.
template <class Call>
auto enter(const Result<void>& check, Call&& call) -> decltype(call()) {
  if (!check) return propagate(check);
  return call();
}

// RGBA rows: 4 bytes a pixel, nothing more or less.
Result<void> check_picture(std::string_view what, const Bytes& rgba, std::uint32_t width, std::uint32_t height) {
  // A 32 x 32 picture needs exactly 4096 bytes. The cast comes before the multiplication so that
  // it is done in size_t: in 32 bits, 65536 x 65536 would wrap to 0. A zero width or height is
  // refused separately, because an empty buffer would otherwise match it.
  if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) {
    return fail(fmt::format("{}: the size does not match its pixels", what));
  }
  return {};
}

// Written as !(factor > 0) rather than factor <= 0 so that NaN is refused as well, since every
// comparison with NaN is false. Infinity passes that test and is caught by isfinite. 0.5 is
// accepted; 0 and -1 are not.
Result<void> check_zoom(double factor) {
  if (!(factor > 0) || !std::isfinite(factor)) return fail("zoom factor must be above 0");
  return {};
}

// The type is unsigned, so only the upper end needs a test: 100 passes and 101 is refused.
Result<void> check_volume(std::uint8_t volume) {
  if (volume > 100) return fail("volume must be 0 to 100");
  return {};
}

}  // namespace

// The ranges are spelled out instead of using isalnum, so the answer does not depend on the
// locale, and the bytes of a non-ASCII UTF-8 letter are refused. "main/tab-1" passes and "my
// window" fails on the space. The test for empty text is needed because all_of is true for an
// empty range.
bool is_label_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// Applied where a label is introduced, in create_window and add_child_webview. Calls that name an
// existing window or webview skip it and leave an unknown label to the backend's lookup.
Result<void> check_label(std::string_view label) {
  if (!is_label_text(label))
    return fail("Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return {};
}

// Returns the text and not a failure, so a caller can wrap it in fail() for whatever Result type
// it returns. For "window" and "main" the text is "window `main` not found".
std::string not_found(std::string_view what, std::string_view label) {
  return fmt::format("{} `{}` not found", what, label);
}

// One wording covers both kinds because windows and webviews draw on the same set of labels, as
// the headless do_create_window shows by searching both of its maps.
std::string label_taken(std::string_view label) {
  return fmt::format("a window or webview labelled `{}` already exists", label);
}

// Succeeds silently on the main thread. On any other thread it writes the same text to the log and
// to stderr, calls on_refused with the call's name and returns the text as the error, so the
// backend's method is not reached.
Result<void> CheckedEntry::main_thread_only(std::string_view call) {
  if (on_main_thread()) return {};
  // The toolkit crashes or corrupts its state on another thread: refuse, and say so loudly.
  std::string text = fmt::format("platform: `{}` may only be called on the main thread", call);
  log::error(kLogTarget, "{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  on_refused(call);
  // The move has to come last, because the log line and the stderr line above still read the text.
  return fail(std::move(text));
}

// ---------------------------------------------------------------------------
// Platform

Result<void> Platform::register_uri_scheme(const std::string& scheme, const SchemeOptions& options) {
  // Only the thread is checked here; the scheme name and its options reach the backend as given.
  return enter(main_thread_only("platform.register_uri_scheme"),
               [&] { return do_register_uri_scheme(scheme, options); });
}

// ---------------------------------------------------------------------------
// WindowSystem

Result<void> WindowSystem::create_window(const WindowSpec& spec) {
  // The checks in the braces run from left to right, all of them before enter starts. A bad label
  // on the wrong thread is therefore reported as the thread error, the first in the list. A spec
  // without an icon contributes an empty Result<void>, which counts as passed, and the icon is
  // dereferenced only when there is one.
  return enter(
      {main_thread_only("window.create"), check_label(spec.webview.label),
       spec.icon ? check_picture("window icon", spec.icon->rgba, spec.icon->width, spec.icon->height) : Result<void>{}},
      [&] { return do_create_window(spec); });
}
// The label is not looked up here. In the headless backend an unknown one fails in
// do_destroy_window, before any Destroyed event is sent.
Result<void> WindowSystem::destroy_window(const std::string& label) {
  return enter(main_thread_only("window.destroy"), [&] { return do_destroy_window(label); });
}
// This is the pattern for most calls below: check the thread under the operation's name, then call
// the do_ method with the same arguments. The name in quotes ends up in the refusal text and in
// on_refused, so it has to be that of the call it stands in.
Result<void> WindowSystem::show(const std::string& label) {
  return enter(main_thread_only("window.show"), [&] { return do_show(label); });
}
Result<void> WindowSystem::hide(const std::string& label) {
  return enter(main_thread_only("window.hide"), [&] { return do_hide(label); });
}
Result<bool> WindowSystem::is_visible(const std::string& label) {
  return enter(main_thread_only("window.is_visible"), [&] { return do_is_visible(label); });
}
Result<bool> WindowSystem::is_focused(const std::string& label) {
  return enter(main_thread_only("window.is_focused"), [&] { return do_is_focused(label); });
}
Result<void> WindowSystem::set_focus(const std::string& label) {
  return enter(main_thread_only("window.set_focus"), [&] { return do_set_focus(label); });
}
// Goes to the backend without a thread check, unlike is_focused, so an implementation has to cope
// with calls from other threads. The headless one takes its mutex.
Result<bool> WindowSystem::is_window_active(const std::string& label) { return do_is_window_active(label); }
Result<void> WindowSystem::minimize(const std::string& label) {
  return enter(main_thread_only("window.minimize"), [&] { return do_minimize(label); });
}
Result<void> WindowSystem::unminimize(const std::string& label) {
  return enter(main_thread_only("window.unminimize"), [&] { return do_unminimize(label); });
}
Result<bool> WindowSystem::is_minimized(const std::string& label) {
  return enter(main_thread_only("window.is_minimized"), [&] { return do_is_minimized(label); });
}
Result<void> WindowSystem::maximize(const std::string& label) {
  return enter(main_thread_only("window.maximize"), [&] { return do_maximize(label); });
}
Result<void> WindowSystem::unmaximize(const std::string& label) {
  return enter(main_thread_only("window.unmaximize"), [&] { return do_unmaximize(label); });
}
Result<bool> WindowSystem::is_maximized(const std::string& label) {
  return enter(main_thread_only("window.is_maximized"), [&] { return do_is_maximized(label); });
}
// Any title is passed on, an empty one included.
Result<void> WindowSystem::set_title(const std::string& label, const std::string& title) {
  return enter(main_thread_only("window.set_title"), [&] { return do_set_title(label, title); });
}
Result<void> WindowSystem::set_theme(const std::string& label, Theme theme) {
  return enter(main_thread_only("window.set_theme"), [&] { return do_set_theme(label, theme); });
}
Result<Theme> WindowSystem::theme(const std::string& label) {
  return enter(main_thread_only("window.theme"), [&] { return do_theme(label); });
}
// Uses the same check and the same words as the icon in create_window, so a mismatch reads "window
// icon: the size does not match its pixels" either way. The backend can then rely on rgba holding
// exactly width * height * 4 bytes.
Result<void> WindowSystem::set_icon(const std::string& label, const Bytes& rgba, std::uint32_t width,
                                    std::uint32_t height) {
  return enter({main_thread_only("window.set_icon"), check_picture("window icon", rgba, width, height)},
               [&] { return do_set_icon(label, rgba, width, height); });
}
// Has no thread check and does not look at the bytes, so judging whether they are a valid PNG is
// left to the backend's decoder.
Result<Image> WindowSystem::decode_png(std::span<const std::uint8_t> png) { return do_decode_png(png); }
Result<PhysicalPosition> WindowSystem::outer_position(const std::string& label) {
  return enter(main_thread_only("window.outer_position"), [&] { return do_outer_position(label); });
}
Result<void> WindowSystem::set_outer_position(const std::string& label, PhysicalPosition position) {
  return enter(main_thread_only("window.set_outer_position"), [&] { return do_set_outer_position(label, position); });
}
Result<PhysicalSize> WindowSystem::inner_size(const std::string& label) {
  return enter(main_thread_only("window.inner_size"), [&] { return do_inner_size(label); });
}
// The size is not checked here, so a backend also receives a zero width or height.
Result<void> WindowSystem::set_inner_size(const std::string& label, PhysicalSize size) {
  return enter(main_thread_only("window.set_inner_size"), [&] { return do_set_inner_size(label, size); });
}
Result<double> WindowSystem::scale_factor(const std::string& label) {
  return enter(main_thread_only("window.scale_factor"), [&] { return do_scale_factor(label); });
}
// Names no window, so the thread is the only thing that can be refused here.
Result<std::vector<Monitor>> WindowSystem::available_monitors() {
  return enter(main_thread_only("window.available_monitors"), [&] { return do_available_monitors(); });
}
Result<void> WindowSystem::start_dragging(const std::string& label) {
  return enter(main_thread_only("window.start_dragging"), [&] { return do_start_dragging(label); });
}
// The edge is handed on for backends that use it; the headless one ignores it and checks only the
// label.
Result<void> WindowSystem::start_resize_dragging(const std::string& label, ResizeEdge edge) {
  return enter(main_thread_only("window.start_resize_dragging"), [&] { return do_start_resize_dragging(label, edge); });
}

// ---------------------------------------------------------------------------
// WebviewSystem

Result<void> WebviewSystem::add_child_webview(const std::string& window_label, const ChildWebviewSpec& spec) {
  // Only the new webview's label is checked for its characters. window_label has to name a window
  // that exists already, which only the backend can tell.
  return enter({main_thread_only("webview.add"), check_label(spec.webview.label)},
               [&] { return do_add_child_webview(window_label, spec); });
}
Result<void> WebviewSystem::close_webview(const std::string& label) {
  return enter(main_thread_only("webview.close"), [&] { return do_close_webview(label); });
}
// The rectangle is in logical units and is passed on without scaling or range checks.
Result<void> WebviewSystem::set_bounds(const std::string& label, LogicalRect bounds) {
  return enter(main_thread_only("webview.set_bounds"), [&] { return do_set_bounds(label, bounds); });
}
Result<LogicalRect> WebviewSystem::bounds(const std::string& label) {
  return enter(main_thread_only("webview.bounds"), [&] { return do_bounds(label); });
}
Result<void> WebviewSystem::show_webview(const std::string& label) {
  return enter(main_thread_only("webview.show"), [&] { return do_show_webview(label); });
}
Result<void> WebviewSystem::hide_webview(const std::string& label) {
  return enter(main_thread_only("webview.hide"), [&] { return do_hide_webview(label); });
}
Result<void> WebviewSystem::focus_webview(const std::string& label) {
  return enter(main_thread_only("webview.focus"), [&] { return do_focus_webview(label); });
}
Result<void> WebviewSystem::raise_webview(const std::string& label) {
  return enter(main_thread_only("webview.raise"), [&] { return do_raise_webview(label); });
}
// The script is passed on as text, and the result tells only whether the call was accepted:
// Result<void> has no room for a value the script produces.
Result<void> WebviewSystem::eval(const std::string& label, const std::string& script) {
  return enter(main_thread_only("webview.eval"), [&] { return do_eval(label, script); });
}
// json_text is not parsed or validated here, so the caller has to supply well-formed JSON. The
// operation's name is the shorter "webview.deliver", matching the headless table.
Result<void> WebviewSystem::deliver_message(const std::string& label, const std::string& json_text) {
  return enter(main_thread_only("webview.deliver"), [&] { return do_deliver_message(label, json_text); });
}
Result<std::string> WebviewSystem::url(const std::string& label) {
  return enter(main_thread_only("webview.url"), [&] { return do_url(label); });
}
// The address is not checked here; one that cannot be loaded is the backend's to report.
Result<void> WebviewSystem::navigate(const std::string& label, const std::string& url) {
  return enter(main_thread_only("webview.navigate"), [&] { return do_navigate(label, url); });
}
Result<void> WebviewSystem::reload(const std::string& label, bool bypass_cache) {
  return enter(main_thread_only("webview.reload"), [&] { return do_reload(label, bypass_cache); });
}
Result<void> WebviewSystem::terminate_web_process(const std::string& label) {
  return enter(main_thread_only("webview.terminate_web_process"), [&] { return do_terminate_web_process(label); });
}
Result<bool> WebviewSystem::is_webview_visible(const std::string& label) {
  return enter(main_thread_only("webview.is_visible"), [&] { return do_is_webview_visible(label); });
}
Result<bool> WebviewSystem::can_go_back(const std::string& label) {
  return enter(main_thread_only("webview.can_go_back"), [&] { return do_can_go_back(label); });
}
Result<void> WebviewSystem::go_back(const std::string& label) {
  return enter(main_thread_only("webview.go_back"), [&] { return do_go_back(label); });
}
Result<void> WebviewSystem::open_devtools(const std::string& label) {
  return enter(main_thread_only("webview.open_devtools"), [&] { return do_open_devtools(label); });
}
// The factor is checked here so that the backend receives only finite values above 0. There is no
// upper limit at this level.
Result<void> WebviewSystem::set_zoom(const std::string& label, double factor) {
  return enter({main_thread_only("webview.set_zoom"), check_zoom(factor)}, [&] { return do_set_zoom(label, factor); });
}
// The cookie calls and the two clearing calls below take no webview label, so they are not tied to
// one webview by their arguments.
Result<std::vector<Cookie>> WebviewSystem::cookies_for_url(const std::string& url) {
  return enter(main_thread_only("webview.cookies_for_url"), [&] { return do_cookies_for_url(url); });
}
Result<void> WebviewSystem::delete_cookie(const Cookie& cookie) {
  return enter(main_thread_only("webview.delete_cookie"), [&] { return do_delete_cookie(cookie); });
}
Result<std::vector<Cookie>> WebviewSystem::all_cookies() {
  return enter(main_thread_only("webview.all_cookies"), [&] { return do_all_cookies(); });
}
// The answer comes through reply alone, a refusal included, so a caller has one place to handle
// errors. On the wrong thread reply runs at once, on that thread and before this method returns.
// It must hold a callable, because calling an empty std::function throws.
void WebviewSystem::all_cookies_async(std::function<void(Result<std::vector<Cookie>>)> reply) {
  if (auto checked = main_thread_only("webview.all_cookies"); !checked) return reply(fail(checked.error()));
  // The callback is moved on, so it belongs to the backend from here and must not be used again in
  // this method.
  do_all_cookies_async(std::move(reply));
}
Result<void> WebviewSystem::set_cookie(const Cookie& cookie) {
  return enter(main_thread_only("webview.set_cookie"), [&] { return do_set_cookie(cookie); });
}
Result<void> WebviewSystem::clear_browsing_data() {
  return enter(main_thread_only("webview.clear_browsing_data"), [&] { return do_clear_browsing_data(); });
}
Result<void> WebviewSystem::clear_page_storage() {
  return enter(main_thread_only("webview.clear_page_storage"), [&] { return do_clear_page_storage(); });
}

// ---------------------------------------------------------------------------
// Shell

Result<void> Shell::set_app_menu(const Menu& menu) {
  return enter(main_thread_only("shell.set_app_menu"), [&] { return do_set_app_menu(menu); });
}
Result<void> Shell::popup_menu(const std::string& window_label, const Menu& menu, LogicalPoint position) {
  return enter(main_thread_only("shell.popup_menu"), [&] { return do_popup_menu(window_label, menu, position); });
}
Result<void> Shell::create_tray(const TraySpec& spec) {
  return enter(main_thread_only("shell.create_tray"), [&] { return do_create_tray(spec); });
}
// An unknown tray_id is not noticed here, as none of the tray calls look the id up before handing
// over.
Result<void> Shell::set_tray_menu(const std::string& tray_id, const Menu& menu) {
  return enter(main_thread_only("shell.set_tray_menu"), [&] { return do_set_tray_menu(tray_id, menu); });
}
Result<void> Shell::set_tray_tooltip(const std::string& tray_id, const std::string& text) {
  return enter(main_thread_only("shell.set_tray_tooltip"), [&] { return do_set_tray_tooltip(tray_id, text); });
}
Result<void> Shell::set_tray_visible(const std::string& tray_id, bool visible) {
  return enter(main_thread_only("shell.set_tray_visible"), [&] { return do_set_tray_visible(tray_id, visible); });
}
// Same rule as for window icons, but named "tray icon" in the error, so the two can be told apart
// in a log.
Result<void> Shell::set_tray_icon(const std::string& tray_id, const Bytes& rgba, std::uint32_t width,
                                  std::uint32_t height) {
  return enter({main_thread_only("shell.set_tray_icon"), check_picture("tray icon", rgba, width, height)},
               [&] { return do_set_tray_icon(tray_id, rgba, width, height); });
}
// The bool is the backend's answer, while a refusal is an error in the Result. A caller has to
// test the Result first, or a wrong-thread call could be mistaken for false.
Result<bool> Shell::message_box(const MessageBoxSpec& spec) {
  return enter(main_thread_only("shell.message_box"), [&] { return do_message_box(spec); });
}
// There are two levels to unpack: the Result fails on a refusal or error, and the optional is
// empty when the call worked but produced no path. pick_save_file has the same shape.
Result<std::optional<std::filesystem::path>> Shell::pick_folder(const FolderPickSpec& spec) {
  return enter(main_thread_only("shell.pick_folder"), [&] { return do_pick_folder(spec); });
}
// Uses an empty vector where the single-path pickers use an empty optional.
Result<std::vector<std::filesystem::path>> Shell::pick_files(const FilePickSpec& spec) {
  return enter(main_thread_only("shell.pick_files"), [&] { return do_pick_files(spec); });
}
Result<std::optional<std::filesystem::path>> Shell::pick_save_file(const SaveFileSpec& spec) {
  return enter(main_thread_only("shell.pick_save_file"), [&] { return do_pick_save_file(spec); });
}
Result<void> Shell::add_recent_document(const std::filesystem::path& path) {
  return enter(main_thread_only("shell.add_recent_document"), [&] { return do_add_recent_document(path); });
}
Result<void> Shell::clipboard_write_text(const std::string& text) {
  return enter(main_thread_only("shell.clipboard_write_text"), [&] { return do_clipboard_write_text(text); });
}
Result<std::string> Shell::clipboard_read_text() {
  return enter(main_thread_only("shell.clipboard_read_text"), [&] { return do_clipboard_read_text(); });
}
Result<void> Shell::clipboard_write_files(const std::vector<std::filesystem::path>& paths) {
  return enter(main_thread_only("shell.clipboard_write_files"), [&] { return do_clipboard_write_files(paths); });
}
Result<void> Shell::show_notification(const NotificationSpec& spec) {
  return enter(main_thread_only("shell.show_notification"), [&] { return do_show_notification(spec); });
}
Result<NotificationPermission> Shell::notification_permission() {
  return enter(main_thread_only("shell.notification_permission"), [&] { return do_notification_permission(); });
}
// Both the absence of a count and any number, zero and negatives included, go to the backend
// unchanged.
Result<void> Shell::set_badge_count(std::optional<std::int64_t> count) {
  return enter(main_thread_only("shell.set_badge_count"), [&] { return do_set_badge_count(count); });
}
// Only the volume is checked; the wav bytes are passed on without a look at their format. The
// playback comes back as a shared_ptr, so the caller and the backend can both hold it.
Result<std::shared_ptr<SoundPlayback>> Shell::play_sound(const Bytes& wav, std::uint8_t volume) {
  return enter({main_thread_only("shell.play_sound"), check_volume(volume)},
               [&] { return do_play_sound(wav, volume); });
}
// This and the next two calls have no thread check, so they may arrive on any thread, and they
// pass their argument on unexamined.
Result<void> Shell::open_url(const std::string& url) { return do_open_url(url); }
Result<void> Shell::open_path(const std::filesystem::path& path) { return do_open_path(path); }
Result<void> Shell::reveal_path(const std::filesystem::path& path) { return do_reveal_path(path); }

// ---------------------------------------------------------------------------
// System

Result<void> System::enable_autostart(const std::vector<std::string>& args) {
  return enter(main_thread_only("system.enable_autostart"), [&] { return do_enable_autostart(args); });
}
Result<void> System::disable_autostart() {
  return enter(main_thread_only("system.disable_autostart"), [&] { return do_disable_autostart(); });
}
Result<bool> System::is_autostart_enabled() {
  return enter(main_thread_only("system.is_autostart_enabled"), [&] { return do_is_autostart_enabled(); });
}
// A wrong-thread call gives an error and not false, so it cannot be taken for the answer about the
// instance.
Result<bool> System::acquire_single_instance(const std::string& identifier) {
  return enter(main_thread_only("system.acquire_single_instance"),
               [&] { return do_acquire_single_instance(identifier); });
}
// Not bound to the main thread, unlike acquire_single_instance.
Result<void> System::forward_to_primary(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  return do_forward_to_primary(args, cwd);
}
// From here to the end nothing is checked: each call goes straight to its do_ method on the
// caller's thread, so a backend must not rely on main-thread state in them without its own
// protection.
Result<std::uint64_t> System::free_disk_space(const std::filesystem::path& path) { return do_free_disk_space(path); }
Result<MemoryInfo> System::memory() { return do_memory(); }
Result<std::string> System::os_version() { return do_os_version(); }
Result<DesktopSession> System::desktop_session() { return do_desktop_session(); }
Result<Modifiers> System::modifier_keys() { return do_modifier_keys(); }
// The identifier is not validated here although a directory is derived from it, so whatever the
// caller passes reaches the backend as it stands.
Result<std::filesystem::path> System::app_data_dir(const std::string& identifier) {
  return do_app_data_dir(identifier);
}
Result<std::filesystem::path> System::app_log_dir(const std::string& identifier) { return do_app_log_dir(identifier); }
Result<std::filesystem::path> System::download_dir() { return do_download_dir(); }
Result<std::filesystem::path> System::home_dir() { return do_home_dir(); }
}  // namespace tessaran::platform
