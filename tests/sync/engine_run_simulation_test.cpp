// Whole engine runs, seeded: the run task tick by tick against the stand-in (remote
// files added, the project and folder renamed, listings failing), local edits, days
// passing for the maintenance, and crashes (the engine dropped without clean-up and
// built again over the same ledger, links file and folder). Once the faults stop and
// the run is quiet, nothing the harness wrote is lost or changed, each remote creation
// is in the folder once, no download is left reserved and the links file holds the link.
//
// TESSARAN_SYNC_RUN_SEEDS="first-last" sets the seeds (default 0-29 under CI=true, else 0-9).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "fake_change_watcher.h"
#include "fake_clock.h"
#include "product_server.h"
#include "sync/sync.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;

std::pair<std::uint32_t, std::uint32_t> run_seed_range() {
  const char* text = std::getenv("TESSARAN_SYNC_RUN_SEEDS");
  if (text == nullptr) {
    const char* ci = std::getenv("CI");
    return {0, ci != nullptr && std::string_view(ci) == "true" ? 29 : 9};
  }
  unsigned first = 0;
  unsigned last = 0;
  if (std::sscanf(text, "%u-%u", &first, &last) == 2 && first <= last) return {first, last};
  return {0, 0};
}

std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class EngineRun {
 public:
  EngineRun(ProductServer& product, tessaran::testing::FakeClock& clock, std::uint32_t seed)
      : product_(product), clock_(clock), rng_(seed) {
    project_ = fmt::format("RP{}", seed);
    folder_ = fmt::format("RF{}", seed);
    product_.add_project(project_, "Holiday");
    product_.add_folder(folder_, "Beach", project_);
    SyncLink link;
    link.folder_reference = folder_;
    link.folder_name = "Beach";
    link.project_reference = project_;
    link.project_name = "Holiday";
    link.project_type = "video";
    link.local_path = (dir_.path() / "Holiday" / "Beach").string();
    stdfs::create_directories(link.local_path);
    std::ofstream(dir_.path() / "outside.txt") << "untouched";
    EXPECT_TRUE(write_sync_links(links_file(), {link}));
    build();
  }
  ~EngineRun() { engine_.reset(); }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      switch (pick(9)) {
        case 0:
          local_write();
          break;
        case 1:
        case 2:
          remote_file();
          break;
        case 3:
          remote_rename();
          break;
        case 4:
          product_.script("GET", "/projects/folders/" + folder_ + "/files", Reply::text(503, "down"));
          break;
        case 5:
          build();  // a crash between steps
          break;
        case 6:
          clock_.advance(25h);
          tick();
          break;
        default:
          clock_.advance(std::chrono::seconds(1 + pick(400)));
          tick();
          break;
      }
    }
    // Quiet: no more faults; enough time for the hold, a full check and a rename check.
    for (int i = 0; i < 4; ++i) {
      clock_.advance(700s);
      tick();
    }
  }

  void check() {
    auto link = engine_->find_link(folder_);
    ASSERT_TRUE(link);
    const stdfs::path folder = link->local_path;
    EXPECT_EQ(folder.parent_path().filename().string(), project_name_);
    EXPECT_EQ(folder.filename().string(), folder_name_);
    for (const auto& [name, bytes] : written_) {
      ASSERT_TRUE(stdfs::exists(folder / name)) << "lost " << name;
      EXPECT_EQ(read_bytes(folder / name), bytes) << "changed " << name;
    }
    std::map<std::string, int> copies;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) ++copies[read_bytes(entry.path())];
    }
    for (const std::string& content : remote_) EXPECT_EQ(copies[content], 1) << "remote " << content;
    auto ledger = engine_->ledger();
    ASSERT_TRUE(ledger);
    auto conn = sync_ledger_connection(**ledger);
    ASSERT_TRUE(conn);
    auto reserved =
        sqlite::query_row<std::int64_t>(**conn, "SELECT COUNT(*) FROM entries WHERE state = 'in_progress'", {},
                                        [](const sqlite::Statement& row) { return row_get_int(row, 0); });
    ASSERT_TRUE(reserved);
    EXPECT_EQ(*reserved, 0);
    const LoadedSyncLinks stored = load_sync_links(links_file());
    ASSERT_EQ(stored.links.size(), 1u);
    EXPECT_EQ(stored.links[0].local_path, link->local_path);
    EXPECT_EQ(read_bytes(dir_.path() / "outside.txt"), "untouched");
  }

 private:
  stdfs::path links_file() const { return sync_links_path(dir_.path() / "app"); }
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  void build() {
    engine_.reset();
    SyncEngineServices services;
    services.app_data_dir = [this] { return Result<stdfs::path>(dir_.path() / "app"); };
    services.measure_volume = [](const stdfs::path&) -> Result<VolumeSpace> {
      return VolumeSpace{100'000'000'000, 900'000'000'000};
    };
    services.watcher_options.make_change_watcher = script_.factory();
    services.watcher_options.start_debounce_thread = false;
    engine_ = std::make_unique<SyncEngine>(std::move(services));
    engine_->uploads_enabled = false;
    use_engine_reconciliation(*engine_);
    const LoadedSyncLinks loaded = load_sync_links(links_file());
    {
      std::lock_guard lock(engine_->links_mutex);
      engine_->links = loaded.links;
    }
    run_engine_startup(*engine_, loaded);
    state_ = RunTaskState{};
  }
  void tick() { tick_once(*engine_, state_); }

  void local_write() {
    auto link = engine_->find_link(folder_);
    if (!link) return;
    const std::string name = fmt::format("mine{}.txt", next_++);
    const std::string bytes = fmt::format("written {} {}", name, pick(1000));
    std::ofstream(stdfs::path(link->local_path) / name, std::ios::binary) << bytes;
    written_[name] = bytes;
  }
  void remote_file() {
    const std::string content = fmt::format("remote bytes {} {}", folder_, next_++);
    product_.add_file(folder_, {.name = fmt::format("shot {}", next_), .content = content});
    remote_.push_back(content);
  }
  void remote_rename() {
    if (pick(2) == 0) {
      project_name_ = fmt::format("Trip {}", next_++);
      product_.rename_project(project_, project_name_);
    } else {
      folder_name_ = fmt::format("Sea {}", next_++);
      product_.rename_folder(folder_, folder_name_);
    }
  }

  ProductServer& product_;
  tessaran::testing::FakeClock& clock_;
  tessaran::testing::TempDir dir_;
  fakes::FakeChangeWatcherScript script_;
  std::mt19937 rng_;
  std::string project_;
  std::string folder_;
  std::string project_name_ = "Holiday";
  std::string folder_name_ = "Beach";
  std::unique_ptr<SyncEngine> engine_;
  RunTaskState state_;
  std::map<std::string, std::string> written_;
  std::vector<std::string> remote_;
  int next_ = 0;
};

