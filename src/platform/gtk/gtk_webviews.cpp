// Webviews on WebKitGTK: creation with the bridge scripts, their signals, the bridge over
// script messages with reply, URI schemes, and the WebviewSystem operations.

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/json_depth.h"
#include "base/log/log.h"
#include "base/url/url.h"
#include "isolated_bridge.js.h"
#include "page_bridge.js.h"
#include "platform/gtk/gtk_impl.h"

namespace tessaran::platform::gtk {
namespace {

constexpr const char* kHandlerName = "tessaran";
// The message handler lives in a world of its own, and only the top frame gets the script
// that reaches it: pages and iframes cannot post to it directly, so a call always comes
// from the top-level document of the webview whose content manager received it.
constexpr const char* kBridgeWorld = "tessaran-bridge";

// A reply to a page call, answered once from any thread. A call the host drops unanswered
// (its webview or the backend gone) still lets go of the reply with its last holder.
struct PendingReply {
  std::unique_ptr<WebKitScriptMessageReply, UnrefWith<webkit_script_message_reply_unref>> reply;
  GObjectPtr<JSCContext> context;
};

}  // namespace

namespace {

// WebKitGTK asks the policy for iframe loads too, without saying which frame navigates.
// The top document can guess: a load whose URL is the src of one of its frames, or that the
// user started inside the focused frame, is likely a subframe's. Anything else counts as
// the top frame's, so an unclear case gets the stricter top-level rules. The guess is only
// a guess (a link in a frame may target the top): the engine's main-frame response is the
// proof, and a load that arrives there after being let through as a subframe's is decided
// again.
constexpr const char* kFrameQuery = R"JS((() => {
  const target = %s, gesture = %s;
  for (const f of document.querySelectorAll('iframe, frame')) if (f.src === target) return 'subframe';
  const active = document.activeElement;
  if (gesture && active && (active.tagName === 'IFRAME' || active.tagName === 'FRAME')) return 'subframe';
  return 'top';
})())JS";

std::atomic<std::size_t> decisions_in_flight{0};

// Outlives the backend when the engine answers late: then only `teardown` says so, and
// `impl` must not be touched.
struct PendingNavigation {
  PendingNavigation(GtkPlatform::Impl* owner, WebKitWebView* webview, WebKitPolicyDecision* policy,
                    NavigationRequest navigation)
      : impl(owner),
        teardown(GObjectPtr<GCancellable>::ref(owner->teardown.get())),
        view(GObjectPtr<WebKitWebView>::ref(webview)),
        decision(GObjectPtr<WebKitPolicyDecision>::ref(policy)),
        request(std::move(navigation)) {
    ++decisions_in_flight;
  }
  ~PendingNavigation() { --decisions_in_flight; }
  PendingNavigation(const PendingNavigation&) = delete;
  PendingNavigation& operator=(const PendingNavigation&) = delete;

  GtkPlatform::Impl* impl;
  GObjectPtr<GCancellable> teardown;
  GObjectPtr<WebKitWebView> view;
  GObjectPtr<WebKitPolicyDecision> decision;
  NavigationRequest request;
};

void decide_classified(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingNavigation> pending(static_cast<PendingNavigation*>(data));
  if (g_cancellable_is_cancelled(pending->teardown.get())) {
    // The backend is gone: nobody to ask, nothing of it to touch.
    webkit_policy_decision_ignore(pending->decision.get());
    return;
  }
  GError* error = nullptr;
  auto value =
      GObjectPtr<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  bool subframe = false;
  if (value && jsc_value_is_string(value.get())) {
    char* text = jsc_value_to_string(value.get());
    subframe = g_strcmp0(text, "subframe") == 0;
    g_free(text);
  }
  if (error) g_error_free(error);
  auto* impl = pending->impl;
  auto* record = impl->webview(pending->request.webview_label);
  // A webview closed meanwhile, or a backend being torn down, navigates nowhere.
  if (!impl->host || !record || record->view != pending->view.get()) {
    webkit_policy_decision_ignore(pending->decision.get());
  } else {
    pending->request.top_frame = !subframe;
    if (impl->host->on_navigation(pending->request)) {
      if (subframe) {
        record->remember_subframe(pending->request.url);
      } else {
        record->forget_subframe(pending->request.url);
      }
      webkit_policy_decision_use(pending->decision.get());
    } else {
      webkit_policy_decision_ignore(pending->decision.get());
    }
  }
}

void classify_then_decide(GtkPlatform::Impl* impl, WebKitWebView* view, WebKitPolicyDecision* decision,
                          NavigationRequest request) {
  std::string url_literal = Json(request.url).dump(-1, ' ', false, Json::error_handler_t::replace);
  gchar* script = g_strdup_printf(kFrameQuery, url_literal.c_str(), request.user_gesture ? "true" : "false");
  auto* pending = new PendingNavigation(impl, view, decision, std::move(request));
  // Run in the bridge's world: the page cannot change what the query sees of its functions.
  // Cancelled with the backend, so the engine answers early instead of after it is gone.
  webkit_web_view_evaluate_javascript(view, script, -1, kBridgeWorld, nullptr, pending->teardown.get(),
                                      decide_classified, pending);
  g_free(script);
}

}  // namespace

