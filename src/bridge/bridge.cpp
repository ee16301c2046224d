/*
 * Turns what a tab does (navigating, asking for a window, loading a page) into actions of the
 * shell. The hook set by install_page_bridge gives a tab its handlers. A navigation or popup URL
 * is classified into one kind of a variant, and that kind decides between an event for the main
 * view, a hand-off to the system opener, a handler here, or plain loading. Web events go through
 * handle_web_event, which acts on known names and then forwards the event to the main view. Work
 * owned by other subsystems goes through a shared BridgeNeighbours slot that is read anew at each
 * use.
 */
#include "bridge/bridge.h"

#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "bridge/haptic_state.h"
#include "bridge/notification_events.h"
#include "bridge/opener_state.h"
#include "bridge/policy.h"
#include "bridge/sync_push.h"
#include "crash/crash.h"
#include "escape_key.js.h"
#include "i18n/i18n.h"
#include "locale/locale.h"
#include "session/session.h"
#include "sync/sync.h"
#include "tabs/tabs.h"
#include "video/video.h"

namespace tessaran::bridge {
namespace {

using framework::App;
using framework::Json;
constexpr std::string_view kTarget = log::kRootTarget;
// Label of the webview that receives the events emitted here; it is the shell's own view, not a
// product tab.
constexpr std::string_view kMain = "main";
// What of a page's message a log line carries.
constexpr std::size_t kLoggedPayloadChars = 1024;

// The function-local static is built on first use, so the slot exists whichever caller comes
// first.
Guarded<BridgeNeighbours>& neighbours_slot() {
  static Guarded<BridgeNeighbours> slot;
  return slot;
}

// Returns a copy, so the lock is released before a caller runs one of the functions; a neighbour
// may then call back into the bridge without waiting on this slot. A lock that cannot be taken
// counts as nothing installed.
BridgeNeighbours neighbours() {
  auto slot = neighbours_slot().lock();
  return slot ? **slot : BridgeNeighbours{};
}

// a - b clamped to the int64 range, because signed overflow is undefined. With b = 10 and a = min
// + 3, a is below min + 10, so the result is min instead of a wrapped positive number.
std::int64_t saturating_diff(std::int64_t a, std::int64_t b) {
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
  return a - b;
}

// The page the tab shows now, not the one it is heading for. A missing webview and an unreadable
// URL both give nullopt, which sender_may_act treats as a refusal for acting messages.
std::optional<Url> current_page_url(const App& app, const std::string& label) {
  auto webview = tabs::get_webview_by_label(app, label);
  if (!webview) return std::nullopt;
  auto url = tabs::webview_current_url(*webview);
  if (!url) return std::nullopt;
  return std::move(*url);
}

// Works on a copy and leaves the caller's URL alone. It makes "/a#x" and "/a" compare equal, so a
// ready message still matches after the page has moved only its fragment.
std::string without_fragment(const Url& url) {
  Url copy = url;
  copy.set_fragment(std::nullopt);
  return copy.href();
}

// Messages that make the shell act must come from the tab's committed product page;
// a ready message must also name that page.
bool sender_may_act(const TabUrlKind& kind, const std::optional<Url>& page_url) {
  // A kind that makes the shell do something on the page's word belongs in this list; a kind left
  // out passes without a look at the sending page.
  const bool acting = std::holds_alternative<LinkContextMenu>(kind) || std::holds_alternative<OpenTab>(kind) ||
                      std::holds_alternative<ThemeChanged>(kind) || std::holds_alternative<NetworkStatus>(kind) ||
                      std::holds_alternative<Ready>(kind) || std::holds_alternative<WebEvent>(kind);
  if (!acting) return true;
  if (!page_url || !tabs::is_product_url(*page_url)) return false;
  if (auto* ready = std::get_if<Ready>(&kind)) return without_fragment(ready->url) == without_fragment(*page_url);
  return true;
}

// Reached both from a sign-out navigation and from the "auth-logout" web event, so a single
// sign-out may call the handler more than once.
void signed_out(const App& app) {
  if (auto handle = neighbours().handle_user_signed_out) return handle(app);
  log::debug(kTarget, "bridge: sign-out handling is not in the program yet; skipped");
}

// --- The opener: the desktop's handler runs on the blocking pool (it may stall on a slow
// disk or a busy desktop), and what the page sees afterwards on the main thread; at most
// kOpenerQueueLimit requests wait or run at a time, so a page cannot flood the browser.

struct OpenRequest {
  // The request owns copies of everything, since it outlives the caller: it goes to a pool thread
  // and from there to the main thread.
  App app;
  std::string label;
  Url url;
  std::string reason;
  // Set for mail: the worker then stops after opening, with no Escape script and no in-page
  // notice.
  bool mail = false;
};

// On the main thread, once the browser took the URL.
void after_open(const OpenRequest& request) {
  const App& app = request.app;
  // The tab is looked up again by label because it may have closed while the opener ran.
  if (auto webview = tabs::get_webview_by_label(app, request.label)) {
    (void)webview->eval(std::string(escape_key_script()));
  }
  if (auto notice = neighbours().show_link_opened_notice) {
    notice(app, request.label, request.url);
  } else {
    log::debug(kTarget, "open-external: in-page notices are not in the program yet; skipped");
  }
}

void enqueue_open(OpenRequest request) {
  auto* state = request.app.try_state<OpenerState>();
  // The counter is raised before it is tested, so two callers cannot both take the last place.
  // With 15 pending the old value 15 is below 16 and the request gets in; with 16 pending it is
  // refused.
  if (!state || state->pending.fetch_add(1) >= kOpenerQueueLimit) {
    // A refused request gives back the place it took; otherwise each refusal would shrink the
    // queue for good.
    if (state) state->pending.fetch_sub(1);
    log::warn(kTarget, "open-external: too many URLs waiting for the system opener; dropped {} ({})",
              loggable_url(request.url), request.reason);
    return;
  }
  (void)runtime::global().spawn_blocking([request = std::move(request), state]() mutable {
    auto opened = shell_open(request.app, request.url.href());
    // The place is freed as soon as the opener returns, on success and failure alike, and before
    // the request is moved away.
    state->pending.fetch_sub(1);
    if (!opened) return report_system_browser_failure(request.url, request.reason, opened.error());
    if (request.mail) return;
    // The lambda below moves the request, including its app, while try_post_to_main is being
    // called on an app. The separate copy keeps that object valid.
    App app = request.app;
    if (!app.try_post_to_main([request = std::move(request)] { after_open(request); })) {
      log::warn(kTarget, "open-external: could not return to the event loop after opening a URL");
    }
  });
}

Result<void> emit_json_to_main(const App& app, std::string_view event, Json payload) {
  return app.emit_to(kMain, event, std::move(payload));
}

}  // namespace

// The three shared pointers made here are the tab's state between callbacks: the navigation
// generation, the last finished URL and the failure flag. Each call makes a fresh set, so tabs do
// not share them, while copies of one handler do.
framework::WebviewHandlers tab_handlers(const std::string& label) {
  framework::WebviewHandlers handlers;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  handlers.on_navigation = [label, generation](App& app, const platform::NavigationRequest& request) {
    // Subframe loads follow the backend's subframe policy.
    if (!request.top_frame) return true;
    auto url = Url::parse(request.url);
    if (!url) {
      log::debug(kTarget, "nav[{}]: ignoring a navigation that does not parse", label);
      return false;
    }
    // Here the answer is the handler's return value: false cancels the navigation, which is how a
    // message URL is consumed without leaving the page.
    return handle_tab_navigation(
        NavigationContext{.app = app, .label = label, .generation = generation, .is_home_tab = label == "home"}, *url);
  };
  handlers.on_new_window = [](App& app, const std::string& tab, const std::string& target) {
    auto url = Url::parse(target);
    if (!url) return;
    handle_tab_popup_request(app, tab, *url);
  };
  auto last_finished = std::make_shared<Guarded<std::optional<std::string>>>();
  // The Finished load that follows a failure brought no page: nothing to reveal or push.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  handlers.on_page_load_failed = [failed](App& app, const std::string& tab, const std::string& url,
                                          const std::string& error) {
    // Remembered until the next load event: Started clears it, Finished consumes it.
    failed->store(true);
    tabs::report_tab_load_failed(app, tab, url, error);
    return true;
  };
  handlers.on_page_load = [last_finished, failed](App& app, const std::string& tab, framework::LoadState state,
                                                  const std::string& url) {
    // Clears a failure that no Finished load followed, so the next good page is not swallowed.
    if (state == framework::LoadState::Started) failed->store(false);
    // exchange reads and clears in one step, so one failure suppresses one Finished load and no
    // more.
    if (state == framework::LoadState::Finished && failed->exchange(false)) return;
    push_page_state_scripts(
        PageLoadContext{.app = app, .label = tab, .is_home_tab = tab == "home", .last_finished_url = last_finished},
        state == framework::LoadState::Finished, url);
  };
  return handlers;
}

