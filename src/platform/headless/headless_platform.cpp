#include "platform/headless/headless_platform.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessaran::platform::headless {

namespace {

std::string not_found(std::string_view what, std::string_view label) {
  return fmt::format("{} `{}` not found", what, label);
}

// Just enough URL reading for cookie matching: scheme, host and path.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path = "/";
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return parts;
  parts.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (auto port = authority.rfind(':'); port != std::string_view::npos) authority = authority.substr(0, port);
  parts.host = std::string(authority);
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view path = rest.substr(end);
    parts.path = std::string(path.substr(0, path.find_first_of("?#")));
  }
  return parts;
}

bool cookie_matches(const Cookie& cookie, const UrlParts& url) {
  std::string domain = cookie.domain;
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  bool host_ok = url.host == domain || (url.host.size() > domain.size() && url.host.ends_with(domain) &&
                                        url.host[url.host.size() - domain.size() - 1] == '.');
  if (!host_ok) return false;
  if (cookie.secure && url.scheme != "https") return false;
  return url.path.starts_with(cookie.path);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pending answers

bool PendingAnswer::ready() const {
  std::lock_guard lock(mutex_);
  return answer_.has_value();
}

IpcAnswer PendingAnswer::get() const {
  std::lock_guard lock(mutex_);
  return answer_.value_or(IpcAnswer{false, "\"no answer yet\""});
}

Json PendingAnswer::json() const {
  auto answer = get();
  return Json::parse(answer.json_text, nullptr, false);
}

void PendingAnswer::set(IpcAnswer answer) {
  std::lock_guard lock(mutex_);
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
  return response_.value_or(SchemeResponse{0, {}, {}});
}

void PendingScheme::set(SchemeResponse response) {
  std::lock_guard lock(mutex_);
  if (response_) return;
  response_ = std::move(response);
  thread_ = std::this_thread::get_id();
}

std::thread::id PendingScheme::answered_on() const {
  std::lock_guard lock(mutex_);
  return thread_;
}

// ---------------------------------------------------------------------------
// Construction and the loop

HeadlessPlatform::HeadlessPlatform() : main_thread_(std::this_thread::get_id()) {
  monitors_.push_back(Monitor{"HEADLESS-1", {0, 0}, {1920, 1080}, 1.0});
}

HeadlessPlatform::~HeadlessPlatform() = default;

void HeadlessPlatform::set_host(PlatformHost* host) {
  std::lock_guard lock(mutex_);
  host_ = host;
}

PlatformHost& HeadlessPlatform::host() const {
  std::lock_guard lock(mutex_);
  if (host_ == nullptr) std::abort();  // a test drove a page before building an app on us
  return *host_;
}

Result<void> HeadlessPlatform::gate_locked(const std::string& op) {
  operations_.push_back(op);
  auto it = failures_.find(op);
  if (it == failures_.end()) return {};
  std::string text = it->second.text;
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return fail(std::move(text));
}

Result<void> HeadlessPlatform::gate(const std::string& op) {
  std::lock_guard lock(mutex_);
  return gate_locked(op);
}

void HeadlessPlatform::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  tasks_changed_.notify_all();
}

bool HeadlessPlatform::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::size_t HeadlessPlatform::pump() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
  return batch.size();
}

void HeadlessPlatform::run_until_idle() {
  while (pump() > 0) {
  }
}

bool HeadlessPlatform::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    run_until_idle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    tasks_changed_.wait_for(lock, std::chrono::milliseconds(2), [&] { return !tasks_.empty(); });
  }
}

std::optional<int> HeadlessPlatform::quit_code() const {
  std::lock_guard lock(mutex_);
  return quit_code_;
}

int HeadlessPlatform::run() {
  for (;;) {
    run_until_idle();
    std::unique_lock lock(mutex_);
    if (quit_code_) return *quit_code_;
    tasks_changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !tasks_.empty() || quit_code_; });
  }
}

void HeadlessPlatform::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    operations_.push_back("loop.quit");
    if (!quit_code_) quit_code_ = code;
  }
  tasks_changed_.notify_all();
}

Result<void> HeadlessPlatform::register_uri_scheme(const std::string& scheme, const SchemeOptions& options) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("platform.register_uri_scheme"); !ok) return ok;
  schemes_[scheme] = options;
  return {};
}

