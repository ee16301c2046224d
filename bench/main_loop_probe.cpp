// The real program's main loop with a large sync ledger: the whole program (run_app, setup,
// the command table) on the headless desktop, with a ledger of ROWS entries in FOLDERS
// linked folders. main_loop_probe_gtk is the same program on GTK and WebKitGTK under an Xvfb
// of its own: every turn of the real main loop is timed, from the poll's wake-up to the next
// poll, and the Sync pane's page asks its reads itself, as it does when it loads. Once setup finished it opens the Sync
// pane ("sync_open_window") and asks what the pane asks when it loads ("sync_get_state" with "sync_get_activity", limit
// 50) from the Preferences window, again as soon as both answered, every 100 ms at most, while the start-up count runs
// and after, for SECONDS. Every main-loop task's duration is recorded; it prints the setup task (which holds the first
// window) and, from the end of setup on, the longest task, the 99th percentile and the slowest tasks, and how long the
// pane's two reads took to answer.
//
//   ./main_loop_probe [--rows 10000000] [--folders 1] [--seconds 60] [--runs 1] [--ledger FILE]
//   ./main_loop_probe_gtk ... [--bare-x]
//
// The ledger is made once per size and schema and kept in /tmp (tessaran-probe-ledger-*);
// each run starts on a fresh copy of it. --ledger starts from another file instead (one an
// older build made, to time the first start after an upgrade).

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/run.h"
#include "base/lifecycle.h"
#include "config/context.h"
#include "crash/crash_reporting.h"
#include "platform/headless/headless_platform.h"
#include "sync/sync.h"

#if TESSARAN_PROBE_GTK
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>

#include "base/runtime.h"
#include "platform/gtk/gtk_platform.h"
#include "tabs/tab_creation.h"
#include "tabs/tabs.h"
#include "xvfb.h"
#endif

namespace {

namespace stdfs = std::filesystem;
using namespace tessaran;
using Clock = std::chrono::steady_clock;

constexpr const char* kIdentifier = "com.drovane.tessaran.desktop";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "main_loop_probe: %s\n", why.c_str());
  std::exit(2);
}

struct Options {
  std::int64_t rows = 1'000'000;
  int folders = 1;
  int seconds = 60;
  int runs = 1;
  std::string ledger;
  bool bare_x = false;  // GTK: no stand-in window-manager check window
};

class DroppingTransport final : public crash::CrashTransport {
 public:
  void send_envelope(crash::Envelope) override {}
  Result<void> send_now(const std::string&) override { return {}; }
  bool flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }
};

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error != nullptr ? error : "?";
    sqlite3_free(error);
    die(fmt::format("{}: {}", sql.substr(0, 80), text));
  }
}

