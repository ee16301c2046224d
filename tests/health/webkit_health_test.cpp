// Health on WebKitGTK under the shared Xvfb: a real web process killed, stopped, or a page
// that never returns to its event loop; the program's own main loop stalled.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "base/log/log_capture.h"
#include "gtk_fixture.h"
#include "health/health.h"
#include "health_harness.h"

namespace tessaran::health::testing {
namespace {

using namespace platform::gtk::testing_support;

// The web processes this test program started (WebKit names them WebKitWebProcess).
std::set<pid_t> web_processes() {
  std::set<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && name.starts_with("WebKitWebProces") && state != 'Z') out.insert(pid);
  }
  closedir(proc);
  return out;
}

class HealthOnWebKit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no Xvfb to run the GTK backend on");
    platform::gtk::GtkPlatformOptions options;
    options.data_dir = home_.root() / "webview";
    options.identifier = "tessaran-health-test";
    auto created = platform::gtk::GtkPlatform::create(options);
    ASSERT_TRUE(created) << created.error();
    platform_ = std::move(*created);

    HealthNeighbours n = default_neighbours();
    n.is_product_tab_label = test_tab_label;
    n.restart = [this](const framework::App&) -> Result<void> {
      ++restarts_;
      return {};
    };
    n.end_process = [](int code) { ADD_FAILURE() << "the process would end with " << code; };
    framework::AppBuilder builder;
    builder.identifier("com.example.health");
    install_health(builder, std::move(n));
    auto built = std::move(builder).build(*platform_);
    ASSERT_TRUE(built) << built.error().text;
    app_.emplace(*built);
    app_->start();
    pump_until([] { return false; }, 0s);
    app_->listen("tessaran://tab-webview-terminated",
                 [this](const framework::Event& event) { events_.push_back(event.payload); });
  }
  void TearDown() override {
    // The main window's guard thread keeps a handle for its whole wait: the run ends first.
    if (app_) app_->stop();
    app_.reset();
    platform_.reset();
  }

  framework::WebviewHandlers counting_loads(const std::string& label) {
    framework::WebviewHandlers handlers;
    handlers.on_page_load = [this, label](framework::App&, const std::string&, platform::LoadState state,
                                          const std::string&) {
      if (state == platform::LoadState::Finished) ++loads_[label];
    };
    return handlers;
  }

  // Opens `main` and the tab `home`; gives each one's web process.
  void open(const std::string& tab_page, pid_t& main_pid, pid_t& tab_pid) {
    platform::WindowSpec main;
    main.webview.label = "main";
    main.webview.url = "data:text/html,<title>shell</title>";
    main.inner_size = {800, 600};
    ASSERT_TRUE(app_->create_window(main, counting_loads("main")));
    ASSERT_TRUE(pump_until([&] { return loads_["main"] > 0 && web_processes().size() == 1; }));
    main_pid = *web_processes().begin();
    platform::ChildWebviewSpec tab;
    tab.webview.label = "home";
    tab.webview.url = tab_page;
    tab.bounds = {0, 0, 800, 600};
    ASSERT_TRUE(app_->add_child_webview("main", tab, counting_loads("home")));
    ASSERT_TRUE(pump_until([&] { return loads_["home"] > 0 && web_processes().size() == 2; }));
    auto all = web_processes();
    all.erase(main_pid);
    tab_pid = *all.begin();
    for (const char* label : {"main", "home"}) start_webview_process_watcher(*app_, label);
    sync_watched_webview_labels(*app_, app_->webview_labels());
    pump_until([] { return false; }, 0s);
  }

  HealthState& state() { return app_->state<HealthState>(); }

  tessaran::testing::TempHome home_;
  log::LogCapture log_;
  std::unique_ptr<platform::gtk::GtkPlatform> platform_;
  std::optional<framework::App> app_;
  std::vector<framework::Json> events_;
  std::map<std::string, int> loads_;
  int restarts_ = 0;
};

// A web process held stopped (SIGSTOP) until `resume` or the end of the scope, so a failed
// case leaves no process stopped.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid) : pid_(pid) { stopped_ = kill(pid_, SIGSTOP) == 0; }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  ~StoppedProcess() { resume(); }
  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) (void)kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

std::vector<std::string> messages_starting(const log::LogCapture& log, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& message : log.messages()) {
    if (message.starts_with(prefix)) out.push_back(message);
  }
  return out;
}

TEST_F(HealthOnWebKit, WebProcessKilledTabIsHandedToTheShellWindow) {
  pid_t main_pid = 0;
  pid_t tab_pid = 0;
  open("data:text/html,<title>tab</title>", main_pid, tab_pid);
  ASSERT_EQ(kill(tab_pid, SIGKILL), 0);
  ASSERT_TRUE(pump_until([&] { return !events_.empty(); }));
  EXPECT_EQ(events_[0], (framework::Json{{"recoveryExhausted", false}, {"tabId", "home"}}));
  EXPECT_THAT(messages_starting(log_,
                                "Product webview terminated [detail=the WebView2 process failed "
                                "(RenderProcessExited) visibility=visible webview.age_seconds="),
              ::testing::SizeIs(1));
}

