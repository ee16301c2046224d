// Pages played by the test: navigations, loads, bridge calls and scheme requests, and
// desktop events from the user.

#include "platform/headless/headless_platform.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_depth.h"
#include "platform/headless/headless_internal.h"

namespace tessaran::platform::headless {

// ---------------------------------------------------------------------------
// Pending answers

bool PendingAnswer::ready() const {
  std::lock_guard lock(mutex_);
  return answer_.has_value();
}

// Before an answer arrives this gives a false one whose text is itself a JSON string, inner quotes
// included, so json() can parse it like a real answer.
IpcAnswer PendingAnswer::get() const {
  std::lock_guard lock(mutex_);
  return answer_.value_or(IpcAnswer{false, "\"no answer yet\""});
}

Json PendingAnswer::json() const {
  // get() hands back a copy and releases the lock, so the parse does not hold up a thread that is
  // answering.
  auto answer = get();
  return json_depth::parse_bounded<Json>(answer.json_text);
}

void PendingAnswer::set(IpcAnswer answer) {
  std::lock_guard lock(mutex_);
  // Counted before the check, so repeats show: answers "a" and then "b" leave get() at "a" and
  // times_answered() at 2.
  ++count_;
  if (!answer_) answer_ = std::move(answer);
}

int PendingAnswer::times_answered() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool PendingScheme::ready() const {
  std::lock_guard lock(mutex_);
  return response_.has_value();
}

SchemeResponse PendingScheme::get() const {
  std::lock_guard lock(mutex_);
  // Status 0 means unanswered, which a test can tell from the 404 that request_scheme gives for an
  // unregistered scheme.
  return response_.value_or(SchemeResponse{0, {}, {}});
}

void PendingScheme::set(SchemeResponse response) {
  std::lock_guard lock(mutex_);
  // Leaving here keeps response_ and thread_ a pair: answered_on() names the thread of the
  // response that was kept, not of a later one.
  if (response_) return;
  response_ = std::move(response);
  thread_ = std::this_thread::get_id();
}

std::thread::id PendingScheme::answered_on() const {
  std::lock_guard lock(mutex_);
  return thread_;
}

// ---------------------------------------------------------------------------
// Playing pages

void HeadlessPlatform::commit_navigation(const std::string& label, const std::string& url) {
  {
    // The lock ends with this block because fire_load and host() take mutex_ themselves.
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return;
    auto& rec = it->second;
    // A new entry drops the forward history, as in a browser.
    if (!rec.snap.history.empty()) rec.snap.history.resize(rec.history_index + 1);
    // With history a, b, c and history_index 0, the resize leaves a; adding d gives a, d and
    // history_index 1.
    rec.snap.history.push_back(url);
    rec.history_index = rec.snap.history.size() - 1;
    rec.snap.url = url;
  }
  fire_load(label, LoadState::Started, url);
  fire_load(label, LoadState::Finished, url);
}

// Queues the question to the host as a loop task and returns at once. The decision's allowed stays
// empty until the loop reaches that task; the task shares ownership, so the caller may drop its
// pointer earlier. With commit false the host is asked but no page is loaded.
std::shared_ptr<Decision> HeadlessPlatform::queue_navigation(NavigationRequest request, bool commit) {
  auto decision = std::make_shared<Decision>();
  post([this, decision, request = std::move(request), commit] {
    // A webview that closed before its turn navigates nowhere, and nobody is asked.
    if (!has_webview(request.webview_label)) {
      decision->allowed = false;
      decision->dropped = true;
      return;
    }
    const bool allowed = host().on_navigation(request);
    decision->allowed = allowed;
    // A frame's navigation is put to the host too, but it leaves the webview's history and url
    // alone and fires no load events.
    if (allowed && commit && request.top_frame) commit_navigation(request.webview_label, request.url);
  });
  return decision;
}

// Does not run the loop: the caller has to pump it before the decision is filled in.
std::shared_ptr<const Decision> HeadlessPlatform::begin_navigation(const std::string& label, const std::string& url,
                                                                   Frame frame, bool user_gesture) {
  return queue_navigation(NavigationRequest{label, url, frame == Frame::Top, user_gesture}, true);
}

// Asks the host as if the user had clicked, without committing: url and history stay as they were
// even when the answer is yes. False stands for a refusal and also for a webview that was gone by
// its turn.
bool HeadlessPlatform::request_navigation(const std::string& label, const std::string& url, bool top_frame) {
  auto decision = queue_navigation(NavigationRequest{label, url, top_frame, true}, false);
  run_until_idle();
  return decision->allowed.value_or(false);
}

bool HeadlessPlatform::navigate_page(const std::string& label, const std::string& url) {
  // Spares the queue an unknown label. The task checks again, since work queued ahead of it may
  // close the webview.
  if (!has_webview(label)) return false;
  auto decision = begin_navigation(label, url);
  run_until_idle();
  return decision->allowed.value_or(false);
}

void HeadlessPlatform::fire_load(const std::string& label, LoadState state, const std::string& url) {
  // Finished leaves the stored url alone, so a test that finishes with another url than it started
  // with still reads the started one.
  if (state == LoadState::Started) {
    std::lock_guard lock(mutex_);
    if (auto it = webviews_.find(label); it != webviews_.end()) it->second.snap.url = url;
  }
  host().on_page_load(label, state, url);
}

bool HeadlessPlatform::fire_load_failed(const std::string& label, const std::string& url, const std::string& error) {
  // The host hears of the failure first and then of an ordinary Finished, whatever it returned for
  // the failure. The stored url is not touched.
  const bool shown = host().on_page_load_failed(label, url, error);
  host().on_page_load(label, LoadState::Finished, url);
  return shown;
}

void HeadlessPlatform::fire_title(const std::string& label, const std::string& title) {
  {
    std::lock_guard lock(mutex_);
    // Stored before the host is told, so a handler that reads the title back finds the new one. An
    // unknown label stores nothing, yet the host still gets the call.
    if (auto it = webviews_.find(label); it != webviews_.end()) it->second.snap.title = title;
  }
  host().on_title_changed(label, title);
}

void HeadlessPlatform::fire_new_window(const std::string& label, const std::string& url) {
  // Called directly on the test's thread, unlike the download events, which go through the loop.
  host().on_new_window_requested(label, url);
}

void HeadlessPlatform::fire_process_terminated(const std::string& label, ProcessTerminationReason reason) {
  host().on_process_terminated(label, reason);
}

void HeadlessPlatform::fire_responsiveness_changed(const std::string& label, Responsiveness responsiveness) {
  host().on_responsiveness_changed(label, responsiveness);
}

bool HeadlessPlatform::fire_download(const std::string& label, const std::string& url) {
  // Shared with the task, so the slot outlives whichever of the two ends first. If left empty, it
  // counts as a refusal.
  auto allowed = std::make_shared<std::optional<bool>>();
  post([this, allowed, label, url] { *allowed = host().on_download_requested(label, url); });
  run_until_idle();
  return allowed->value_or(false);
}

DownloadDecision HeadlessPlatform::fire_download_destination(const DownloadRequest& request) {
  // Starts as a default decision and is overwritten with the host's when the task runs.
  auto decision = std::make_shared<DownloadDecision>();
  post([this, decision, request] { *decision = host().on_download_destination(request); });
  run_until_idle();
  return *decision;
}

void HeadlessPlatform::fire_download_finished(const DownloadFinished& finished) {
  post([this, finished] { host().on_download_finished(finished); });
  run_until_idle();
}

// Hands the message to the host at once, on the calling thread, without running the loop. The
// answer may therefore still be missing on return if the host replies later.
std::shared_ptr<PendingAnswer> HeadlessPlatform::invoke_raw(const std::string& label, const std::string& command,
                                                            std::variant<std::string, Bytes> payload, Frame frame) {
  auto pending = std::make_shared<PendingAnswer>();
  std::string page_url;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) {
      // An unknown webview is answered here with the not-found error as JSON, and the host sees no
      // message.
      pending->set(IpcAnswer{false, Json(not_found("webview", label)).dump()});
      return pending;
    }
    // Copied under the lock, so the message carries the url the page had when it made the call.
    page_url = it->second.snap.url;
  }
  IpcMessage message;
  message.webview_label = label;
  message.url = page_url;
  message.top_frame = frame == Frame::Top;
  message.command = command;
  message.payload = std::move(payload);
  // The reply shares ownership of pending, so the host may answer after the caller has let go of
  // it, and from another thread, as set() locks.
  message.reply = [pending](IpcAnswer answer) { pending->set(std::move(answer)); };
  host().on_ipc_message(std::move(message));
  return pending;
}