std::size_t GtkPlatform::navigation_decisions_in_flight() { return decisions_in_flight.load(); }

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  auto* host = impl->host;
  const std::string label = impl->label_of(view);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      NavigationRequest req;
      req.webview_label = label;
      req.url = webkit_uri_request_get_uri(request);
      req.user_gesture = webkit_navigation_action_is_user_gesture(action);
      if (!host) return FALSE;
      classify_then_decide(impl, view, decision, std::move(req));
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (host) host->on_new_window_requested(label, url);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // The engine knows for sure which responses load into the main frame. One whose
      // navigation was let through as a subframe's would replace the whole page: it gets the
      // top-frame decision it missed, before anything of it is shown.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        auto* record = impl->webview(label);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (record && uri && record->forget_subframe(uri)) {
          NavigationRequest request;
          request.webview_label = label;
          request.url = uri;
          request.top_frame = true;
          if (!host || !host->on_navigation(request)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
          }
        }
      }
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  if (auto* record = impl->webview(impl->label_of(view))) {
    if (event == WEBKIT_LOAD_STARTED) record->provisional = true;
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
      record->provisional = false;
      record->committed_uri = url;
    }
  }
  if (!impl->host) return;
  if (event == WEBKIT_LOAD_STARTED) impl->host->on_page_load(impl->label_of(view), LoadState::Started, url);
  if (event == WEBKIT_LOAD_FINISHED) impl->host->on_page_load(impl->label_of(view), LoadState::Finished, url);
}

// Same-document changes (history.pushState, a fragment) move the committed page along;
// the address of a load still in flight does not.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  auto* record = impl->webview(impl->label_of(view));
  // A load in flight (the engine names its address before it starts) waits for its commit;
  // same-document changes made meanwhile are picked up when the load finishes.
  if (record == nullptr || record->provisional || webkit_web_view_is_loading(view)) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (record->committed_uri) record->committed_uri = uri ? uri : "";
}

// A load that was replaced or turned into a download is no failure of the page.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  // A load that failed before committing leaves the page that was shown.
  if (auto* record = impl->webview(impl->label_of(view))) record->provisional = false;
  if (!impl->host || error == nullptr) return FALSE;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
    return FALSE;
  }
  return impl->host->on_page_load_failed(impl->label_of(view), failing_uri ? failing_uri : "", error->message) ? TRUE
                                                                                                               : FALSE;
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  if (!impl->host) return;
  const char* title = webkit_web_view_get_title(view);
  impl->host->on_title_changed(impl->label_of(view), title ? title : "");
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  if (!impl->host) return;
  ProcessTerminationReason kind = ProcessTerminationReason::Other;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      kind = ProcessTerminationReason::Crashed;
      break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      kind = ProcessTerminationReason::ExceededMemory;
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      kind = ProcessTerminationReason::TerminatedByApi;
      break;
  }
  impl->host->on_process_terminated(impl->label_of(view), kind);
}

// WebKit flags a hung web process only while it waits on it for input, and says so once.
// The backend therefore also pings every web process (a script evaluation) each
// kUnresponsiveRepeat; a ping still unanswered at the next tick, or WebKit's flag, reports
// "not answering" again, and an answer reports it answering.
//
// A web process is judged only over a wait in which the program itself ran on time. The
// tick runs after the work the loop already holds (the answers included), and its gap
// since the one before, on a clock that goes on through a suspend, shows the program's own
// lateness: a stalled main loop, a system that slept, a machine too busy to run it. A late
// tick judges nothing, tells the host the count starts again, and leaves a ping still on its
// way to the next tick.
struct Ping {
  Ping(GtkPlatform::Impl* owner, std::string webview_label)
      : impl(owner), teardown(GObjectPtr<GCancellable>::ref(owner->teardown.get())), label(std::move(webview_label)) {}
  GtkPlatform::Impl* impl;
  GObjectPtr<GCancellable> teardown;
  std::string label;
};

// Timers of whole seconds fire up to a second after they are due; a tick later than this
// after its due time found the program itself late.
constexpr auto kLateTick = std::chrono::seconds(2);

std::chrono::nanoseconds tick_clock() {
  timespec now{};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::chrono::microseconds(g_get_monotonic_time());
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool tick_is_late(std::chrono::nanoseconds now, std::chrono::nanoseconds previous) {
  return now - previous > kUnresponsiveRepeat + kLateTick;
}

void report_responsive(GtkPlatform::Impl* impl, WebviewRecord& record, Responsiveness responsiveness) {
  if (responsiveness == Responsiveness::NotAnswering) {
    record.reported_unresponsive = true;
  } else {
    // Only a report of not answering is answered or taken back.
    if (!record.reported_unresponsive) return;
    record.reported_unresponsive = false;
  }
  if (impl->host) impl->host->on_responsiveness_changed(record.label, responsiveness);
}

void on_ping_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Ping> ping(static_cast<Ping*>(data));
  GError* error = nullptr;
  const auto value =  // only let go
      GObjectPtr<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  const bool answered = error == nullptr;
  if (error) g_error_free(error);
  if (g_cancellable_is_cancelled(ping->teardown.get())) return;  // the backend is gone
  auto* record = ping->impl->webview(ping->label);
  if (record == nullptr || record->view != WEBKIT_WEB_VIEW(source)) return;
  record->ping_pending = false;
  if (answered) report_responsive(ping->impl, *record, Responsiveness::Answering);
}

void send_ping(GtkPlatform::Impl* impl, WebviewRecord& record) {
  record.ping_pending = true;
  webkit_web_view_evaluate_javascript(record.view, "0", 1, nullptr, nullptr, impl->teardown.get(), on_ping_answered,
                                      new Ping(impl, record.label));
}

