// One start of the whole program on the headless desktop, for startup_bench: runs
// setup, writes "setup-finished <microseconds since run_app's start>" to stdout and exits.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/run.h"
#include "base/lifecycle.h"
#include "config/context.h"
#include "crash/crash_reporting.h"
#include "platform/headless/headless_platform.h"

namespace {

// Reports stay in the process: a benchmark never reaches a service.
class DroppingTransport final : public tessaran::crash::CrashTransport {
 public:
  void send_envelope(tessaran::crash::Envelope) override {}
  tessaran::Result<void> send_now(const std::string&) override { return {}; }
  // Both waits answer at once, so reporting adds no delay when the process ends.
  bool flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaran;
  if (argc < 2) return 2;
  // The run's config, state, logs and downloads all go under this folder, which the caller
  // supplies and removes.
  const std::filesystem::path root = argv[1];
  app::RunOptions options;
  options.args = {argv[0]};
  options.cwd = root;
  options.watch_session_end = false;
  options.start_reporting = [] {
    // The lookup answers every name with no value, so no setting can come in through it.
    auto crash = crash::default_crash_options([](const char*) -> std::optional<std::string> { return {}; });
    crash.transport_factory = [](const crash::CrashOptions&, const crash::Dsn&) {
      return std::make_shared<DroppingTransport>();
    };
    return crash::start_crash_reporting_with(std::move(crash));
  };
  options.log_folder = [root] { return std::optional<std::filesystem::path>(root / "logs"); };
  options.create_platform = [root]() -> Result<std::unique_ptr<platform::Platform>> {
    auto desktop = std::make_unique<platform::headless::HeadlessPlatform>();
    desktop->set_folders(root / "config", root / "state", root / "Downloads", root);
    return std::unique_ptr<platform::Platform>(std::move(desktop));
  };
  options.make_context = [] { return config::generate_context(); };
  options.after_build = [](framework::App& app) {
    // The shared pointer lets the function post itself again. It also makes the function own
    // itself, a cycle that is broken by clearing *poll once setup has finished.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [app, poll]() mutable {
      // Posting again instead of waiting here leaves the main thread free to carry on with the
      // setup.
      if (tessaran::current_app_phase() != tessaran::AppPhase::SetupFinished) return app.post_to_main(*poll);
      auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                          tessaran::process_start_instant());
      std::printf("setup-finished %lld\n", static_cast<long long>(micros.count()));
      // Stdout is a pipe here and so fully buffered. Without the flush the line would leave only
      // at exit, and the reader, which stops its clock at the newline, would count the shutdown
      // too.
      std::fflush(stdout);
      *poll = nullptr;
      app.exit(0);
    };
    app.post_to_main(*poll);
  };
  app::end_process_after(app::run_app(std::move(options)));
}
