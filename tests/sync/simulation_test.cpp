// A seeded run of the engine against the stand-in server, a real temp folder, a fake
// clock and a scripted change watcher, so a seed replays exactly. Later engine work
// extends the steps (reconciliation, the upload dispatcher); the checks stay.
//
// TESSARAN_SYNC_SIM_SEEDS="first-last" sets the seeds (default 0-199 under CI=true,
// else 0-49).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "fake_change_watcher.h"
#include "fake_clock.h"
#include "product_server.h"
#include "sync/engine/activation.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/transfer/down_entries.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;

// Both ends of the range are run. Text without two numbers, or with the first above the second,
// falls back to 0-0: "12" and "9-3" both run seed 0 alone, while "7-7" replays seed 7.
std::pair<std::uint32_t, std::uint32_t> seed_range() {
  const char* text = std::getenv("TESSARAN_SYNC_SIM_SEEDS");
  if (text == nullptr) {
    const char* ci = std::getenv("CI");
    return {0, ci != nullptr && std::string_view(ci) == "true" ? 199 : 49};
  }
  unsigned first = 0;
  unsigned last = 0;
  if (std::sscanf(text, "%u-%u", &first, &last) == 2 && first <= last) return {first, last};
  return {0, 0};
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every regular file below `root` (relative path -> bytes).
std::map<std::string, std::string> files_below(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  if (!stdfs::exists(root)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[entry.path().lexically_relative(root).string()] = read_bytes(entry.path());
  }
  return out;
}

// The actions below change the disk, the maps written_ and downloaded_ and the scripted watcher
// together, so the maps stay a model of what the folder may hold. run() mixes those actions with
// engine passes in an order drawn from the seed, and check() then compares the folder with the
// model.
class Simulation {
 public:
  // One stand-in serves every seed; each seed has folders of its own.
  Simulation(ProductServer& product, std::uint32_t seed)
      : product_(product), rng_(seed), root_(fmt::format("R{}", seed)), prefix_(fmt::format("S{}_", seed)) {
    product_api::set_api_base_for_test(product_.api_base());
    product_.add_project(fmt::format("P{}", seed), "Holiday");
    product_.add_folder(root_, "Root", fmt::format("P{}", seed));
    stdfs::create_directories(folder());
    std::ofstream(dir_.path() / "outside.txt") << "untouched";
    link_.folder_reference = root_;
    link_.folder_name = "Root";
    link_.project_reference = fmt::format("P{}", seed);
    link_.project_name = "Holiday";
    link_.project_type = "video";
    link_.local_path = folder().string();
    link_.recursive = true;
    // Downloaded files are 300 to 699 bytes, so seven of them come to at least 2100 bytes, more
    // than this cap.
    link_.max_bytes = 2000;
    build_engine();
  }
  ~Simulation() {
    // The engine goes first because its services call back through this object: low_disk_ and
    // crash_in_pass_ are declared after engine_ and would otherwise be gone before it. The API
    // base and the cool-down outlive this object, so they are put back for the next seed.
    engine_.reset();
    product_api::set_api_base_for_test(std::nullopt);
    sync_cooldown_until().store(0);
  }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      // Ten equally likely draws: two write a file, two (8 and 9) run a pass, and the other six
      // actions have one each.
      switch (pick(10)) {
        case 0:
        case 1:
          local_write();
          break;
        case 2:
          local_rename();
          break;
        case 3:
          local_delete();
          break;
        case 4:
          remote_change();
          break;
        case 5:
          fault();
          break;
        case 6:
          crash();
          break;
        case 7:
          downloaded_file();
          break;
        default:
          activate();
          break;
      }
      // pick(8) gives 0 to 7, so a step moves the fake clock on by 250 to 2000 ms.
      clock_.advance(std::chrono::milliseconds(250 * (1 + pick(8))));
    }
    activate();
  }

  // The harness's files are where it last put them, with their last bytes; every other
  // file is a downloaded one (or gone by eviction); nothing outside the folder moved.
  void check() const {
    const auto now = files_below(folder());
    for (const auto& [relative, bytes] : written_) {
      auto found = now.find(relative);
      ASSERT_NE(found, now.end()) << "lost " << relative;
      EXPECT_EQ(found->second, bytes) << "changed " << relative;
    }
    for (const auto& [relative, bytes] : now) {
      // The two maps share no names: written files are u or r with a number and .txt, downloaded
      // ones c with a number and .jpg.
      if (written_.contains(relative)) continue;
      auto remote = downloaded_.find(relative);
      ASSERT_NE(remote, downloaded_.end()) << "unexpected " << relative;
      EXPECT_EQ(remote->second, bytes);
    }
    EXPECT_EQ(read_bytes(dir_.path() / "outside.txt"), "untouched");
    // With 3 files in the folder and 2 in app, the temp folder must hold 3 + 1 + 2 = 6; a stray
    // file beside them breaks the sum.
    EXPECT_EQ(files_below(dir_.path()).size(),
              now.size() + 1 + files_below(dir_.path() / "app").size());  // the folder, outside.txt and the app folder
  }

 private:
  stdfs::path folder() const { return dir_.path() / "Root"; }
  // Gives 0 to n - 1, so n must be at least 1: n - 1 wraps to the largest 32-bit value for 0. The
  // mapping is left to the standard library, so a seed repeats its draws under the same library.
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  void build_engine() {
    SyncEngineServices services;
    services.app_data_dir = [this] { return Result<stdfs::path>(dir_.path() / "app"); };
    // low_disk_ is read at the moment of the call, so fault() takes effect without a new engine.
    services.measure_volume = [this](const stdfs::path&) -> Result<VolumeSpace> {
      return VolumeSpace{low_disk_ ? 10'000u : 100'000'000'000u, 900'000'000'000};
    };
    services.watcher_options.make_change_watcher = script_.factory();
    services.watcher_options.start_debounce_thread = false;
    services.reconcile_initial_listing = [this](Ledger&, const SyncLink&, const std::vector<SyncLink>&, std::uint64_t,
                                                bool) {
      if (crash_in_pass_) {
        // Cleared before the throw, so one request for a crash throws once and the rebuilt
        // engine's passes get through.
        crash_in_pass_ = false;
        throw std::runtime_error("crash between steps");
      }
    };
    engine_ = std::make_unique<SyncEngine>(std::move(services));
    engine_->uploads_enabled = true;
    auto held_links = engine_->links.lock().value();
    (*held_links) = {link_};
  }

  // Needs a non-empty written_; the callers test that first. The map is sorted by name, so the
  // same draw picks the same file on a replay.
  std::string any_written() {
    auto it = written_.begin();
    std::advance(it, pick(static_cast<std::uint32_t>(written_.size())));
    return it->first;
  }

  void local_write() {
    const std::string relative =
        written_.empty() || pick(2) == 0 ? fmt::format("u{}.txt", next_name_++) : any_written();
    // At least one byte, so a file that was emptied or cannot be read differs from its record in
    // check().
    const std::string bytes(1 + pick(700), static_cast<char>('a' + pick(26)));
    std::ofstream(folder() / relative, std::ios::binary) << bytes;
    written_[relative] = bytes;
    script_.emit(ChangeKind::Modified, {folder() / relative});
  }
  void local_rename() {
    if (written_.empty()) return;
    const std::string from = any_written();
    const std::string to = fmt::format("r{}.txt", next_name_++);
    stdfs::rename(folder() / from, folder() / to);
    // The copy comes before the erase, which would otherwise drop the bytes check() expects under
    // the new name.
    written_[to] = written_[from];
    written_.erase(from);
    script_.emit(ChangeKind::Renamed, {folder() / from, folder() / to});
  }
  void local_delete() {
    if (written_.empty()) return;
    const std::string gone = any_written();
    stdfs::remove(folder() / gone);
    written_.erase(gone);
    script_.emit(ChangeKind::Removed, {folder() / gone});
  }
  void remote_change() {
    const std::string reference = prefix_ + std::to_string(pick(6));
    switch (pick(3)) {
      case 0:
        // The parent is the root or this seed's folder 0, which may not exist at that moment or
        // may be the very folder being added.
        product_.add_folder(reference, "Sub " + reference, pick(2) == 0 ? root_ : prefix_ + "0");
        break;
      case 1:
        product_.rename_folder(reference, "Renamed " + reference);
        break;
      default:
        product_.remove_folder(reference);
        break;
    }
  }
  std::string folders_path() const { return "/projects/folders/" + root_ + "/folders"; }

  void fault() {
    switch (pick(4)) {
      case 0:
        product_.script("GET", folders_path(), Reply::text(503, "down"));
        break;
      case 1:
        product_.script("GET", folders_path(), Reply::too_many_requests("1"));
        break;
      case 2: {
        // remote_change() draws 0 to 5, so the folder ending in 9 comes from this cut answer and
        // nowhere else.
        Reply cut = Reply::json(200, fmt::format(R"({{"data":[{{"id":"{}9","name":"Cut"}}]}})", prefix_));
        cut.cut_after = 5;
        product_.script("GET", folders_path(), cut);
        break;
      }
      default:
        // A switch, not a single fault: the low figure stays through later passes until this case
        // is drawn again.
        low_disk_ = !low_disk_;
        break;
    }
  }
  // The engine dropped mid-pass without clean-up, then built again over the same
  // ledger and folder.
  void crash() {
    crash_in_pass_ = true;
    try {
      activate_link(*engine_, link_);
    } catch (const std::runtime_error&) {
    }
    build_engine();
  }
  // A file the downloader placed, as a ledger entry, so eviction has work.
  void downloaded_file() {
    auto ledger = engine_->ledger();
    if (!ledger) return;
    const std::string sqid = fmt::format("c{}", next_name_++);
    const std::string name = sqid + ".jpg";
    if (written_.contains(name)) return;
    const std::string bytes(300 + pick(400), 'd');
    std::ofstream(folder() / name, std::ios::binary) << bytes;
    // The entry must carry the file's own modification time, so it is read back once the write is
    // closed. The file joins downloaded_ only after the entry is stored.
    struct stat info {};
    if (::stat((folder() / name).c_str(), &info) != 0) return;
    const std::int64_t secs = info.st_mtim.tv_sec;
    if (upsert_downloaded_entry(**ledger, root_, sqid, "file-" + sqid, name, static_cast<std::int64_t>(bytes.size()),
                                secs, "h")) {
      downloaded_[name] = bytes;
    }
  }
  void activate() {
    // Without this, a cool-down left by a scripted 429 could hold back the pass.
    sync_cooldown_until().store(0);
    activate_link(*engine_, link_);
  }

  tessaran::testing::TempDir dir_;
  tessaran::testing::FakeClock clock_;
  ProductServer& product_;
  fakes::FakeChangeWatcherScript script_;
  std::mt19937 rng_;
  std::string root_;
  std::string prefix_;
  SyncLink link_;
  std::unique_ptr<SyncEngine> engine_;
  std::map<std::string, std::string> written_;
  std::map<std::string, std::string> downloaded_;
  // One counter serves written, renamed and downloaded names and does not go back, so a rename
  // cannot land on an existing file.
  int next_name_ = 0;
  bool low_disk_ = false;
  bool crash_in_pass_ = false;
};

TEST(SyncSimulation, SeedsKeepEveryFileTheHarnessWrote) {
  const auto [first, last] = seed_range();
  ProductServer product;
  for (std::uint32_t seed = first; seed <= last; ++seed) {
    SCOPED_TRACE(fmt::format("seed {} (TESSARAN_SYNC_SIM_SEEDS={}-{})", seed, seed, seed));
    Simulation simulation(product, seed);
    simulation.run(40);
    simulation.check();
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace tessaran::sync
