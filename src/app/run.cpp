#include "app/run.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include "app/command_line.h"
#include "app/events.h"
#include "app/hand_over.h"
#include "app/log_plugin.h"
#include "app/process_exit.h"
#include "app/runtime_check.h"
#include "app/session_bus.h"
#include "base/background_threads.h"
#include "base/lifecycle.h"
#include "base/log/log.h"
#include "base/log/shell_log_location.h"
#include "base/reply.h"
#include "base/system_call.h"
#include "base/threads.h"
#include "crash/crash.h"
#include "platform/single_instance.h"
#include "session/session.h"
#include "sync/sync.h"

namespace tessaran::app {

namespace {

// How long the end of a run waits for background threads (a network call at most) and for
// the other holders of the application to let go.
struct EndLimits {
  std::chrono::milliseconds background_threads;
  std::chrono::milliseconds application_handles;
};
constexpr EndLimits kQuitLimits{std::chrono::seconds(10), std::chrono::seconds(5)};
// The session is going away: its manager kills what lingers a few seconds later, so the
// run ends in the same order with less patience, and the whole end has a limit of its own.
constexpr EndLimits kSessionEndLimits{std::chrono::seconds(2), std::chrono::seconds(1)};
constexpr std::chrono::seconds kSessionEndTeardownLimit{5};
constexpr std::string_view kLogPluginFailurePrefix = "failed to initialize plugin `log`: ";
constexpr std::string_view kEventLoopPanicFormat =
    "gtk: opening the display for the event loop failed after {} attempts: {} (Tessaran local "
    "patch, Sentry "
    "TESSARAN-DESKTOP-1)";

// The backend as the framework sees it, keeping the host the framework installs so
// that the end of the session can be told to it like any backend would.
class HostTap final : public platform::Platform {
 public:
  explicit HostTap(std::unique_ptr<platform::Platform> inner) : inner_(std::move(inner)) {}
  // Tasks still queued in the backend may hold the last handle to the application,
  // whose end tells us to forget the host: the backend goes first, while we live.
  ~HostTap() override { end_desktop(); }
  HostTap(const HostTap&) = delete;
  HostTap& operator=(const HostTap&) = delete;

  platform::EventLoop& loop() override { return inner_->loop(); }
  platform::WindowSystem& windows() override { return inner_->windows(); }
  platform::WebviewSystem& webviews() override { return inner_->webviews(); }
  platform::Shell& shell() override { return inner_->shell(); }
  platform::System& system() override { return inner_->system(); }

  // The desktop's windows, webviews and pages go, with the tasks still queued in it.
  // Main thread, after the loop ended.
  void end_desktop() {
    closing_ = true;
    inner_.reset();
  }

  // Main thread.
  void end_session() {
    set_session_end_cause(kSigtermCause);
    if (host_ != nullptr) host_->on_session_end();
  }

 private:
  bool on_main_thread() const override { return inner_->loop().is_main_thread(); }
  void do_set_host(platform::PlatformHost* host) override {
    if (closing_) return;
    host_ = host;
    inner_->set_host(host);
  }
  // The inner backend's entry checks the call again, in the same words.
  Result<void> do_register_uri_scheme(const std::string& scheme, const platform::SchemeOptions& options) override {
    return inner_->register_uri_scheme(scheme, options);
  }

  std::unique_ptr<platform::Platform> inner_;
  platform::PlatformHost* host_ = nullptr;
  bool closing_ = false;
};

// SIGTERM is how the desktop session (or the system) ends us. The handler only writes
// one byte to a pipe; a thread turns it into the session end on the main thread.
int g_session_end_pipe[2] = {-1, -1};

// The backend of the run in progress; cleared on the main thread before it goes away.
std::mutex g_tap_mutex;
HostTap* g_tap = nullptr;

extern "C" void on_terminate_signal(int) {
  const sys::KeepErrno keep;
  const char byte = 1;
  (void)!::write(g_session_end_pipe[1], &byte, 1);
}

void end_session_on_main() {
  HostTap* tap = nullptr;
  {
    std::lock_guard lock(g_tap_mutex);
    tap = g_tap;
  }
  if (tap != nullptr) tap->end_session();
}

// Installed once per process; each run then points it at its own backend.
void watch_session_end() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  if (::pipe2(g_session_end_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_terminate_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0) return;
  auto thread = threads::spawn_named_thread("session-end-watch", [] {
    for (;;) {
      char byte = 0;
      const auto got = sys::retrying([&] { return ::read(g_session_end_pipe[0], &byte, 1); });
      if (!got || *got != 1) return;
      std::lock_guard lock(g_tap_mutex);
      if (g_tap != nullptr) g_tap->loop().post(end_session_on_main);
    }
  });
  if (thread) thread->detach();
}

// Points the session-end watch at a run's backend for as long as the object lives.
class SessionEndWatch {
 public:
  explicit SessionEndWatch(HostTap* tap) : active_(tap != nullptr) {
    if (!active_) return;
    watch_session_end();
    std::lock_guard lock(g_tap_mutex);
    g_tap = tap;
  }
  ~SessionEndWatch() {
    if (!active_) return;
    std::lock_guard lock(g_tap_mutex);
    g_tap = nullptr;
  }
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