// ---------------------------------------------------------------------------
// Playing pages

void HeadlessPlatform::commit_navigation(const std::string& label, const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return;
    auto& rec = it->second;
    // A new entry drops the forward history, as in a browser.
    if (!rec.snap.history.empty()) rec.snap.history.resize(rec.history_index + 1);
    rec.snap.history.push_back(url);
    rec.history_index = rec.snap.history.size() - 1;
    rec.snap.url = url;
  }
  fire_load(label, LoadState::Started, url);
  fire_load(label, LoadState::Finished, url);
}

bool HeadlessPlatform::request_navigation(const std::string& label, const std::string& url, bool top_frame) {
  return host().on_navigation(NavigationRequest{label, url, top_frame, true});
}

bool HeadlessPlatform::navigate_page(const std::string& label, const std::string& url) {
  if (!has_webview(label)) return false;
  if (!request_navigation(label, url, true)) return false;
  commit_navigation(label, url);
  return true;
}

void HeadlessPlatform::fire_load(const std::string& label, LoadState state, const std::string& url) {
  if (state == LoadState::Started) {
    std::lock_guard lock(mutex_);
    if (auto it = webviews_.find(label); it != webviews_.end()) it->second.snap.url = url;
  }
  host().on_page_load(label, state, url);
}

void HeadlessPlatform::fire_title(const std::string& label, const std::string& title) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = webviews_.find(label); it != webviews_.end()) it->second.snap.title = title;
  }
  host().on_title_changed(label, title);
}

void HeadlessPlatform::fire_new_window(const std::string& label, const std::string& url) {
  host().on_new_window_requested(label, url);
}

void HeadlessPlatform::fire_process_terminated(const std::string& label, ProcessTerminationReason reason) {
  host().on_process_terminated(label, reason);
}

bool HeadlessPlatform::fire_download(const std::string& label, const std::string& url) {
  return host().on_download_requested(label, url);
}

std::shared_ptr<PendingAnswer> HeadlessPlatform::invoke_raw(const std::string& label, const std::string& command,
                                                            std::variant<std::string, Bytes> payload, Frame frame) {
  auto pending = std::make_shared<PendingAnswer>();
  std::string page_url;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) {
      pending->set(IpcAnswer{false, Json(not_found("webview", label)).dump()});
      return pending;
    }
    page_url = it->second.snap.url;
  }
  IpcMessage message;
  message.webview_label = label;
  message.url = page_url;
  message.top_frame = frame == Frame::Top;
  message.command = command;
  message.payload = std::move(payload);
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
  if (!wait_until([&] { return pending->ready(); })) return IpcAnswer{false, "\"headless: no answer in time\""};
  return pending->get();
}

std::vector<std::string> HeadlessPlatform::evaluated_scripts(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(label);
  return it == webviews_.end() ? std::vector<std::string>{} : it->second.scripts;
}

std::vector<Json> HeadlessPlatform::delivered_messages(const std::string& label) const {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(mutex_);
    if (auto it = webviews_.find(label); it != webviews_.end()) texts = it->second.messages;
  }
  std::vector<Json> out;
  for (const auto& text : texts) out.push_back(Json::parse(text, nullptr, false));
  return out;
}

std::vector<Json> HeadlessPlatform::delivered_events(const std::string& label, const std::string& event) const {
  std::vector<Json> out;
  for (auto& message : delivered_messages(label)) {
    if (!message.is_object() || !message.contains("event")) continue;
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
  host().on_window_event(label, event);
  if (event.prevent_close) return false;
  return destroy_window(label).has_value();
}

void HeadlessPlatform::fire_window_event(const std::string& label, WindowEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) {
      auto& snap = it->second.snap;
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
}

void HeadlessPlatform::set_window_scale(const std::string& label, double scale) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::ScaleFactorChanged;
  event.scale_factor = scale;
  fire_window_event(label, event);
}

void HeadlessPlatform::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessPlatform::click_menu_item(const std::string& id) { host().on_menu_event(id); }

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

// ---------------------------------------------------------------------------
// Scripted answers and facts

