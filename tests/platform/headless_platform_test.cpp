// The headless desktop is as strict as the real one: main-thread calls from other threads
// are refused, navigation decisions come later through the loop, failures are injected by
// typed operation.

#include <gtest/gtest.h>

#include <thread>

#include "platform/headless/headless_platform.h"

namespace tessaran::platform::headless {
namespace {

// Keeps the navigations, finished loads and downloads it is told about as lists that the tests
// compare afterwards. Downloads are refused, and so are navigations whose URL contains "blocked".
class Host final : public PlatformHost {
 public:
  void on_window_event(const std::string&, WindowEvent&) override {}
  bool on_navigation(const NavigationRequest& request) override {
    asked.push_back(request);
    return request.url.find("blocked") == std::string::npos;
  }
  void on_new_window_requested(const std::string&, const std::string&) override {}
  void on_page_load(const std::string&, LoadState state, const std::string& url) override {
    // Other load states are dropped, so a test can compare the whole list with the URLs it expects
    // to have finished.
    if (state == LoadState::Finished) loads.push_back(url);
  }
  void on_title_changed(const std::string&, const std::string&) override {}
  void on_process_terminated(const std::string&, ProcessTerminationReason) override {}
  bool on_download_requested(const std::string&, const std::string& url) override {
    downloads.push_back(url);
    return false;
  }
  void on_ipc_message(IpcMessage) override {}
  void on_scheme_request(const std::string&, SchemeRequest, SchemeResponder) override {}
  void on_menu_event(const std::string&) override {}
  void on_tray_event(const std::string&, const std::string&) override {}
  void on_notification_action(const Json&) override {}
  void on_second_instance(const std::vector<std::string>&, const std::filesystem::path&) override {}
  void on_system_resume() override {}
  void on_session_end() override {}

  std::vector<NavigationRequest> asked;
  std::vector<std::string> loads;
  std::vector<std::string> downloads;
};

// Gives each test a window with the webview "main" and a child webview "tab". Creating them asks
// the host nothing and reports no finished load: the navigation test relies on that when it
// expects exactly one entry after its first navigation.
class HeadlessDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_.set_host(&host_);
    WindowSpec spec;
    spec.webview.label = "main";
    spec.webview.url = "https://app.example/";
    ASSERT_TRUE(desktop_.create_window(spec));
    ChildWebviewSpec child;
    child.webview.label = "tab";
    child.webview.url = "https://app.example/tab";
    // The child is attached by the label of the window's own webview, so the window has to exist
    // first.
    ASSERT_TRUE(desktop_.add_child_webview("main", child));
  }

  // Declared before desktop_ and therefore destroyed after it, since the desktop was given this
  // object's address in SetUp.
  Host host_;
  HeadlessPlatform desktop_;
};

TEST_F(HeadlessDesktop, RefusesMainThreadCallsFromAnotherThreadLoudly) {
  Result<void> shown;
  Result<std::string> url;
  Result<void> eval;
  bool posted_ran = false;
  std::thread worker([&] {
    shown = desktop_.show("main");
    url = desktop_.url("main");
    eval = desktop_.eval("tab", "1 + 1");
    // Posting is what other threads are meant to do.
    desktop_.post([&] { posted_ran = true; });
  });
  // The results are read after the join, which makes the worker's writes visible here and
  // guarantees that the posted task is queued before the loop runs.
  worker.join();

  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "platform: `window.show` may only be called on the main thread");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "platform: `webview.url` may only be called on the main thread");
  ASSERT_FALSE(eval);
  // The refused script was not recorded either, so the refusal comes before any effect.
  EXPECT_TRUE(desktop_.evaluated_scripts("tab").empty());
  // Refusals are listed in call order, and the post is not among them.
  EXPECT_EQ(desktop_.refused_calls(), (std::vector<Op>{Op::WindowShow, Op::WebviewUrl, Op::WebviewEval}));

  // The same calls on the main thread go through.
  desktop_.run_until_idle();
  EXPECT_TRUE(posted_ran);
  EXPECT_TRUE(desktop_.show("main"));
  EXPECT_EQ(desktop_.url("main").value_or(""), "https://app.example/");
  EXPECT_EQ(desktop_.refused_calls().size(), 3u);
}

