#pragma once

// Inside the framework only: the shared core behind every App handle. It is the
// platform's host, so every desktop callback lands here on the main thread.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "framework/app.h"

namespace tessaran::framework {

// Whether the run has ended for the weak handles: read under the shared lock by each
// lock(), written once under the exclusive one.
struct WeakApp::Life {
  std::shared_mutex mutex;
  bool ended = false;
};

}  // namespace tessaran::framework

namespace tessaran::framework::detail {

struct WebviewEntry {
  std::string window_label;
  bool child = false;
  WebviewHandlers handlers;
};

class AppCore final : public platform::PlatformHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(platform::Platform& platform, std::shared_ptr<StateRegistry> states);
  ~AppCore() override;

  App handle() { return App(shared_from_this()); }

  // ---- PlatformHost
  void on_window_event(const std::string& window_label, WindowEvent& event) override;
  bool on_navigation(const NavigationRequest& request) override;
  void on_new_window_requested(const std::string& webview_label, const std::string& url) override;
  void on_page_load(const std::string& webview_label, LoadState state, const std::string& url) override;
  bool on_page_load_failed(const std::string& webview_label, const std::string& url, const std::string& error) override;
  void on_title_changed(const std::string& webview_label, const std::string& title) override;
  void on_process_terminated(const std::string& webview_label, platform::ProcessTerminationReason reason) override;
  void on_responsiveness_changed(const std::string& webview_label, platform::Responsiveness responsiveness) override;
  bool on_download_requested(const std::string& webview_label, const std::string& url) override;
  platform::DownloadDecision on_download_destination(const platform::DownloadRequest& request) override;
  void on_download_finished(const platform::DownloadFinished& finished) override;
  void on_ipc_message(platform::IpcMessage message) override;
  void on_scheme_request(const std::string& scheme, platform::SchemeRequest request,
                         platform::SchemeResponder responder) override;
  void on_menu_event(const std::string& item_id) override;
  void on_quit_requested() override;
  void on_tray_event(const std::string& tray_id, const std::string& kind) override;
  void on_notification_action(const Json& extra) override;
  void on_second_instance(const std::vector<std::string>& args, const std::filesystem::path& cwd) override;
  void on_system_resume() override;
  void on_session_end() override;

  // ---- used by App
  void dispatch_run_event(RunEvent& event);
  void request_exit(int code);
  void finish_exit(int code);
  void run_setup_and_ready();
  Result<void> emit(std::string_view event, const Json& payload, const std::optional<std::string>& target,
                    bool to_native);
  void forget_webview(const std::string& label);
  std::optional<WebviewEntry> entry(const std::string& label) const;
  bool is_local_url(std::string_view url) const;

  // Counts the application from before its first member to after its last.
  struct LiveMark {
    static inline std::atomic<int> count{0};
    LiveMark() { ++count; }
    ~LiveMark() { --count; }
    LiveMark(const LiveMark&) = delete;
    LiveMark& operator=(const LiveMark&) = delete;
  };
  LiveMark live_mark;
  std::shared_ptr<WeakApp::Life> life = std::make_shared<WeakApp::Life>();

  platform::Platform& platform;
  // Set once the loop has returned: the platform may be gone, so handles that outlive
  // the run (detached threads) post nothing and are never on the main thread.
  mutable std::shared_mutex loop_gate;
  bool loop_ended = false;
  std::shared_ptr<StateRegistry> states;
  std::string identifier;
  std::string local_scheme;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::shared_ptr<AccessControl> access;
  InvokeHandler invoke_handler;
  std::map<std::string, SchemeHandler> schemes;
  SetupHook setup;
  RunEventHandler run_handler;
  WindowEventHandler window_handler;
  FatalHandler fatal;
  TaskSpawner spawner;

  mutable std::mutex mutex;  // guards everything below
  std::set<std::string> windows;
  std::map<std::string, WebviewEntry> webviews;
  // label -> event name -> page listener ids
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>>> page_listeners;
  std::uint64_t next_page_listener = 1;
  struct NativeListener {
    std::string event;
    EventCallback callback;
  };
  std::map<ListenerId, NativeListener> native_listeners;
  ListenerId next_native_listener = 1;
  std::vector<std::function<void(App&, const std::string&)>> menu_handlers;
  std::vector<std::function<void(App&, const std::vector<std::string>&, const std::filesystem::path&)>>
      second_instance_handlers;
  std::vector<std::function<void(App&)>> resume_handlers;
  bool exiting = false;
  bool started = false;

 private:
  void handle_event_plugin(Invoke& call, std::string_view command);
};

}  // namespace tessaran::framework::detail
