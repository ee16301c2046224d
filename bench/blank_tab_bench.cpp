// report_blank_tab on the largest context it reads (4096 bytes, every optional field),
// valid and failing at its last byte, against nlohmann::json::parse of the same text; and
// the Ctrl watcher's CPU time with Ctrl up.

#include <algorithm>
#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/log/report_scope.h"
#include "health/blank_tab.h"

namespace {

std::string largest_context() {
  std::string context =
      R"({"reason":"health-retry-stalled","probe_nonce":18446744073709551615,"probe_ordinal":3,)"
      R"("route_kind":"project","residency":"active","wake_confirmation":true,"answered":true,)"
      R"("probe_outcome":"answered","product_ready_seen":false,"load_in_flight":true,"ms_since_load_event":20500,)"
      R"("ms_since_load_started":31000,"strip_tab_count":4,"resident_webview_count":3,"page_loads_in_flight":1,)"
      R"("resident_dynamic_limit":6,"preload_enabled":true,"retry_rung":2,"report":{"nonce":18446744073709551615,)"
      R"("ready":"interactive","elements":2,"nodes":14,"painted":false,"fcp":null,"mounted":true,"booted":true,)"
      R"("appNodes":0,"appRendered":null,"loaded":false,"age":24000,"visibility":"visible","errorSummary":)"
      R"({"resource":1,"error":0,"rejection":2,"console":600,"chunkLoadLike":true,"dynamicImportLike":false},)"
      R"("diagnostics":{"schema":2,"trigger":"mounted-empty","runtime":{"desktopToken":true,"engine":"webkit",)"
      R"("desktopVersion":"1.5.0","entryAssetHash":"a1B2c3D4_-"},"modulePreload":{"appendProbe":"passed",)"
      R"("liveLinkCount":12},"resources":{"pendingStylesheetCount":0,"unfinishedScriptCount":1,)"
      R"("completedResourceCount":37},"reached":{"dataLayer":true,"posthog":false,"vueApp":true,"i18next":true},)"
      R"("timing":{"responseEnd":120,"domInteractive":480,"domContentLoaded":510,"loadEventEnd":0},)"
      R"("viewport":{"width":1280,"height":720}}}})";
  context.append(tessaran::health::kBlankTabDiagnosticsLimit - context.size(), ' ');
  return context;
}

std::string failing_at_last_byte() {
  std::string text = largest_context();
  text.back() = 'x';
  return text;
}

void BM_ReportBlankTabValid(benchmark::State& state) {
  const std::string text = largest_context();
  for (auto _ : state) tessaran::health::report_blank_tab("no-answer", text);
}
void BM_ReportBlankTabFailingLast(benchmark::State& state) {
  const std::string text = failing_at_last_byte();
  for (auto _ : state) tessaran::health::report_blank_tab("no-answer", text);
}
void BM_NlohmannParseValid(benchmark::State& state) {
  const std::string text = largest_context();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text, nullptr, false));
}
void BM_NlohmannParseFailingLast(benchmark::State& state) {
  const std::string text = failing_at_last_byte();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text, nullptr, false));
}

// Ctrl up: a sample is one sleep and one atomic read of the backend's record, 1,500 a
// minute. The sleeps are scaled down (40 us for 40 ms): the CPU time of a wake-up does not
// depend on how long the thread slept.
void BM_ModifierWatchIdleMinute(benchmark::State& state) {
  std::atomic<std::uint8_t> bits{0};
  for (auto _ : state) {
    timespec before{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    for (int i = 0; i < 1500; ++i) {
      timespec pause{0, 40'000'000 / 1000};  // scaled: 40 us instead of 40 ms
      nanosleep(&pause, nullptr);
      benchmark::DoNotOptimize(bits.load() & 1);
    }
    timespec after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    state.counters["cpu_ms_per_minute"] =
        static_cast<double>((after.tv_sec - before.tv_sec) * 1000) + (after.tv_nsec - before.tv_nsec) / 1e6;
  }
}

}  // namespace

// Later calls only breadcrumb (the counters are spent after four); no client is bound.
double p99(const std::vector<double>& values) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() * 99 / 100];
}
BENCHMARK(BM_ReportBlankTabValid)->Repetitions(100)->ComputeStatistics("p99", p99);
BENCHMARK(BM_ReportBlankTabFailingLast)->Repetitions(100)->ComputeStatistics("p99", p99);
BENCHMARK(BM_NlohmannParseValid)->Repetitions(100)->ComputeStatistics("p99", p99);
BENCHMARK(BM_NlohmannParseFailingLast)->Repetitions(100)->ComputeStatistics("p99", p99);
BENCHMARK(BM_ModifierWatchIdleMinute)->Iterations(3);