TEST(HeadlessDesktopDeathTest, RunningTheLoopFromAnotherThreadAborts) {
  // The threadsafe style runs the test binary again for the child process instead of merely
  // forking, which matters for a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        HeadlessPlatform desktop;
        std::thread worker([&] { desktop.run_until_idle(); });
        worker.join();
      },
      "headless: the loop may only be run on the main thread");
}

TEST_F(HeadlessDesktop, NavigationDecisionsArriveThroughTheLoop) {
  // A program-started navigation: decided and committed only once the loop runs.
  ASSERT_TRUE(desktop_.navigate("tab", "https://app.example/next"));
  // navigate has already reported success, yet the host is unasked and the old URL still stands.
  EXPECT_TRUE(host_.asked.empty());
  EXPECT_EQ(desktop_.url("tab").value_or(""), "https://app.example/tab");
  desktop_.run_until_idle();
  ASSERT_EQ(host_.asked.size(), 1u);
  EXPECT_FALSE(host_.asked[0].user_gesture);
  EXPECT_EQ(desktop_.url("tab").value_or(""), "https://app.example/next");
  EXPECT_EQ(host_.loads, std::vector<std::string>{"https://app.example/next"});

  // A page-started one, refused: the decision is pending until the loop runs.
  auto decision = desktop_.begin_navigation("main", "https://blocked.example/", Frame::Top);
  // allowed has three states: empty while pending, then true or false.
  EXPECT_FALSE(decision->allowed.has_value());
  desktop_.run_until_idle();
  EXPECT_EQ(decision->allowed, false);
  // Tells a refusal by the host apart from a decision dropped because its webview closed.
  EXPECT_FALSE(decision->dropped);
  EXPECT_EQ(desktop_.url("main").value_or(""), "https://app.example/");

  // A subframe load is asked as such and never moves the top document.
  auto frame = desktop_.begin_navigation("main", "https://frame.example/", Frame::Iframe);
  desktop_.run_until_idle();
  EXPECT_EQ(frame->allowed, true);
  EXPECT_FALSE(host_.asked.back().top_frame);
  EXPECT_EQ(desktop_.url("main").value_or(""), "https://app.example/");

  // navigate_page runs the loop for the caller.
  EXPECT_TRUE(desktop_.navigate_page("main", "https://app.example/other"));
  EXPECT_EQ(desktop_.url("main").value_or(""), "https://app.example/other");
}

TEST_F(HeadlessDesktop, ADecisionPendingWhenItsWebviewClosesIsDroppedUnasked) {
  // One page-started and one program-started navigation are both queued before the close, so the
  // loop meets them when "tab" is already gone.
  auto decision = desktop_.begin_navigation("tab", "https://app.example/late");
  ASSERT_TRUE(desktop_.navigate("tab", "https://app.example/later"));
  ASSERT_TRUE(desktop_.close_webview("tab"));
  desktop_.run_until_idle();
  EXPECT_TRUE(decision->dropped);
  // A dropped decision still settles as false, so code that looks at allowed alone sees a refusal.
  EXPECT_EQ(decision->allowed, false);
  EXPECT_TRUE(host_.asked.empty());
  EXPECT_TRUE(host_.loads.empty());
}

TEST_F(HeadlessDesktop, DownloadDecisionsGoThroughTheLoop) {
  // The result is the host's answer, and the test need not run the loop itself.
  EXPECT_FALSE(desktop_.fire_download("main", "https://app.example/run-me.sh"));
  EXPECT_EQ(host_.downloads, std::vector<std::string>{"https://app.example/run-me.sh"});
}

TEST_F(HeadlessDesktop, InjectedFailuresAreByTypedOperation) {
  // The last argument limits the failure to one call: the first set_zoom fails, the second
  // succeeds, and the count of 2 below shows that failed calls are counted too.
  desktop_.fail_operation(Op::WebviewSetZoom, "engine gone", 1);
  auto failed = desktop_.set_zoom("main", 1.5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "engine gone");
  EXPECT_TRUE(desktop_.set_zoom("main", 1.5));
  EXPECT_EQ(desktop_.operation_count(Op::WebviewSetZoom), 2u);
  EXPECT_EQ(op_name(Op::WebviewSetZoom), "webview.set_zoom");
  EXPECT_EQ(op_name(Op::SystemHomeDir), "system.home_dir");
}

}  // namespace
}  // namespace tessaran::platform::headless