BridgeNeighbours installed_bridge_neighbours() { return neighbours(); }

// Handlers look the neighbours up when an event arrives, so a later call also changes what
// existing tabs do. The hook replaces these four handlers and leaves the other members of the
// handler set as they were.
void install_page_bridge(BridgeNeighbours given) {
  if (auto slot = neighbours_slot().lock()) **slot = std::move(given);
  tabs::install_tab_handler_hook([](framework::WebviewHandlers& handlers, const std::string& label) {
    auto own = tab_handlers(label);
    handlers.on_navigation = std::move(own.on_navigation);
    handlers.on_new_window = std::move(own.on_new_window);
    handlers.on_page_load = std::move(own.on_page_load);
    handlers.on_page_load_failed = std::move(own.on_page_load_failed);
  });
}

void reset_bridge_neighbours_for_test() {
  if (auto slot = neighbours_slot().lock()) **slot = BridgeNeighbours{};
}

// ---------------------------------------------------------------------------
// Navigation

Result<void> emit_link_context_menu(const App& app, std::string_view tab_id, const Url& url, double x, double y) {
  Json payload = Json::object();
  payload["tabId"] = tab_id;
  payload["url"] = url.href();
  payload["x"] = x;
  payload["y"] = y;
  return emit_json_to_main(app, kLinkContextMenuEvent, std::move(payload));
}