// A ledger of `rows` entries spread over F0..F<folders-1>: downloads done (a few failed and
// evicted), one in ten a pending upload, 16 downloads a previous run left in progress, and
// 500 activity rows. Made by this build's schema preparation, kept per size and schema.
stdfs::path ledger_template(const Options& options) {
  const stdfs::path file = fmt::format("/tmp/tessaran-probe-ledger-v{}-{}-{}.sqlite", sync::kLedgerSchemaVersion,
                                       options.rows, options.folders);
  // A template another run cut short (or made beside this one) has fewer rows: made again.
  if (stdfs::exists(file)) {
    std::int64_t rows = -1;
    if (auto conn = sqlite::Connection::open(file, SQLITE_OPEN_READONLY)) {
      if (auto counted =
              sqlite::query_row<std::int64_t>(*conn, "SELECT count(*) FROM entries", {},
                                              [](const sqlite::Statement& row) { return sqlite::row_get_int(row, 0); }))
        rows = *counted;
    }
    if (rows == options.rows) return file;
  }
  // Each run makes its own: two probes never write one file.
  const stdfs::path making = fmt::format("{}.making-{}", file.string(), ::getpid());
  stdfs::remove(making);
  std::fprintf(stderr, "main_loop_probe: making %s (once)\n", file.c_str());
  {
    auto conn = sqlite::Connection::open(making, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!conn) die(conn.error());
    exec(conn->raw(), "PRAGMA journal_mode=WAL");
    if (auto prepared = sync::prepare_ledger_schema(*conn); !prepared) die(prepared.error());
    exec(conn->raw(), "BEGIN");
    exec(conn->raw(), fmt::format(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1)
INSERT INTO entries (folder_reference, direction, creation_sqid, family_uuid, local_rel_path, size, state,
                     created_at, updated_at)
SELECT 'F' || (i % {1}), CASE WHEN i % 10 = 9 THEN 'up' ELSE 'down' END, printf('c%010d', i),
       CASE WHEN i % 10 = 9 THEN printf('u%010d', i) END, printf('d%03d/f%010d.jpg', (i / {1}) % 100, i),
       1000 + i % 5000,
       CASE WHEN i % 10 = 9 THEN 'pending' WHEN i % 50 = 0 THEN 'failed' WHEN i % 50 = 1 THEN 'evicted'
            WHEN i < 16 * 10 AND i % 10 = 2 THEN 'in_progress' ELSE 'done' END,
       1700000000, 1700000000
FROM n)sql",
                                  options.rows, options.folders));
    exec(conn->raw(), R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
INSERT INTO activity (folder_reference, kind, file_name, detail, at)
SELECT 'F0', CASE WHEN i % 7 = 0 THEN 'error' ELSE 'downloaded' END, printf('f%010d.jpg', i),
       CASE WHEN i % 7 = 0 THEN 'the server answered 500' END, 1700000000 + i FROM n)sql");
    exec(conn->raw(), "COMMIT");
    exec(conn->raw(), "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  stdfs::rename(making, file);
  return file;
}