TEST_F(HealthOnWebKit, WebProcessKilledShellWindowReloads) {
  pid_t main_pid = 0;
  pid_t tab_pid = 0;
  open("data:text/html,<title>tab</title>", main_pid, tab_pid);
  const int before = loads_["main"];
  ASSERT_EQ(kill(main_pid, SIGKILL), 0);
  ASSERT_TRUE(pump_until([&] { return loads_["main"] > before; }));
  EXPECT_THAT(messages_starting(log_,
                                "Shell webview terminated [detail=the WebView2 process failed "
                                "(RenderProcessExited) visibility=visible view=main"),
              ::testing::SizeIs(1));
}

TEST_F(HealthOnWebKit, HungPageIsReportedThenRecoveredOnce) {
  pid_t main_pid = 0;
  pid_t tab_pid = 0;
  open("data:text/html,<title>busy</title><script>setTimeout(() => { for (;;) {} }, 200)</script>", main_pid, tab_pid);
  // The backend's pings (every 5 s) find the page stuck; recovery needs an episode of 10 s.
  auto recovered = [&] { return !messages_starting(log_, "Product webview terminated").empty(); };
  ASSERT_TRUE(pump_until(recovered, 90s));
  EXPECT_THAT(messages_starting(log_, "Webview renderer stopped answering [view=home"),
              ::testing::Not(::testing::IsEmpty()));
  EXPECT_THAT(messages_starting(log_, "Product webview terminated [detail=the renderer stayed unresponsive for "),
              ::testing::SizeIs(1));
  ASSERT_TRUE(pump_until([&] { return !web_processes().contains(tab_pid); }));
  pump_until([] { return false; }, 2s);  // the termination report, were it counted again, comes within this
  std::lock_guard lock(state().ledger_mutex);
  EXPECT_EQ(state().ledger.failures["home"].failure_count, 1U);
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_EQ(events_[0], (framework::Json{{"recoveryExhausted", false}, {"tabId", "home"}}));
}

// A busy machine: the renderer stops answering, then the program's own main loop stalls
// for 30 s as well (a thrashing machine, a suspend). The first tick after the stall is late:
// what went unanswered meanwhile is no hang, and the renderer that answers once both run
// again keeps its page.
TEST_F(HealthOnWebKit, AStallOfTheProgramItselfIsNoHangOfItsRenderer) {
  pid_t main_pid = 0;
  pid_t tab_pid = 0;
  open("data:text/html,<title>tab</title>", main_pid, tab_pid);
  StoppedProcess renderer(tab_pid);
  ASSERT_TRUE(renderer.stopped());
  ASSERT_TRUE(
      pump_until([&] { return !messages_starting(log_, "Webview renderer stopped answering [view=home").empty(); }));
  std::this_thread::sleep_for(30s);  // the main loop stalls
  pump_until([] { return false; }, 1s);
  renderer.resume();
  pump_until([] { return false; }, 12s);  // two ticks on time, were a hang counted, recover within this
  EXPECT_THAT(messages_starting(log_, "Product webview terminated"), ::testing::IsEmpty());
  EXPECT_TRUE(web_processes().contains(tab_pid));
  EXPECT_TRUE(events_.empty());
}

// The same stall, but the renderer stays stopped after it: it is recovered, counted from
// the first tick on time after the stall, not from before it.
TEST_F(HealthOnWebKit, AfterAStallOfTheProgramTheCountOfAHungRendererStartsAgain) {
  pid_t main_pid = 0;
  pid_t tab_pid = 0;
  open("data:text/html,<title>tab</title>", main_pid, tab_pid);
  StoppedProcess renderer(tab_pid);
  ASSERT_TRUE(renderer.stopped());
  ASSERT_TRUE(
      pump_until([&] { return !messages_starting(log_, "Webview renderer stopped answering [view=home").empty(); }));
  std::this_thread::sleep_for(30s);  // the main loop stalls
  ASSERT_TRUE(pump_until([&] { return !messages_starting(log_, "Product webview terminated").empty(); }, 90s));
  // Counted from the first notice on time after the stall: the episode is shorter than the
  // stall (three notices at the least; a loaded machine may make one more tick late).
  const auto terminated = messages_starting(log_, "Product webview terminated");
  ASSERT_EQ(terminated.size(), 1u);
  std::smatch found;
  const std::regex episode("unresponsive for ([0-9]+)s across ([0-9]+) notices");
  ASSERT_TRUE(std::regex_search(terminated.front(), found, episode)) << terminated.front();
  EXPECT_LT(std::stoi(found[1].str()), 30) << terminated.front();
  EXPECT_GE(std::stoi(found[2].str()), 3) << terminated.front();
  ASSERT_TRUE(pump_until([&] { return !web_processes().contains(tab_pid); }));
}

// A renderer stopped while the program runs on time is hung: recovered once, as a page that
// never returns to its event loop.
TEST_F(HealthOnWebKit, ARendererStoppedAloneIsRecovered) {
  pid_t main_pid = 0;
  pid_t tab_pid = 0;
  open("data:text/html,<title>tab</title>", main_pid, tab_pid);
  StoppedProcess renderer(tab_pid);
  ASSERT_TRUE(renderer.stopped());
  ASSERT_TRUE(pump_until([&] { return !messages_starting(log_, "Product webview terminated").empty(); }, 90s));
  EXPECT_THAT(messages_starting(log_, "Product webview terminated [detail=the renderer stayed unresponsive for "),
              ::testing::SizeIs(1));
  ASSERT_TRUE(pump_until([&] { return !web_processes().contains(tab_pid); }));
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_EQ(events_[0], (framework::Json{{"recoveryExhausted", false}, {"tabId", "home"}}));
}

}  // namespace
}  // namespace tessaran::health::testing