 private:
  bool active_;
};

std::string plugin_cause(const framework::BuildError& error) {
  std::string_view text = error.text;
  if (text.starts_with(kLogPluginFailurePrefix)) text.remove_prefix(kLogPluginFailurePrefix.size());
  return std::string(text);
}

}  // namespace

Result<std::unique_ptr<platform::Platform>> create_event_loop_with_retries(
    const PlatformFactory& create, const std::function<void(std::chrono::milliseconds)>& pause) {
  std::string last_error;
  for (int attempt = 1; attempt <= kEventLoopAttempts; ++attempt) {
    auto created = create();
    if (created) return created;
    last_error = created.error().empty() ? std::string("no error code") : created.error();
    if (attempt < kEventLoopAttempts) pause(std::chrono::milliseconds(20 * attempt));
  }
  return fail(fmt::format(kEventLoopPanicFormat, kEventLoopAttempts, last_error));
}

Result<crash::CrashGuard> start_crash_reporting_for_run() {
  auto guard = crash::start_crash_reporting();
  if (!guard) return guard;
  if (auto folder = crash::crash_outbox_dir()) {
    (void)crash::spawn_pending_crash_upload(guard->shared_client(), *folder);
    (void)crash::install_crash_capture(guard->shared_client(), *folder);
  }
  return guard;
}

namespace {

int run_on_desktop(RunOptions& options, const std::optional<std::filesystem::path>& log_folder);

// A second start hands over here, before crash reporting, the toolkit, WebKit or D-Bus
// start: it gives its exit code. The first start keeps its claim for the desktop.
std::optional<int> hand_over_to_running_instance(const RunOptions& options, std::string_view identifier,
                                                 const std::optional<std::filesystem::path>& log_folder) {
  // Without a private folder, or when the lock cannot be settled, the desktop's own
  // acquire tries again and says why.
  auto paths = platform::single_instance_paths(identifier);
  if (!paths) return std::nullopt;
  auto acquired = platform::acquire_single_instance(*paths);
  if (!acquired) return std::nullopt;
  if (auto* primary = std::get_if<std::unique_ptr<platform::PrimaryInstance>>(&*acquired)) {
    platform::keep_early_claim(std::move(*primary));
    return std::nullopt;
  }
  return hand_over_start(std::get<platform::SecondaryInstance>(*acquired), options.args, options.cwd, log_folder);
}

// Says that no display could be opened and how to run the program.
int refuse_without_display(const RunOptions& options, std::string_view reason) {
  // The claim goes, so that its socket does not outlive this start.
  (void)platform::take_early_claim();
  const std::string text = no_display_text(reason, options.args.empty() ? "" : options.args.front());
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  return kUsageExitCode;
}

}  // namespace

int run_app(RunOptions options) {
  (void)process_start_instant();
  threads::set_current_thread_name("main");
  // A fatal panic below the program ends the way the program's own do.
  threads::set_fatal_panic_handler([](std::string_view what) { panic_now(std::string(what)); });

  const auto log_folder = options.log_folder ? options.log_folder() : log::shell_log_folder();
  if (options.early_start_identifier) {
    if (auto answered = answer_command_line(options.args, stdout)) return *answered;
    if (auto handed = hand_over_to_running_instance(options, *options.early_start_identifier, log_folder)) {
      return *handed;
    }
    if (auto reason = missing_display_reason()) return refuse_without_display(options, *reason);
    // Before the toolkit, so that GIO never autolaunches a bus that outlives the run.
    (void)start_private_session_bus_if_missing();
  }

  auto guard = options.start_reporting ? options.start_reporting() : start_crash_reporting_for_run();
  if (!guard) panic_now(guard.error());

  return run_on_desktop(options, log_folder);
}

namespace {

// The desktop has stopped delivering events; what the run made ends in this order: the
// pages and webviews (the backend), the background threads, then the application: the
// handlers of its webviews, menus and events, its plugins, then its states, those that
// talk to the pages first and the engines last (sync, export, scrub, media server; see
// end_last in build_app). The runtime's pools are the process's: a job of the run still
// on them holds the application weakly, or ends it when it ends.
void end_run(HostTap& platform, framework::App app, const EndLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  // A worker waiting for the session's cookies would wait for a loop that has ended.
  session::end_cookie_jar_reads();
  platform.end_desktop();
  // The engine's tasks are told to end now and wind down while the threads and handles
  // below are waited for (a resume of many pending uploads held the end 5 s); the engine
  // waits for them when it ends, last.
  if (auto* engine = app.try_state<sync::SyncEngine>()) sync::begin_engine_end(*engine);
  // Threads the run started may still use the app's states, the clock, the log and crash
  // reporting: asked to stop, they end before the states do. The desktop is gone already,
  // so one waiting on a main-thread task it had queued has been let go.
  if (!threads::stop_background_threads(limits.background_threads)) {
    log::warn(log::kRootTarget, "run: {} background thread(s) still running at exit",
              threads::background_threads_running());
  }
  // The last handle goes here, on the main thread: a job of the run still holding one
  // (a picker's, a request's) is waited for a little.
  if (!app.end_weak_handles(limits.application_handles)) {
    log::warn(log::kRootTarget, "run: the application is still held after the run; it ends with its last holder");
  }
  { const framework::App last = std::move(app); }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info(log::kRootTarget, "run: ended in order ({} ms after the loop returned)", took.count());
}

// While the session ends, an end of the run that overruns its limit ends the process
// instead: the session's manager would kill it anyway, without the crash reports.
class TeardownLimit {
 public:
  explicit TeardownLimit(std::chrono::milliseconds limit) {
    auto [done, waited] = reply::channel<bool>();
    done_.emplace(std::move(done));
    auto thread = threads::spawn_named_thread("end-limit", [waited = std::move(waited), limit] {
      const auto outcome = waited.wait_for(limit);
      if (outcome || outcome.error() != reply::NoReply::TimedOut) return;
      log::warn(log::kRootTarget, "run: the end of the run took over {} ms while the session ends; exiting now",
                limit.count());
      end_process(0, std::chrono::milliseconds(500));
    });
    if (thread) thread_.emplace(std::move(*thread));
  }
  ~TeardownLimit() {
    done_.reset();
    if (thread_) (void)thread_->join();
  }
  TeardownLimit(const TeardownLimit&) = delete;
  TeardownLimit& operator=(const TeardownLimit&) = delete;