struct Sample {
  double at_ms = 0;  // since the end of setup
  double took_ms = 0;
  bool opens_pane = false;  // the task that opened the Sync pane's window
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

#if TESSARAN_PROBE_GTK
// One turn of the GTK main loop: from the poll's return to the next poll (the sources'
// prepare, check and dispatch in between).
std::function<void(Clock::duration)> g_turn_timer;
GPollFunc g_system_poll = nullptr;
std::optional<Clock::time_point> g_woke;

gint timed_poll(GPollFD* fds, guint count, gint timeout) {
  if (g_woke && g_turn_timer) g_turn_timer(Clock::now() - *g_woke);
  const gint ready = g_system_poll(fds, count, timeout);
  g_woke = Clock::now();
  return ready;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// The pane's reads as its page asks them: each call the Preferences window's page makes of
// "sync_get_state" or "sync_get_activity" is timed from its arrival to its answer.
struct PaneReads {
  std::mutex mutex;
  Clock::time_point setup_end;
  bool recording = false;
  std::vector<std::pair<double, double>> state;     // (asked at since setup, answered after), ms
  std::vector<std::pair<double, double>> activity;  // the same
  int failed = 0;
};

// Every notice of the backend goes to the application's host; the pane's reads are timed.
class CountingHost final : public platform::PlatformHost {
 public:
  CountingHost(platform::PlatformHost* inner, std::shared_ptr<PaneReads> reads)
      : inner_(inner), reads_(std::move(reads)) {}
  void on_window_event(const std::string& label, platform::WindowEvent& event) override {
    inner_->on_window_event(label, event);
  }
  bool on_navigation(const platform::NavigationRequest& request) override { return inner_->on_navigation(request); }
  void on_new_window_requested(const std::string& label, const std::string& url) override {
    inner_->on_new_window_requested(label, url);
  }
  void on_page_load(const std::string& label, platform::LoadState state, const std::string& url) override {
    inner_->on_page_load(label, state, url);
  }
  bool on_page_load_failed(const std::string& label, const std::string& url, const std::string& error) override {
    return inner_->on_page_load_failed(label, url, error);
  }
  void on_title_changed(const std::string& label, const std::string& title) override {
    inner_->on_title_changed(label, title);
  }
  void on_process_terminated(const std::string& label, platform::ProcessTerminationReason reason) override {
    inner_->on_process_terminated(label, reason);
  }
  void on_responsiveness_changed(const std::string& label, platform::Responsiveness responsiveness) override {
    inner_->on_responsiveness_changed(label, responsiveness);
  }
  bool on_download_requested(const std::string& label, const std::string& url) override {
    return inner_->on_download_requested(label, url);
  }
  platform::DownloadDecision on_download_destination(const platform::DownloadRequest& request) override {
    return inner_->on_download_destination(request);
  }
  void on_download_finished(const platform::DownloadFinished& finished) override {
    inner_->on_download_finished(finished);
  }
  void on_ipc_message(platform::IpcMessage message) override {
    const bool state = message.command == "sync_get_state";
    if ((state || message.command == "sync_get_activity") && message.webview_label == "preferences") {
      const auto asked = Clock::now();
      message.reply = [reads = reads_, asked, state, reply = std::move(message.reply)](platform::IpcAnswer answer) {
        {
          std::lock_guard lock(reads->mutex);
          if (reads->recording) {
            auto& list = state ? reads->state : reads->activity;
            list.emplace_back(ms(asked - reads->setup_end), ms(Clock::now() - asked));
            if (!answer.ok) ++reads->failed;
          }
        }
        reply(std::move(answer));
      };
    }
    inner_->on_ipc_message(std::move(message));
  }
  void on_scheme_request(const std::string& scheme, platform::SchemeRequest request,
                         platform::SchemeResponder responder) override {
    inner_->on_scheme_request(scheme, std::move(request), std::move(responder));
  }
  void on_menu_event(const std::string& id) override { inner_->on_menu_event(id); }
  void on_quit_requested() override { inner_->on_quit_requested(); }
  void on_tray_event(const std::string& id, const std::string& kind) override { inner_->on_tray_event(id, kind); }
  void on_notification_action(const platform::Json& extra) override { inner_->on_notification_action(extra); }
  void on_second_instance(const std::vector<std::string>& args, const stdfs::path& cwd) override {
    inner_->on_second_instance(args, cwd);
  }
  void on_system_resume() override { inner_->on_system_resume(); }
  void on_session_end() override { inner_->on_session_end(); }

 private:
  platform::PlatformHost* inner_;
  std::shared_ptr<PaneReads> reads_;
};

// The GTK backend as the program sees it, with the application's host wrapped.
class CountingTap final : public platform::Platform {
 public:
  CountingTap(std::unique_ptr<platform::Platform> inner, std::shared_ptr<PaneReads> reads)
      : inner_(std::move(inner)), reads_(std::move(reads)) {}
  ~CountingTap() override { inner_.reset(); }
  CountingTap(const CountingTap&) = delete;
  CountingTap& operator=(const CountingTap&) = delete;

  platform::EventLoop& loop() override { return inner_->loop(); }
  platform::WindowSystem& windows() override { return inner_->windows(); }
  platform::WebviewSystem& webviews() override { return inner_->webviews(); }
  platform::Shell& shell() override { return inner_->shell(); }
  platform::System& system() override { return inner_->system(); }

 private:
  bool on_main_thread() const override { return inner_->loop().is_main_thread(); }
  void do_set_host(platform::PlatformHost* host) override {
    host_.reset();
    if (host != nullptr) host_ = std::make_unique<CountingHost>(host, reads_);
    inner_->set_host(host_.get());
  }
  Result<void> do_register_uri_scheme(const std::string& scheme, const platform::SchemeOptions& options) override {
    return inner_->register_uri_scheme(scheme, options);
  }

  std::unique_ptr<platform::Platform> inner_;
  std::shared_ptr<PaneReads> reads_;
  std::unique_ptr<CountingHost> host_;
};

// A desktop session's window manager announces itself with a check window, which GDK looks
// up once. On a bare X server there is none, and GDK 3 then asks the server again at every
// frame (twice, a round trip each that waits for the server to finish drawing). The
// stand-in is only that announcement: it supports no hint, so GDK behaves as without a
// window manager, minus the round trips. --bare-x leaves it out.
class WindowManagerCheck {
 public:
  explicit WindowManagerCheck(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (x_ == nullptr) return;
    const Window root = DefaultRootWindow(x_);
    window_ = XCreateSimpleWindow(x_, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom check = XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False);
    for (const Window on : {window_, root}) {
      XChangeProperty(x_, on, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&window_),
                      1);
    }
    XSync(x_, False);
  }
  ~WindowManagerCheck() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  WindowManagerCheck(const WindowManagerCheck&) = delete;
  WindowManagerCheck& operator=(const WindowManagerCheck&) = delete;
  bool ready() const { return x_ != nullptr; }

 private:
  Display* x_ = nullptr;
  Window window_ = 0;
};
#endif

// What one run saw.
struct Run {
  double setup_task_ms = 0;
  double setup_end_s = 0;     // on the monotonic clock, to find the slow tasks in a profile
  double pane_call_ms = -1;   // GTK: the pane's opening call alone, inside its turn
  std::vector<Sample> tasks;  // after setup
  std::vector<double> state_answers;
  std::vector<double> activity_answers;
  double slowest_state_sent_ms = 0;  // since the end of setup
  double slowest_activity_sent_ms = 0;
  double count_ended_ms = -1;
  int failed_answers = 0;
  double sync_step_ms = -1;  // setup's "start-sync-engine" step
  double exit_ms = -1;       // from the exit asked to run_app's return (the engine's end included)
};

// Setup's phase lines measure from one instant: a step's time is its line's less the one before.
double sync_step_from_log(const stdfs::path& log) {
  std::FILE* file = std::fopen(log.c_str(), "r");
  if (file == nullptr) return -1;
  char line[4096];
  double before = -1;
  double step = -1;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    const char* phase = std::strstr(line, "startup: native-phase=");
    const char* elapsed = std::strstr(line, "elapsed_ms=");
    if (phase == nullptr || elapsed == nullptr) continue;
    const double at = std::atof(elapsed + std::strlen("elapsed_ms="));
    if (std::strncmp(phase + std::strlen("startup: native-phase="), "start-sync-engine ", 18) == 0 && before >= 0) {
      step = at - before;
    }
    before = at;
  }
  std::fclose(file);
  return step;
}

