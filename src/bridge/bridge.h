#pragma once

// The page bridge: the handlers every product tab gets (navigation, new window, page
// load), the actions behind shell-message URLs and web events, and the hand-off of
// URLs to the system browser and mail client.
//
//   install_page_bridge(app, neighbours);   // at setup, before the first tab
//
// Work that belongs to subsystems not in the program yet goes through
// `BridgeNeighbours`; an unset one is skipped with a debug line and the navigation
// answer stays as it would be.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "base/url/url.h"
#include "bridge/classify.h"
#include "bridge/haptic_state.h"
#include "bridge/opener_state.h"
#include "bridge/outside.h"
#include "bridge/policy.h"
#include "bridge/sync_push.h"
#include "framework/app.h"
#include "video/video.h"

namespace tessaran::bridge {

inline constexpr std::string_view kLinkContextMenuEvent = "tessaran://link-context-menu";
inline constexpr std::string_view kTabNewTabEvent = "tessaran://tab-new-tab";
inline constexpr std::string_view kWebThemeChangedEvent = "tessaran://web-theme-changed";
inline constexpr std::string_view kNetworkStatusEvent = "tessaran://network-status";
inline constexpr std::string_view kWebEventEvent = "tessaran://web-event";

using video::CopyVideoCode;
using video::CopyVideoRequest;

struct BridgeNeighbours {
  std::function<void(const framework::App& app)> handle_user_signed_out;
  std::function<void(const std::filesystem::path& app_data)> start_feedback_outbox;
  std::function<void(const framework::App& app, const Url& url)> spawn_native_download;
  // Shows the in-page notice "Opened in your browser" with the host as subject.
  std::function<void(const framework::App& app, const std::string& label, const Url& url)> show_link_opened_notice;
  // The clipboard copier: runs the copy and clears copy_video_busy() when it ends.
  std::function<void(const framework::App& app, const std::string& label, const CopyVideoRequest& request)>
      spawn_copy_video;
  std::function<void(const framework::App& app, const std::string& label, const std::string& id, CopyVideoCode code)>
      reply_copy_video;
  // The export queue: "media-export-request" and "media-export-cancel" with their payloads.
  std::function<void(const framework::App& app, std::string_view name, const WebJson& payload)> handle_media_export;
  // The Preferences window at a pane ("notifications").
  std::function<void(const framework::App& app, std::string_view pane)> show_settings_pane;
  // Pushes of state owned elsewhere (export, then scrub) into a finished product page.
  std::function<void(const framework::App& app, const framework::Webview& webview)> push_owned_states;
};

// Installs the tab handlers, the session's hooks into the bridge and the opener.
void install_page_bridge(BridgeNeighbours neighbours);
// The neighbours installed last (the program's wiring is checked against them).
BridgeNeighbours installed_bridge_neighbours();
// A product tab's navigation, new-window and page-load handlers.
framework::WebviewHandlers tab_handlers(const std::string& label);
// Tests: forget the neighbours (the tab hook stays).
void reset_bridge_neighbours_for_test();

struct NavigationContext {
  framework::App app;
  std::string label;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool is_home_tab = false;
};

// True lets the top frame navigate.
bool handle_tab_navigation(const NavigationContext& context, const Url& url);
// Never opens a window; turns the request into a tab, a menu, the browser or the mail client.
void handle_tab_popup_request(const framework::App& app, const std::string& label, const Url& url);

Result<void> emit_link_context_menu(const framework::App& app, std::string_view tab_id, const Url& url, double x,
                                    double y);
Result<void> emit_tab_new_tab(const framework::App& app, const Url& url, bool focus, bool force,
                              std::optional<std::string_view> source_tab_id);
Result<void> emit_text_to_main(const framework::App& app, std::string_view event, std::string_view text);

// --- Web events
// Seconds since 1970 until which session escalations and sync hold back; 0: none.
std::atomic<std::int64_t>& server_error_cooldown_until();
std::atomic<std::int64_t>& last_anonymous_check();
void pause_after_server_error_page(std::uint16_t status);
void record_tab_url(const framework::App& app, const std::string& label, const Url& url);
// Monotonic instant of the last tick; at most one tick per 25 ms.
bool play_haptic_tick(const framework::App& app);
void handle_web_event(const framework::App& app, const std::string& label, const WebEvent& event);
void handle_health_report(const framework::App& app, const std::string& label, const HealthReport& report);

// --- Page loads
struct PageLoadContext {
  framework::App app;
  std::string label;
  bool is_home_tab = false;
  std::shared_ptr<Guarded<std::optional<std::string>>> last_finished_url =
      std::make_shared<Guarded<std::optional<std::string>>>();
};
void push_page_state_scripts(const PageLoadContext& context, bool finished, const std::string& url);

// --- The system opener
// Queues the URL for the system browser (run on the blocking pool); returns at once.
void open_url_externally(const framework::App& app, const std::string& label, const Url& url, std::string_view reason);
void open_support_mail(const framework::App& app, const std::string& label, const Url& mail_url);
// Blocks until the desktop accepted or refused the URL or path; not for the main thread.
Result<void> shell_open(const framework::App& app, const std::string& target);
void report_system_browser_failure(const Url& url, std::string_view reason, std::string_view error);
// Requests waiting for the worker at most; more are dropped with a warn line.
inline constexpr std::size_t kOpenerQueueLimit = 16;

// Dispatches Escape (keydown, keyup) on the focused element or the document.
std::string_view escape_key_script();

}  // namespace tessaran::bridge