std::shared_ptr<PendingAnswer> HeadlessPlatform::invoke(const std::string& label, const std::string& command,
                                                        const Json& payload, Frame frame) {
  return invoke_raw(label, command, payload.dump(), frame);
}

IpcAnswer HeadlessPlatform::call(const std::string& label, const std::string& command, const Json& payload,
                                 Frame frame) {
  auto pending = invoke(label, command, payload, frame);
  // Runs the loop while waiting, so handlers that post work can finish; this ties call() to the
  // main thread, where pump() insists on being. Running out of time cancels nothing: a late answer
  // lands in pending, which nobody here reads any more.
  if (!wait_until([&] { return pending->ready(); })) return IpcAnswer{false, "\"headless: no answer in time\""};
  return pending->get();
}

std::vector<std::string> HeadlessPlatform::evaluated_scripts(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(label);
  // An unknown label reads the same as a webview that was given no scripts.
  return it == webviews_.end() ? std::vector<std::string>{} : it->second.scripts;
}

std::vector<Json> HeadlessPlatform::delivered_messages(const std::string& label) const {
  std::vector<std::string> texts;
  {
    // Only the texts are copied under the lock; they are parsed after it is released.
    std::lock_guard lock(mutex_);
    if (auto it = webviews_.find(label); it != webviews_.end()) texts = it->second.messages;
  }
  std::vector<Json> out;
  for (const auto& text : texts) out.push_back(json_depth::parse_bounded<Json>(text));
  return out;
}