void HeadlessPlatform::push_message_box_answer(bool answer) {
  std::lock_guard lock(mutex_);
  message_box_answers_.push_back(answer);
}
void HeadlessPlatform::push_folder_pick(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  folder_answers_.push_back(std::move(folder));
}
void HeadlessPlatform::push_files_pick(std::vector<std::filesystem::path> files) {
  std::lock_guard lock(mutex_);
  file_answers_.push_back(std::move(files));
}
void HeadlessPlatform::set_modifiers(Modifiers modifiers) {
  std::lock_guard lock(mutex_);
  modifiers_ = modifiers;
}
void HeadlessPlatform::set_free_disk_space(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  free_disk_space_ = bytes;
}
void HeadlessPlatform::set_memory(MemoryInfo info) {
  std::lock_guard lock(mutex_);
  memory_ = info;
}
void HeadlessPlatform::set_os_version(std::string text) {
  std::lock_guard lock(mutex_);
  os_version_ = std::move(text);
}
void HeadlessPlatform::set_folders(std::filesystem::path app_data_root, std::filesystem::path log_root,
                                   std::filesystem::path downloads, std::filesystem::path home) {
  std::lock_guard lock(mutex_);
  app_data_root_ = std::move(app_data_root);
  log_root_ = std::move(log_root);
  downloads_ = std::move(downloads);
  home_ = std::move(home);
}
void HeadlessPlatform::set_single_instance_primary(bool primary) {
  std::lock_guard lock(mutex_);
  single_instance_primary_ = primary;
}
void HeadlessPlatform::set_notification_permission(NotificationPermission permission) {
  std::lock_guard lock(mutex_);
  notification_permission_ = permission;
}
void HeadlessPlatform::add_cookie(Cookie cookie) {
  std::lock_guard lock(mutex_);
  cookies_.push_back(std::move(cookie));
}

void HeadlessPlatform::fail_operation(const std::string& op, std::string text, int times) {
  std::lock_guard lock(mutex_);
  failures_[op] = FailRule{std::move(text), times};
}

void HeadlessPlatform::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// ---------------------------------------------------------------------------
// Reading back

std::vector<std::string> HeadlessPlatform::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}
std::size_t HeadlessPlatform::operation_count(const std::string& op) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(operations_.begin(), operations_.end(), op));
}
bool HeadlessPlatform::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}
bool HeadlessPlatform::has_webview(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return webviews_.contains(label);
}
std::optional<WindowSnapshot> HeadlessPlatform::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.snap;
}
std::optional<WebviewSnapshot> HeadlessPlatform::webview(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return std::nullopt;
  return it->second.snap;
}
std::vector<std::string> HeadlessPlatform::webview_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, rec] : webviews_) out.push_back(label);
  return out;
}
std::vector<std::string> HeadlessPlatform::registered_schemes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, options] : schemes_) out.push_back(name);
  return out;
}
std::string HeadlessPlatform::app_menu_text() const {
  std::lock_guard lock(mutex_);
  return app_menu_ ? app_menu_->render_text() : std::string();
}
std::string HeadlessPlatform::tray_menu_text(const std::string& tray_id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  return it == trays_.end() ? std::string() : it->second.menu.render_text();
}
std::optional<TraySpec> HeadlessPlatform::tray(const std::string& tray_id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}
std::optional<bool> HeadlessPlatform::tray_visible(const std::string& tray_id) const {
  std::lock_guard lock(mutex_);
  auto it = tray_visible_.find(tray_id);
  if (it == tray_visible_.end()) return std::nullopt;
  return it->second;
}
std::vector<PopupRecord> HeadlessPlatform::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}
std::vector<MessageBoxSpec> HeadlessPlatform::message_boxes() const {
  std::lock_guard lock(mutex_);
  return message_boxes_;
}
std::vector<FolderPickSpec> HeadlessPlatform::folder_picks() const {
  std::lock_guard lock(mutex_);
  return folder_picks_;
}
std::vector<FilePickSpec> HeadlessPlatform::file_picks() const {
  std::lock_guard lock(mutex_);
  return file_picks_;
}
std::vector<NotificationSpec> HeadlessPlatform::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}
std::optional<std::int64_t> HeadlessPlatform::badge() const {
  std::lock_guard lock(mutex_);
  return badge_;
}
std::vector<std::pair<std::size_t, std::uint8_t>> HeadlessPlatform::sounds_played() const {
  std::lock_guard lock(mutex_);
  return sounds_;
}
std::string HeadlessPlatform::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_text_;
}
std::vector<std::filesystem::path> HeadlessPlatform::clipboard_files() const {
  std::lock_guard lock(mutex_);
  return clipboard_files_;
}
std::vector<std::string> HeadlessPlatform::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}
std::vector<std::filesystem::path> HeadlessPlatform::opened_paths() const {
  std::lock_guard lock(mutex_);
  return opened_paths_;
}
std::vector<std::filesystem::path> HeadlessPlatform::revealed_paths() const {
  std::lock_guard lock(mutex_);
  return revealed_paths_;
}
std::optional<std::vector<std::string>> HeadlessPlatform::autostart_args() const {
  std::lock_guard lock(mutex_);
  return autostart_;
}
std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> HeadlessPlatform::forwarded_to_primary() const {
  std::lock_guard lock(mutex_);
  return forwarded_;
}