Result<void> emit_tab_new_tab(const App& app, const Url& url, bool focus, bool force,
                              std::optional<std::string_view> source_tab_id) {
  Json payload = Json::object();
  payload["url"] = url.href();
  payload["focus"] = focus;
  payload["force"] = force;
  // The key is left out, not set to null, when there is no source tab.
  if (source_tab_id) payload["sourceTabId"] = *source_tab_id;
  return emit_json_to_main(app, kTabNewTabEvent, std::move(payload));
}

Result<void> emit_text_to_main(const App& app, std::string_view event, std::string_view text) {
  return emit_json_to_main(app, event, Json(std::string(text)));
}

// Classifies the URL against the page now shown, checks that this page may send such a message,
// handles a sign-out, then lets the kind decide. Only a log-in page, an allowed third party and a
// product page return true; the other kinds are consumed here.
bool handle_tab_navigation(const NavigationContext& context, const Url& url) {
  const App& app = context.app;
  const std::string& label = context.label;
  auto page_url = current_page_url(app, label);
  auto classified = classify_tab_url(url, TabUrlContext{page_url, tabs::bridge_token(), context.is_home_tab});
  // This has to come before the sign-out and the visit below, since both have effects outside the
  // tab.
  if (!sender_may_act(classified.kind, page_url)) {
    log::debug(kTarget, "nav[{}]: refused a {} message from a page that is not the tab's product page", label,
               tab_url_kind_name(classified.kind));
    return false;
  }
  // A sign-out is a mark beside the kind, not a kind of its own: after the handler has run, the
  // kind still decides whether the navigation goes on.
  if (classified.sign_out_url) {
    log::info(kTarget, "nav[{}]: sign-out navigation detected host={} path={}", label, url.host().value_or("?"),
              url.path());
    signed_out(app);
  }
  return std::visit(
      [&](auto& kind) -> bool {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, LinkContextMenu>) {
          (void)emit_link_context_menu(app, label, kind.url, kind.x, kind.y);
          return false;
        } else if constexpr (std::is_same_v<K, OpenTab>) {
          (void)emit_tab_new_tab(app, kind.url, kind.focus, kind.force, label);
          return false;
        } else if constexpr (std::is_same_v<K, ThemeChanged>) {
          (void)emit_text_to_main(app, kWebThemeChangedEvent, kind.theme);
          return false;
        } else if constexpr (std::is_same_v<K, NetworkStatus>) {
          // Only "online" starts the outbox, and only if the data directory can be found; the
          // status itself is forwarded in either case.
          if (kind.status == "online") {
            if (auto data = app.platform().system().app_data_dir(app.identifier())) {
              if (auto start = neighbours().start_feedback_outbox) {
                start(*data);
              } else {
                log::debug(kTarget, "nav[{}]: the feedback outbox is not in the program yet; skipped", label);
              }
            }
          }
          (void)emit_text_to_main(app, kNetworkStatusEvent, kind.status);
          return false;
        } else if constexpr (std::is_same_v<K, HealthReport>) {
          handle_health_report(app, label, kind);
          return false;
        } else if constexpr (std::is_same_v<K, WebEvent>) {
          handle_web_event(app, label, kind);
          return false;
        } else if constexpr (std::is_same_v<K, ForeignWebEvent>) {
          log::debug(kTarget, "nav[{}]: dropped web event {} (tab is not on a product URL)", label, kind.name);
          return false;
        } else if constexpr (std::is_same_v<K, HomeSignInReady>) {
          // Swallowed: the message URL must not load, and nothing else is done for it here.
          return false;
        } else if constexpr (std::is_same_v<K, Ready>) {
          // A ready message may arrive after its tab is gone, so the webview must still exist. The
          // final true sets this report apart from the one made when a load finishes, which passes
          // false.
          if (tabs::get_webview_by_label(app, label)) tabs::report_tab_loaded(app, label, kind.url, true);
          return false;
        } else if constexpr (std::is_same_v<K, LogInPage>) {
          log::debug(kTarget, "nav[{}]: signed-out URL detected ({}), starting grace period", label, loggable_url(url));
          // value is the generation after this step: from 4 the counter goes to 5 and the check
          // gets 5. A product page reached later raises the shared counter to 6, so the check can
          // tell that the tab has moved on.
          const auto value = context.generation->fetch_add(1) + 1;
          session::start_signed_out_grace_check(session::SignedOutGraceCheck{app, label, context.generation, value});
          return true;
        } else if constexpr (std::is_same_v<K, SpecialProductPath>) {
          log::debug(kTarget, "nav[{}]: opening website URL in the system browser ({})", label, loggable_url(url));
          open_url_externally(app, label, url, special_path_reason(special_product_path(url)));
          return false;
        } else if constexpr (std::is_same_v<K, AllowedThirdParty>) {
          return true;
        } else if constexpr (std::is_same_v<K, DownloadHost>) {
          log::debug(kTarget, "nav[{}]: intercepting download-host navigation ({})", label, loggable_url(url));
          if (auto download = neighbours().spawn_native_download) {
            download(app, url);
          } else {
            log::debug(kTarget, "nav[{}]: native downloads are not in the program yet; skipped", label);
          }
          return false;
        } else if constexpr (std::is_same_v<K, AccountEscape>) {
          log::debug(kTarget, "nav[{}]: opening Google account URL in the system browser ({})", label,
                     loggable_url(url));
          open_url_externally(app, label, url, "google-account-escape");
          return false;
        } else if constexpr (std::is_same_v<K, SupportMail>) {
          open_support_mail(app, label, kind.mail_url);
          return false;
        } else if constexpr (std::is_same_v<K, Other>) {
          const std::string shown = url.host() ? url.scheme() + "://" + *url.host() : url.scheme() + ":" + url.path();
          log::debug(kTarget, "nav[{}]: ignoring non-tab navigation ({})", label, shown);
          return false;
        } else {
          // Ties the last branch to one type, so a kind added to the variant does not compile
          // until it has a branch of its own.
          static_assert(std::is_same_v<K, ProductPage>);
          // Raised before the event goes out, so a signed-out grace check started earlier in this
          // tab holds an outdated value.
          context.generation->fetch_add(1);
          (void)emit_json_to_main(app, tabs::kTabNavigationEvent, tabs::tab_navigation_value(label, url.href()));
          return true;
        }
      },
      classified.kind);
}

