#pragma once

// What the contract cases need of a desktop backend, so one set of cases runs against
// the headless desktop and the GTK one alike: the platform, a loop pump with a limit,
// and the page side (a bridge call, a fetch of a scheme URL, a navigation the page
// starts), played by the test desktop's hooks or by script in a real page.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace tessaran::platform::conformance {

// The program's side: records what the backend reports, refuses navigations to URLs
// containing "blocked", answers bridge calls and serves `pages` from worker threads, and
// can hold answers back to keep work pending.
class ContractHost final : public PlatformHost {
 public:
  struct Call {
    std::string label;
    std::string url;
    bool top_frame = true;
    std::string command;
    Json payload;
  };

  ~ContractHost() override;

  void on_window_event(const std::string& label, WindowEvent& event) override;
  bool on_navigation(const NavigationRequest& request) override;
  void on_new_window_requested(const std::string&, const std::string&) override {}
  void on_page_load(const std::string& label, LoadState state, const std::string& url) override;
  void on_title_changed(const std::string&, const std::string&) override {}
  void on_process_terminated(const std::string& label, ProcessTerminationReason reason) override;
  // Refused: the program saves files itself.
  bool on_download_requested(const std::string& label, const std::string& url) override;
  void on_ipc_message(IpcMessage message) override;
  void on_scheme_request(const std::string& scheme, SchemeRequest request, SchemeResponder responder) override;
  void on_menu_event(const std::string&) override {}
  void on_tray_event(const std::string&, const std::string&) override {}
  void on_notification_action(const Json&) override {}
  void on_second_instance(const std::vector<std::string>&, const std::filesystem::path&) override {}
  void on_system_resume() override {}
  void on_session_end() override {}

  // Pages of tessaran-test://app, by path; set before the first load.
  std::map<std::string, std::string> pages;
  // Bridge calls with this command, and scheme requests for this path, are answered only
  // by `release_held`.
  std::string held_command = "\x01";
  std::string held_path = "\x01";
  // Answers everything held so far, from worker threads.
  void release_held();

  std::vector<Call> calls() const;
  std::optional<Call> find(const std::string& command) const;
  std::vector<NavigationRequest> navigations() const;
  bool asked_about(const std::string& url) const;
  bool loaded(const std::string& label, const std::string& url) const;
  std::vector<std::string> destroyed() const;
  std::vector<std::pair<std::string, std::string>> downloads() const;  // (label, url)
  std::vector<std::string> scheme_labels() const;
  std::size_t held_count() const;
  std::vector<std::pair<std::string, ProcessTerminationReason>> terminations() const;

 private:
  void answer_call(IpcReply reply, const Call& call);
  void answer_scheme(SchemeResponder responder, const std::string& path);
  void on_worker(std::function<void()> work);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<NavigationRequest> navigations_;
  std::vector<std::pair<std::string, std::string>> finished_;
  std::vector<std::string> destroyed_;
  std::vector<std::pair<std::string, ProcessTerminationReason>> terminations_;
  std::vector<std::pair<std::string, std::string>> downloads_;
  std::vector<std::string> scheme_labels_;
  std::vector<std::function<void()>> held_;
  std::vector<std::thread> workers_;
};

// Answers to what a page asked, once they arrived.
using AnswerPoll = std::function<std::optional<IpcAnswer>()>;
struct Fetched {
  int status = 0;
  std::string text;
};
using FetchPoll = std::function<std::optional<Fetched>()>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Platform& platform() = 0;
  // Runs the loop until `done` holds; false when it did not within a generous limit (a
  // guard against hanging, not a timing check).
  virtual bool pump_until(const std::function<bool()>& done) = 0;
  // Waits until the page a webview was created with can play its part.
  virtual bool page_ready(const std::string& label, const std::string& url) = 0;
  // The top document of `label` calls `command` through its bridge.
  virtual AnswerPoll page_call(const std::string& label, const std::string& command, const Json& payload) = 0;
  // The top document of `label` fetches `url`.
  virtual FetchPoll page_fetch(const std::string& label, const std::string& url) = 0;
  // The top document of `label` navigates itself to `url`.
  virtual void page_navigate(const std::string& label, const std::string& url) = 0;
  // The top document of `label` gets an iframe showing `url`.
  virtual void page_add_frame(const std::string& label, const std::string& url) = 0;
  // The top document of `label` opens `url`, which answers with a file to save.
  virtual void page_download(const std::string& label, const std::string& url) = 0;
  // Destroys the backend, with whatever work is still pending.
  virtual void destroy() = 0;
};

struct BackendFactory {
  std::string name;
  // Nothing, with `skip_reason` set, when the backend cannot run here.
  std::function<std::unique_ptr<Backend>(ContractHost& host, std::string& skip_reason)> make;
};

inline void PrintTo(const BackendFactory& factory, std::ostream* out) { *out << factory.name; }

std::unique_ptr<Backend> make_headless(ContractHost& host, std::string& skip_reason);
std::unique_ptr<Backend> make_gtk(ContractHost& host, std::string& skip_reason);

}  // namespace tessaran::platform::conformance