// ---------------------------------------------------------------------------
// WindowSystem

Result<void> HeadlessPlatform::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("window.create"); !ok) return ok;
  const std::string& label = spec.webview.label;
  if (windows_.contains(label) || webviews_.contains(label)) {
    return fail(fmt::format("a window or webview labelled `{}` already exists", label));
  }
  WindowRec window;
  window.snap.spec = spec;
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
  webview.snap.user_agent = spec.webview.user_agent;
  webview.snap.data_store_id = spec.webview.data_store_id;
  webview.snap.bounds = LogicalRect{0, 0, spec.inner_size.width, spec.inner_size.height};
  webviews_[label] = std::move(webview);
  return {};
}

Result<void> HeadlessPlatform::destroy_window(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    if (auto ok = gate_locked("window.destroy"); !ok) return ok;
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

#define TESSARAN_WINDOW_OP(op, name, body)                                 \
  {                                                                        \
    std::lock_guard lock(mutex_);                                          \
    if (auto ok = gate_locked(op); !ok) return tl::unexpected(ok.error()); \
    auto it = windows_.find(name);                                         \
    if (it == windows_.end()) return fail(not_found("window", name));      \
    auto& snap = it->second.snap;                                          \
    (void)snap;                                                            \
    body                                                                   \
  }

Result<void> HeadlessPlatform::show(const std::string& label){
    TESSARAN_WINDOW_OP("window.show", label,
                       {
                         snap.visible = true;
                         snap.minimized = false;
                         return {};
                       })} Result<void> HeadlessPlatform::hide(const std::string& label){
    TESSARAN_WINDOW_OP("window.hide", label,
                       {
                         snap.visible = false;
                         return {};
                       })} Result<bool> HeadlessPlatform::is_visible(const std::string& label){
    TESSARAN_WINDOW_OP("window.is_visible", label,
                       { return snap.visible; })} Result<void> HeadlessPlatform::set_focus(const std::string& label){
    TESSARAN_WINDOW_OP("window.set_focus", label,
                       {
                         for (auto& [other, rec] : windows_) rec.snap.focused = false;
                         snap.focused = true;
                         return {};
                       })} Result<void> HeadlessPlatform::minimize(const std::string& label){
    TESSARAN_WINDOW_OP("window.minimize", label,
                       {
                         snap.minimized = true;
                         return {};
                       })} Result<void> HeadlessPlatform::unminimize(const std::string& label){
    TESSARAN_WINDOW_OP("window.unminimize", label,
                       {
                         snap.minimized = false;
                         return {};
                       })} Result<bool> HeadlessPlatform::is_minimized(const std::string& label){
    TESSARAN_WINDOW_OP("window.is_minimized", label,
                       { return snap.minimized; })} Result<void> HeadlessPlatform::maximize(const std::string& label){
    TESSARAN_WINDOW_OP("window.maximize", label,
                       {
                         snap.maximized = true;
                         return {};
                       })} Result<void> HeadlessPlatform::unmaximize(const std::string& label){
    TESSARAN_WINDOW_OP("window.unmaximize", label,
                       {
                         snap.maximized = false;
                         return {};
                       })} Result<bool> HeadlessPlatform::is_maximized(const std::string& label){
    TESSARAN_WINDOW_OP("window.is_maximized", label,
                       { return snap.maximized; })} Result<void> HeadlessPlatform::set_title(const std::string& label,
                                                                                             const std::string& title){
    TESSARAN_WINDOW_OP("window.set_title", label,
                       {
                         snap.title = title;
                         return {};
                       })} Result<void> HeadlessPlatform::set_theme(const std::string& label, Theme theme){
    TESSARAN_WINDOW_OP("window.set_theme", label,
                       {
                         snap.theme = theme;
                         return {};
                       })} Result<void> HeadlessPlatform::set_icon(const std::string& label, const Bytes& rgba,
                                                                   std::uint32_t width, std::uint32_t height){
    TESSARAN_WINDOW_OP("window.set_icon", label,
                       {
                         if (rgba.size() != static_cast<std::size_t>(width) * height * 4)
                           return fail("icon size does not match its pixels");
                         return {};
                       })} Result<PhysicalPosition> HeadlessPlatform::outer_position(const std::string& label){
    TESSARAN_WINDOW_OP("window.outer_position", label,
                       {
                         return snap.position;
                       })} Result<void> HeadlessPlatform::set_outer_position(const std::string& label,
                                                                             PhysicalPosition position){
    TESSARAN_WINDOW_OP("window.set_outer_position", label,
                       {
                         snap.position = position;
                         return {};
                       })} Result<PhysicalSize> HeadlessPlatform::inner_size(const std::string& label){
    TESSARAN_WINDOW_OP("window.inner_size", label,
                       { return snap.size; })} Result<void> HeadlessPlatform::set_inner_size(const std::string& label,
                                                                                             PhysicalSize size){
    TESSARAN_WINDOW_OP("window.set_inner_size", label,
                       {
                         snap.size = size;
                         return {};
                       })} Result<double> HeadlessPlatform::scale_factor(const std::string& label){
    TESSARAN_WINDOW_OP("window.scale_factor", label,
                       {
                         return snap.scale_factor;
                       })} Result<void> HeadlessPlatform::start_dragging(const std::string& label){
    TESSARAN_WINDOW_OP("window.start_dragging", label,
                       { return {}; })} Result<void> HeadlessPlatform::start_resize_dragging(const std::string& label,
                                                                                             ResizeEdge){
    TESSARAN_WINDOW_OP("window.start_resize_dragging", label, { return {}; })}
#undef TESSARAN_WINDOW_OP

Result<std::vector<Monitor>> HeadlessPlatform::available_monitors() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("window.available_monitors"); !ok) return tl::unexpected(ok.error());
  return monitors_;
}

