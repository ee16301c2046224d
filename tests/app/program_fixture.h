#pragma once

// The whole program on the headless desktop: temp home, a crash client whose
// envelopes land as files (so a child process that ends itself leaves them for the
// test), the shell log in the temp home, and a hook that runs once setup finished.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/events.h"
#include "app/run.h"
#include "app/window_state.h"
#include "base/lifecycle.h"
#include "base/log/report_scope.h"
#include "config/context.h"
#include "crash/crash_reporting.h"
#include "crash/report_once.h"
#include "envelope_reader.h"
#include "health/health.h"
#include "health/watchers.h"
#include "platform/headless/headless_platform.h"
#include "sync/engine/engine.h"
#include "temp_home.h"

namespace tessaran::app::testing_support {
using namespace ::tessaran::crash;

using platform::headless::HeadlessPlatform;
using platform::headless::Op;

// Every envelope becomes one file, written before send_envelope returns.
class FileTransport final : public CrashTransport {
 public:
  explicit FileTransport(std::filesystem::path folder) : folder_(std::move(folder)) {}
  void send_envelope(Envelope envelope) override { (void)send_now(envelope.bytes); }
  Result<void> send_now(const std::string& bytes) override {
    const auto n = counter_.fetch_add(1);
    std::ofstream(folder_ / (std::to_string(1000 + n) + ".envelope"), std::ios::binary) << bytes;
    return {};
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }

 private:
  std::filesystem::path folder_;
  std::atomic<int> counter_{0};
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Program {
  Program() { reset(); }
  // A program on the home another process made: the child of a "threadsafe" death test runs
  // its case anew and leaves what it writes where its parent reads.
  explicit Program(const std::filesystem::path& shared_home) : home(shared_home) { reset(); }

  void reset() {
    std::filesystem::create_directories(reports);
    health::set_main_window_guard_for_test(false);
    health::set_background_watchers_for_test(false);
    set_app_phase(AppPhase::Starting);
    reset_window_state_for_test();
    reset_run_events_for_test();
    crash::reset_report_keys_for_test();
    report::process_hub().configure_scope([](report::Scope& scope) { scope = report::Scope{}; });
  }

  // Runs with `args` after the program path; `then` runs on the main thread once
  // setup finished, and should end the run.
  RunOptions options(std::vector<std::string> args, std::function<void(framework::App&, HeadlessPlatform&)> then) {
    RunOptions options;
    options.args = {"tessaran-desktop"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = home.root();
    options.watch_session_end = false;
    options.start_reporting = [folder = reports] {
      crash::CrashOptions crash =
          crash::default_crash_options([](const char*) -> std::optional<std::string> { return {}; });
      crash.dsn = "https://0123456789abcdef0123456789abcdef@sentry.tessaran.test/43";
      crash.transport_factory = [folder](const CrashOptions&, const Dsn&) {
        // Wrapped like the program's own transport, so a capturing thread keeps its envelope.
        return std::make_shared<CapturingTransport>(std::make_shared<FileTransport>(folder));
      };
      return crash::start_crash_reporting_with(std::move(crash));
    };
    options.log_folder = [this] { return log_folder; };
    options.create_platform = [this]() -> Result<std::unique_ptr<platform::Platform>> {
      auto created = std::make_unique<HeadlessPlatform>();
      created->set_folders(home.config_home(), home.state_home(), home.root() / "Downloads", home.root());
      desktop = created.get();
      if (prepare) prepare(*created);
      return std::unique_ptr<platform::Platform>(std::move(created));
    };
    options.make_context = [] { return config::generate_context(); };
    options.after_build = [this, then](framework::App& app) {
      auto poll = std::make_shared<std::function<void()>>();
      *poll = [app, poll, then, this]() mutable {
        if (current_app_phase() != AppPhase::SetupFinished) return app.post_to_main(*poll);
        // The sync start-up's first push lands before the test counts what pages were sent;
        // the push's delivery is queued by then, and the desktop's run_until_idle drains it.
        if (auto* engine = app.try_state<sync::SyncEngine>(); engine && !engine->startup_pushed.load()) {
          return app.post_to_main(*poll);
        }
        then(app, *desktop);
        *poll = nullptr;  // breaks the cycle
      };
      app.post_to_main(*poll);
    };
    return options;
  }

  std::filesystem::path app_data() const { return home.config_home() / "com.drovane.tessaran.desktop"; }
  std::string log_text() const { return log_folder ? read_file(*log_folder / "tessaran-shell.log") : std::string(); }

  std::vector<testing::ParsedEnvelope> envelopes() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(reports)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<testing::ParsedEnvelope> out;
    for (const auto& file : files) {
      auto parsed = testing::parse_envelope(read_file(file));
      EXPECT_TRUE(parsed) << file;
      if (parsed) out.push_back(std::move(*parsed));
    }
    return out;
  }

  tessaran::testing::TempHome home;
  std::filesystem::path reports = home.root() / "reports";
  std::optional<std::filesystem::path> log_folder = home.state_home() / "tessaran" / "logs";
  std::function<void(HeadlessPlatform&)> prepare;
  HeadlessPlatform* desktop = nullptr;
};

// Runs `body` on the main thread once setup finished and always ends the run, also
// when an assertion returned early from the body; `on_exit` runs on the main thread
// just before the run is ended.
inline void run_program(Program& program, const std::function<void(framework::App&, HeadlessPlatform&)>& body,
                        const std::function<void()>& on_exit = {}) {
  bool ran = false;
  (void)run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    struct Exit {
      framework::App& app;
      const std::function<void()>& on_exit;
      ~Exit() {
        if (on_exit) on_exit();
        app.exit(0);
      }
    } exit{app, on_exit};
    ran = true;
    body(app, desktop);
  }));
  EXPECT_TRUE(ran);
}

inline constexpr const char* kExplorePage = "https://www.tessaran.com/app/explore";

// A product tab made by the shell's own command, 300 x 200 at the window's corner.
inline void create_tab(HeadlessPlatform& desktop, const std::string& label, const std::string& url = kExplorePage) {
  const nlohmann::json options = {
      {"label", label}, {"url", url}, {"nativeUserAgent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15"},
      {"x", 0},         {"y", 0},     {"width", 300},
      {"height", 200}};
  auto created = desktop.call("main", "create_tab_webview", {{"options", options}});
  ASSERT_TRUE(created.ok) << created.json_text;
}

// create_tab, then the page in it reaches the explore page.
inline void open_tab(HeadlessPlatform& desktop, const std::string& label) {
  create_tab(desktop, label);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(desktop.navigate_page(label, kExplorePage));
}

}  // namespace tessaran::app::testing_support