gboolean check_responsiveness(gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  const auto now = tick_clock();
  const bool late = tick_is_late(now, impl->responsiveness_tick_at);
  impl->responsiveness_tick_at = now;
  impl->responsiveness_tick_late = late;
  std::vector<std::string> labels;
  for (const auto& [label, record] : impl->webviews) labels.push_back(label);
  for (const auto& label : labels) {
    auto* record = impl->webview(label);  // a host callback may have closed it
    if (record == nullptr) continue;
    if (late) {
      report_responsive(impl, *record, Responsiveness::ProgramLate);
      record = impl->webview(label);
      if (record != nullptr && !record->ping_pending) send_ping(impl, *record);
      continue;
    }
    if (record->ping_pending || !webkit_web_view_get_is_web_process_responsive(record->view)) {
      report_responsive(impl, *record, Responsiveness::NotAnswering);
      continue;
    }
    send_ping(impl, *record);
  }
  return G_SOURCE_CONTINUE;
}

void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  auto* record = impl->webview(impl->label_of(view));
  if (record == nullptr) return;
  const bool responsive = webkit_web_view_get_is_web_process_responsive(view) != 0;
  // Not answering is told at once while the program runs on time (WebKit's own wait may
  // have spanned a stall of ours), else by the next tick on time; the ticks repeat it.
  const bool on_time = !impl->responsiveness_tick_late && !tick_is_late(tick_clock(), impl->responsiveness_tick_at);
  if (!responsive && !record->reported_unresponsive && on_time) {
    report_responsive(impl, *record, Responsiveness::NotAnswering);
  }
  if (responsive && !record->ping_pending) report_responsive(impl, *record, Responsiveness::Answering);
}

