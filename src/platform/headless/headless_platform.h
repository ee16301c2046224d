#pragma once

// A deterministic desktop for tests. Nothing happens on its own: the test drives the
// main loop (`pump`, `run_until_idle`, `wait_until`), plays pages (navigations, loads,
// titles, bridge calls from a given label and URL, top frame or iframe), answers dialogs
// and pickers, clicks menus, and reads back what the program showed: menus as text,
// scripts evaluated and messages delivered per label, notifications, clipboard, opened
// URLs. Any operation can be made to fail (`fail_operation(Op::WindowShow, "…")`).
//
// As strict as the real desktop:
// - The thread that constructs the backend is its main thread. A main-thread-only call
//   from another thread is refused at the entry every backend shares (platform.h): it
//   fails, is logged as an error and is kept in `refused_calls()`.
// - Navigation and download decisions are asked of the program later, from inside the
//   loop, as the engine does; a program-started `navigate` has not happened when it
//   returns. A decision still pending when its webview closes is dropped unasked.
//
//   HeadlessPlatform desktop;
//   ... build the app on it, start it ...
//   desktop.run_until_idle();
//   auto answer = desktop.call("main", "greet", {{"name", "Ada"}});

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/watched.h"
#include "platform/headless/operations.h"
#include "platform/platform.h"

namespace tessaran::platform::headless {

enum class Frame { Top, Iframe };

// The answer to one simulated bridge call; filled from whichever thread answers.
class PendingAnswer {
 public:
  bool ready() const;
  // The answer; only valid once ready() is true.
  IpcAnswer get() const;
  // The answer's JSON parsed (the value, or the error string).
  Json json() const;
  void set(IpcAnswer answer);
  int times_answered() const;

 private:
  mutable std::mutex mutex_;
  std::optional<IpcAnswer> answer_;
  int count_ = 0;
};

class PendingScheme {
 public:
  bool ready() const;
  SchemeResponse get() const;
  void set(SchemeResponse response);
  std::thread::id answered_on() const;