// Tries the cases in order and the first match wins. The URL is classified with no current page
// and never as the home tab, so the result rests on the URL and the bridge token. A URL that fits
// no case, such as an unknown scheme, is dropped silently.
void handle_tab_popup_request(const App& app, const std::string& label, const Url& url) {
  auto classified = classify_tab_url(url, TabUrlContext{std::nullopt, tabs::bridge_token(), false});
  if (auto* menu = std::get_if<LinkContextMenu>(&classified.kind)) {
    (void)emit_link_context_menu(app, label, menu->url, menu->x, menu->y);
  } else if (auto* open = std::get_if<OpenTab>(&classified.kind)) {
    (void)emit_tab_new_tab(app, open->url, open->focus, open->force, label);
  } else if (auto* mail = std::get_if<SupportMail>(&classified.kind)) {
    open_support_mail(app, label, mail->mail_url);
  } else if (auto path_class = special_product_path(url)) {
    // Tested before the product check below, so a special path on the product's site goes to the
    // browser and not into a new tab.
    open_url_externally(app, label, url, special_path_reason(path_class));
  } else if (tabs::is_product_url(url)) {
    (void)emit_tab_new_tab(app, url, true, true, label);
  } else if (url.scheme() == "http" || url.scheme() == "https") {
    log::debug(kTarget, "nav[{}]: opening popup URL in the system browser ({})", label, loggable_url(url));
    open_url_externally(app, label, url, "non-tab-popup");
  }
}