// The poller: sends the pane's two reads, and again once both answered and 100 ms passed.
struct Poller {
  std::optional<framework::App> app;
  platform::headless::HeadlessPlatform* desktop = nullptr;
  Run* run = nullptr;
  Clock::time_point setup_end;
  Clock::time_point sent_at;
  std::shared_ptr<platform::headless::PendingAnswer> state;
  std::shared_ptr<platform::headless::PendingAnswer> activity;
  bool state_seen = false;
  bool activity_seen = false;

  void tick() {
    if (!app) return;
    const auto now = Clock::now();
    if (run->count_ended_ms < 0) {
      auto* engine = app->try_state<sync::SyncEngine>();
      if (engine != nullptr && !engine->counting_ledger.load()) run->count_ended_ms = ms(now - setup_end);
    }
    if (state && !state_seen && state->ready()) {
      state_seen = true;
      if (run->state_answers.empty() ||
          ms(now - sent_at) > *std::max_element(run->state_answers.begin(), run->state_answers.end())) {
        run->slowest_state_sent_ms = ms(sent_at - setup_end);
      }
      run->state_answers.push_back(ms(now - sent_at));
      if (!state->get().ok) ++run->failed_answers;
    }
    if (activity && !activity_seen && activity->ready()) {
      activity_seen = true;
      if (run->activity_answers.empty() ||
          ms(now - sent_at) > *std::max_element(run->activity_answers.begin(), run->activity_answers.end())) {
        run->slowest_activity_sent_ms = ms(sent_at - setup_end);
      }
      run->activity_answers.push_back(ms(now - sent_at));
      if (!activity->get().ok) ++run->failed_answers;
    }
    if (desktop == nullptr) return;  // GTK: the page asks
    const bool idle = (!state || state_seen) && (!activity || activity_seen);
    if (idle && now - sent_at >= std::chrono::milliseconds(100)) {
      sent_at = now;
      state_seen = activity_seen = false;
      state = desktop->invoke("preferences", "sync_get_state", nlohmann::json::object());
      activity = desktop->invoke("preferences", "sync_get_activity", {{"limit", 50}});
    }
  }
};