namespace {

// One allowed download: the program chooses its path, then hears how it ended.
// A download may outlive the backend: then `teardown` says so, and `impl` must not be touched.
struct TrackedDownload {
  GtkPlatform::Impl* impl;
  GObjectPtr<GCancellable> teardown;
  DownloadRequest request;
  bool gone() const { return g_cancellable_is_cancelled(teardown.get()); }
  bool failed = false;
  bool refused = false;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer user) {
  auto* tracked = static_cast<TrackedDownload*>(user);
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path base =
      folder ? std::filesystem::path(folder) : std::filesystem::path(g_get_home_dir()) / "Downloads";
  tracked->request.proposed = base / (suggested ? suggested : "download");
  DownloadDecision decision;
  if (!tracked->gone() && tracked->impl->host)
    decision = tracked->impl->host->on_download_destination(tracked->request);
  gchar* uri = nullptr;
  if (decision.allow) {
    const auto& target = decision.destination ? *decision.destination : tracked->request.proposed;
    uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  }
  if (uri == nullptr) {
    tracked->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  // The engine removes its destination when a download fails, so it never gets a path
  // where something already is: that download ends as failed instead.
  struct stat existing {};
  const auto& chosen = decision.destination ? *decision.destination : tracked->request.proposed;
  if (::lstat(chosen.c_str(), &existing) == 0) {
    g_free(uri);
    tracked->failed = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  // An existing file is never replaced by the engine.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer user) { static_cast<TrackedDownload*>(user)->failed = true; }

void on_download_finished(WebKitDownload* download, gpointer user) {
  auto* tracked = static_cast<TrackedDownload*>(user);
  if (tracked->refused || tracked->gone() || tracked->impl->host == nullptr) return;
  DownloadFinished finished{tracked->request.webview_label, tracked->request.id, tracked->request.url, std::nullopt,
                            !tracked->failed};
  if (const char* uri = webkit_download_get_destination(download)) {
    if (gchar* name = g_filename_from_uri(uri, nullptr, nullptr)) {
      finished.path = std::filesystem::path(name);
      g_free(name);
    }
  }
  tracked->impl->host->on_download_finished(finished);
}

}  // namespace

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  std::string label = view ? impl->label_of(view) : std::string();
  std::string url = webkit_uri_request_get_uri(webkit_download_get_request(download));
  bool allow = impl->host ? impl->host->on_download_requested(label, url) : false;
  if (!allow) {
    webkit_download_cancel(download);
    return;
  }
  static std::uint64_t next_id = 0;
  auto* tracked = new TrackedDownload{impl, GObjectPtr<GCancellable>::ref(impl->teardown.get()),
                                      DownloadRequest{label, ++next_id, url, {}}};
  g_object_set_data_full(G_OBJECT(download), "tessaran-download", tracked,
                         [](gpointer p) { delete static_cast<TrackedDownload*>(p); });
  // They go with the download, as `tracked` does; past the backend's end they touch nothing.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), tracked);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), tracked);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), tracked);
}

namespace {

// A shell-message URL from the top document, handled like a navigation request to it that
// the page never makes.
template <typename Answer>
gboolean on_shell_message(GtkPlatform::Impl& impl, const std::string& label, const std::string& url,
                          const Answer& answer) {
  const auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& allowed = impl.options.shell_message_schemes;
  if (std::find(allowed.begin(), allowed.end(), scheme) == allowed.end()) {
    answer(IpcAnswer{false, Json("not a shell-message URL").dump()});
    return TRUE;
  }
  NavigationRequest request;
  request.webview_label = label;
  request.url = url;
  request.top_frame = true;
  impl.host->on_navigation(request);
  answer(IpcAnswer{true, "null"});
  return TRUE;
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  std::string label;
  for (const auto& [l, record] : impl->webviews) {
    if (record.content == content) label = l;
  }
  JSCContext* js = jsc_value_get_context(value);
  // WebKit's objects are let go on the main thread, whichever thread holds the reply last.
  std::shared_ptr<PendingReply> pending(
      new PendingReply{decltype(PendingReply::reply)(webkit_script_message_reply_ref(reply)),
                       GObjectPtr<JSCContext>::ref(js)},
      [tasks = impl->tasks](PendingReply* last) { tasks->release_on_main([last] { delete last; }); });
  // Answered exactly once, on the main thread, whichever thread replies.
  auto answer = [pending](IpcAnswer a) {
    Json envelope;
    envelope["ok"] = a.ok;
    auto parsed = json_depth::parse_bounded<Json>(a.json_text);
    envelope["value"] = parsed.is_discarded() ? Json(a.json_text) : parsed;
    std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto result = GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(pending->context.get(), text.c_str()));
    webkit_script_message_reply_return_value(pending->reply.get(), result.get());
  };

  auto refuse = [&](const std::string& text) {
    answer(IpcAnswer{false, nlohmann::json(text).dump()});
    return TRUE;
  };
  if (label.empty() || !impl->host) return refuse("the webview is gone");
  if (!jsc_value_is_string(value)) return refuse("malformed bridge message");
  char* raw = jsc_value_to_string(value);
  // The envelope adds one level around the payload, whose own depth the host checks.
  auto message = json_depth::parse_bounded<Json>(raw, json_depth::kLimit + 1);
  g_free(raw);
  if (message.is_object() && message.contains("shell") && message["shell"].is_string()) {
    return on_shell_message(*impl, label, message["shell"].get<std::string>(), answer);
  }
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return refuse("malformed bridge message");
  }
  auto* record = impl->webview(label);

  IpcMessage ipc;
  ipc.webview_label = label;
  ipc.url = record->page_uri();
  ipc.top_frame = true;
  ipc.command = message["cmd"].get<std::string>();
  if (message.contains("bytes")) {
    if (!message["bytes"].is_string()) return refuse("malformed bridge message");
    gsize length = 0;
    guchar* decoded = g_base64_decode(message["bytes"].get_ref<const std::string&>().c_str(), &length);
    ipc.payload = Bytes(decoded, decoded + length);
    g_free(decoded);
  } else {
    // The bridge sends the payload as the JSON text the page wrote; the host parses it.
    if (!message.contains("payload")) {
      ipc.payload = std::string("{}");
    } else if (message["payload"].is_string()) {
      ipc.payload = message["payload"].get<std::string>();
    } else {
      ipc.payload = message["payload"].dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  ipc.reply = [tasks = impl->tasks, once, answer](IpcAnswer a) {
    if (once->exchange(true)) return;
    tasks->run_or_post([answer, a] { answer(a); });
  };
  impl->host->on_ipc_message(std::move(ipc));
  return TRUE;
}

gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  for (const auto& [label, record] : impl->webviews) {
    if (record.child && GTK_WIDGET(record.view) == widget) {
      allocation->width = std::max(1, static_cast<int>(std::lround(record.bounds.width)));
      allocation->height = std::max(1, static_cast<int>(std::lround(record.bounds.height)));
      allocation->x = static_cast<int>(std::lround(record.bounds.x));
      allocation->y = static_cast<int>(std::lround(record.bounds.y));
      if (record.parked) {
        // Entirely left of the window: not drawn, but still mapped and "visible" to the page.
        allocation->x = -allocation->width - 64;
      }
      return TRUE;
    }
  }
  return FALSE;
}

namespace {

// Tabs and the shell keep working while their window sits in the tray: no timer throttling
// or animation suspension for hidden pages.
void keep_running_when_hidden(WebKitSettings* settings) {
  static constexpr const char* kOff[] = {"HiddenPageDOMTimerThrottling", "HiddenPageDOMTimerThrottlingAutoIncreases",
                                         "HiddenPageCSSAnimationSuspension"};
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    for (const char* name : kOff) {
      if (g_strcmp0(webkit_feature_get_identifier(feature), name) == 0) {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
      }
    }
  }
  webkit_feature_list_unref(features);
}

constexpr const char* kLogTarget = "tessaran_desktop_lib::platform::gtk";

// Scheme, host and port alike; a URL without a host is like none.
bool same_origin(std::string_view a, std::string_view b) {
  auto first = Url::parse(a);
  auto second = Url::parse(b);
  if (!first || !second || !first->host() || !second->host() || first->host()->empty()) return false;
  return first->scheme() == second->scheme() && *first->host() == *second->host() && first->port() == second->port();
}

// The view whose web process the new one joins: the one the WebviewSpec names, while both its
// first page and the page it shows now have the new page's origin. A page of any other
// origin never joins the process of another.
WebKitWebView* process_peer(GtkPlatform::Impl& impl, const WebviewSpec& spec) {
  if (spec.share_process_with.empty()) return nullptr;
  WebviewRecord* peer = impl.webview(spec.share_process_with);
  if (peer == nullptr || peer->view == nullptr) return nullptr;
  const char* shown = webkit_web_view_get_uri(peer->view);
  if (!same_origin(spec.url, peer->first_url) || (shown && *shown && !same_origin(spec.url, shown))) {
    log::warn(kLogTarget, "webview {}: not sharing the engine process of {}, another origin", spec.label, peer->label);
    return nullptr;
  }
  return peer->view;
}

}  // namespace

Result<WebKitWebView*> make_webview(GtkPlatform::Impl& impl, const WebviewSpec& spec) {
  auto owned_content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = owned_content.get();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kBridgeWorld)) {
    return fail("could not register the bridge message handler");
  }

  std::vector<const gchar*> allow;
  for (const auto& origin : spec.init_script_origins) allow.push_back(origin.c_str());
  allow.push_back(nullptr);
  const gchar* const* allow_list = spec.init_script_origins.empty() ? nullptr : allow.data();
  auto add_script = [content](const char* source, const char* world, const gchar* const* only = nullptr) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, only, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(scripts::kIsolatedBridgeScript.data(), kBridgeWorld);
  add_script(scripts::kPageBridgeScript.data(), nullptr);
  for (const auto& source : spec.init_scripts) add_script(source.c_str(), nullptr, allow_list);

  auto owned_settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  WebKitSettings* settings = owned_settings.get();
  webkit_settings_set_enable_developer_extras(settings, spec.devtools);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  keep_running_when_hidden(settings);
  if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());

  // Floating: the container it goes into takes it. The view holds the content and settings.
  WebKitWebView* view = nullptr;
  if (WebKitWebView* peer = process_peer(impl, spec)) {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", peer, "user-content-manager", content,
                                        "settings", settings, nullptr));
  } else if (impl.spare_view) {
    // Shares the web process the spare started (the context is the spare's); the spare
    // never had a page of ours and is not needed any more.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", impl.spare_view.get(),
                                        "user-content-manager", content, "settings", settings, nullptr));
    impl.spare_view.reset();
  } else {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context.get(), "user-content-manager",
                                        content, "settings", settings, nullptr));
  }

  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (spec.background) {
    GdkRGBA color = to_gdk(*spec.background);
    webkit_web_view_set_background_color(view, &color);
  }
  return view;
}

