#pragma once

// The whole program on the headless desktop for the notification tests: a product tab
// sending web events, the grouping and verdict delays run by the test, the main window
// put in front or behind.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "base/url/form_urlencoded.h"
#include "notifications/notification_state.h"
#include "notifications/shell_events.h"
#include "tabs/bridge_token.h"

namespace tessaran::notifications::testing_support {

using app::testing_support::HeadlessPlatform;
using app::testing_support::open_tab;
using app::testing_support::Program;
using app::testing_support::run_program;
using Json = nlohmann::ordered_json;

// Holds the delays the code asks for; the test runs them when it moves time on.
class ManualDelays {
 public:
  ManualDelays() {
    set_delay_runner_for_test([this](std::chrono::milliseconds delay, std::function<void()> task) {
      std::lock_guard lock(mutex_);
      waiting_.emplace_back(delay, std::move(task));
    });
  }
  ~ManualDelays() { set_delay_runner_for_test(nullptr); }
  ManualDelays(const ManualDelays&) = delete;
  ManualDelays& operator=(const ManualDelays&) = delete;

  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& [delay, task] : waiting_) out.push_back(delay);
    return out;
  }
  // Runs every waiting task (on the calling thread), oldest first.
  void run_all() {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(waiting_);
    }
    for (auto& [delay, task] : due) task();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> waiting_;
};

// The product page in `label` sends a web event.
inline void send_web_event(HeadlessPlatform& desktop, const std::string& label, std::string_view name,
                           std::string_view payload) {
  const std::string url = "tessaran-web-event://emit?" +
                          form_urlencoded_serialize({{"name", std::string(name)}, {"payload", std::string(payload)}}) +
                          "&bridge=" + tabs::bridge_token();
  EXPECT_FALSE(desktop.request_navigation(label, url, true));
}

inline void listen(HeadlessPlatform& desktop, std::string_view event) {
  ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", std::string(event)}}).ok);
}

inline std::vector<std::string> payloads(HeadlessPlatform& desktop, std::string_view event) {
  std::vector<std::string> out;
  for (const auto& e : desktop.delivered_events("main", std::string(event))) out.push_back(e["payload"].dump());
  return out;
}

inline void set_visible_tab(framework::App& app, std::optional<std::string> label) {
  **app.state<JobNotificationState>().visible_tab.lock() = std::move(label);
}

// In front: shown, focused, not minimized. Behind: minimized.
inline void main_in_front(framework::App& app, bool in_front) {
  auto& windows = app.platform().windows();
  ASSERT_TRUE(windows.show("main"));
  if (in_front) {
    ASSERT_TRUE(windows.set_focus("main"));
  } else {
    ASSERT_TRUE(windows.minimize("main"));
  }
}

inline void set_preferences(framework::App& app, const std::function<void(Preferences&)>& change) {
  auto held = app.state<NotificationPreferences>().value.lock();
  change(**held);
}

}  // namespace tessaran::notifications::testing_support
