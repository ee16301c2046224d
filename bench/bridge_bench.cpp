// Classifying tab URLs against parsing the same URL alone, and the Sync state pushed
// into product pages at 10k links and 50k mirrored folders.

#include <benchmark/benchmark.h>

#include "base/url/form_urlencoded.h"
#include "bridge/classify.h"
#include "bridge/page_sync.h"
#include "tabs/bridge_token.h"

namespace {

using namespace tessaran;
using namespace tessaran::bridge;

// The URL benchmarks come in pairs over one input: parsing alone, then parsing plus
// classify_tab_url, so the difference between the two times is what classifying costs. Texts and
// contexts are built before the timed loops. The Sync benchmarks share big_snapshot, built once
// per run; one times the gathering and the JSON together, the other the gathering of links alone.
const std::string kProductUrl = "https://www.tessaran.com/app/projects/abc123?tab=recent&sort=desc";

std::string largest_web_event() {
  // The limit counts the two quotes of the JSON string, hence 2 fewer letters. Form encoding then
  // turns each quote into %22, so the URL text is longer than the limit.
  std::string payload = "\"" + std::string(kMaxWebEventPayloadBytes - 2, 'x') + "\"";
  return "tessaran-web-event://emit?" + form_urlencoded_serialize({{"name", "probe-event"}, {"payload", payload}}) +
         "&bridge=" + tabs::bridge_token();
}

// The token comes from the same call that largest_web_event uses, so the event is classified with
// a matching token.
TabUrlContext context() { return {*Url::parse("https://www.tessaran.com/app/x"), tabs::bridge_token(), false}; }

void BM_ParseProductUrl(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Url::parse(kProductUrl));
}
void BM_ParseAndClassifyProductUrl(benchmark::State& state) {
  const auto ctx = context();
  for (auto _ : state) benchmark::DoNotOptimize(classify_tab_url(*Url::parse(kProductUrl), ctx));
}
void BM_ParseLargestWebEvent(benchmark::State& state) {
  const auto text = largest_web_event();
  for (auto _ : state) benchmark::DoNotOptimize(Url::parse(text));
}
void BM_ParseAndClassifyLargestWebEvent(benchmark::State& state) {
  const auto text = largest_web_event();
  const auto ctx = context();
  for (auto _ : state) benchmark::DoNotOptimize(classify_tab_url(*Url::parse(text), ctx));
}

PageSyncSnapshot big_snapshot(int links, int mirrored) {
  PageSyncSnapshot snapshot;
  snapshot.enabled = true;
  for (int i = 0; i < links; ++i) {
    snapshot.links.push_back({"link-" + std::to_string(i),
                              "/home/user/Sync/folder-" + std::to_string(i),
                              PageLinkHealth::Idle,
                              i % 7,
                              false,
                              i % 2 == 0,
                              {}});
  }
  for (int i = 0; i < mirrored; ++i) {
    // Deals the mirrored folders out in turn: 50,000 over 10,000 links gives each link 5. `links`
    // must be above 0 when anything is mirrored, as the remainder by 0 is undefined.
    const int owner = i % links;
    const auto reference = "mirror-" + std::to_string(i);
    snapshot.subtree_owners[reference] = "link-" + std::to_string(owner);
    // Even links alone get paths for their mirrored folders: 25,000 of the 50,000, while the odd
    // links keep an empty map.
    if (owner % 2 == 0) snapshot.links[owner].unit_paths[reference] = "/home/user/Sync/sub-" + std::to_string(i);
  }
  return snapshot;
}

void BM_GatherAndSerialiseSyncState(benchmark::State& state) {
  const auto snapshot = big_snapshot(10000, 50000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = sync_state_json(gather_page_sync_folders(snapshot));
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
void BM_GatherWatchedFolders(benchmark::State& state) {
  const auto snapshot = big_snapshot(10000, 50000);
  for (auto _ : state) {
    // The predicate accepts whatever path it is given, so it drops no folder and adds no file
    // system check to the time.
    benchmark::DoNotOptimize(gather_page_sync_links(snapshot, [](const std::string&) { return true; }));
  }
}

BENCHMARK(BM_ParseProductUrl);
BENCHMARK(BM_ParseAndClassifyProductUrl);
BENCHMARK(BM_ParseLargestWebEvent);
BENCHMARK(BM_ParseAndClassifyLargestWebEvent);
BENCHMARK(BM_GatherAndSerialiseSyncState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherWatchedFolders)->Unit(benchmark::kMillisecond);

}  // namespace