std::vector<Json> HeadlessPlatform::delivered_events(const std::string& label, const std::string& event) const {
  std::vector<Json> out;
  for (auto& message : delivered_messages(label)) {
    if (!message.is_object() || !message.contains("event")) continue;
    // An empty name takes every message that has an event field. The move empties the parsed
    // copies of this call, not the stored texts, so asking again gives the same list.
    if (event.empty() || message["event"] == event) out.push_back(std::move(message));
  }
  return out;
}

std::shared_ptr<PendingScheme> HeadlessPlatform::request_scheme(
    const std::string& label, const std::string& url, std::string method,
    std::vector<std::pair<std::string, std::string>> headers) {
  auto pending = std::make_shared<PendingScheme>();
  std::string scheme = url.substr(0, url.find(':'));
  {
    std::lock_guard lock(mutex_);
    if (!schemes_.contains(scheme)) {
      // Answered on the spot and on the calling thread, without asking the host.
      pending->set(SchemeResponse{404, {}, {}});
      return pending;
    }
  }
  SchemeRequest request;
  request.webview_label = label;
  request.method = std::move(method);
  request.url = url;
  request.headers = std::move(headers);
  host().on_scheme_request(scheme, std::move(request),
                           [pending](SchemeResponse response) { pending->set(std::move(response)); });
  return pending;
}

// ---------------------------------------------------------------------------
// Desktop events

bool HeadlessPlatform::request_close(const std::string& label) {
  if (!has_window(label)) return false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  // The host gets the event itself and may set prevent_close on it, so the flag is read only after
  // this returns.
  host().on_window_event(label, event);
  if (event.prevent_close) return false;
  // True means the window really went: a destroy that fails, for instance by an injected failure,
  // gives false as well.
  return destroy_window(label).has_value();
}

void HeadlessPlatform::fire_window_event(const std::string& label, WindowEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) {
      auto& snap = it->second.snap;
      // The stored window is brought up to date before the host hears of it, so a handler asking
      // for the size or focus gets the event's values. Other kinds change nothing stored and are
      // just passed on.
      switch (event.kind) {
        case WindowEvent::Kind::Focused:
          snap.focused = event.focused;
          break;
        case WindowEvent::Kind::Moved:
          snap.position = event.position;
          break;
        case WindowEvent::Kind::Resized:
          snap.size = event.size;
          break;
        case WindowEvent::Kind::ScaleFactorChanged:
          snap.scale_factor = event.scale_factor;
          break;
        default:
          break;
      }
    }
  }
  host().on_window_event(label, event);
  // Told on gaining and on losing focus alike, after the host has handled the event.
  if (event.kind == WindowEvent::Kind::Focused) tell_modifiers_listener();
}

void HeadlessPlatform::set_window_scale(const std::string& label, double scale) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::ScaleFactorChanged;
  event.scale_factor = scale;
  fire_window_event(label, event);
}

void HeadlessPlatform::set_monitors(std::vector<Monitor> monitors) {
  // Replaces the whole list and sends no event; a test that wants the host to notice has to fire
  // one.
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

namespace {
// Searches depth first through submenus. An item of another kind with the same id is passed over,
// but its children are still searched.
const MenuItem* find_standard(const std::vector<MenuItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Standard && item.id == id) return &item;
    if (const auto* found = find_standard(item.items, id)) return found;
  }
  return nullptr;
}
}  // namespace

void HeadlessPlatform::click_menu_item(const std::string& id) {
  std::optional<StandardItem> standard;
  {
    std::lock_guard lock(mutex_);
    const MenuItem* found = app_menu_ ? find_standard(app_menu_->items(), id) : nullptr;
    // Trays are searched only when the app menu has no match, and the first match ends the search.
    for (auto it = trays_.begin(); found == nullptr && it != trays_.end(); ++it) {
      found = find_standard(it->second.menu.items(), id);
    }
    if (found != nullptr) {
      // Copied out while the lock is held, since the menus may be replaced once it is released and
      // the host must be called without it.
      standard = found->standard;
      standard_performed_.push_back(found->standard);
    }
  }
  // Ordinary items, and ids found in no menu, go to the host as menu events. Standard items do
  // not: they are recorded as performed, and Quit alone also reaches the host, as a quit request.
  if (!standard) return host().on_menu_event(id);
  if (*standard == StandardItem::Quit) host().on_quit_requested();
}

void HeadlessPlatform::set_during_popup(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  during_popup_ = std::move(work);
}

void HeadlessPlatform::click_tray(const std::string& tray_id, const std::string& kind) {
  host().on_tray_event(tray_id, kind);
}

void HeadlessPlatform::set_popup_choice(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  popup_choice_ = std::move(id);
}

void HeadlessPlatform::click_notification(const Json& extra) { host().on_notification_action(extra); }

void HeadlessPlatform::second_instance(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  host().on_second_instance(args, cwd);
}

void HeadlessPlatform::system_resume() { host().on_system_resume(); }

void HeadlessPlatform::end_session() { host().on_session_end(); }

}  // namespace tessaran::platform::headless