// ---------------------------------------------------------------------------
// Web events

std::atomic<std::int64_t>& server_error_cooldown_until() {
  static std::atomic<std::int64_t> value{0};
  return value;
}

// Unix seconds at which the last anonymous-session check was started; 0 means none, which also
// ends the debounce.
std::atomic<std::int64_t>& last_anonymous_check() {
  static std::atomic<std::int64_t> value{0};
  return value;
}

void pause_after_server_error_page(std::uint16_t status) {
  // With the clock at 1000, anonymous reports are ignored until 1060. Sync has its own deadline
  // and its own length, and a further error page sets both anew.
  server_error_cooldown_until().store(unix_now_secs() + 60);
  sync::sync_cooldown_until().store(unix_now_secs() + sync::kCooldownSecs);
  crash::report_once_per_run("server-error-page", ReportLevel::Warning,
                             "tab reported the edge error page; pausing tab reloads, session escalations, and sync",
                             {{"http.status", std::to_string(status)}, {"cooldown.seconds", "60"}});
}

void record_tab_url(const App& app, const std::string& label, const Url& url) {
  // A log-in page is not stored, so the map keeps the tab's last ordinary product page while the
  // user is signed out.
  if (!tabs::is_product_url(url) || is_log_in_page(url)) return;
  auto* desktop = app.try_state<tabs::DesktopState>();
  if (!desktop) return;
  if (auto urls = desktop->tab_urls.lock()) (**urls)[label] = url.href();
}

// Returns true if a tick is due, and records its time. The lock is held from the test to the
// store, so two callers cannot both pass within one window.
bool play_haptic_tick(const App& app) {
  auto* haptic = app.try_state<HapticState>();
  if (!haptic) return false;
  auto last = haptic->last_tick.lock();
  if (!last) return false;
  const auto now = clock().now_steady();
  // After a tick at 100 ms, one at 124 ms is refused and one at 125 ms passes. A refused tick
  // leaves the stored time alone, so a steady stream still gets through at intervals. The first
  // tick has no predecessor and passes.
  if (**last && now >= ***last && now - ***last < std::chrono::milliseconds(25)) return false;
  **last = now;
  return true;
}