void register_webview(GtkPlatform::Impl& impl, const std::string& window_label, bool child, const WebviewSpec& spec,
                      WebKitWebView* view, LogicalRect bounds) {
  WebviewRecord record;
  record.label = spec.label;
  record.window_label = window_label;
  record.child = child;
  record.view = view;
  record.content = webkit_web_view_get_user_content_manager(view);
  record.bounds = bounds;
  record.first_url = spec.url;
  // Ours while the record lives: a view or content manager the engine still holds after
  // its webview closed (or the backend went) calls nothing of ours.
  const auto connect = [&](gpointer instance, const char* signal, GCallback handler) {
    record.connections.emplace_back(instance, g_signal_connect(instance, signal, handler, &impl));
  };
  connect(record.content, "script-message-with-reply-received::tessaran", G_CALLBACK(on_script_message));
  connect(view, "decide-policy", G_CALLBACK(on_decide_policy));
  connect(view, "load-changed", G_CALLBACK(on_load_changed));
  connect(view, "load-failed", G_CALLBACK(on_load_failed));
  connect(view, "notify::uri", G_CALLBACK(on_uri_changed));
  connect(view, "notify::title", G_CALLBACK(on_title));
  connect(view, "web-process-terminated", G_CALLBACK(on_terminated));
  connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed));
  impl.webviews[spec.label] = std::move(record);
  if (impl.unresponsive_timer == 0) {
    // Below the loop's other work: a tick that runs late shows the program's own lateness.
    impl.responsiveness_tick_at = tick_clock();
    impl.unresponsive_timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(kUnresponsiveRepeat.count()), check_responsiveness, &impl, nullptr);
  }
}

namespace {

// The web context may outlive the backend, and with it this handler: then `teardown` says
// so, and `impl` must not be touched.
struct SchemeData {
  GtkPlatform::Impl* impl;
  GObjectPtr<GCancellable> teardown;
  std::string scheme;
};

// The request stays referenced while its responder or its answer is held: a responder
// dropped unanswered, or an answer that comes after the backend is gone, still lets go of it.
using HeldSchemeRequest = std::shared_ptr<WebKitURISchemeRequest>;

HeldSchemeRequest hold_scheme_request(const std::shared_ptr<TaskQueue>& tasks, WebKitURISchemeRequest* request) {
  return HeldSchemeRequest(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), [tasks](WebKitURISchemeRequest* last) {
    tasks->release_on_main([last] { g_object_unref(last); });
  });
}

void finish_scheme(WebKitURISchemeRequest* request, SchemeResponse response) {
  auto* body = new Bytes(std::move(response.body));
  BytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, body));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto owned_answer = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  WebKitURISchemeResponse* answer = owned_answer.get();
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, answer);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* sd = static_cast<SchemeData*>(data);
  auto* impl = sd->impl;
  if (g_cancellable_is_cancelled(sd->teardown.get()) || !impl->host) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  SchemeRequest req;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view) req.webview_label = impl->label_of(view);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.url = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.emplace_back(name, value);
  }
  if (auto body = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request))) {
    // Request bodies come from the page's own memory; reading them here does not wait on I/O.
    guint8 buffer[16384];
    gssize n = 0;
    while ((n = g_input_stream_read(body.get(), buffer, sizeof buffer, nullptr, nullptr)) > 0) {
      req.body.insert(req.body.end(), buffer, buffer + n);
    }
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  SchemeResponder responder = [tasks = impl->tasks, held = hold_scheme_request(impl->tasks, request),
                               once](SchemeResponse response) {
    if (once->exchange(true)) return;
    auto shared = std::make_shared<SchemeResponse>(std::move(response));
    tasks->run_or_post([held, shared] { finish_scheme(held.get(), std::move(*shared)); });
  };
  impl->host->on_scheme_request(sd->scheme, std::move(req), std::move(responder));
}

}  // namespace

