/*
 * Connects the platform's event loop with the program. Window, page, IPC and menu events enter
 * through AppCore, which passes them to plugins and registered handlers, while the App, Window and
 * Webview handles bring calls from other threads to the main thread. The registries of windows,
 * webviews and listeners are shared under the core's mutex, and handlers are copied out of it and
 * run after it is released. A run goes from start, which posts the setup, through the loop to
 * stop; after that, tasks posted to the main thread are dropped.
 */
#include "framework/app.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/json_depth.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "base/threads.h"
#include "framework/app_core.h"

namespace tessaran::framework {

namespace {

constexpr std::string_view kLogTarget = "tessaran_desktop_lib::framework::app";

// The same rule the desktop's entry applies, checked here before anything is recorded.
Result<void> validate_label(std::string_view label) { return platform::check_label(label); }

std::string url_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

// Runs `fn` on the main thread and flattens its Result. Window and webview calls may
// wait for the web engine.
template <class F>
auto on_main(const App& app, F&& fn) -> std::invoke_result_t<F&> {
  // Two results are nested here: the outer one tells whether the main thread gave an answer within
  // the limit, the inner one is what `fn` returned.
  auto outcome = app.run_on_main_within(kEngineAnswerLimit, std::forward<F>(fn));
  if (!outcome) return propagate(outcome);
  return std::move(*outcome);
}

// A hook that threw: reported like a crash, and the program goes on without it.
template <class F>
// Gives whether `fn` ran to its end (false when it threw).
bool guarded_call(std::string_view what, F&& fn) {
  // The exception ends here and any value `fn` was to assign stays unset. Callers that need an
  // outcome therefore give it a starting value before the call, and that value stands after a
  // throw.
  try {
    fn();
    return true;
  } catch (...) {
    threads::report_panic(fmt::format("{}: {}", what, threads::describe_current_exception()));
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Plugin defaults

Result<void> Plugin::initialize(App&) { return {}; }
void Plugin::on_run_event(App&, RunEvent&) {}
void Plugin::on_window_event(App&, const std::string&, WindowEvent&) {}
// True lets the navigation go on, so a plugin without an opinion does not block it.
bool Plugin::on_navigation(App&, const NavigationRequest&) { return true; }
// False means the command was not recognised, which on_ipc_message turns into a not-found reply.
bool Plugin::handle_command(Invoke&, std::string_view) { return false; }

// ---------------------------------------------------------------------------
// AppCore

int live_applications() { return detail::AppCore::LiveMark::count.load(); }

namespace detail {

AppCore::AppCore(platform::Platform& platform_ref, std::shared_ptr<StateRegistry> state_registry)
    : platform(platform_ref), states(std::move(state_registry)) {}

// After a run the loop's end already let go of the host, and the platform may be gone:
// the last handle can be dropped on any thread, long after. The members go in reverse
// order: the handlers of webviews, menus and events, the plugins, then the states.
AppCore::~AppCore() {
  if (!loop_ended) platform.set_host(nullptr);
}

// Returns a copy, handlers included. Callers can run a handler without holding the mutex, and the
// handler stays alive even if it closes its own webview and the entry is erased.
std::optional<WebviewEntry> AppCore::entry(const std::string& label) const {
  std::lock_guard lock(mutex);
  auto it = webviews.find(label);
  if (it == webviews.end()) return std::nullopt;
  return it->second;
}

bool AppCore::is_local_url(std::string_view url) const {
  // The test for an empty local_scheme matters because a URL without a colon also has an empty
  // scheme and would compare equal.
  return !local_scheme.empty() && url_scheme(url) == local_scheme;
}

// The entry and its page listeners go under one lock, so no emit sees one without the other. The
// set of windows is left alone, which suits child webviews.
void AppCore::forget_webview(const std::string& label) {
  std::lock_guard lock(mutex);
  webviews.erase(label);
  page_listeners.erase(label);
}

// The event is passed by reference and the plugins come first, so the program's run handler has
// the last word on fields such as prevent_exit.
void AppCore::dispatch_run_event(RunEvent& event) {
  App app = handle();
  for (auto& plugin : plugins) {
    guarded_call("run event hook of plugin " + plugin->name(), [&] { plugin->on_run_event(app, event); });
  }
  if (run_handler) guarded_call("run event handler", [&] { run_handler(app, event); });
}

void AppCore::request_exit(int code) {
  {
    std::lock_guard lock(mutex);
    // The lock covers just this check. Handlers run below and may call App methods that take the
    // same mutex.
    if (exiting) return;
  }
  RunEvent event{RunEvent::Kind::ExitRequested, code, false};
  dispatch_run_event(event);
  // A prevented request leaves `exiting` false, so the program runs on, even with no window left,
  // and a later request is asked about afresh.
  if (event.prevent_exit) return;
  finish_exit(code);
}

void AppCore::finish_exit(int code) {
  {
    std::lock_guard lock(mutex);
    // Checked and set under one lock, so the Exit event goes out once even if a handler asks for
    // another exit while it is being delivered.
    if (exiting) return;
    exiting = true;
  }
  RunEvent event{RunEvent::Kind::Exit, code, false};
  dispatch_run_event(event);
  // The loop is told to quit after the handlers have seen Exit. Their prevent_exit is not read at
  // this stage.
  platform.loop().quit(code);
}

void AppCore::run_setup_and_ready() {
  App app = handle();
  if (setup) {
    // Starts as a failure: if the hook throws, the assignment does not happen and the run is
    // treated as a failed setup instead of going on to Ready.
    Result<void> outcome = fail("setup hook threw");
    guarded_call("setup hook", [&] { outcome = setup(app); });
    if (!outcome) {
      log::error(kLogTarget, "app: setup failed: {}", outcome.error());
      // With a `fatal` handler installed, the caller decides how to end. If it returns, Ready is
      // still not sent.
      if (fatal) {
        fatal(outcome.error());
      } else {
        std::exit(101);
      }
      return;
    }
  }
  RunEvent ready{RunEvent::Kind::Ready, 0, false};
  dispatch_run_event(ready);
}

// Sends an event to listening pages and, when `to_native` is set, to native listeners. `target`
// narrows the pages to one label but does not filter the native listeners, which receive it inside
// the Event.
Result<void> AppCore::emit(std::string_view event, const Json& payload, const std::optional<std::string>& target,
                           bool to_native) {
  if (auto ok = validate_event_name(event); !ok) return ok;
  std::vector<std::string> page_targets;
  std::vector<EventCallback> callbacks;
  {
    // Labels and callbacks are collected under the lock and used after it, so a listener can
    // itself call listen, unlisten or emit without a deadlock.
    std::lock_guard lock(mutex);
    for (const auto& [label, listeners] : page_listeners) {
      if (target && label != *target) continue;
      auto it = listeners.find(std::string(event));
      // An unlisten can leave an empty set behind, so finding the event's name does not yet mean
      // that someone listens.
      if (it != listeners.end() && !it->second.empty()) page_targets.push_back(label);
    }
    if (to_native) {
      for (const auto& [id, listener] : native_listeners) {
        if (listener.event == event) callbacks.push_back(listener.callback);
      }
    }
  }
  if (!page_targets.empty()) {
    // The message is built once and shared by all the target pages.
    std::string message = event_message(event, payload);
    auto self = shared_from_this();
    // The closure owns the labels, the message and a reference to the core, because it may run
    // later, after this call has returned.
    auto deliver = [self, page_targets, message] {
      for (const auto& label : page_targets) {
        // A page that went away in between simply misses the event.
        (void)self->platform.webviews().deliver_message(label, message);
      }
    };
    // Through the loop's gate: a thread that emits after the run may find the platform gone.
    App app(self);
    // On the main thread the pages get the message at once, before the native listeners below.
    // From another thread delivery is queued, so the native listeners may run first.
    if (app.is_main_thread()) {
      deliver();
    } else {
      app.post_to_main(std::move(deliver));
    }
  }
  Event delivered{std::string(event), payload, target};
  // Native callbacks run on the thread that emitted, which need not be the main thread.
  for (auto& callback : callbacks) guarded_call("event listener", [&] { callback(delivered); });
  return {};
}

// Plugins see the event before the program's handler, and both may change it; Window::close reads
// prevent_close afterwards. A Destroyed event goes on to remove the window and its webviews from
// the registries.
void AppCore::on_window_event(const std::string& window_label, WindowEvent& event) {
  App app = handle();
  for (auto& plugin : plugins) {
    guarded_call("window event hook", [&] { plugin->on_window_event(app, window_label, event); });
  }
  if (window_handler) guarded_call("window event handler", [&] { window_handler(app, window_label, event); });
  if (event.kind != WindowEvent::Kind::Destroyed) return;
  bool last_window = false;
  // Holds copies of the closed handlers, because their entries are erased before the handlers can
  // be called outside the lock.
  std::vector<std::pair<std::string, std::function<void(App&, const std::string&)>>> closed;
  {
    std::lock_guard lock(mutex);
    windows.erase(window_label);
    for (auto it = webviews.begin(); it != webviews.end();) {
      // Matches the window's own webview as well as its children. For window `main` with child
      // `tab-1`, both entries carry window_label `main`.
      if (it->second.window_label == window_label) {
        page_listeners.erase(it->first);
        if (it->second.handlers.on_closed) closed.emplace_back(it->first, it->second.handlers.on_closed);
        it = webviews.erase(it);
      } else {
        ++it;
      }
    }
    // While the program is exiting, windows that go away must not start another exit request.
    last_window = windows.empty() && !exiting;
  }
  for (auto& entry : closed) guarded_call("webview-closed handler", [&] { entry.second(app, entry.first); });
  // With no window left there is nothing for the user to come back to.
  if (last_window) request_exit(0);
}

bool AppCore::on_navigation(const NavigationRequest& request) {
  App app = handle();
  bool allowed = true;
  for (auto& plugin : plugins) {
    // The first refusal settles the matter: `&&` skips the remaining plugins, and the webview's
    // own handler is not asked either.
    guarded_call("navigation hook", [&] { allowed = allowed && plugin->on_navigation(app, request); });
  }
  if (!allowed) return false;
  auto found = entry(request.webview_label);
  if (found && found->handlers.on_navigation) {
    guarded_call("navigation handler", [&] { allowed = found->handlers.on_navigation(app, request); });
  }
  return allowed;
}

void AppCore::on_new_window_requested(const std::string& webview_label, const std::string& url) {
  auto found = entry(webview_label);
  // Without a handler the request is dropped here and nothing is opened.
  if (!found || !found->handlers.on_new_window) return;
  App app = handle();
  guarded_call("new-window handler", [&] { found->handlers.on_new_window(app, webview_label, url); });
}

void AppCore::on_page_load(const std::string& webview_label, LoadState state, const std::string& url) {
  // Cleared when loading starts, not when it finishes. By then the new page may have registered
  // listeners of its own, and clearing would drop those as well.
  if (state == LoadState::Started) {
    // A new document: the old page's listeners went with it.
    std::lock_guard lock(mutex);
    page_listeners.erase(webview_label);
  }
  auto found = entry(webview_label);
  if (!found || !found->handlers.on_page_load) return;
  App app = handle();
  guarded_call("page-load handler", [&] { found->handlers.on_page_load(app, webview_label, state, url); });
}

bool AppCore::on_page_load_failed(const std::string& webview_label, const std::string& url, const std::string& error) {
  auto found = entry(webview_label);
  if (!found || !found->handlers.on_page_load_failed) return false;
  App app = handle();
  // Stays false when the handler throws, the same answer as when there is no handler.
  bool shown = false;
  guarded_call("page-load-failed handler",
               [&] { shown = found->handlers.on_page_load_failed(app, webview_label, url, error); });
  return shown;
}

void AppCore::on_title_changed(const std::string& webview_label, const std::string& title) {
  auto found = entry(webview_label);
  if (!found || !found->handlers.on_title_changed) return;
  App app = handle();
  guarded_call("title handler", [&] { found->handlers.on_title_changed(app, webview_label, title); });
}

// Uses the handler attached at this moment, which set_process_failure_handlers may have replaced
// since the webview was created.
void AppCore::on_process_terminated(const std::string& webview_label, platform::ProcessTerminationReason reason) {
  auto found = entry(webview_label);
  if (!found || !found->handlers.on_process_terminated) return;
  App app = handle();
  guarded_call("process-terminated handler",
               [&] { found->handlers.on_process_terminated(app, webview_label, reason); });
}

void AppCore::on_responsiveness_changed(const std::string& webview_label, platform::Responsiveness responsiveness) {
  auto found = entry(webview_label);
  if (!found || !found->handlers.on_responsiveness_changed) return;
  App app = handle();
  guarded_call("responsiveness handler",
               [&] { found->handlers.on_responsiveness_changed(app, webview_label, responsiveness); });
}

bool AppCore::on_download_requested(const std::string& webview_label, const std::string& url) {
  auto found = entry(webview_label);
  // Nobody decided: the engine would save the file wherever it likes without asking.
  if (!found || !found->handlers.on_download) return false;
  App app = handle();
  // Starts as a refusal, so a handler that throws does not let the download through.
  bool allowed = false;
  guarded_call("download handler", [&] { allowed = found->handlers.on_download(app, webview_label, url); });
  return allowed;
}

platform::DownloadDecision AppCore::on_download_destination(const platform::DownloadRequest& request) {
  auto found = entry(request.webview_label);
  if (!found || !found->handlers.on_download_destination) return {};
  App app = handle();
  // If the handler throws, this default decision goes back, the same as when no handler is set.
  platform::DownloadDecision decision;
  guarded_call("download destination handler",
               [&] { decision = found->handlers.on_download_destination(app, request); });
  return decision;
}

void AppCore::on_download_finished(const platform::DownloadFinished& finished) {
  auto found = entry(finished.webview_label);
  if (!found || !found->handlers.on_download_finished) return;
  App app = handle();
  guarded_call("download finished handler", [&] { found->handlers.on_download_finished(app, finished); });
}

// Takes one call from a page through its stages: origin of the message, access check, payload,
// then the handler. A caller without permission is turned away before its payload is parsed. Every
// early return on the way rejects the call, so the page gets an answer.
void AppCore::on_ipc_message(platform::IpcMessage message) {
  // The reply is moved into the responder first, so each of the exits below has something to
  // answer with.
  Responder responder(message.command, std::move(message.reply));
  auto found = entry(message.webview_label);
  // Only the top frame of a webview we created may call; everything else is refused
  // before any check or handler sees it.
  if (!found || !message.top_frame) {
    log::warn(kLogTarget, "ipc: refused command={} webview={} top_frame={}", message.command, message.webview_label,
              message.top_frame);
    return responder.reject(not_allowed_text(message.command));
  }
  // The window label comes from our own registry, and locality is worked out from the scheme of
  // the URL in the message.
  Caller caller{message.webview_label, found->window_label, message.url, is_local_url(message.url)};
  // With no access control installed, no command is allowed.
  if (!access) return responder.reject(not_allowed_text(message.command));
  if (auto allowed = access->check(message.command, caller); !allowed) return responder.reject(allowed.error());

  std::variant<Json, Bytes> payload;
  std::optional<std::string> payload_text;
  if (auto* text = std::get_if<std::string>(&message.payload)) {
    // Nothing may walk or copy a payload nested deeper than the limit.
    if (json_depth::text_too_deep(*text)) {
      return responder.reject(fmt::format("Command {} was called with a payload nested deeper than {} levels",
                                          message.command, json_depth::kLimit));
    }
    Json parsed = json_depth::parse_bounded<Json>(*text);
    if (parsed.is_discarded()) {
      return responder.reject(fmt::format("Command {} was called with a payload that is not JSON", message.command));
    }
    payload = std::move(parsed);
    // The original text is kept next to the parsed value for the Invoke. It can be moved now that
    // the parser is done with it.
    payload_text = std::move(*text);
  } else {
    payload = std::move(std::get<Bytes>(message.payload));
  }

  // The responder is passed as a copy, so this function can still ask below whether the handler
  // has answered.
  Invoke call(message.command, std::move(payload), std::move(caller), responder, shared_from_this(), states.get());
  if (payload_text) call.keep_payload_text(std::move(*payload_text));
  std::string_view command = call.command();
  bool handled = false;
  const bool completed = guarded_call("command " + call.command(), [&] {
    if (command.starts_with("plugin:")) {
      // Skips the seven characters of `plugin:`. For `plugin:event|listen` the name is `event` and
      // the command `listen`; without a `|` the call ends as not found.
      std::string_view rest = command.substr(7);
      auto bar = rest.find('|');
      if (bar == std::string_view::npos) return;
      std::string_view plugin_name = rest.substr(0, bar);
      std::string_view plugin_command = rest.substr(bar + 1);
      // Handled here because it works on the core's listener tables; it takes precedence over a
      // plugin that has the same name.
      if (plugin_name == "event") {
        handle_event_plugin(call, plugin_command);
        handled = true;
        return;
      }
      for (auto& plugin : plugins) {
        auto families = plugin->core_command_families();
        if (plugin->name() == plugin_name ||
            std::find(families.begin(), families.end(), plugin_name) != families.end()) {
          handled = plugin->handle_command(call, plugin_command);
        }
      }
      return;
    }
    // Without an invoke handler `handled` stays false and the page is told that the command was
    // not found.
    if (invoke_handler) handled = invoke_handler(call);
  });
  // A handler that threw leaves the call to be answered as ended without an answer.
  if (completed && !handled && !responder.answered()) responder.reject(not_found_text(message.command));
}

// Serves the event commands of pages. The label is that of the calling webview, not an argument,
// so a page can add or remove listeners for itself but not for another webview. The `event`
// argument is required by each command, unlisten included.
void AppCore::handle_event_plugin(Invoke& call, std::string_view command) {
  const std::string& label = call.caller().webview_label;
  auto event = call.arg<std::string>("event");
  if (!event) return call.reject(event.error());
  if (auto ok = validate_event_name(*event); !ok) return call.reject(ok.error());

  if (command == "listen") {
    std::lock_guard lock(mutex);
    // Ids come from one counter shared by all pages, so two webviews do not get the same one.
    std::uint64_t id = next_page_listener++;
    page_listeners[label][*event].insert(id);
    return call.resolve(id);
  }
  if (command == "unlisten") {
    auto id = call.arg<std::uint64_t>("eventId");
    if (!id) return call.reject(id.error());
    std::lock_guard lock(mutex);
    // An unknown event or id is not an error. The listeners may already be gone after a new page
    // load, and the call still resolves.
    if (auto it = page_listeners.find(label); it != page_listeners.end()) {
      if (auto jt = it->second.find(*event); jt != it->second.end()) jt->second.erase(*id);
    }
    return call.resolve(nullptr);
  }
  if (command == "emit" || command == "emit_to") {
    std::optional<std::string> target;
    if (command == "emit_to") {
      auto to = call.arg<std::string>("target");
      if (!to) return call.reject(to.error());
      target = std::move(*to);
    }
    // A missing payload is sent on as JSON null.
    auto payload = call.optional_arg<Json>("payload");
    if (!payload) return call.reject(payload.error());
    // Events from pages go to pages only: a page must not be able to act as the
    // native side (deep links, notification clicks).
    return call.answer(emit(*event, payload->value_or(nullptr), target, false));
  }
  call.reject(not_found_text(call.command()));
}

void AppCore::on_scheme_request(const std::string& scheme, platform::SchemeRequest request,
                                platform::SchemeResponder responder) {
  auto it = schemes.find(scheme);
  // A scheme that was not registered is answered with 404 and no body.
  if (it == schemes.end()) return responder(platform::SchemeResponse{404, {}, {}});
  App app = handle();
  // Cleared only after the handler returns, so a handler that throws leaves it set and the request
  // is answered with 500 instead of hanging.
  bool threw = true;
  guarded_call("scheme handler " + scheme, [&] {
    it->second(app, std::move(request), responder);
    threw = false;
  });
  if (threw) responder(platform::SchemeResponse{500, {}, {}});
}

void AppCore::on_menu_event(const std::string& item_id) {
  std::vector<std::function<void(App&, const std::string&)>> handlers;
  {
    std::lock_guard lock(mutex);
    // The list is copied so that a handler may register another one without a deadlock; the new
    // one takes part from the next event on.
    handlers = menu_handlers;
  }
  App app = handle();
  for (auto& handler : handlers) guarded_call("menu handler", [&] { handler(app, item_id); });
}

// The desktop's standard Quit item: the same exit as the program's own, with code 0.
void AppCore::on_quit_requested() { request_exit(0); }

// A click on the tray icon shows the tray's menu; the program acts on its items only.
void AppCore::on_tray_event(const std::string&, const std::string&) {}

// Goes to every page that listens for it and to native listeners, since there is no target and
// `to_native` is set.
void AppCore::on_notification_action(const Json& extra) {
  (void)emit("notification://action", extra, std::nullopt, true);
}

void AppCore::on_second_instance(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<std::function<void(App&, const std::vector<std::string>&, const std::filesystem::path&)>> handlers;
  {
    std::lock_guard lock(mutex);
    // Copied for the same reason as in on_menu_event.
    handlers = second_instance_handlers;
  }
  App app = handle();
  for (auto& handler : handlers) guarded_call("second-instance handler", [&] { handler(app, args, cwd); });
}

void AppCore::on_system_resume() {
  std::vector<std::function<void(App&)>> handlers;
  {
    std::lock_guard lock(mutex);
    handlers = resume_handlers;
  }
  App app = handle();
  for (auto& handler : handlers) guarded_call("resume handler", [&] { handler(app); });
}

// The session ends under us: Exit without an exit request before it.
void AppCore::on_session_end() { finish_exit(0); }

}  // namespace detail

// ---------------------------------------------------------------------------
// App

StateRegistry& App::states() const { return *core_->states; }

// The report is made first because abort ends the process without unwinding.
void App::missing_state(const char* type_name) {
  threads::report_panic(fmt::format("state not managed: {}", type_name));
  std::abort();
}

// Holds the gate so that stop cannot detach the platform between the check and the call. Once the
// loop has ended the answer is false, even on the thread that ran it.
bool App::is_main_thread() const {
  std::shared_lock gate(core_->loop_gate);
  return !core_->loop_ended && core_->platform.loop().is_main_thread();
}

// For callers that do not need to know whether the loop still took the task; after the loop has
// ended it is dropped without a report.
void App::post_to_main(std::function<void()> task) const { (void)try_post_to_main(std::move(task)); }

bool App::try_post_to_main(std::function<void()> task) const {
  {
    std::shared_lock gate(core_->loop_gate);
    if (!core_->loop_ended) {
      // Posting under the shared gate means stop has to wait, so the platform is still there while
      // its loop is used.
      core_->platform.loop().post(std::move(task));
      return true;
    }
  }
  task = nullptr;  // dropped outside the gate: a waiting caller learns the loop is gone
  return false;
}

void App::spawn(std::function<void()> task) const { core_->spawner(std::move(task)); }

Result<void> App::emit(std::string_view event, Json payload) const {
  return core_->emit(event, payload, std::nullopt, true);
}

// The label limits which page gets the event. Native listeners of the same event are called too
// and can read the label from the target.
Result<void> App::emit_to(std::string_view label, std::string_view event, Json payload) const {
  return core_->emit(event, payload, std::string(label), true);
}

ListenerId App::listen(std::string_view event, EventCallback callback) const {
  std::lock_guard lock(core_->mutex);
  ListenerId id = core_->next_native_listener++;
  core_->native_listeners[id] = {std::string(event), std::move(callback)};
  return id;
}

// An emit already under way may have copied the callback, so it can still be called once after
// this returns.
void App::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->mutex);
  core_->native_listeners.erase(id);
}

// Registers the label, creates the window on the main thread and takes the registration back if
// that fails. The closure owns the spec, the handlers and a reference to the core, so it does not
// rely on the caller's variables.
Result<Window> App::create_window(platform::WindowSpec spec, WebviewHandlers handlers) const {
  auto core = core_;
  return on_main(*this, [core, spec = std::move(spec), handlers = std::move(handlers)]() mutable -> Result<Window> {
    const std::string label = spec.webview.label;
    if (auto ok = validate_label(label); !ok) return propagate(ok);
    {
      std::lock_guard lock(core->mutex);
      // Windows and webviews share one set of labels, because a window's own webview carries the
      // window's label.
      if (core->webviews.contains(label) || core->windows.contains(label)) {
        return fail(fmt::format("a webview with label `{}` already exists", label));
      }
      // Registered before the platform is asked, so events raised during creation already find
      // their handlers and a second request for the same label is refused.
      core->windows.insert(label);
      core->webviews[label] = detail::WebviewEntry{label, false, std::move(handlers)};
    }
    std::vector<std::string> scripts;
    for (auto& plugin : core->plugins) {
      for (auto& script : plugin->page_scripts()) scripts.push_back(std::move(script));
    }
    // Plugin scripts go before the window's own, which can then build on what the plugins set up.
    scripts.insert(scripts.end(), spec.webview.init_scripts.begin(), spec.webview.init_scripts.end());
    spec.webview.init_scripts = std::move(scripts);
    if (auto created = core->platform.windows().create_window(spec); !created) {
      // Undoes the registration above, so the label can be used again.
      std::lock_guard lock(core->mutex);
      core->windows.erase(label);
      core->webviews.erase(label);
      return propagate(created);
    }
    return Window(core->handle(), label);
  });
}

Result<Webview> App::add_child_webview(const std::string& window_label, platform::ChildWebviewSpec spec,
                                       WebviewHandlers handlers) const {
  auto core = core_;
  return on_main(
      *this, [core, window_label, spec = std::move(spec), handlers = std::move(handlers)]() mutable -> Result<Webview> {
        const std::string label = spec.webview.label;
        if (auto ok = validate_label(label); !ok) return propagate(ok);
        {
          std::lock_guard lock(core->mutex);
          // This also stops a child from taking the label of its own window.
          if (core->webviews.contains(label) || core->windows.contains(label)) {
            return fail(fmt::format("a webview with label `{}` already exists", label));
          }
          // Checked on the main thread and under the lock that adds the entry, so the window
          // cannot leave the registry between the two steps.
          if (!core->windows.contains(window_label)) return fail(fmt::format("window `{}` not found", window_label));
          core->webviews[label] = detail::WebviewEntry{window_label, true, std::move(handlers)};
        }
        std::vector<std::string> scripts;
        for (auto& plugin : core->plugins) {
          for (auto& script : plugin->page_scripts()) scripts.push_back(std::move(script));
        }
        scripts.insert(scripts.end(), spec.webview.init_scripts.begin(), spec.webview.init_scripts.end());
        spec.webview.init_scripts = std::move(scripts);
        if (auto added = core->platform.webviews().add_child_webview(window_label, spec); !added) {
          // Removes the child's entry and any listeners its page had registered; the parent window
          // stays registered.
          core->forget_webview(label);
          return propagate(added);
        }
        return Webview(core->handle(), label, window_label);
      });
}

// The handle carries the label, not the window, so the window may be gone by the time the handle
// is used.
std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  if (!core_->windows.contains(std::string(label))) return std::nullopt;
  return Window(*this, std::string(label));
}

std::optional<Webview> App::get_webview(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->webviews.find(std::string(label));
  if (it == core_->webviews.end()) return std::nullopt;
  return Webview(*this, it->first, it->second.window_label);
}

Result<void> App::set_process_failure_handlers(const std::string& label, WebviewHandlers handlers) const {
  // Tested before the mutex is taken, as it takes the loop gate itself.
  if (!is_main_thread()) return fail("process-failure handlers are attached on the main thread");
  std::lock_guard lock(core_->mutex);
  auto it = core_->webviews.find(label);
  if (it == core_->webviews.end()) return fail(fmt::format("webview `{}` not found", label));
  // All three are replaced, so a member left empty in `handlers` removes the earlier one. The
  // other members of `handlers` are ignored.
  it->second.handlers.on_process_terminated = std::move(handlers.on_process_terminated);
  it->second.handlers.on_responsiveness_changed = std::move(handlers.on_responsiveness_changed);
  it->second.handlers.on_closed = std::move(handlers.on_closed);
  return {};
}

// Gives a snapshot; windows may open or close as soon as the lock is released.
std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(core_->mutex);
  return {core_->windows.begin(), core_->windows.end()};
}