// ---------------------------------------------------------------------------
// WebviewSystem

Result<void> HeadlessPlatform::add_child_webview(const std::string& window_label, const ChildWebviewSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("webview.add"); !ok) return ok;
  if (!windows_.contains(window_label)) return fail(not_found("window", window_label));
  const std::string& label = spec.webview.label;
  if (windows_.contains(label) || webviews_.contains(label)) {
    return fail(fmt::format("a window or webview labelled `{}` already exists", label));
  }
  WebviewRec webview;
  webview.snap.label = label;
  webview.snap.window_label = window_label;
  webview.snap.child = true;
  webview.snap.url = spec.webview.url;
  webview.snap.history = {spec.webview.url};
  webview.snap.init_scripts = spec.webview.init_scripts;
  webview.snap.user_agent = spec.webview.user_agent;
  webview.snap.data_store_id = spec.webview.data_store_id;
  webview.snap.bounds = spec.bounds;
  webviews_[label] = std::move(webview);
  return {};
}

#define TESSARAN_WEBVIEW_OP(op, name, body)                                \
  {                                                                        \
    std::lock_guard lock(mutex_);                                          \
    if (auto ok = gate_locked(op); !ok) return tl::unexpected(ok.error()); \
    auto it = webviews_.find(name);                                        \
    if (it == webviews_.end()) return fail(not_found("webview", name));    \
    auto& rec = it->second;                                                \
    (void)rec;                                                             \
    body                                                                   \
  }

