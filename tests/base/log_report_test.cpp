#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/log/log_capture.h"
#include "base/log/report_scope.h"
#include "fake_clock.h"

namespace tessaran {
namespace {

using report::Breadcrumb;
using report::ClientOptions;
using report::ReportEvent;
using ::testing::ElementsAre;
using testing::FakeClock;
using ::testing::IsEmpty;

class RecordingClient final : public report::ReportClient {
 public:
  explicit RecordingClient(ClientOptions options = {}) : options_(std::move(options)) {}
  const ClientOptions& options() const override { return options_; }
  void capture_event(const ReportEvent& event) override {
    if (throw_on_capture) throw std::runtime_error("transport exploded");
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<ReportEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::atomic<bool> throw_on_capture{false};

 private:
  ClientOptions options_;
  std::mutex mutex_;
  std::vector<ReportEvent> events_;
};

Breadcrumb crumb(std::string category, std::string message) {
  Breadcrumb b;
  b.category = std::move(category);
  b.message = std::move(message);
  return b;
}

std::vector<std::string> breadcrumb_messages(const report::Scope& scope) {
  std::vector<std::string> out;
  for (const auto& b : scope.breadcrumbs) out.push_back(b.message.value_or("<none>"));
  return out;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    report::process_hub().bind_client(nullptr);
    report::process_hub().configure_scope([](report::Scope& s) { s = report::Scope{}; });
  }
  void TearDown() override { SetUp(); }

  std::shared_ptr<RecordingClient> bind(ClientOptions options = {}) {
    auto client = std::make_shared<RecordingClient>(std::move(options));
    report::process_hub().bind_client(client);
    return client;
  }
  FakeClock clock_;
};

TEST_F(ReportTest, ShellOperationReportCarriesTagFingerprintExtrasAndScope) {
  auto client = bind();
  report::process_hub().configure_scope([](report::Scope& s) {
    s.tags["run_id"] = "r1";
    s.contexts["os"] = {{"name", "Linux"}};
    s.user.emplace();
    s.user->id = "u1";
  });
  add_redacted_breadcrumb("shell", "started tab-3");

  record_shell_operation(ReportLevel::Warning, "webview.watcher", "Could not attach",
                         {{"view", "main"}, {"error", "a b=c"}, {"view", "tab-1"}});

  const auto events = client->events();
  ASSERT_EQ(events.size(), 1u);
  const ReportEvent& event = events[0];
  EXPECT_EQ(event.level, ReportLevel::Warning);
  EXPECT_EQ(event.message, "Could not attach");
  EXPECT_EQ(event.tags.at("shell.operation"), "webview.watcher");
  EXPECT_EQ(event.tags.at("run_id"), "r1");
  EXPECT_THAT(event.fingerprint, ElementsAre("native", "webview.watcher", "Could not attach"));
  EXPECT_EQ(event.extras.size(), 2u);
  EXPECT_EQ(event.extras.at("view"), "tab-1");  // a repeated key keeps its last value
  EXPECT_EQ(event.extras.at("error"), "a b=c");
  EXPECT_EQ(event.contexts.at("os").at("name"), "Linux");
  ASSERT_TRUE(event.user);
  EXPECT_EQ(event.user->id, "u1");
  ASSERT_EQ(event.breadcrumbs.size(), 1u);
  EXPECT_EQ(event.breadcrumbs[0].message, "started [tab]");
}

TEST_F(ReportTest, ReportsNeverChangeTheProcessScope) {
  auto client = bind();
  record_shell_operation(ReportLevel::Error, "op.one", "first", {{"a", "1"}});
  record_shell_operation(ReportLevel::Info, "op.two", "second", {{"b", "2"}});
  const auto events = client->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].extras.count("a"), 0u);
  EXPECT_EQ(events[1].tags.at("shell.operation"), "op.two");
  EXPECT_THAT(events[1].fingerprint, ElementsAre("native", "op.two", "second"));
  const report::Scope scope = report::process_hub().scope();
  EXPECT_THAT(scope.tags, IsEmpty());
  EXPECT_THAT(scope.extras, IsEmpty());
  EXPECT_THAT(scope.fingerprint, IsEmpty());
}

TEST_F(ReportTest, WithoutAClientOnlyTheLineIsWritten) {
  log::LogCapture capture;
  record_shell_operation(ReportLevel::Warning, "log.dir-unwritable", "Shell log directory is not writable",
                         {{"log.errno", "none"}});
  add_redacted_breadcrumb("shell", "ignored");
  EXPECT_THAT(capture.messages(), ElementsAre("Shell log directory is not writable [log.errno=none]"));
  EXPECT_THAT(report::process_hub().scope().breadcrumbs, IsEmpty());
}