std::vector<std::string> App::webview_labels() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::string> out;
  for (const auto& [label, entry] : core_->webviews) out.push_back(label);
  return out;
}

Result<void> App::set_app_menu(const platform::Menu& menu) const {
  auto core = core_;
  return on_main(*this, [core, menu] { return core->platform.shell().set_app_menu(menu); });
}

Result<void> App::popup_menu(const std::string& window_label, const platform::Menu& menu,
                             platform::LogicalPoint position) const {
  auto core = core_;
  return on_main(*this, [core, window_label, menu, position] {
    return core->platform.shell().popup_menu(window_label, menu, position);
  });
}

Result<void> App::create_tray(const platform::TraySpec& spec) const {
  auto core = core_;
  return on_main(*this, [core, spec] { return core->platform.shell().create_tray(spec); });
}

Result<void> App::set_tray_menu(const std::string& tray_id, const platform::Menu& menu) const {
  auto core = core_;
  return on_main(*this, [core, tray_id, menu] { return core->platform.shell().set_tray_menu(tray_id, menu); });
}

Result<void> App::set_tray_visible(const std::string& tray_id, bool visible) const {
  auto core = core_;
  return on_main(*this, [core, tray_id, visible] { return core->platform.shell().set_tray_visible(tray_id, visible); });
}