 private:
  std::optional<reply::Sender<bool>> done_;
  std::optional<threads::NamedThread<void>> thread_;
};

// The desktop and the app live only here: both are gone when it returns.
int run_on_desktop(RunOptions& options, const std::optional<std::filesystem::path>& log_folder) {
  bool no_display = false;
  auto created = create_event_loop_with_retries(
      [&]() {
        auto made = options.create_platform();
        no_display = !made && made.error() == platform::kNoDisplayError;
        return made;
      },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  if (!created && no_display && options.early_start_identifier) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string named = display != nullptr && display[0] != '\0' ? display : (wayland ? wayland : "");
    return refuse_without_display(options, fmt::format("the display \"{}\" did not answer", named));
  }
  if (!created) panic_now(created.error());
  HostTap platform(std::move(*created));
  std::optional<SessionEndWatch> session_end(std::in_place, options.watch_session_end ? &platform : nullptr);

  BuildInputs inputs{
      .log_folder = log_folder, .args = options.args, .cwd = options.cwd, .make_context = options.make_context};
  auto built = build_app(platform, inputs);
  if (!built && built.error().plugin == kLogPluginName) {
    record_shell_operation(ReportLevel::Warning, "log.plugin-init",
                           "Log plugin failed to initialize; continuing without a log file",
                           {{"log.dir", log_folder ? log::display_log_dir(*log_folder) : std::string("none")},
                            {"log.plugin_error", plugin_cause(built.error())}});
    log::set_shell_log_disabled();
    inputs.log_folder = std::nullopt;
    built = build_app(platform, inputs);
  }
  if (!built) {
    if (check_webview_runtime(built.error().text)) show_fatal_error_dialog(platform, built.error().text);
    panic_now("error while building Tessaran Desktop: " + built.error().text);
  }

  framework::App app = std::move(*built);
  if (options.after_build) options.after_build(app);
  const int code = app.run();
  // A session end during the teardown finds no backend to tell: the run is ending anyway.
  session_end.reset();
  if (session_ended()) {
    const TeardownLimit limit(kSessionEndTeardownLimit);
    end_run(platform, std::move(app), kSessionEndLimits);
  } else {
    end_run(platform, std::move(app), kQuitLimits);
  }
  return code;
}

}  // namespace

// A session going away leaves the crash reports less time.
void end_process_after(int code) {
  end_process(code, session_ended() ? std::chrono::seconds(1) : std::chrono::seconds(2));
}

}  // namespace tessaran::app