TEST_F(ReportTest, AThrowingClientIsCaughtAndLogged) {
  auto client = bind();
  client->throw_on_capture = true;
  log::LogCapture capture;
  record_shell_operation(ReportLevel::Error, "webview.missing", "gone", {});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "gone []");
  EXPECT_EQ(records[1].level, log::Level::Error);
  EXPECT_EQ(records[1].message, "sentry capture panicked (webview.missing); the report was dropped");

  client->throw_on_capture = false;
  record_shell_operation(ReportLevel::Error, "after", "fine", {});
  EXPECT_EQ(client->events().size(), 1u);
}

TEST_F(ReportTest, BreadcrumbsAreRedactedStampedAndTrimmed) {
  ClientOptions options;
  options.max_breadcrumbs = 3;
  bind(options);
  add_redacted_breadcrumb("webview", "GET https://api.example.com/v1/me failed for alice@example.com on tab-42");
  const report::Scope first = report::process_hub().scope();
  ASSERT_EQ(first.breadcrumbs.size(), 1u);
  const Breadcrumb& b = first.breadcrumbs[0];
  EXPECT_EQ(b.type, "default");
  EXPECT_EQ(b.category, "webview");
  EXPECT_EQ(b.level, ReportLevel::Info);
  EXPECT_EQ(b.message, "GET https://api.example.com/v1/me failed for [email] on [tab]");
  EXPECT_THAT(b.data, IsEmpty());
  EXPECT_EQ(b.timestamp, clock_.now_system());

  for (const char* m : {"two", "three", "four"}) add_redacted_breadcrumb("shell", m);
  EXPECT_THAT(breadcrumb_messages(report::process_hub().scope()), ElementsAre("two", "three", "four"));
}

TEST_F(ReportTest, BeforeBreadcrumbHookCanChangeOrDrop) {
  ClientOptions options;
  options.before_breadcrumb = [](Breadcrumb b) -> std::optional<Breadcrumb> {
    if (b.category == "drop") return std::nullopt;
    if (b.category == "fail") throw std::runtime_error("hook failed");
    b.message = "hooked " + b.message.value_or("");
    return b;
  };
  bind(options);
  add_redacted_breadcrumb("shell", "kept");
  add_redacted_breadcrumb("drop", "dropped");
  add_redacted_breadcrumb("fail", "unredacted?");
  EXPECT_THAT(breadcrumb_messages(report::process_hub().scope()), ElementsAre("hooked kept"));
}

TEST_F(ReportTest, ForkedHubCopiesScopeAndLeavesTheOriginalAlone) {
  auto client = bind();
  report::process_hub().configure_scope([](report::Scope& s) { s.tags["main"] = "yes"; });
  add_redacted_breadcrumb("shell", "before fork");

  std::unique_ptr<report::Hub> forked = report::process_hub().fork();
  std::thread worker([&] {
    forked->configure_scope([](report::Scope& s) { s.tags["worker"] = "yes"; });
    forked->add_breadcrumb(crumb("w", "worker only"));
    ReportEvent event;
    event.message = "from worker";
    EXPECT_TRUE(forked->capture_event(event));
  });
  worker.join();

  const auto events = client->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tags.at("main"), "yes");
  EXPECT_EQ(events[0].tags.at("worker"), "yes");
  ASSERT_EQ(events[0].breadcrumbs.size(), 2u);
  EXPECT_EQ(report::process_hub().scope().tags.count("worker"), 0u);
  EXPECT_THAT(breadcrumb_messages(report::process_hub().scope()), ElementsAre("before fork"));
}

TEST_F(ReportTest, EventValuesWinOverScopeValues) {
  report::Scope scope;
  scope.tags = {{"a", "scope"}, {"b", "scope"}};
  scope.fingerprint = {"scope"};
  scope.breadcrumbs.push_back(crumb("", "s"));
  ReportEvent event;
  event.tags = {{"a", "event"}};
  event.fingerprint = {"event"};
  event.breadcrumbs.push_back(crumb("", "e"));
  scope.apply_to(event);
  EXPECT_EQ(event.tags.at("a"), "event");
  EXPECT_EQ(event.tags.at("b"), "scope");
  EXPECT_THAT(event.fingerprint, ElementsAre("event"));
  ASSERT_EQ(event.breadcrumbs.size(), 2u);
  EXPECT_EQ(event.breadcrumbs[0].message, "s");
}

TEST_F(ReportTest, BreadcrumbsFromManyThreadsLandInOneList) {
  ClientOptions options;
  options.max_breadcrumbs = 1000;
  auto client = bind(options);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        add_redacted_breadcrumb("shell", std::to_string(t));
        if (i % 10 == 0) record_shell_operation(ReportLevel::Info, "op", "m", {{"t", std::to_string(t)}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(report::process_hub().scope().breadcrumbs.size(), 200u);
  const auto events = client->events();
  ASSERT_EQ(events.size(), 20u);
  for (const auto& event : events) EXPECT_EQ(event.extras.size(), 1u);
}

}  // namespace
}  // namespace tessaran