// Handlers add up and run in the order they were registered.
void App::on_menu_event(std::function<void(App&, const std::string& id)> handler) const {
  std::lock_guard lock(core_->mutex);
  core_->menu_handlers.push_back(std::move(handler));
}

void App::on_second_instance(
    std::function<void(App&, const std::vector<std::string>&, const std::filesystem::path&)> handler) const {
  std::lock_guard lock(core_->mutex);
  core_->second_instance_handlers.push_back(std::move(handler));
}

void App::on_system_resume(std::function<void(App&)> handler) const {
  std::lock_guard lock(core_->mutex);
  core_->resume_handlers.push_back(std::move(handler));
}

Result<void> App::add_capability(std::string_view json_text) const {
  if (!core_->access) return fail("no access control is installed");
  return core_->access->add_capability(json_text);
}

// Without access control no label counts as named.
bool App::label_named_by_capability(std::string_view label) const {
  return core_->access && core_->access->names_label(label);
}

// On the main thread the exit handlers have run by the time this returns. From another thread the
// request is queued, and it is dropped if the loop has ended.
void App::exit(int code) const {
  auto core = core_;
  if (is_main_thread()) return core->request_exit(code);
  post_to_main([core, code] { core->request_exit(code); });
}

void App::start() const {
  {
    std::lock_guard lock(core_->mutex);
    // run calls start as well, so without this flag a program that had already called start would
    // run its setup twice.
    if (core_->started) return;
    core_->started = true;
  }
  auto core = core_;
  // Posted instead of called, so the setup hook runs on the main thread from within the loop,
  // where it can already create windows.
  post_to_main([core] { core->run_setup_and_ready(); });
}

