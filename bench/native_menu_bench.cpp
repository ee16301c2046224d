// Main-thread cost of a locale switch with 1, 10 and 50 product tabs, and of a Recent
// Downloads refresh with 10 and 100,000 stored entries, on the headless desktop.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/reply.h"
#include "framework/app.h"
#include "i18n/copy_state.h"
#include "menus/locale_apply.h"
#include "menus/native_menus.h"
#include "platform/headless/headless_platform.h"

namespace {

using namespace tessaran;

// Each benchmark builds a whole application on a headless desktop and then times one menu
// operation in a loop. Shell does the untimed part: it starts the app, opens the main window, adds
// the requested tabs, installs the menus and drains the pending work. The loops then call the menu
// functions directly on the thread that runs the benchmark.
struct Shell {
  explicit Shell(int tabs) {
    framework::AppBuilder builder;
    builder.identifier("com.example.bench").emplace_state<i18n::NativeCopyState>();
    auto built = std::move(builder).build(desktop);
    app.emplace(*built);
    app->start();
    desktop.run_until_idle();
    platform::WindowSpec main;
    main.webview.label = "main";
    main.webview.url = "tessaran-shell://localhost/index.html";
    (void)app->create_window(main);
    for (int i = 0; i < tabs; ++i) {
      platform::ChildWebviewSpec tab;
      tab.webview.label = "tab-bench" + std::to_string(i);
      tab.webview.url = "https://app.tessaran.test/";
      (void)app->add_child_webview("main", tab);
    }
    (void)menus::setup_native_shell(*app);
    desktop.run_until_idle();
  }
  // Declared before app, so it is destroyed after it: the app is built on this desktop.
  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
};

// The two copies differ only in the locale and the File menu's title.
i18n::NativeCopySnapshot copy_for(bool french) {
  auto copy = i18n::native_translations_or_default(nullptr);
  if (french) {
    copy.locale = "fr_FR";
    copy.translations.menus.file.title = "Fichier";
  }
  return copy;
}

void LocaleSwitch(benchmark::State& state) {
  Shell shell(static_cast<int>(state.range(0)));
  bool french = false;
  for (auto _ : state) {
    // Flipped on each pass, so two passes in a row never apply the same copy.
    french = !french;
    auto [sender, receiver] = reply::channel<Result<void>>();
    menus::NativeCopyApplyJob job{*shell.app, sender, copy_for(french), french ? "fr_FR" : "en_US"};
    menus::apply_native_copy_on_main_thread(std::move(job));
    // The wait is inside the timed loop, so a pass includes the job's answer.
    benchmark::DoNotOptimize(receiver.wait_for(std::chrono::seconds(10)));
  }
}
BENCHMARK(LocaleSwitch)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

void RecentDownloadsRefresh(benchmark::State& state) {
  // No tabs, so the stored entries are the only thing that varies.
  Shell shell(0);
  std::vector<menus::RecentDownloadMenuItem> items;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    items.push_back({"recent-download-" + std::to_string(i), "file " + std::to_string(i) + ".png"});
  }
  (void)menus::replace_recent_downloads(*shell.app, std::move(items));
  // The list was stored once above, so building and storing it is not timed.
  for (auto _ : state) benchmark::DoNotOptimize(menus::refresh_tray_menu(*shell.app));
}
BENCHMARK(RecentDownloadsRefresh)->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