Result<void> GtkPlatform::do_register_uri_scheme(const std::string& scheme, const SchemeOptions& options) {
  auto* data = new SchemeData{impl_.get(), GObjectPtr<GCancellable>::ref(impl_->teardown.get()), scheme};
  webkit_web_context_register_uri_scheme(impl_->context.get(), scheme.c_str(), on_scheme_request, data,
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context.get());
  if (options.secure) webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  if (options.cors_enabled) webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return {};
}

// ---------------------------------------------------------------------------
// Webviews

#define TESSARAN_VIEW(var, label)                  \
  auto var##_found = impl_->need_webview(label);   \
  if (!var##_found) return propagate(var##_found); \
  WebKitWebView* var = (*var##_found)->view

Result<void> GtkPlatform::do_add_child_webview(const std::string& window_label, const ChildWebviewSpec& spec) {
  auto w = impl_->need_window(window_label);
  if (!w) return propagate(w);
  const std::string& label = spec.webview.label;
  if (impl_->webview(label)) return fail(label_taken(label));
  auto view = make_webview(*impl_, spec.webview);
  if (!view) return propagate(view);
  register_webview(*impl_, window_label, true, spec.webview, *view, spec.bounds);
  gtk_overlay_add_overlay(GTK_OVERLAY((*w)->overlay), GTK_WIDGET(*view));
  webkit_web_view_load_uri(*view, spec.webview.url.c_str());
  gtk_widget_show(GTK_WIDGET(*view));
  if (spec.webview.focus) gtk_widget_grab_focus(GTK_WIDGET(*view));
  return {};
}

Result<void> GtkPlatform::do_close_webview(const std::string& label) {
  auto v = impl_->need_webview(label);
  if (!v) return propagate(v);
  if (!(*v)->child) return fail(fmt::format("webview `{}` belongs to its window; close the window", label));
  GtkWidget* widget = GTK_WIDGET((*v)->view);
  impl_->webviews.erase(label);
  gtk_widget_destroy(widget);
  return {};
}

Result<void> GtkPlatform::do_set_bounds(const std::string& label, LogicalRect bounds) {
  auto v = impl_->need_webview(label);
  if (!v) return propagate(v);
  if (!(*v)->child) return fail(fmt::format("webview `{}` fills its window", label));
  (*v)->bounds = bounds;
  gtk_widget_queue_resize(GTK_WIDGET((*v)->view));
  return {};
}

Result<LogicalRect> GtkPlatform::do_bounds(const std::string& label) {
  auto v = impl_->need_webview(label);
  if (!v) return propagate(v);
  if ((*v)->child) return (*v)->bounds;
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET((*v)->view), &a);
  return LogicalRect{0, 0, static_cast<double>(a.width), static_cast<double>(a.height)};
}

Result<void> GtkPlatform::do_show_webview(const std::string& label) {
  auto v = impl_->need_webview(label);
  if (!v) return propagate(v);
  GtkWidget* widget = GTK_WIDGET((*v)->view);
  if ((*v)->child) {
    (*v)->parked = false;
    gtk_widget_queue_resize(widget);
  } else {
    gtk_widget_show(widget);
  }
  return {};
}
Result<void> GtkPlatform::do_hide_webview(const std::string& label) {
  auto v = impl_->need_webview(label);
  if (!v) return propagate(v);
  GtkWidget* widget = GTK_WIDGET((*v)->view);
  if (!(*v)->child) {
    gtk_widget_hide(widget);
    return {};
  }
  (*v)->parked = true;
  gtk_widget_queue_resize(widget);
  // Keys must not go on reaching a page nobody sees.
  if (gtk_widget_has_focus(widget)) {
    if (auto* owner = impl_->webview((*v)->window_label)) gtk_widget_grab_focus(GTK_WIDGET(owner->view));
  }
  return {};
}
Result<void> GtkPlatform::do_focus_webview(const std::string& label) {
  TESSARAN_VIEW(v, label);
  gtk_widget_grab_focus(GTK_WIDGET(v));
  return {};
}
Result<void> GtkPlatform::do_raise_webview(const std::string& label) {
  auto v = impl_->need_webview(label);
  if (!v) return propagate(v);
  if (!(*v)->child) return {};
  auto* w = impl_->window((*v)->window_label);
  if (!w) return missing("window", (*v)->window_label);
  // The last overlay child is drawn on top.
  GtkWidget* widget = GTK_WIDGET((*v)->view);
  GList* children = gtk_container_get_children(GTK_CONTAINER(w->overlay));
  int count = static_cast<int>(g_list_length(children));
  g_list_free(children);
  gtk_overlay_reorder_overlay(GTK_OVERLAY(w->overlay), widget, count - 1);
  return {};
}
Result<void> GtkPlatform::do_eval(const std::string& label, const std::string& script) {
  TESSARAN_VIEW(v, label);
  webkit_web_view_evaluate_javascript(v, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}
Result<void> GtkPlatform::do_deliver_message(const std::string& label, const std::string& json_text) {
  TESSARAN_VIEW(v, label);
  // The message travels as a string literal the runtime parses; it is never run as code.
  std::string literal = nlohmann::json(json_text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string script = "window.__TESSARAN_BRIDGE__ && window.__TESSARAN_BRIDGE__.receive(" + literal + ");";
  webkit_web_view_evaluate_javascript(v, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}
Result<std::string> GtkPlatform::do_url(const std::string& label) {
  auto record = impl_->need_webview(label);
  if (!record) return propagate(record);
  return (*record)->page_uri();
}
Result<void> GtkPlatform::do_navigate(const std::string& label, const std::string& url) {
  TESSARAN_VIEW(v, label);
  if (auto* record = impl_->webview(label)) record->provisional = true;
  webkit_web_view_load_uri(v, url.c_str());
  return {};
}
Result<void> GtkPlatform::do_reload(const std::string& label, bool bypass_cache) {
  TESSARAN_VIEW(v, label);
  if (bypass_cache) {
    webkit_web_view_reload_bypass_cache(v);
  } else {
    webkit_web_view_reload(v);
  }
  return {};
}
Result<void> GtkPlatform::do_terminate_web_process(const std::string& label) {
  TESSARAN_VIEW(v, label);
  webkit_web_view_terminate_web_process(v);
  return {};
}
Result<bool> GtkPlatform::do_is_webview_visible(const std::string& label) {
  auto v = impl_->need_webview(label);
  if (!v) return propagate(v);
  if ((*v)->child) return !(*v)->parked && gtk_widget_get_mapped(GTK_WIDGET((*v)->view)) != 0;
  return gtk_widget_get_mapped(GTK_WIDGET((*v)->view)) != 0;
}
Result<bool> GtkPlatform::do_can_go_back(const std::string& label) {
  TESSARAN_VIEW(v, label);
  return webkit_web_view_can_go_back(v) != 0;
}
Result<void> GtkPlatform::do_go_back(const std::string& label) {
  TESSARAN_VIEW(v, label);
  webkit_web_view_go_back(v);
  return {};
}
Result<void> GtkPlatform::do_open_devtools(const std::string& label) {
  TESSARAN_VIEW(v, label);
  WebKitSettings* settings = webkit_web_view_get_settings(v);
  if (!webkit_settings_get_enable_developer_extras(settings)) {
    return fail(fmt::format("devtools are not enabled for webview `{}`", label));
  }
  webkit_web_inspector_show(webkit_web_view_get_inspector(v));
  return {};
}
Result<void> GtkPlatform::do_set_zoom(const std::string& label, double factor) {
  TESSARAN_VIEW(v, label);
  webkit_web_view_set_zoom_level(v, factor);
  return {};
}

namespace {

Cookie from_soup(SoupCookie* c) {
  Cookie cookie;
  cookie.name = soup_cookie_get_name(c);
  cookie.value = soup_cookie_get_value(c);
  cookie.domain = soup_cookie_get_domain(c);
  cookie.path = soup_cookie_get_path(c);
  if (GDateTime* expires = soup_cookie_get_expires(c)) cookie.expires_unix_secs = g_date_time_to_unix(expires);
  cookie.secure = soup_cookie_get_secure(c);
  cookie.http_only = soup_cookie_get_http_only(c);
  return cookie;
}

// Shared by the caller and the engine's callback: a caller that stopped waiting leaves it to
// the callback.
struct AsyncWait {
  bool done = false;
  GList* cookies = nullptr;
  bool ok = false;
  std::string error;
  ~AsyncWait() {
    if (cookies) g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  }
};
using WaitShare = std::shared_ptr<AsyncWait>;

// The callback's share of the wait; taken back (and freed) by `finish_share`.
gpointer share_of(const WaitShare& wait) { return new WaitShare(wait); }
WaitShare finish_share(gpointer data) {
  std::unique_ptr<WaitShare> share(static_cast<WaitShare*>(data));
  (*share)->done = true;
  return *share;
}

// Waits for the engine's answer within the limit; past it, cancels the request.
bool wait_engine(GtkPlatform::Impl& impl, const WaitShare& wait, GCancellable* cancel) {
  const bool answered = impl.wait_for([&] { return wait->done; }, impl.options.engine_wait_limit);
  if (!answered) g_cancellable_cancel(cancel);
  return answered;
}

template <class Source, class Answer>
Answer finish_with(Answer (*finish)(Source*, GAsyncResult*, GError**), GObject* source, GAsyncResult* result,
                   GError** error) {
  return finish(reinterpret_cast<Source*>(source), result, error);
}

// The engine's callback for a request that `Finish` completes: a cookie list (ok when no
// error came) or a yes/no answer.
template <auto Finish>
void on_engine_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto wait = finish_share(data);
  GError* error = nullptr;
  const auto answer = finish_with(Finish, source, result, &error);
  if constexpr (std::is_same_v<std::remove_const_t<decltype(answer)>, GList*>) {
    wait->cookies = answer;
    wait->ok = error == nullptr;
  } else {
    wait->ok = answer != FALSE;
  }
  if (error) {
    wait->error = error->message;
    g_error_free(error);
  }
}

// Starts a request with `start(cancellable, callback, data)` and waits for its answer;
// none when the engine did not answer within the limit.
template <auto Finish, class Start>
WaitShare ask_engine(GtkPlatform::Impl& impl, Start start) {
  auto wait = std::make_shared<AsyncWait>();
  const auto cancel = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  start(cancel.get(), &on_engine_answer<Finish>, share_of(wait));
  if (!wait_engine(impl, wait, cancel.get())) return nullptr;
  return wait;
}

Result<std::vector<Cookie>> cookies_from(const WaitShare& wait) {
  if (!wait) return fail("cookies: the web engine did not answer in time");
  if (!wait->ok) return fail(fmt::format("cookies: {}", wait->error));
  std::vector<Cookie> out;
  for (GList* it = wait->cookies; it; it = it->next) out.push_back(from_soup(static_cast<SoupCookie*>(it->data)));
  return out;
}

SoupCookie* to_soup(const Cookie& cookie) {
  return soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(), cookie.path.c_str(), -1);
}

// `what` names the change in the failure when the engine refused it without a reason.
Result<void> changed(const WaitShare& wait, std::string_view area, std::string_view what) {
  if (!wait) return fail(fmt::format("{}: the web engine did not answer in time", area));
  if (!wait->ok) return fail(fmt::format("{}: {}", area, wait->error.empty() ? what : wait->error));
  return {};
}

}  // namespace

Result<std::vector<Cookie>> GtkPlatform::do_cookies_for_url(const std::string& url) {
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(impl_->data_manager.get());
  return cookies_from(ask_engine<webkit_cookie_manager_get_cookies_finish>(
      *impl_, [&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
        webkit_cookie_manager_get_cookies(manager, url.c_str(), cancel, done, data);
      }));
}

Result<std::vector<Cookie>> GtkPlatform::do_all_cookies() {
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(impl_->data_manager.get());
  return cookies_from(ask_engine<webkit_cookie_manager_get_all_cookies_finish>(
      *impl_, [&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
        webkit_cookie_manager_get_all_cookies(manager, cancel, done, data);
      }));
}

namespace {

// One asynchronous ask for every cookie: the engine's callback answers it, or the limit's
// timer cancels it (and the callback then answers with the engine's cancellation).
struct CookieAsk {
  std::function<void(Result<std::vector<Cookie>>)> reply;
  GObjectPtr<GCancellable> cancel;
  guint limit_timer = 0;
  bool timed_out = false;
};

void on_all_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieAsk> ask(static_cast<CookieAsk*>(data));
  if (ask->limit_timer != 0) g_source_remove(ask->limit_timer);
  GError* error = nullptr;
  GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error != nullptr) {
    std::string text = ask->timed_out ? "the web engine did not answer in time" : error->message;
    g_error_free(error);
    return ask->reply(fail(fmt::format("cookies: {}", text)));
  }
  std::vector<Cookie> out;
  for (GList* it = list; it; it = it->next) out.push_back(from_soup(static_cast<SoupCookie*>(it->data)));
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  ask->reply(std::move(out));
}

}  // namespace