// Blocks until the loop quits and returns the loop's exit code, which finish_exit hands to it.
int App::run() const {
  start();
  const int code = core_->platform.loop().run();
  stop();
  return code;
}

void App::stop() const {
  // The exclusive lock waits for threads that hold the gate shared, so none of them is still using
  // the platform when the host is detached. A thread that itself holds the lock from
  // live_platform_gate must release it before calling this, or it waits for itself.
  std::unique_lock gate(core_->loop_gate);
  if (core_->loop_ended) return;
  core_->loop_ended = true;
  // Nothing reaches the host once the loop is done; handles may outlive the platform.
  core_->platform.set_host(nullptr);
}

// Stops weak handles from turning into new strong ones, then waits for the existing strong ones to
// be dropped. Gives true when this handle is the last owner of the core, and false when the limit
// passes first.
bool App::end_weak_handles(std::chrono::milliseconds limit) const {
  {
    std::unique_lock gate(core_->life->mutex);
    core_->life->ended = true;
  }
  // A handle's count cannot be waited on: polled, briefly (a job of the run finishing).
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A count of 1 is this handle itself. With a limit of zero the count is looked at once, without
  // sleeping.
  while (core_.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An empty App gives a WeakApp without a life record, and lock then finds nothing.
WeakApp::WeakApp(const App& app) : core_(app.core_), life_(app.core_ ? app.core_->life : nullptr) {}

std::optional<App> WeakApp::lock() const {
  if (!life_) return std::nullopt;
  // Held until the strong handle exists. end_weak_handles takes the same mutex exclusively, so it
  // either sees this handle in the count or has already set `ended` and no handle is made.
  std::shared_lock gate(life_->mutex);
  if (life_->ended) return std::nullopt;
  auto core = core_.lock();
  if (!core) return std::nullopt;
  return App(std::move(core));
}

platform::Platform& App::platform() const { return core_->platform; }

// The caller must test the returned lock. If it owns the gate, the loop cannot be marked as ended
// while it is held; if it owns nothing, the loop is over and the platform must not be touched.
std::shared_lock<std::shared_mutex> App::live_platform_gate() const {
  std::shared_lock gate(core_->loop_gate);
  if (core_->loop_ended) gate.unlock();
  return gate;
}
const std::string& App::identifier() const { return core_->identifier; }

App Invoke::app() const { return App(core_); }

// ---------------------------------------------------------------------------
// Window and Webview

#define TESSARAN_ON_MAIN(area, call) \
  auto core_label = label_;          \
  App app_copy = app_;               \
  return on_main(app_, [app_copy, core_label]() { return app_copy.platform().area().call; })

// The macro copies the label and the App into the closure, so the task does not refer back to this
// Window. The call runs on the main thread, and its failure comes back as this method's result.
Result<void> Window::show() const { TESSARAN_ON_MAIN(windows, show(core_label)); }
Result<void> Window::hide() const { TESSARAN_ON_MAIN(windows, hide(core_label)); }
Result<void> Window::destroy() const { TESSARAN_ON_MAIN(windows, destroy_window(core_label)); }
Result<void> Window::set_focus() const { TESSARAN_ON_MAIN(windows, set_focus(core_label)); }
Result<void> Window::minimize() const { TESSARAN_ON_MAIN(windows, minimize(core_label)); }
Result<void> Window::unminimize() const { TESSARAN_ON_MAIN(windows, unminimize(core_label)); }
Result<void> Window::maximize() const { TESSARAN_ON_MAIN(windows, maximize(core_label)); }
Result<void> Window::unmaximize() const { TESSARAN_ON_MAIN(windows, unmaximize(core_label)); }
Result<bool> Window::is_maximized() const { TESSARAN_ON_MAIN(windows, is_maximized(core_label)); }
Result<bool> Window::is_visible() const { TESSARAN_ON_MAIN(windows, is_visible(core_label)); }
Result<bool> Window::is_minimized() const { TESSARAN_ON_MAIN(windows, is_minimized(core_label)); }
Result<bool> Window::is_focused() const { TESSARAN_ON_MAIN(windows, is_focused(core_label)); }
Result<bool> Window::is_active() const {
  // Stays in place when the platform is no longer live and the query below does not run. Unlike
  // its neighbours this method does not go through on_main.
  Result<bool> active = fail("the event loop has ended");
  (void)app_.with_live_platform(
      [&](platform::Platform& backend) { active = backend.windows().is_window_active(label_); });
  return active;
}

// A failed query counts as not in the foreground.
bool is_foreground_window(const Window& window) { return window.is_active().value_or(false); }
Result<platform::PhysicalPosition> Window::outer_position() const {
  TESSARAN_ON_MAIN(windows, outer_position(core_label));
}
Result<platform::PhysicalSize> Window::inner_size() const { TESSARAN_ON_MAIN(windows, inner_size(core_label)); }
Result<double> Window::scale_factor() const { TESSARAN_ON_MAIN(windows, scale_factor(core_label)); }
Result<void> Window::start_dragging() const { TESSARAN_ON_MAIN(windows, start_dragging(core_label)); }
// No label is passed, so the answer does not depend on this window.
Result<std::vector<platform::Monitor>> Window::available_monitors() const {
  App app_copy = app_;
  return on_main(app_, [app_copy] { return app_copy.platform().windows().available_monitors(); });
}
// Written out without the macro because the closure must also carry its own copy of the title.
Result<void> Window::set_title(const std::string& title) const {
  App app_copy = app_;
  auto label = label_;
  return on_main(app_, [app_copy, label, title] { return app_copy.platform().windows().set_title(label, title); });
}
Result<void> Window::set_theme(platform::Theme theme) const {
  App app_copy = app_;
  auto label = label_;
  return on_main(app_, [app_copy, label, theme] { return app_copy.platform().windows().set_theme(label, theme); });
}
Result<platform::Theme> Window::theme() const { TESSARAN_ON_MAIN(windows, theme(core_label)); }
Result<void> Window::set_outer_position(platform::PhysicalPosition position) const {
  App app_copy = app_;
  auto label = label_;
  return on_main(
      app_, [app_copy, label, position] { return app_copy.platform().windows().set_outer_position(label, position); });
}
Result<void> Window::set_inner_size(platform::PhysicalSize size) const {
  App app_copy = app_;
  auto label = label_;
  return on_main(app_, [app_copy, label, size] { return app_copy.platform().windows().set_inner_size(label, size); });
}
Result<void> Window::start_resize_dragging(platform::ResizeEdge edge) const {
  App app_copy = app_;
  auto label = label_;
  return on_main(app_,
                 [app_copy, label, edge] { return app_copy.platform().windows().start_resize_dragging(label, edge); });
}

// A close the program asks for goes through CloseRequested like the user's.
Result<void> Window::close() const {
  // Takes the core itself, since the close has to pass through its window event hooks.
  auto core = app_.core_;
  auto label = label_;
  return on_main(app_, [core, label]() -> Result<void> {
    {
      // Released before on_window_event, which locks the same mutex when it handles an event that
      // destroys the window.
      std::lock_guard lock(core->mutex);
      if (!core->windows.contains(label)) return fail(fmt::format("window `{}` not found", label));
    }
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    core->on_window_event(label, event);
    // A close that a handler prevented still counts as success, so an empty error does not mean
    // that the window is gone.
    if (event.prevent_close) return {};
    // The registries are not touched here; on_window_event clears them when the Destroyed event
    // arrives.
    return core->platform.windows().destroy_window(label);
  });
}

Result<void> Webview::close() const {
  auto core = app_.core_;
  auto label = label_;
  return on_main(app_, [core, label]() -> Result<void> {
    // This copy keeps on_closed available after the entry has been erased below.
    auto found = core->entry(label);
    if (!found) return fail(fmt::format("webview `{}` not found", label));
    // A window's own webview is removed together with the window, by the Destroyed branch of
    // on_window_event.
    if (!found->child) return fail(fmt::format("webview `{}` belongs to its window; close the window", label));
    // If the platform refuses, the webview stays registered and its handlers keep working.
    if (auto closed = core->platform.webviews().close_webview(label); !closed) return closed;
    core->forget_webview(label);
    if (found->handlers.on_closed) {
      App app = core->handle();
      guarded_call("webview-closed handler", [&] { found->handlers.on_closed(app, label); });
    }
    return {};
  });
}

// These calls pass the webview's own label, which for a child differs from that of its window.
Result<std::string> Webview::url() const { TESSARAN_ON_MAIN(webviews, url(core_label)); }
Result<bool> Webview::can_go_back() const { TESSARAN_ON_MAIN(webviews, can_go_back(core_label)); }
Result<void> Webview::go_back() const { TESSARAN_ON_MAIN(webviews, go_back(core_label)); }
Result<void> Webview::open_devtools() const { TESSARAN_ON_MAIN(webviews, open_devtools(core_label)); }
Result<platform::LogicalRect> Webview::bounds() const { TESSARAN_ON_MAIN(webviews, bounds(core_label)); }
Result<void> Webview::show() const { TESSARAN_ON_MAIN(webviews, show_webview(core_label)); }
Result<void> Webview::hide() const { TESSARAN_ON_MAIN(webviews, hide_webview(core_label)); }
Result<void> Webview::set_focus() const { TESSARAN_ON_MAIN(webviews, focus_webview(core_label)); }
Result<void> Webview::raise() const { TESSARAN_ON_MAIN(webviews, raise_webview(core_label)); }
// The script is copied into the task, and the result carries no value from the script.
Result<void> Webview::eval(const std::string& script) const {
  App app_copy = app_;
  auto label = label_;
  return on_main(app_, [app_copy, label, script] { return app_copy.platform().webviews().eval(label, script); });
}
Result<void> Webview::navigate(const std::string& url) const {
  App app_copy = app_;
  auto label = label_;
  return on_main(app_, [app_copy, label, url] { return app_copy.platform().webviews().navigate(label, url); });
}
Result<void> Webview::reload(bool bypass_cache) const {
  App app_copy = app_;
  auto label = label_;
  return on_main(
      app_, [app_copy, label, bypass_cache] { return app_copy.platform().webviews().reload(label, bypass_cache); });
}
Result<void> Webview::terminate_web_process() const { TESSARAN_ON_MAIN(webviews, terminate_web_process(core_label)); }
Result<bool> Webview::is_visible() const { TESSARAN_ON_MAIN(webviews, is_webview_visible(core_label)); }
Result<void> Webview::set_zoom(double factor) const {
  App app_copy = app_;
  auto label = label_;
  return on_main(app_, [app_copy, label, factor] { return app_copy.platform().webviews().set_zoom(label, factor); });
}
Result<void> Webview::set_bounds(platform::LogicalRect bounds) const {
  App app_copy = app_;
  auto label = label_;
  return on_main(app_, [app_copy, label, bounds] { return app_copy.platform().webviews().set_bounds(label, bounds); });
}

#undef TESSARAN_ON_MAIN

}  // namespace tessaran::framework