 private:
  mutable std::mutex mutex_;
  std::optional<SchemeResponse> response_;
  std::thread::id thread_;
};

// A navigation or download decision, asked of the program when the loop gets to it.
struct Decision {
  std::optional<bool> allowed;  // none until decided
  bool dropped = false;         // the webview was gone first: the program was not asked
};

class HeadlessSound;

// An image the program set (a window or tray icon), RGBA rows from the top.
struct IconPicture {
  Bytes rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowSnapshot {
  WindowSpec spec;
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  Theme theme = Theme::System;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  std::optional<IconPicture> icon;
};

struct WebviewSnapshot {
  std::string label;
  std::string window_label;
  bool child = false;
  std::string url;
  std::string title;
  LogicalRect bounds;
  bool visible = true;
  double zoom = 1.0;
  std::vector<std::string> init_scripts;
  std::vector<std::string> init_script_origins;
  // The init scripts the current document got: all of them, or none when an origin list
  // is set and the document's URL matches none of its patterns.
  std::vector<std::string> document_scripts;
  std::optional<std::string> user_agent;
  std::string data_store_id;
  std::vector<std::string> history;  // committed top-level URLs, oldest first
};

struct PopupRecord {
  std::string window_label;
  std::string menu_text;
  LogicalPoint position;
};

class HeadlessPlatform final : public Platform,
                               public EventLoop,
                               public WindowSystem,
                               public WebviewSystem,
                               public Shell,
                               public System {
 public:
  HeadlessPlatform();
  ~HeadlessPlatform() override;
  HeadlessPlatform(const HeadlessPlatform&) = delete;
  HeadlessPlatform& operator=(const HeadlessPlatform&) = delete;

  // ---- driving the loop (main thread; running it from another thread aborts)
  // Runs the tasks queued so far (not those they queue), oldest first; a loop run
  // inside one of them runs the rest. Gives how many ran.
  std::size_t pump();
  // Pumps until the queue stays empty.
  void run_until_idle();
  // Pumps, and waits for other threads, until `done()` holds or `limit` passed. For
  // work that finishes on worker threads; gives whether `done()` held.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::optional<int> quit_code() const;
  // Told how long each loop task ran, on the main thread right after it (the main-loop
  // probe in bench/ records them); none when empty.
  void set_task_timer(std::function<void(std::chrono::steady_clock::duration)> timer);

  // ---- playing pages (main thread)
  // A navigation the user or the page started. The policy decision is queued on the loop;
  // when the program allows it, a top-frame navigation commits (load started, URL,
  // history, load finished). Nothing is decided before the loop runs.
  std::shared_ptr<const Decision> begin_navigation(const std::string& label, const std::string& url,
                                                   Frame frame = Frame::Top, bool user_gesture = true);
  // begin_navigation, then runs the loop until idle; gives whether it was allowed.
  bool navigate_page(const std::string& label, const std::string& url);
  // Only asks the policy (for subframes, or to see a decision without committing), through
  // the loop as above.
  bool request_navigation(const std::string& label, const std::string& url, bool top_frame);
  void fire_load(const std::string& label, LoadState state, const std::string& url);
  // A failed load as the engine reports it: the failure, then the Finished load.
  bool fire_load_failed(const std::string& label, const std::string& url, const std::string& error);
  void fire_title(const std::string& label, const std::string& title);
  void fire_new_window(const std::string& label, const std::string& url);
  void fire_process_terminated(const std::string& label, ProcessTerminationReason reason);
  // The web process of `label` stops (false) or resumes (true) answering; each call is one
  // report, so a test plays the backend's repeats itself.
  void fire_responsiveness_changed(const std::string& label, Responsiveness responsiveness);
  // The download decision goes through the loop as navigations do; runs it until idle.
  bool fire_download(const std::string& label, const std::string& url);
  // An allowed download asking where to write, and its end; through the loop, run until idle.
  DownloadDecision fire_download_destination(const DownloadRequest& request);
  void fire_download_finished(const DownloadFinished& finished);

  // A bridge call made by the page currently shown in `label` (its URL is the page's).
  std::shared_ptr<PendingAnswer> invoke(const std::string& label, const std::string& command, const Json& payload,
                                        Frame frame = Frame::Top);
  std::shared_ptr<PendingAnswer> invoke_raw(const std::string& label, const std::string& command,
                                            std::variant<std::string, Bytes> payload, Frame frame = Frame::Top);
  // invoke, then wait for the answer (pumping the loop meanwhile).
  IpcAnswer call(const std::string& label, const std::string& command, const Json& payload = Json::object(),
                 Frame frame = Frame::Top);

  std::vector<std::string> evaluated_scripts(const std::string& label) const;
  // Messages handed to the page's bridge, parsed.
  std::vector<Json> delivered_messages(const std::string& label) const;
  // The delivered messages that are events named `event` (all events when empty).
  std::vector<Json> delivered_events(const std::string& label, const std::string& event = {}) const;

  // A request of a registered scheme, as the webview `label` would make it.
  std::shared_ptr<PendingScheme> request_scheme(const std::string& label, const std::string& url,
                                                std::string method = "GET",
                                                std::vector<std::pair<std::string, std::string>> headers = {});

  // ---- windows and the desktop (main thread)
  // The user asks to close: CloseRequested goes to the program; unless it prevents
  // the close, the window is destroyed. Gives whether it was destroyed.
  bool request_close(const std::string& label);
  void fire_window_event(const std::string& label, WindowEvent event);
  void set_window_scale(const std::string& label, double scale);
  void set_monitors(std::vector<Monitor> monitors);
  // A click on an item of a shown menu (app menu, tray): reported at once. A click on a
  // standard item is performed by the desktop instead (Quit asks the host to quit).
  void click_menu_item(const std::string& id);
  void click_tray(const std::string& tray_id, const std::string& kind = "left-click");
  // The next popup reports a click on `id` (none: it is dismissed); the click is posted
  // to the loop, so the program sees it after the popup call returned.
  void set_popup_choice(std::optional<std::string> id);
  // Runs on the main thread inside every popup call, while the popup is open (as the
  // modal loop of a real popup runs other work). None: nothing runs.
  void set_during_popup(std::function<void()> work);
  void click_notification(const Json& extra);
  void second_instance(const std::vector<std::string>& args, const std::filesystem::path& cwd);
  void system_resume();
  void end_session();

  // ---- scripted answers (any thread)
  void push_message_box_answer(bool answer);
  void push_folder_pick(std::optional<std::filesystem::path> folder);
  void push_files_pick(std::vector<std::filesystem::path> files);
  void push_save_pick(std::optional<std::filesystem::path> file);
  // Tells the modifier listener on the calling thread (a test's, the desktop's main thread),
  // as a focus change does.
  void set_modifiers(Modifiers modifiers);
  void set_free_disk_space(std::uint64_t bytes);
  // The desktop's theme, shown by windows that follow the system (dark unless set).
  void set_desktop_theme(Theme theme);
  void set_memory(MemoryInfo info);
  void set_os_version(std::string text);
  void set_desktop_session(DesktopSession session);
  void set_folders(std::filesystem::path app_data_root, std::filesystem::path log_root, std::filesystem::path downloads,
                   std::filesystem::path home);
  void set_single_instance_primary(bool primary);
  bool single_instance_released() const;
  void set_notification_permission(NotificationPermission permission);
  void add_cookie(Cookie cookie);

  // Makes operation `op` fail with `text`, `times` times (negative: until cleared).
  void fail_operation(Op op, std::string text, int times = -1);
  void clear_failures();
  // While held, the system handlers' calls (shell.open_url, shell.open_path,
  // shell.reveal_path) wait, as a desktop busy starting a handler does; one made on the
  // main thread fails at once instead ("would block the main thread"). A call held
  // longer than kHandlerHoldLimit fails (a test that forgot to let them go).
  void hold_system_handlers(bool held);
  static constexpr std::chrono::seconds kHandlerHoldLimit{120};

  // ---- reading back (any thread)
  // Every operation called, in order (refused ones too).
  std::vector<Op> operations() const;
  std::size_t operation_count(Op op) const;
  // Main-thread-only operations that were called from another thread, and refused.
  std::vector<Op> refused_calls() const;
  bool has_window(const std::string& label) const;
  bool has_webview(const std::string& label) const;
  std::optional<WindowSnapshot> window(const std::string& label) const;
  std::optional<WebviewSnapshot> webview(const std::string& label) const;
  std::vector<std::string> webview_labels() const;
  // In the order they were first registered.
  std::vector<std::string> registered_schemes() const;
  std::string app_menu_text() const;
  std::string tray_menu_text(const std::string& tray_id) const;
  std::optional<TraySpec> tray(const std::string& tray_id) const;
  std::optional<bool> tray_visible(const std::string& tray_id) const;
  std::vector<PopupRecord> popups() const;
  std::vector<MessageBoxSpec> message_boxes() const;
  std::vector<FolderPickSpec> folder_picks() const;
  std::vector<FilePickSpec> file_picks() const;
  std::vector<SaveFileSpec> save_picks() const;
  // Standard items the desktop performed, in order.
  std::vector<StandardItem> standard_items_performed() const;
  std::vector<std::filesystem::path> recent_documents() const;
  std::vector<NotificationSpec> notifications() const;
  std::optional<std::int64_t> badge() const;
  std::vector<std::pair<std::size_t, std::uint8_t>> sounds_played() const;  // (bytes, volume)
  std::optional<IconPicture> tray_icon(const std::string& tray_id) const;
  // While held, sounds keep playing until end_sounds(); otherwise each ends at once.
  void hold_sounds(bool held);
  // Ends every sound still playing (as if played out).
  void end_sounds();
  // Sounds that were ended by stop(), and those still playing.
  std::size_t sounds_stopped() const;
  std::size_t sounds_playing() const;
  std::string clipboard_text() const;
  std::vector<std::filesystem::path> clipboard_files() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::filesystem::path> opened_paths() const;
  std::vector<std::filesystem::path> revealed_paths() const;
  std::optional<std::vector<std::string>> autostart_args() const;
  std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> forwarded_to_primary() const;

  // ---- Platform
  EventLoop& loop() override { return *this; }
  WindowSystem& windows() override { return *this; }
  WebviewSystem& webviews() override { return *this; }
  Shell& shell() override { return *this; }
  System& system() override { return *this; }

  // ---- EventLoop
  void post(std::function<void()> task) override;
  bool is_main_thread() const override;
  int run() override;
  void quit(int code) override;

 private:
  // ---- the backend behind the checked entry (platform.h)
  bool on_main_thread() const override { return is_main_thread(); }
  void on_refused(std::string_view call) override;
  void do_set_host(PlatformHost* host) override;
  Result<void> do_register_uri_scheme(const std::string& scheme, const SchemeOptions& options) override;

  // ---- WindowSystem
  Result<void> do_create_window(const WindowSpec& spec) override;
  Result<void> do_destroy_window(const std::string& label) override;
  Result<void> do_show(const std::string& label) override;
  Result<void> do_hide(const std::string& label) override;
  Result<bool> do_is_visible(const std::string& label) override;
  Result<bool> do_is_focused(const std::string& label) override;
  Result<void> do_set_focus(const std::string& label) override;
  Result<bool> do_is_window_active(const std::string& label) override;
  Result<void> do_minimize(const std::string& label) override;
  Result<void> do_unminimize(const std::string& label) override;
  Result<bool> do_is_minimized(const std::string& label) override;
  Result<void> do_maximize(const std::string& label) override;
  Result<void> do_unmaximize(const std::string& label) override;
  Result<bool> do_is_maximized(const std::string& label) override;
  Result<void> do_set_title(const std::string& label, const std::string& title) override;
  Result<void> do_set_theme(const std::string& label, Theme theme) override;
  Result<Theme> do_theme(const std::string& label) override;
  Result<void> do_set_icon(const std::string& label, const Bytes& rgba, std::uint32_t width,
                           std::uint32_t height) override;
  // Recorded (and can be made to fail) like any operation; 8-bit RGB and RGBA PNGs decode.
  Result<Image> do_decode_png(std::span<const std::uint8_t> png) override;
  Result<PhysicalPosition> do_outer_position(const std::string& label) override;
  Result<void> do_set_outer_position(const std::string& label, PhysicalPosition position) override;
  Result<PhysicalSize> do_inner_size(const std::string& label) override;
  Result<void> do_set_inner_size(const std::string& label, PhysicalSize size) override;
  Result<double> do_scale_factor(const std::string& label) override;
  Result<std::vector<Monitor>> do_available_monitors() override;
  Result<void> do_start_dragging(const std::string& label) override;
  Result<void> do_start_resize_dragging(const std::string& label, ResizeEdge edge) override;

  // ---- WebviewSystem
  Result<void> do_add_child_webview(const std::string& window_label, const ChildWebviewSpec& spec) override;
  Result<void> do_close_webview(const std::string& label) override;
  Result<void> do_set_bounds(const std::string& label, LogicalRect bounds) override;
  Result<LogicalRect> do_bounds(const std::string& label) override;
  Result<void> do_show_webview(const std::string& label) override;
  Result<void> do_hide_webview(const std::string& label) override;
  Result<void> do_focus_webview(const std::string& label) override;
  Result<void> do_raise_webview(const std::string& label) override;
  Result<void> do_eval(const std::string& label, const std::string& script) override;
  Result<void> do_deliver_message(const std::string& label, const std::string& json_text) override;
  Result<std::string> do_url(const std::string& label) override;
  Result<void> do_navigate(const std::string& label, const std::string& url) override;
  Result<void> do_reload(const std::string& label, bool bypass_cache) override;
  Result<void> do_terminate_web_process(const std::string& label) override;
  Result<bool> do_is_webview_visible(const std::string& label) override;
  Result<bool> do_can_go_back(const std::string& label) override;
  Result<void> do_go_back(const std::string& label) override;
  Result<void> do_open_devtools(const std::string& label) override;
  Result<void> do_set_zoom(const std::string& label, double factor) override;
  Result<std::vector<Cookie>> do_cookies_for_url(const std::string& url) override;
  Result<void> do_delete_cookie(const Cookie& cookie) override;
  Result<std::vector<Cookie>> do_all_cookies() override;
  Result<void> do_set_cookie(const Cookie& cookie) override;
  Result<void> do_clear_browsing_data() override;
  Result<void> do_clear_page_storage() override;

  // ---- Shell
  Result<void> do_set_app_menu(const Menu& menu) override;
  Result<void> do_popup_menu(const std::string& window_label, const Menu& menu, LogicalPoint position) override;
  Result<void> do_create_tray(const TraySpec& spec) override;
  Result<void> do_set_tray_menu(const std::string& tray_id, const Menu& menu) override;
  Result<void> do_set_tray_tooltip(const std::string& tray_id, const std::string& text) override;
  Result<void> do_set_tray_visible(const std::string& tray_id, bool visible) override;
  Result<void> do_set_tray_icon(const std::string& tray_id, const Bytes& rgba, std::uint32_t width,
                                std::uint32_t height) override;
  Result<bool> do_message_box(const MessageBoxSpec& spec) override;
  Result<std::optional<std::filesystem::path>> do_pick_folder(const FolderPickSpec& spec) override;
  Result<void> do_add_recent_document(const std::filesystem::path& path) override;
  Result<std::vector<std::filesystem::path>> do_pick_files(const FilePickSpec& spec) override;
  Result<std::optional<std::filesystem::path>> do_pick_save_file(const SaveFileSpec& spec) override;
  Result<void> do_clipboard_write_text(const std::string& text) override;
  Result<std::string> do_clipboard_read_text() override;
  Result<void> do_clipboard_write_files(const std::vector<std::filesystem::path>& paths) override;
  Result<void> do_show_notification(const NotificationSpec& spec) override;
  Result<NotificationPermission> do_notification_permission() override;
  Result<void> do_set_badge_count(std::optional<std::int64_t> count) override;
  Result<std::shared_ptr<SoundPlayback>> do_play_sound(const Bytes& wav, std::uint8_t volume) override;
  Result<void> do_open_url(const std::string& url) override;
  Result<void> do_open_path(const std::filesystem::path& path) override;
  Result<void> do_reveal_path(const std::filesystem::path& path) override;

  // ---- System
  Result<void> do_enable_autostart(const std::vector<std::string>& args) override;
  Result<void> do_disable_autostart() override;
  Result<bool> do_is_autostart_enabled() override;
  Result<bool> do_acquire_single_instance(const std::string& identifier) override;
  void do_release_single_instance() override;
  Result<void> do_forward_to_primary(const std::vector<std::string>& args, const std::filesystem::path& cwd) override;
  Result<std::uint64_t> do_free_disk_space(const std::filesystem::path& path) override;
  Result<MemoryInfo> do_memory() override;
  Result<std::string> do_os_version() override;
  Result<DesktopSession> do_desktop_session() override;
  Result<Modifiers> do_modifier_keys() override;
  void do_watch_modifier_keys(std::function<void()> changed) override;
  void tell_modifiers_listener();
  Result<std::filesystem::path> do_app_data_dir(const std::string& identifier) override;
  Result<std::filesystem::path> do_app_log_dir(const std::string& identifier) override;
  Result<std::filesystem::path> do_download_dir() override;
  Result<std::filesystem::path> do_home_dir() override;

 private:
  struct WindowRec {
    WindowSnapshot snap;
  };
  struct WebviewRec {
    WebviewSnapshot snap;
    std::size_t history_index = 0;
    std::vector<std::string> scripts;
    std::vector<std::string> messages;
  };
  struct FailRule {
    std::string text;
    int remaining = -1;
  };

  // Records the operation and gives the injected failure, if any (the thread was checked
  // at the entry). Caller holds mutex_.
  Result<void> gate_locked(Op op);
  Result<void> gate(Op op);
  // gate for a system handler, after waiting while they are held.
  Result<void> gate_handler(Op op);
  // gate_locked, then the record of the window or webview. Caller holds mutex_.
  Result<WindowSnapshot*> open_window_locked(Op op, const std::string& label);
  Result<WebviewRec*> open_webview_locked(Op op, const std::string& label);
  PlatformHost& host() const;
  void commit_navigation(const std::string& label, const std::string& url);
  // Queues the policy decision for `request`; commits it afterwards when `commit`.
  std::shared_ptr<Decision> queue_navigation(NavigationRequest request, bool commit);

  // The loop's queue and its quit code, apart from mutex_ so that a wait for the next
  // task watches only them.
  struct Loop {
    std::deque<std::function<void()>> tasks;
    std::optional<int> quit_code;
  };
  Watched<Loop> loop_;
  std::function<void(std::chrono::steady_clock::duration)> task_timer_;  // main thread
  Watched<bool> handlers_held_{false};

  mutable std::mutex mutex_;
  std::thread::id main_thread_;
  PlatformHost* host_ = nullptr;

  std::map<std::string, SchemeOptions> schemes_;
  std::vector<std::string> scheme_order_;
  std::map<std::string, WindowRec> windows_;
  std::map<std::string, WebviewRec> webviews_;
  std::vector<Monitor> monitors_;
  std::vector<Cookie> cookies_;

  std::optional<Menu> app_menu_;
  std::map<std::string, TraySpec> trays_;
  std::map<std::string, bool> tray_visible_;
  std::vector<PopupRecord> popups_;
  std::optional<std::optional<std::string>> popup_choice_;
  std::vector<MessageBoxSpec> message_boxes_;
  std::deque<bool> message_box_answers_;
  std::vector<FolderPickSpec> folder_picks_;
  std::deque<std::optional<std::filesystem::path>> folder_answers_;
  std::vector<std::filesystem::path> recent_documents_;
  std::vector<FilePickSpec> file_picks_;
  std::vector<SaveFileSpec> save_picks_;
  std::deque<std::optional<std::filesystem::path>> save_answers_;
  std::vector<StandardItem> standard_performed_;
  std::function<void()> during_popup_;
  std::deque<std::vector<std::filesystem::path>> file_answers_;
  std::string clipboard_text_;
  std::vector<std::filesystem::path> clipboard_files_;
  std::vector<NotificationSpec> notifications_;
  NotificationPermission notification_permission_ = NotificationPermission::Granted;
  std::optional<std::int64_t> badge_;
  std::vector<std::pair<std::size_t, std::uint8_t>> sounds_;
  std::map<std::string, IconPicture> tray_icons_;
  bool sounds_held_ = false;
  std::vector<std::shared_ptr<HeadlessSound>> live_sounds_;
  std::vector<std::string> opened_urls_;
  std::vector<std::filesystem::path> opened_paths_;
  std::vector<std::filesystem::path> revealed_paths_;

  std::optional<std::vector<std::string>> autostart_;
  bool single_instance_primary_ = true;
  bool single_instance_released_ = false;
  std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> forwarded_;
  std::uint64_t free_disk_space_ = 100ull * 1024 * 1024 * 1024;
  Theme desktop_theme_ = Theme::Dark;
  MemoryInfo memory_{16ull * 1024 * 1024 * 1024, 8ull * 1024 * 1024 * 1024};
  std::string os_version_ = "Debian GNU/Linux 12 (bookworm) 6.1.0";
  DesktopSession desktop_session_{"headless", true, "", ""};
  Modifiers modifiers_;
  std::function<void()> modifiers_listener_;  // guarded by mutex_; called without it
  std::filesystem::path app_data_root_, log_root_, downloads_, home_;

  std::map<Op, FailRule> failures_;
  std::vector<Op> operations_;
  std::vector<Op> refused_;
};

}  // namespace tessaran::platform::headless
