// A product tab's page in WebKitGTK (under Xvfb), from the start of its load to its
// ready message: with the tab's page scripts, and the same page without them sending
// its own ready message at the same moment. Reported: the time per load and, as
// counters, the scripts' count and bytes. Compare the two to get the ratio.
//
//   xvfb-run -a build/bench/bench/tab_scripts_bench --benchmark_repetitions=5
//   (as root also WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1, as the GTK tests set it)

#include <benchmark/benchmark.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_platform.h"
#include "tabs/page_scripts.h"

namespace {

using namespace tessaran;
using namespace std::chrono_literals;

// Serves the pages and records the navigation requests; nothing else.
class BenchHost final : public platform::PlatformHost {
 public:
  void on_window_event(const std::string&, platform::WindowEvent&) override {}
  // Requests are recorded before the decision, so refused ones are kept too. Only the test pages
  // may load; a tessaran-ready address is noted and then turned down, and that record is what the
  // timing waits for.
  bool on_navigation(const platform::NavigationRequest& request) override {
    std::lock_guard lock(mutex_);
    navigations_.push_back(request);
    return request.url.starts_with("tessaran-test:");
  }
  void on_new_window_requested(const std::string&, const std::string&) override {}
  void on_page_load(const std::string&, platform::LoadState, const std::string&) override {}
  void on_title_changed(const std::string&, const std::string&) override {}
  void on_process_terminated(const std::string&, platform::ProcessTerminationReason) override {}
  bool on_download_requested(const std::string&, const std::string&) override { return false; }
  // Answers at once with a JSON null, so a page script that waits for a reply is not held up.
  void on_ipc_message(platform::IpcMessage message) override { message.reply({true, "null"}); }
  void on_scheme_request(const std::string&, platform::SchemeRequest request,
                         platform::SchemeResponder responder) override {
    const std::string after = request.url.substr(request.url.find("://") + 3);
    const auto page = pages.find(after.substr(std::min(after.find('/'), after.size())));
    platform::SchemeResponse response;
    response.status = page == pages.end() ? 404 : 200;
    response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    const std::string body = page == pages.end() ? std::string("not found") : page->second;
    response.body.assign(body.begin(), body.end());
    responder(std::move(response));
  }
  void on_menu_event(const std::string&) override {}
  void on_tray_event(const std::string&, const std::string&) override {}
  void on_notification_action(const platform::Json&) override {}
  void on_second_instance(const std::vector<std::string>&, const std::filesystem::path&) override {}
  void on_system_resume() override {}
  void on_session_end() override {}

  // Returns a copy made under the lock, so the caller can go through it while new requests are
  // being added.
  std::vector<platform::NavigationRequest> navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
  }
  // Maps a path with its leading slash to the page's HTML. No lock guards it, so it is filled
  // before the first webview can ask for a page.
  std::map<std::string, std::string> pages;

 private:
  // Mutable so that the const reader above can lock it.
  mutable std::mutex mutex_;
  std::vector<platform::NavigationRequest> navigations_;
};

// GTK delivers its events through the main context, so waiting without running it would never see
// a message arrive. Each turn handles what is queued without blocking and then sleeps 1 ms, which
// limits how finely a load can be timed. The condition is tested before the deadline, so one that
// already holds returns true at once.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The page takes the error log object as the sign that the scripts are present. If the scripts
// stopped defining it, the page would send its own message in both variants and the comparison
// would lose its meaning.
constexpr const char* kPage = R"(<!doctype html><body><div id="app"></div><script>
document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('app').textContent = 'board';
  window.prerenderReady = true;
  if (!window.__tessaranDesktopErrorLog) {
    // Without the scripts the page says it is ready itself, at the same point.
    window.__TESSARAN_BRIDGE__.shellMessage('tessaran-ready://loaded?url=' + encodeURIComponent(location.href));
  }
});
</script></body>)";

