/*
 * Plays the program's side of the contract tests: it records what a backend reports and answers
 * bridge calls and page requests from worker threads. Each answer is either started on a worker at
 * once or parked in held_ until release_held moves it to one. One mutex guards the records, the
 * parked answers and the worker list, while the answers themselves run without it. The query
 * methods return copies, so a test can look at them while workers and callbacks continue. Workers
 * are joined in the destructor, so a worker's answer must be able to finish by then.
 */
#include <algorithm>

#include "backend.h"

namespace tessaran::platform::conformance {

// Answers still parked are destroyed without being run. The workers are moved out under the lock
// but joined outside it, so one that needs the mutex to finish cannot block the join; they use
// this object, so it must not go before they end.
ContractHost::~ContractHost() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    held_.clear();
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

// Takes the mutex itself, so it must not be called with the mutex held. That is why the two
// request handlers, already holding it, add to workers_ directly.
void ContractHost::on_worker(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  workers_.emplace_back(std::move(work));
}

void ContractHost::on_window_event(const std::string& label, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::Destroyed) return;
  std::lock_guard lock(mutex_);
  destroyed_.push_back(label);
}

bool ContractHost::on_navigation(const NavigationRequest& request) {
  std::lock_guard lock(mutex_);
  navigations_.push_back(request);
  return request.url.find("blocked") == std::string::npos;
}

void ContractHost::on_process_terminated(const std::string& label, ProcessTerminationReason reason) {
  std::lock_guard lock(mutex_);
  terminations_.emplace_back(label, reason);
}

std::vector<std::pair<std::string, ProcessTerminationReason>> ContractHost::terminations() const {
  std::lock_guard lock(mutex_);
  return terminations_;
}

void ContractHost::on_page_load(const std::string& label, LoadState state, const std::string& url) {
  if (state != LoadState::Finished) return;
  std::lock_guard lock(mutex_);
  finished_.emplace_back(label, url);
}

bool ContractHost::on_download_requested(const std::string& label, const std::string& url) {
  std::lock_guard lock(mutex_);
  downloads_.emplace_back(label, url);
  return false;
}

std::vector<std::pair<std::string, std::string>> ContractHost::downloads() const {
  std::lock_guard lock(mutex_);
  return downloads_;
}

void ContractHost::answer_call(IpcReply reply, const Call& call) {
  if (call.command == "fail") {
    // The error travels as JSON text, so the quotes are part of it: "it failed". A successful call
    // with payload 7 yields {"echo":7}.
    reply(IpcAnswer{false, Json("it failed").dump()});
  } else {
    reply(IpcAnswer{true, Json{{"echo", call.payload}}.dump()});
  }
}

void ContractHost::on_ipc_message(IpcMessage message) {
  Call call{message.webview_label, message.url, message.top_frame, message.command, Json()};
  // Parsing with exceptions off turns malformed text into a discarded value instead of throwing. A
  // payload that is not a string leaves null.
  if (auto* text = std::get_if<std::string>(&message.payload)) call.payload = Json::parse(*text, nullptr, false);
  {
    // The lock ends with this block, so the immediate reply below runs without it and the second
    // lock further down does not deadlock.
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  // How a played page reports back to the test: answered at once.
  if (call.command.starts_with("conformance:")) {
    message.reply(IpcAnswer{true, "null"});
    return;
  }
  std::lock_guard lock(mutex_);
  if (call.command == held_command) {
    held_.push_back([this, reply = std::move(message.reply), call] { answer_call(reply, call); });
    return;
  }
  // Answered from another thread, as task commands are.
  workers_.emplace_back([this, reply = std::move(message.reply), call] { answer_call(reply, call); });
}

// Runs on a worker and reads pages without the mutex, which is why pages has to stay unchanged
// once loading has begun.
void ContractHost::answer_scheme(SchemeResponder responder, const std::string& path) {
  SchemeResponse response;
  auto page = pages.find(path);
  if (page == pages.end()) {
    response.status = 404;
    response.headers = {{"Content-Type", "text/plain"}};
    std::string text = "not found";
    response.body.assign(text.begin(), text.end());
  } else {
    const bool html = path.ends_with(".html");
    response.headers = {{"Content-Type", html ? "text/html; charset=utf-8" : "text/plain; charset=utf-8"}};
    response.body.assign(page->second.begin(), page->second.end());
  }
  responder(std::move(response));
}

void ContractHost::on_scheme_request(const std::string&, SchemeRequest request, SchemeResponder responder) {
  // Pages are found by path, whatever the host part of the URL.
  std::string after_scheme = request.url.substr(std::min(request.url.find("://") + 3, request.url.size()));
  std::string path = after_scheme.substr(std::min(after_scheme.find('/'), after_scheme.size()));
  path = path.substr(0, path.find_first_of("?#"));
  std::lock_guard lock(mutex_);
  scheme_labels_.push_back(request.webview_label);
  if (path == held_path) {
    held_.push_back([this, responder = std::move(responder), path] { answer_scheme(responder, path); });
    return;
  }
  workers_.emplace_back([this, responder = std::move(responder), path] { answer_scheme(responder, path); });
}

void ContractHost::release_held() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    // Swapped out first because on_worker locks the mutex again. An answer parked after the swap
    // waits for the next release.
    held.swap(held_);
  }
  for (auto& answer : held) on_worker(std::move(answer));
}

std::vector<ContractHost::Call> ContractHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Gives the earliest call when a command was made several times.
std::optional<ContractHost::Call> ContractHost::find(const std::string& command) const {
  std::lock_guard lock(mutex_);
  for (const auto& call : calls_) {
    if (call.command == command) return call;
  }
  return std::nullopt;
}

std::vector<NavigationRequest> ContractHost::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

bool ContractHost::asked_about(const std::string& url) const {
  std::lock_guard lock(mutex_);
  return std::any_of(navigations_.begin(), navigations_.end(), [&](const auto& n) { return n.url == url; });
}

bool ContractHost::loaded(const std::string& label, const std::string& url) const {
  std::lock_guard lock(mutex_);
  return std::find(finished_.begin(), finished_.end(), std::pair(label, url)) != finished_.end();
}

std::vector<std::string> ContractHost::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

std::vector<std::string> ContractHost::scheme_labels() const {
  std::lock_guard lock(mutex_);
  return scheme_labels_;
}

// Falls to zero as soon as release_held takes the answers, which may be before they are delivered.
std::size_t ContractHost::held_count() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace tessaran::platform::conformance