Result<void> HeadlessPlatform::close_webview(const std::string& label){
    TESSARAN_WEBVIEW_OP("webview.close", label,
                        {
                          if (!rec.snap.child)
                            return fail(fmt::format("webview `{}` belongs to its window; close the window", label));
                          webviews_.erase(it);
                          return {};
                        })} Result<void> HeadlessPlatform::set_bounds(const std::string& label, LogicalRect bounds){
    TESSARAN_WEBVIEW_OP("webview.set_bounds", label,
                        {
                          rec.snap.bounds = bounds;
                          return {};
                        })} Result<LogicalRect> HeadlessPlatform::bounds(const std::string& label){
    TESSARAN_WEBVIEW_OP("webview.bounds", label,
                        {
                          return rec.snap.bounds;
                        })} Result<void> HeadlessPlatform::show_webview(const std::string& label){
    TESSARAN_WEBVIEW_OP("webview.show", label,
                        {
                          rec.snap.visible = true;
                          return {};
                        })} Result<void> HeadlessPlatform::hide_webview(const std::string& label){
    TESSARAN_WEBVIEW_OP("webview.hide", label,
                        {
                          rec.snap.visible = false;
                          return {};
                        })} Result<void> HeadlessPlatform::focus_webview(const std::string& label){
    TESSARAN_WEBVIEW_OP("webview.focus", label,
                        { return {}; })} Result<void> HeadlessPlatform::raise_webview(const std::string& label){
    TESSARAN_WEBVIEW_OP("webview.raise", label,
                        { return {}; })} Result<void> HeadlessPlatform::eval(const std::string& label,
                                                                             const std::string& script){
    TESSARAN_WEBVIEW_OP("webview.eval", label,
                        {
                          rec.scripts.push_back(script);
                          return {};
                        })} Result<void> HeadlessPlatform::deliver_message(const std::string& label,
                                                                           const std::string& json_text){
    TESSARAN_WEBVIEW_OP("webview.deliver", label,
                        {
                          rec.messages.push_back(json_text);
                          return {};
                        })} Result<std::string> HeadlessPlatform::url(const std::string& label){
    TESSARAN_WEBVIEW_OP("webview.url", label,
                        { return rec.snap.url; })} Result<bool> HeadlessPlatform::can_go_back(const std::string& label){
    TESSARAN_WEBVIEW_OP("webview.can_go_back", label,
                        {
                          return rec.history_index > 0;
                        })} Result<void> HeadlessPlatform::open_devtools(const std::string& label){
    TESSARAN_WEBVIEW_OP("webview.open_devtools", label, {
      return {};
    })} Result<void> HeadlessPlatform::set_zoom(const std::string& label, double factor) {
  TESSARAN_WEBVIEW_OP("webview.set_zoom", label, {
    if (!(factor > 0)) return fail("zoom factor must be above 0");
    rec.snap.zoom = factor;
    return {};
  })
}

#undef TESSARAN_WEBVIEW_OP

// Program-started navigations go through the same policy as page ones, as in WebKit.
Result<void> HeadlessPlatform::navigate(const std::string& label, const std::string& url) {
  if (auto ok = gate("webview.navigate"); !ok) return ok;
  if (!has_webview(label)) return fail(not_found("webview", label));
  if (host().on_navigation(NavigationRequest{label, url, true, false})) commit_navigation(label, url);
  return {};
}

Result<void> HeadlessPlatform::reload(const std::string& label, bool) {
  if (auto ok = gate("webview.reload"); !ok) return ok;
  std::string current;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return fail(not_found("webview", label));
    current = it->second.snap.url;
  }
  fire_load(label, LoadState::Started, current);
  fire_load(label, LoadState::Finished, current);
  return {};
}

Result<void> HeadlessPlatform::go_back(const std::string& label) {
  if (auto ok = gate("webview.go_back"); !ok) return ok;
  std::string target;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return fail(not_found("webview", label));
    auto& rec = it->second;
    if (rec.history_index == 0) return {};
    --rec.history_index;
    target = rec.snap.history[rec.history_index];
    rec.snap.url = target;
  }
  fire_load(label, LoadState::Started, target);
  fire_load(label, LoadState::Finished, target);
  return {};
}

Result<std::vector<Cookie>> HeadlessPlatform::cookies_for_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("webview.cookies_for_url"); !ok) return tl::unexpected(ok.error());
  UrlParts parts = split_url(url);
  std::vector<Cookie> out;
  for (const auto& cookie : cookies_) {
    if (cookie_matches(cookie, parts)) out.push_back(cookie);
  }
  return out;
}