Run run_once(const Options& options, const stdfs::path& ledger) {
  char pattern[] = "/tmp/main-loop-probe-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("no temp folder");
  const stdfs::path root = pattern;
  const stdfs::path config = root / "config";
  const stdfs::path app_data = config / kIdentifier;
  stdfs::create_directories(app_data);
  stdfs::copy_file(ledger, app_data / std::string(sync::kLedgerFileName));
  stdfs::permissions(app_data / std::string(sync::kLedgerFileName),
                     stdfs::perms::owner_read | stdfs::perms::owner_write);
  std::vector<sync::SyncLink> links;
  for (int f = 0; f < options.folders; ++f) {
    sync::SyncLink link;
    link.folder_reference = fmt::format("F{}", f);
    link.folder_name = link.folder_reference;
    link.project_reference = "P1";
    link.project_name = "Probe";
    link.local_path = (root / "Sync" / link.folder_reference).string();
    link.created_at = 1'700'000'000;
    stdfs::create_directories(link.local_path);
    links.push_back(std::move(link));
  }
  if (auto written = sync::write_sync_links(sync::sync_links_path(app_data), links); !written) die(written.error());

  Run run;
  std::atomic<bool> recording{true};
  std::atomic<Clock::rep> exit_asked{0};
  std::atomic<bool> opened_pane{false};
  bool setup_done = false;
  Clock::time_point setup_end;
  platform::headless::HeadlessPlatform* desktop = nullptr;

  app::RunOptions run_options;
  run_options.args = {"tessaran-desktop"};
  run_options.cwd = root;
  run_options.watch_session_end = false;
  run_options.start_reporting = [] {
    auto crash = crash::default_crash_options([](const char*) -> std::optional<std::string> { return {}; });
    crash.transport_factory = [](const crash::CrashOptions&, const crash::Dsn&) {
      return std::make_shared<DroppingTransport>();
    };
    return crash::start_crash_reporting_with(std::move(crash));
  };
  run_options.log_folder = [root] { return std::optional<stdfs::path>(root / "logs"); };
  const auto timer = [&](Clock::duration took) {
    if (!recording.load()) return;
    if (!setup_done) {
      // The tasks up to the end of setup: the longest is setup itself.
      run.setup_task_ms = std::max(run.setup_task_ms, ms(took));
      return;
    }
    run.tasks.push_back(Sample{ms(Clock::now() - setup_end) - ms(took), ms(took), opened_pane.exchange(false)});
  };
#if TESSARAN_PROBE_GTK
  (void)desktop;
  auto pane_reads = std::make_shared<PaneReads>();
  for (const char* folder : {"state", "data", "cache", "run", "Downloads"}) stdfs::create_directories(root / folder);
  stdfs::permissions(root / "run", stdfs::perms::owner_all);
  set_env("HOME", root.string());
  set_env("XDG_CONFIG_HOME", config.string());
  set_env("XDG_STATE_HOME", (root / "state").string());
  set_env("XDG_DATA_HOME", (root / "data").string());
  set_env("XDG_CACHE_HOME", (root / "cache").string());
  set_env("XDG_RUNTIME_DIR", (root / "run").string());
  set_env("XDG_DOWNLOAD_DIR", (root / "Downloads").string());
  // No session bus: the tray and notifications find none, as on a bare X session.
  set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "run" / "no-bus").string());
  set_env("GDK_BACKEND", "x11");
  set_env("NO_AT_BRIDGE", "1");
  run_options.create_platform = [&, app_data]() -> Result<std::unique_ptr<platform::Platform>> {
    platform::gtk::GtkPlatformOptions gtk{.data_dir = app_data / "webview", .identifier = kIdentifier};
    auto created = platform::gtk::GtkPlatform::create(std::move(gtk));
    if (!created) return propagate(created);
    g_turn_timer = timer;
    g_system_poll = g_main_context_get_poll_func(g_main_context_default());
    g_main_context_set_poll_func(g_main_context_default(), timed_poll);
    return std::unique_ptr<platform::Platform>(
        std::make_unique<CountingTap>(std::unique_ptr<platform::Platform>(std::move(*created)), pane_reads));
  };