void GtkPlatform::do_all_cookies_async(std::function<void(Result<std::vector<Cookie>>)> reply) {
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(impl_->data_manager.get());
  auto* ask = new CookieAsk{std::move(reply), GObjectPtr<GCancellable>::adopt(g_cancellable_new())};
  const auto limit_ms = static_cast<guint>(impl_->options.engine_wait_limit.count());
  ask->limit_timer = g_timeout_add(
      limit_ms,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<CookieAsk*>(data);
        pending->limit_timer = 0;
        pending->timed_out = true;
        g_cancellable_cancel(pending->cancel.get());
        return G_SOURCE_REMOVE;
      },
      ask);
  webkit_cookie_manager_get_all_cookies(manager, ask->cancel.get(), &on_all_cookies, ask);
}

Result<void> GtkPlatform::do_set_cookie(const Cookie& cookie) {
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(impl_->data_manager.get());
  SoupCookie* c = to_soup(cookie);
  if (cookie.expires_unix_secs) {
    GDateTime* expires = g_date_time_new_from_unix_utc(*cookie.expires_unix_secs);
    if (expires) {
      soup_cookie_set_expires(c, expires);
      g_date_time_unref(expires);
    }
  }
  soup_cookie_set_secure(c, cookie.secure);
  soup_cookie_set_http_only(c, cookie.http_only);
  const WaitShare wait = ask_engine<webkit_cookie_manager_add_cookie_finish>(
      *impl_, [&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
        webkit_cookie_manager_add_cookie(manager, c, cancel, done, data);
      });
  soup_cookie_free(c);
  return changed(wait, "cookies", "not set");
}