struct Desktop {
  // Any early return leaves ok false, and the benchmarks then skip with an error instead of using
  // a half-built desktop.
  Desktop() {
    if (std::getenv("DISPLAY") == nullptr) return;
    // GTK reads these when it starts, so they are set before the platform is created. The last
    // argument overwrites values already in the environment.
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    char folder_template[] = "/tmp/tessaran-bench-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) return;
    folder = folder_template;
    // The webview data goes into the new temporary folder, so no cache or storage from an earlier
    // run affects the loads.
    auto created = platform::gtk::GtkPlatform::create({folder / "webview", "tessaran-bench"});
    if (!created) return;
    desktop = std::move(*created);
    // Pages and host are in place before the window is created, because its first load already
    // asks the host for the blank page.
    host.pages = {{"/blank.html", "<!doctype html>"}, {"/app/page.html", kPage}};
    desktop->set_host(&host);
    (void)desktop->register_uri_scheme("tessaran-test", {});
    platform::WindowSpec main;
    main.webview.label = "main";
    main.webview.url = "tessaran-test://app/blank.html";
    ok = desktop->create_window(main).has_value();
  }
  ~Desktop() {
    // The desktop holds a pointer to host and keeps its data in folder, so it goes before either
    // of them. An empty folder means that setup stopped before making one, and there is nothing to
    // remove.
    desktop.reset();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
  BenchHost host;
  std::unique_ptr<platform::gtk::GtkPlatform> desktop;
  bool ok = false;
};

// All loads share one desktop and its main window, so starting GTK and opening that window are not
// part of the measured time.
Desktop& shared_desktop() {
  static Desktop desktop;
  return desktop;
}

void load_to_ready(benchmark::State& state, bool with_scripts) {
  auto& d = shared_desktop();
  if (!d.ok) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  // Stays empty for the variant without scripts, so both go through the same code below and their
  // counters show 0.
  std::vector<std::string> scripts;
  if (with_scripts) {
    auto filled = tabs::tab_page_scripts({.locale = "en_US", .theme = "dark", .label = "tab-b", .current_work = {}});
    if (!filled) {
      state.SkipWithError(filled.error().c_str());
      return;
    }
    scripts = *filled;
  }
  std::size_t bytes = 0;
  for (const auto& script : scripts) bytes += script.size();
  int round = 0;
  for (auto _ : state) {
    const std::string label = "tab-b" + std::to_string(round++);
    platform::ChildWebviewSpec tab;
    tab.webview.label = label;
    tab.webview.url = "tessaran-test://app/app/page.html";
    tab.webview.user_agent = "Mozilla/5.0 AppleWebKit/605.1.15 TessaranDesktop/1.5.0";
    tab.webview.init_scripts = scripts;
    tab.bounds = {0, 0, 800, 600};
    auto ready = [&] {
      for (const auto& request : d.host.navigations()) {
        if (request.webview_label == label && request.url.starts_with("tessaran-ready://")) return true;
      }
      return false;
    };
    // The clock starts before the webview exists, so creating it counts as part of the load in
    // both variants. Hiding it follows directly, before any events are handled.
    const auto start = std::chrono::steady_clock::now();
    if (!d.desktop->add_child_webview("main", tab) || !d.desktop->hide_webview(label)) {
      state.SkipWithError("the tab could not be made");
      return;
    }
    if (!pump_until(ready, std::chrono::seconds(30))) {
      state.SkipWithError("no ready message");
      return;
    }
    // Taken before the webview is closed, which keeps the closing out of the time. The library
    // expects seconds here.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (void)d.desktop->close_webview(label);
  }
  state.counters["scripts"] = static_cast<double>(scripts.size());
  state.counters["script_bytes"] = static_cast<double>(bytes);
}

void BM_TabLoadToReadyWithScripts(benchmark::State& state) { load_to_ready(state, true); }
void BM_TabLoadToReadyWithoutScripts(benchmark::State& state) { load_to_ready(state, false); }

// Every load creates and closes a webview, so the count is fixed at 20 rather than left to the
// library. Manual time makes it use the reported span, without the closing.
BENCHMARK(BM_TabLoadToReadyWithoutScripts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TabLoadToReadyWithScripts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