namespace {

void forward_web_event(const App& app, const std::string& label, std::string_view name, const WebJson& payload,
                       std::string_view source_url) {
  Json record = Json::object();
  record["tabId"] = label;
  record["name"] = name;
  record["payload"] = payload;
  record["sourceUrl"] = source_url;
  (void)emit_json_to_main(app, kWebEventEvent, std::move(record));
}

// Passes three gates before a session check starts: no recent sign-out, no server-error cooldown
// and no recent check. The first two come first so that a report they stop does not use up the
// debounce window.
void anonymous_report(const App& app, const std::string& label, const WebEvent& event) {
  log::debug(kTarget, "nav[{}]: page reported an anonymous session {}", label,
             log_excerpt(event.payload.dump(), kLoggedPayloadChars));
  const auto signed_out_time = session::signed_out_at().load();
  // 0 means no sign-out is recorded. After a sign-out at 1000, a report at 1059 is expected and
  // ignored; one at 1060 goes on.
  if (signed_out_time != 0 && saturating_diff(unix_now_secs(), signed_out_time) < 60) {
    return add_redacted_breadcrumb("session", "anonymous report from tab " + label + " ignored: the user signed out");
  }
  if (unix_now_secs() < server_error_cooldown_until().load()) {
    return add_redacted_breadcrumb("session",
                                   "anonymous report from tab " + label + " ignored: server-error cooldown active");
  }
  auto seen = last_anonymous_check().load();
  const auto now = unix_now_secs();
  // With the last check at 1000, a report at 1029 is ignored and one at 1030 passes.
  if (seen != 0 && saturating_diff(now, seen) < 30) {
    return add_redacted_breadcrumb("session",
                                   "anonymous report from tab " + label + " ignored: still inside the debounce window");
  }
  // Several tabs may report at once. Only the one that still finds the value it read stores the
  // new time; the others return, so one check starts.
  if (!last_anonymous_check().compare_exchange_strong(seen, now)) return;
  session::start_anonymous_session_check(session::AnonymousSessionCheck{app, label, event.page_url});
}

void media_export_event(const App& app, const std::string& label, const WebEvent& event) {
  log::debug(kTarget, "nav[{}]: media export event {}", label, event.name);
  // One copy serves both the test and the call, so the function cannot be replaced between them.
  const auto given = neighbours();
  if (!given.handle_media_export) return log::debug(kTarget, "nav[{}]: video export is not in the program yet", label);
  given.handle_media_export(app, event.name, event.payload);
}

constexpr std::string_view kCopyVideoTarget = "tessaran_desktop_lib::copy_video";

void copy_video_event(const App& app, const std::string& label, const WebJson& payload) {
  // The id comes first because a reply has to carry it; without one there is nobody to answer,
  // only a log line.
  auto id = video::copy_video_request_id(payload);
  if (!id) return log::warn(kCopyVideoTarget, "copy-video[{}]: request without a usable id", label);
  const auto given = neighbours();
  // Both functions are needed before the busy flag is taken: the copier clears that flag when it
  // ends, so without a copier it would stay set.
  if (!given.spawn_copy_video || !given.reply_copy_video) {
    return log::debug(kCopyVideoTarget, "copy-video[{}]: the clipboard copier is not in the program yet; skipped",
                      label);
  }
  auto read = video::read_copy_video_request(*id, payload, is_allowed_video_source_url);
  if (auto* code = std::get_if<CopyVideoCode>(&read)) {
    log::warn(kCopyVideoTarget, "copy-video[{}]: request rejected: {}", label, video::copy_video_code_text(*code));
    return given.reply_copy_video(app, label, *id, *code);
  }
  bool idle = false;
  // Claims the flag in one step, so two tabs cannot both start a copy. A request that was rejected
  // above never touches it. From here on, clearing it is the copier's duty.
  if (!video::copy_video_busy().compare_exchange_strong(idle, true)) {
    log::info(kCopyVideoTarget, "copy-video[{}]: busy, another copy is running", label);
    return given.reply_copy_video(app, label, *id, CopyVideoCode::Busy);
  }
  given.spawn_copy_video(app, label, std::get<CopyVideoRequest>(read));
}

// Frame scrubbing lives in the video code: the bridge only names the admitted hosts.
void video_frames_event(const App& app, const std::string& label, const WebEvent& event) {
  log::debug(kTarget, "nav[{}]: media export event {}", label, event.name);
  video::handle_video_frames_event(app, event.name, event.payload,
                                   {is_allowed_video_source_url, [weak = framework::WeakApp(app)] {
                                      // The callback holds the app weakly, so the video code does
                                      // not keep it alive; a tick that comes after the app is gone
                                      // does nothing.
                                      if (const auto held = weak.lock()) (void)play_haptic_tick(*held);
                                    }});
}

}  // namespace