#else
  run_options.create_platform = [&]() -> Result<std::unique_ptr<platform::Platform>> {
    auto made = std::make_unique<platform::headless::HeadlessPlatform>();
    made->set_folders(config, root / "state", root / "Downloads", root);
    made->set_task_timer(timer);
    desktop = made.get();
    return std::unique_ptr<platform::Platform>(std::move(made));
  };
#endif
  run_options.make_context = [] { return config::generate_context(); };
  auto poller = std::make_shared<Poller>();
  std::atomic<bool> ticking{true};
  std::thread ticker;
  run_options.after_build = [&](framework::App& app) {
    auto wait_setup = std::make_shared<std::function<void()>>();
    *wait_setup = [&, app, wait_setup]() mutable {
      if (current_app_phase() != AppPhase::SetupFinished) return app.post_to_main(*wait_setup);
      *wait_setup = nullptr;
      setup_done = true;
      setup_end = Clock::now();
      run.setup_end_s = std::chrono::duration<double>(setup_end.time_since_epoch()).count();
      poller->app = app;
      poller->desktop = desktop;
      poller->run = &run;
      poller->setup_end = setup_end;
      poller->sent_at = setup_end - std::chrono::seconds(1);
      // A task of its own, told apart in the report: the window's build is not the ledger's.
#if TESSARAN_PROBE_GTK
      {
        std::lock_guard lock(pane_reads->mutex);
        pane_reads->setup_end = setup_end;
        pane_reads->recording = true;
      }
      // The pane's page asks its reads itself once it loaded.
      app.post_to_main([app, &opened_pane, &run] {
        const auto started = Clock::now();
        (void)tabs::show_settings_pane(app, tabs::SettingsPane::Sync, std::nullopt);
        run.pane_call_ms = ms(Clock::now() - started);
        opened_pane.store(true);
      });
      // And a product tab loads, as at every start: its load pushes the sync state into it.
      // Its creation runs on a blocking thread, as the command's does.
      (void)runtime::global().spawn_blocking([app] {
        tabs::CreateTabWebviewOptions tab;
        tab.label = "tab-probe";
        tab.url = tabs::product_home_url();
        tab.native_user_agent = "Mozilla/5.0 (X11; Linux x86_64)";
        tab.width = 300;
        tab.height = 200;
        if (auto made = tabs::build_tab_webview(app, tab); !made) {
          std::fprintf(stderr, "main_loop_probe: the product tab did not open: %s\n", made.error().c_str());
        }
      });
#else
      app.post_to_main([desktop, &opened_pane] {
        auto opened = desktop->invoke("main", "sync_open_window", nlohmann::json::object());
        (void)opened;
        opened_pane.store(true);
      });
#endif
      ticker = std::thread([&, app]() mutable {
        const auto end = setup_end + std::chrono::seconds(options.seconds);
        while (ticking.load() && Clock::now() < end) {
          app.post_to_main([poller] { poller->tick(); });
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The exit's own tasks (the engine and the web views ending) are not the probe's.
        app.post_to_main([app, poller, &recording, &exit_asked]() mutable {
          recording.store(false);
          // The probe's own hold goes with the exit: the program's end (its engines' among
          // them) then runs inside run_app, as it does without the probe.
          poller->app.reset();
          exit_asked.store(Clock::now().time_since_epoch().count());
          app.exit(0);
        });
      });
    };
    app.post_to_main(*wait_setup);
  };
  (void)app::run_app(std::move(run_options));
#if TESSARAN_PROBE_GTK
  {
    std::lock_guard lock(pane_reads->mutex);
    for (const auto& [at, took] : pane_reads->state) {
      if (run.state_answers.empty() || took > *std::max_element(run.state_answers.begin(), run.state_answers.end())) {
        run.slowest_state_sent_ms = at;
      }
      run.state_answers.push_back(took);
    }
    for (const auto& [at, took] : pane_reads->activity) {
      if (run.activity_answers.empty() ||
          took > *std::max_element(run.activity_answers.begin(), run.activity_answers.end())) {
        run.slowest_activity_sent_ms = at;
      }
      run.activity_answers.push_back(took);
    }
    run.failed_answers += pane_reads->failed;
  }
#endif
  if (const auto asked = exit_asked.load(); asked != 0) {
    run.exit_ms = ms(Clock::now() - Clock::time_point(Clock::duration(asked)));
  }
  ticking.store(false);
  if (ticker.joinable()) ticker.join();
  // The log may have rotated during the run: the phase lines are in its oldest file.
  std::error_code unread;
  for (const auto& entry : stdfs::directory_iterator(root / "logs", unread)) {
    if (const double step = sync_step_from_log(entry.path()); step >= 0) run.sync_step_ms = step;
  }
  std::error_code ignored;
  stdfs::remove_all(root, ignored);
  return run;
}

