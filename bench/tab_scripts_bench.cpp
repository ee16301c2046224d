// A product tab's page in WebKitGTK (under Xvfb), from the start of its load to its
// ready message: with the tab's page scripts, and the same page without them sending
// its own ready message at the same moment. Reported: the time per load and, as
// counters, the scripts' count and bytes. Compare the two to get the ratio.
//
//   build/dev/bench/tab_scripts_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "gtk_fixture.h"
#include "tabs/page_scripts.h"

namespace {

using namespace tessaran;
using namespace tessaran::platform::gtk::testing_support;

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
  Desktop() {
    if (!Xvfb::instance().ready()) return;
    auto created = platform::gtk::GtkPlatform::create({home.root() / "webview", "tessaran-bench"});
    if (!created) return;
    desktop = std::move(*created);
    host.pages = {{"/blank.html", "<!doctype html>"}, {"/app/page.html", kPage}};
    desktop->set_host(&host);
    (void)desktop->register_uri_scheme("tessaran-test", {});
    platform::WindowSpec main;
    main.webview.label = "main";
    main.webview.url = "tessaran-test://app/blank.html";
    ok = desktop->create_window(main).has_value();
  }
  tessaran::testing::TempHome home;
  RecordingHost host;
  std::unique_ptr<platform::gtk::GtkPlatform> desktop;
  bool ok = false;
};

Desktop& shared_desktop() {
  static Desktop desktop;
  return desktop;
}

void load_to_ready(benchmark::State& state, bool with_scripts) {
  auto& d = shared_desktop();
  if (!d.ok) {
    state.SkipWithError("no Xvfb or GTK backend");
    return;
  }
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
    const auto start = std::chrono::steady_clock::now();
    if (!d.desktop->add_child_webview("main", tab) || !d.desktop->hide_webview(label)) {
      state.SkipWithError("the tab could not be made");
      return;
    }
    if (!pump_until(ready, std::chrono::seconds(30))) {
      state.SkipWithError("no ready message");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (void)d.desktop->close_webview(label);
  }
  state.counters["scripts"] = static_cast<double>(scripts.size());
  state.counters["script_bytes"] = static_cast<double>(bytes);
}

void BM_TabLoadToReadyWithScripts(benchmark::State& state) { load_to_ready(state, true); }
void BM_TabLoadToReadyWithoutScripts(benchmark::State& state) { load_to_ready(state, false); }

BENCHMARK(BM_TabLoadToReadyWithoutScripts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TabLoadToReadyWithScripts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