// Branches on the name, and no branch returns early: the event reaches the main view at the end
// even if its name is unknown or its payload was refused. Names not matched further up are offered
// to handle_notification_event, and copy-video requests are tried only when it declines.
void handle_web_event(const App& app, const std::string& label, const WebEvent& event) {
  const auto& name = event.name;
  const auto& payload = event.payload;
  if (name == "server-error-page") {
    if (payload.is_object() && payload.contains("status") && payload["status"].is_number_integer()) {
      const auto& status = payload["status"];
      // Guards the unsigned read and the later narrowing to 16 bits: -1 is not unsigned and 65536
      // is too large, so both are refused.
      const bool in_range = status.is_number_unsigned() ? status.get<std::uint64_t>() < 65536 : false;
      if (in_range) {
        const auto code = status.get<std::uint64_t>();
        // Just these four codes start the pause; a 404 or 504 is only forwarded.
        if (code == 429 || code == 500 || code == 502 || code == 503) {
          pause_after_server_error_page(static_cast<std::uint16_t>(code));
        }
      }
    }
  } else if (name == "tab-url-changed") {
    record_tab_url(app, label, event.page_url);
  } else if (name == "auth-logout") {
    log::info(kTarget, "nav[{}]: page reported a sign-out", label);
    signed_out(app);
  } else if (name == "clipboard-bridge") {
    // Only the JSON value true counts as stale; a missing key, "true" as text or 1 takes the info
    // line.
    if (payload.is_object() && payload.contains("stale") && payload["stale"] == true) {
      log::warn(kTarget, "clipboard[{}]: nothing was written, the clipboard keeps its previous content {}", label,
                log_excerpt(payload.dump(), kLoggedPayloadChars));
    } else {
      log::info(kTarget, "clipboard[{}]: {}", label, log_excerpt(payload.dump(), kLoggedPayloadChars));
    }
  } else if (name == "auth-authenticated") {
    log::debug(kTarget, "nav[{}]: page reported a live session", label);
    // A live session ends the debounce, so the next anonymous report is not held back by an older
    // check.
    last_anonymous_check().store(0);
  } else if (name == "auth-anonymous") {
    anonymous_report(app, label, event);
  } else if (name == "haptic-tick") {
    (void)play_haptic_tick(app);
  } else if (name == "media-export-request" || name == "media-export-cancel") {
    media_export_event(app, label, event);
  } else if (name == "video-frames-open" || name == "video-frames-seek" || name == "video-frames-close") {
    video_frames_event(app, label, event);
  } else if (name == "notification-settings-open") {
    if (wants_notification_settings(payload)) {
      if (auto show = neighbours().show_settings_pane) {
        show(app, "notifications");
      } else {
        log::debug(kTarget, "nav[{}]: the Preferences window is not in the program yet; skipped", label);
      }
    }
  } else if (handle_notification_event(app, label, event)) {
  } else if (name == "copy-video-request") {
    copy_video_event(app, label, payload);
  }
  forward_web_event(app, label, name, payload, event.page_url.href());
}

// The answer is ok only if all four keys are present and true; {"booted": true, "mounted": false}
// stops at the second. The result changes the log line alone, as the report is forwarded either
// way.
void handle_health_report(const App& app, const std::string& label, const HealthReport& report) {
  bool ok = report.payload.is_object();
  for (const char* key : {"booted", "mounted", "painted", "loaded"}) {
    if (!ok) break;
    ok = report.payload.contains(key) && report.payload[key] == true;
  }
  if (ok) {
    log::debug(kTarget, "probe[{}]: answered ok", label);
  } else {
    log::debug(kTarget, "probe[{}]: answered {}", label, log_excerpt(report.payload.dump(), kLoggedPayloadChars));
  }
  // Without a page URL the record carries an empty sourceUrl, so the key is still there for the
  // receiver.
  forward_web_event(app, label, kHealthReportName, report.payload,
                    report.page_url ? std::string_view(report.page_url->href()) : std::string_view());
}

// ---------------------------------------------------------------------------
// Page loads