void print_run(const Options& options, const Run& run, int index) {
  std::vector<double> took;
  for (const Sample& sample : run.tasks) took.push_back(sample.took_ms);
  std::vector<Sample> slowest = run.tasks;
  std::sort(slowest.begin(), slowest.end(), [](const Sample& a, const Sample& b) { return a.took_ms > b.took_ms; });
  if (slowest.size() > 10) slowest.resize(10);
  std::printf("run %d: rows=%lld folders=%d seconds=%d\n", index, static_cast<long long>(options.rows), options.folders,
              options.seconds);
  if (run.sync_step_ms >= 0) {
    std::printf("  setup task (first window): %.1f ms, its start-sync-engine step %.0f ms\n", run.setup_task_ms,
                run.sync_step_ms);
  } else {
    std::printf("  setup task (first window): %.1f ms (its steps not found in the log)\n", run.setup_task_ms);
  }
  std::printf("  setup ended at %.6f s (monotonic clock)\n", run.setup_end_s);
  std::printf("  after setup: %zu tasks, longest %.1f ms, p99 %.3f ms, p50 %.3f ms\n", took.size(),
              took.empty() ? 0.0 : *std::max_element(took.begin(), took.end()), percentile(took, 0.99),
              percentile(took, 0.5));
  for (const Sample& sample : slowest) {
    std::printf("    %.1f ms at +%.0f ms%s\n", sample.took_ms, sample.at_ms,
                sample.opens_pane ? " (opening the Sync pane's window)" : "");
  }
  if (run.pane_call_ms >= 0) std::printf("  the call that opens the pane: %.1f ms of its turn\n", run.pane_call_ms);
  const auto over = std::count_if(run.tasks.begin(), run.tasks.end(), [](const Sample& s) { return s.took_ms > 16; });
  std::printf("  over 16 ms: %td\n", over);
  std::vector<double> others;
  for (const Sample& sample : run.tasks) {
    if (!sample.opens_pane) others.push_back(sample.took_ms);
  }
  std::printf("  apart from opening the pane: longest %.1f ms, p99 %.3f ms\n",
              others.empty() ? 0.0 : *std::max_element(others.begin(), others.end()), percentile(others, 0.99));
  std::printf("  start-up count ended at +%.0f ms\n", run.count_ended_ms);
  std::printf("  sync_get_state answers: %zu, longest %.0f ms (asked at +%.0f ms), p99 %.0f ms\n",
              run.state_answers.size(),
              run.state_answers.empty() ? 0.0 : *std::max_element(run.state_answers.begin(), run.state_answers.end()),
              run.slowest_state_sent_ms, percentile(run.state_answers, 0.99));
  std::printf(
      "  sync_get_activity answers: %zu, longest %.0f ms (asked at +%.0f ms), p99 %.0f ms\n",
      run.activity_answers.size(),
      run.activity_answers.empty() ? 0.0 : *std::max_element(run.activity_answers.begin(), run.activity_answers.end()),
      run.slowest_activity_sent_ms, percentile(run.activity_answers, 0.99));
  if (run.failed_answers > 0) std::printf("  %d answers were errors\n", run.failed_answers);
  std::printf("  exit: %.0f ms from the exit asked to the program's return\n", run.exit_ms);
#if TESSARAN_PROBE_GTK
  std::printf("  (GTK: every main-loop turn, poll wake-up to the next poll; the pane's page asks its reads)\n");
#endif
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--bare-x") {
      options.bare_x = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) die("no value for " + key);
    const long long value = std::atoll(argv[i + 1]);
    if (key == "--ledger") {
      options.ledger = argv[i + 1];
    } else if (key == "--rows") {
      options.rows = value;
    } else if (key == "--folders") {
      options.folders = static_cast<int>(value);
    } else if (key == "--seconds") {
      options.seconds = static_cast<int>(value);
    } else if (key == "--runs") {
      options.runs = static_cast<int>(value);
    } else {
      die("unknown option " + key);
    }
  }
  if (options.rows < 1 || options.folders < 1 || options.seconds < 1 || options.runs < 1) die("bad options");
  const stdfs::path ledger = options.ledger.empty() ? ledger_template(options) : stdfs::path(options.ledger);