Result<void> HeadlessPlatform::delete_cookie(const Cookie& cookie) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("webview.delete_cookie"); !ok) return ok;
  std::erase_if(cookies_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  return {};
}

Result<std::vector<Cookie>> HeadlessPlatform::all_cookies() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("webview.all_cookies"); !ok) return tl::unexpected(ok.error());
  return cookies_;
}

Result<void> HeadlessPlatform::set_cookie(const Cookie& cookie) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("webview.set_cookie"); !ok) return ok;
  std::erase_if(cookies_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  cookies_.push_back(cookie);
  return {};
}

Result<void> HeadlessPlatform::clear_browsing_data() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("webview.clear_browsing_data"); !ok) return ok;
  cookies_.clear();
  return {};
}

// ---------------------------------------------------------------------------
// Shell

Result<void> HeadlessPlatform::set_app_menu(const Menu& menu) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.set_app_menu"); !ok) return ok;
  app_menu_ = menu;
  return {};
}

Result<void> HeadlessPlatform::popup_menu(const std::string& window_label, const Menu& menu, LogicalPoint position) {
  std::optional<std::string> choice;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = gate_locked("shell.popup_menu"); !ok) return ok;
    if (!windows_.contains(window_label)) return fail(not_found("window", window_label));
    popups_.push_back(PopupRecord{window_label, menu.render_text(), position});
    if (popup_choice_) choice = std::exchange(popup_choice_, std::nullopt).value();
  }
  // The click arrives while the popup is still open, as with a real blocking popup.
  if (choice) host().on_menu_event(*choice);
  return {};
}

Result<void> HeadlessPlatform::create_tray(const TraySpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.create_tray"); !ok) return ok;
  if (trays_.contains(spec.id)) return fail(fmt::format("tray `{}` already exists", spec.id));
  trays_[spec.id] = spec;
  tray_visible_[spec.id] = true;
  return {};
}

Result<void> HeadlessPlatform::set_tray_menu(const std::string& tray_id, const Menu& menu) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.set_tray_menu"); !ok) return ok;
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return fail(not_found("tray", tray_id));
  it->second.menu = menu;
  return {};
}

Result<void> HeadlessPlatform::set_tray_tooltip(const std::string& tray_id, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.set_tray_tooltip"); !ok) return ok;
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return fail(not_found("tray", tray_id));
  it->second.tooltip = text;
  return {};
}

Result<void> HeadlessPlatform::set_tray_visible(const std::string& tray_id, bool visible) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.set_tray_visible"); !ok) return ok;
  if (!trays_.contains(tray_id)) return fail(not_found("tray", tray_id));
  tray_visible_[tray_id] = visible;
  return {};
}

// Without a scripted answer a dialog counts as cancelled.
Result<bool> HeadlessPlatform::message_box(const MessageBoxSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.message_box"); !ok) return tl::unexpected(ok.error());
  message_boxes_.push_back(spec);
  if (message_box_answers_.empty()) return spec.buttons == MessageButtons::Ok;
  bool answer = message_box_answers_.front();
  message_box_answers_.pop_front();
  return answer;
}

Result<std::optional<std::filesystem::path>> HeadlessPlatform::pick_folder(const FolderPickSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.pick_folder"); !ok) return tl::unexpected(ok.error());
  folder_picks_.push_back(spec);
  if (folder_answers_.empty()) return std::optional<std::filesystem::path>{};
  auto answer = std::move(folder_answers_.front());
  folder_answers_.pop_front();
  return answer;
}

Result<std::vector<std::filesystem::path>> HeadlessPlatform::pick_files(const FilePickSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.pick_files"); !ok) return tl::unexpected(ok.error());
  file_picks_.push_back(spec);
  if (file_answers_.empty()) return std::vector<std::filesystem::path>{};
  auto answer = std::move(file_answers_.front());
  file_answers_.pop_front();
  if (!spec.multiple && answer.size() > 1) answer.resize(1);
  return answer;
}

Result<void> HeadlessPlatform::clipboard_write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.clipboard_write_text"); !ok) return ok;
  clipboard_text_ = text;
  clipboard_files_.clear();
  return {};
}