TEST(SyncSimulation, EngineRunWithCrashes) {
  const auto [first, last] = run_seed_range();
  ProductServer product;
  product_api::set_api_base_for_test(product.api_base());
  set_video_cdn_host_for_test(std::string(ProductServer::kMediaHost));
  set_volume_space_probe_for_test([](const stdfs::path&) -> Result<VolumeSpace> {
    return VolumeSpace{50'000'000'000, 100'000'000'000};
  });
  tessaran::testing::FakeClock clock(Clock::SystemTime(std::chrono::seconds(1'780'000'000)));
  for (std::uint32_t seed = first; seed <= last; ++seed) {
    SCOPED_TRACE(fmt::format("seed {} (TESSARAN_SYNC_RUN_SEEDS={}-{})", seed, seed, seed));
    sync_cooldown_until().store(0);
    sync_start_hold_until().store(0);
    EngineRun run(product, clock, seed);
    run.run(30);
    run.check();
    if (::testing::Test::HasFailure()) break;
  }
  sync_cooldown_until().store(0);
  sync_start_hold_until().store(0);
  set_volume_space_probe_for_test({});
  set_video_cdn_host_for_test(std::nullopt);
  product_api::set_api_base_for_test(std::nullopt);
}

}  // namespace
}  // namespace tessaran::sync