Result<void> GtkPlatform::do_delete_cookie(const Cookie& cookie) {
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(impl_->data_manager.get());
  SoupCookie* c = to_soup(cookie);
  const WaitShare wait = ask_engine<webkit_cookie_manager_delete_cookie_finish>(
      *impl_, [&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
        webkit_cookie_manager_delete_cookie(manager, c, cancel, done, data);
      });
  soup_cookie_free(c);
  return changed(wait, "cookies", "not deleted");
}

Result<void> GtkPlatform::clear_data_of_types(unsigned types) {
  const WaitShare wait = ask_engine<webkit_website_data_manager_clear_finish>(
      *impl_, [&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
        webkit_website_data_manager_clear(impl_->data_manager.get(), static_cast<WebKitWebsiteDataTypes>(types), 0,
                                          cancel, done, data);
      });
  return changed(wait, "browsing data", "");
}

Result<void> GtkPlatform::do_clear_browsing_data() { return clear_data_of_types(WEBKIT_WEBSITE_DATA_ALL); }

Result<void> GtkPlatform::do_clear_page_storage() {
  return clear_data_of_types(WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_SESSION_STORAGE |
                             WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES | WEBKIT_WEBSITE_DATA_DOM_CACHE |
                             WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS);
}

}  // namespace tessaran::platform::gtk