#if TESSARAN_PROBE_GTK
  // One X server for all runs, started before the children are forked.
  tessaran::testing::Xvfb xvfb;
  if (!xvfb.ready()) die("no X server could be started: " + xvfb.describe());
  set_env("DISPLAY", xvfb.display());
  std::optional<WindowManagerCheck> check;
  if (!options.bare_x) {
    check.emplace(xvfb.display());
    if (!check->ready()) die("could not open the X server for the window-manager check window");
  }
  std::printf("X server: %s\n", options.bare_x ? "bare (GDK asks it for a window manager at every frame)"
                                               : "with a stand-in window-manager check window, as on a desktop");
#endif
  // Each run is a child process: the program ends its process when it exits.
  bool failed = false;
  for (int r = 0; r < options.runs; ++r) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
      print_run(options, run_once(options, ledger), r + 1);
      std::fflush(stdout);
      ::_exit(0);
    }
    int status = 0;
    (void)::waitpid(child, &status, 0);
    // A run whose program died is a result too, never a silent gap in the figures.
    if (WIFSIGNALED(status)) {
      std::printf("run %d: the program was ended by signal %d (%s) before it printed\n", r + 1, WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
      failed = true;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      std::printf("run %d: the program exited with %d\n", r + 1, WEXITSTATUS(status));
      failed = true;
    }
  }
  return failed ? 1 : 0;
}