void push_page_state_scripts(const PageLoadContext& context, bool finished, const std::string& text) {
  const App& app = context.app;
  const std::string& label = context.label;
  auto parsed = Url::parse(text);
  const bool product = parsed && tabs::is_product_url(*parsed);
  const std::string shown = parsed ? loggable_url(*parsed) : std::string("<unparsable>");
  if (!finished) {
    // Without this reset, reloading the same address would look like a repeated Finished and the
    // fresh page would get no state.
    if (auto last = context.last_finished_url->lock()) (**last).reset();
    log::debug(kTarget, "load[{}]: started allowed={} url={}", label, product, shown);
    if (product) (void)tabs::emit_tab_load(app, {label, text, false, false, std::nullopt});
    return;
  }
  if (auto last = context.last_finished_url->lock()) {
    // A second Finished for the same text with no Started in between is dropped, so the scripts
    // are not pushed twice. If the lock cannot be taken, the load is handled anyway.
    if (**last == text) return;
    **last = text;
  }
  // product implies that the URL parsed, so it may be dereferenced here and in the lines below.
  // Pages of the sign-in flow are not revealed, but they still get the state scripts.
  const bool reveal = product && !is_sign_in_flow_url(context.is_home_tab, *parsed);
  log::debug(kTarget, "load[{}]: finished reveal={} url={}", label, reveal, shown);
  if (reveal) tabs::report_tab_loaded(app, label, *parsed, false);
  if (product && !is_log_in_page(*parsed)) session::spawn_vault_snapshot();
  if (product) {
    if (auto webview = tabs::get_webview_by_label(app, label)) {
      // Each step may come up empty (no copy state, no snapshot, no script); then only the locale
      // push is skipped and the pushes after it still run.
      if (auto* copy_state = app.try_state<i18n::NativeCopyState>()) {
        if (auto copy = i18n::snapshot_native_copy(*copy_state)) {
          if (auto script = locale::locale_injection_script(copy->locale, locale::LocaleApplyMode::PageLoad)) {
            (void)webview->eval(*script);
          }
        }
      }
      push_sync_state_into(app, *webview);
      (void)webview->eval(tabs::theme_push_script(tabs::shell_theme(app)));
      if (auto owned = neighbours().push_owned_states) {
        owned(app, *webview);
      } else {
        log::debug(kTarget, "load[{}]: export and scrub states are not in the program yet; not pushed", label);
      }
    }
  }
  // Outside the product branch because record_tab_url filters for itself.
  if (parsed) record_tab_url(app, label, *parsed);
}

// ---------------------------------------------------------------------------
// The system opener

void open_url_externally(const App& app, const std::string& label, const Url& url, std::string_view reason) {
  log::info(kTarget, "open-external: {} sends {} to the system browser", reason, loggable_url(url));
  enqueue_open(OpenRequest{app, label, url, std::string(reason), false});
}

// Shares the queue and its limit with browser URLs; the true at the end marks the request as mail.
void open_support_mail(const App& app, const std::string& label, const Url& mail_url) {
  log::info(kTarget, "open-external: support-mail sends {} to the mail client", loggable_url(mail_url));
  enqueue_open(OpenRequest{app, label, mail_url, "support-mail", true});
}

// Takes a plain string so that one call serves both forms: "/tmp/a.pdf" is opened as a path,
// "mailto:..." as a URL. URLs from the queue begin with their scheme and so take the second way.
Result<void> shell_open(const App& app, const std::string& target) {
  // Absolute paths are paths; everything else must be a URL.
  if (target.starts_with('/')) return app.platform().shell().open_path(std::filesystem::path(target));
  return app.platform().shell().open_url(target);
}

// Called on the pool thread when shell_open fails. The URL and the error text both pass a filter
// before they are recorded, since either may carry private parts.
void report_system_browser_failure(const Url& url, std::string_view reason, std::string_view error) {
  // Linux openers have no "cancelled by the user" code: every failure is recorded.
  record_shell_operation(
      ReportLevel::Warning, "system-browser.open", "Could not open a URL in the system browser",
      {{"url", loggable_url(url)}, {"rule", std::string(reason)}, {"error", redact_credentials(error)}});
}

std::string_view escape_key_script() { return scripts::kEscapeKeyScript; }

}  // namespace tessaran::bridge