Result<std::string> HeadlessPlatform::clipboard_read_text() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.clipboard_read_text"); !ok) return tl::unexpected(ok.error());
  return clipboard_text_;
}

Result<void> HeadlessPlatform::clipboard_write_files(const std::vector<std::filesystem::path>& paths) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.clipboard_write_files"); !ok) return ok;
  clipboard_files_ = paths;
  clipboard_text_.clear();
  return {};
}

Result<void> HeadlessPlatform::show_notification(const NotificationSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.show_notification"); !ok) return ok;
  notifications_.push_back(spec);
  return {};
}

Result<NotificationPermission> HeadlessPlatform::notification_permission() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.notification_permission"); !ok) return tl::unexpected(ok.error());
  return notification_permission_;
}

Result<void> HeadlessPlatform::set_badge_count(std::optional<std::int64_t> count) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.set_badge_count"); !ok) return ok;
  badge_ = count;
  return {};
}

Result<void> HeadlessPlatform::play_sound(const Bytes& wav, std::uint8_t volume) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.play_sound"); !ok) return ok;
  if (volume > 100) return fail("volume must be 0 to 100");
  sounds_.emplace_back(wav.size(), volume);
  return {};
}

Result<void> HeadlessPlatform::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.open_url"); !ok) return ok;
  opened_urls_.push_back(url);
  return {};
}

Result<void> HeadlessPlatform::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.open_path"); !ok) return ok;
  opened_paths_.push_back(path);
  return {};
}

Result<void> HeadlessPlatform::reveal_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("shell.reveal_path"); !ok) return ok;
  revealed_paths_.push_back(path);
  return {};
}

// ---------------------------------------------------------------------------
// System

Result<void> HeadlessPlatform::enable_autostart(const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.enable_autostart"); !ok) return ok;
  autostart_ = args;
  return {};
}

Result<void> HeadlessPlatform::disable_autostart() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.disable_autostart"); !ok) return ok;
  autostart_.reset();
  return {};
}

Result<bool> HeadlessPlatform::is_autostart_enabled() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.is_autostart_enabled"); !ok) return tl::unexpected(ok.error());
  return autostart_.has_value();
}

Result<bool> HeadlessPlatform::acquire_single_instance(const std::string&) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.acquire_single_instance"); !ok) return tl::unexpected(ok.error());
  return single_instance_primary_;
}

Result<void> HeadlessPlatform::forward_to_primary(const std::vector<std::string>& args,
                                                  const std::filesystem::path& cwd) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.forward_to_primary"); !ok) return ok;
  forwarded_.emplace_back(args, cwd);
  return {};
}

Result<std::uint64_t> HeadlessPlatform::free_disk_space(const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.free_disk_space"); !ok) return tl::unexpected(ok.error());
  return free_disk_space_;
}

Result<MemoryInfo> HeadlessPlatform::memory() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.memory"); !ok) return tl::unexpected(ok.error());
  return memory_;
}

Result<std::string> HeadlessPlatform::os_version() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.os_version"); !ok) return tl::unexpected(ok.error());
  return os_version_;
}

Result<Modifiers> HeadlessPlatform::modifier_keys() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.modifier_keys"); !ok) return tl::unexpected(ok.error());
  return modifiers_;
}

Result<std::filesystem::path> HeadlessPlatform::app_data_dir(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.app_data_dir"); !ok) return tl::unexpected(ok.error());
  if (app_data_root_.empty()) return fail("no application data folder was set");
  return app_data_root_ / identifier;
}

Result<std::filesystem::path> HeadlessPlatform::app_log_dir(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.app_log_dir"); !ok) return tl::unexpected(ok.error());
  if (log_root_.empty()) return fail("no log folder was set");
  return log_root_ / identifier / "logs";
}

Result<std::filesystem::path> HeadlessPlatform::download_dir() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.download_dir"); !ok) return tl::unexpected(ok.error());
  if (downloads_.empty()) return fail("no download folder was set");
  return downloads_;
}

Result<std::filesystem::path> HeadlessPlatform::home_dir() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked("system.home_dir"); !ok) return tl::unexpected(ok.error());
  if (home_.empty()) return fail("no home folder was set");
  return home_;
}

}  // namespace tessaran::platform::headless
