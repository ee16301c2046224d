// A mirrored sub-folder of a recursive link that someone replaces by a link pointing out
// of the link's folder: whatever the sync does next (a light check, a full check whose
// folder walk fails, and the same with the swap made mid-download, between the plan and the
// placement; the trash and the size limit, with the link's target holding copies of the
// mirrored files; an upload of a file the link leads to) nothing outside the link's folder
// changes and nothing of it goes up, the link shows why, and the sub-folder's rows stay.
// The real engine against the stand-in, on a real temp folder.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "base/fs/faulty.h"
#include "base/runtime.h"
#include "product_server.h"
#include "sync/sync.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;

std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every entry below `root` but the skipped folders: files by their bytes' hash, links by
// their target, folders as such.
std::map<std::string, std::string> tree_of(const stdfs::path& root, const std::vector<stdfs::path>& skipped) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const stdfs::path& path = it->path();
    if (std::find(skipped.begin(), skipped.end(), path) != skipped.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string key = path.lexically_relative(root).string();
    if (it->is_symlink()) {
      out[key] = "link " + stdfs::read_symlink(path).string();
    } else if (it->is_directory()) {
      out[key] = "folder";
    } else {
      out[key] = fmt::format("file {}", std::hash<std::string>{}(read_bytes(path)));
    }
  }
  return out;
}

enum class Check { Light, FullWithFailingWalk };
enum class Moment { BetweenChecks, AtPlacement };

struct Scenario {
  const char* name;
  Check check;
  Moment moment;
};

class LinkSwap {
 public:
  explicit LinkSwap(ProductServer& product, bool recursive = true) : product_(product) {
    product_api::set_api_base_for_test(product_.api_base());
    set_video_cdn_host_for_test(std::string(ProductServer::kMediaHost));
    product_.add_project("P1", "Holiday");
    product_.add_folder("R1", "Beach", "P1");
    product_.add_folder("D1", "Day", "R1");
    first_ = product_.add_file("D1", {.name = "first", .content = "day one"});
    link_.folder_reference = "R1";
    link_.folder_name = "Beach";
    link_.project_reference = "P1";
    link_.project_name = "Holiday";
    link_.project_type = "video";
    link_.local_path = folder().string();
    link_.recursive = recursive;
    stdfs::create_directories(folder());
    stdfs::create_directories(outside());
    std::ofstream(outside() / "keep.txt") << "the person's own";

    SyncEngineServices services;
    services.app_data_dir = [this] { return Result<stdfs::path>(dir_.path() / "app"); };
    services.measure_volume = [](const stdfs::path&) -> Result<VolumeSpace> {
      return VolumeSpace{100'000'000'000, 900'000'000'000};
    };
    services.files = &files_;
    services.watcher_options.files = &files_;
    services.watcher_options.start_debounce_thread = false;
    services.watcher_options.make_change_watcher = [](ChangeHandler) -> Result<std::unique_ptr<ChangeWatcher>> {
      return fail("no watcher in this test");
    };
    engine_ = std::make_unique<SyncEngine>(std::move(services));
    use_engine_reconciliation(*engine_);
    (*engine_->links.lock().value()) = {link_};
  }
  ~LinkSwap() {
    engine_.reset();
    product_api::set_api_base_for_test(std::nullopt);
    set_video_cdn_host_for_test(std::nullopt);
    sync_cooldown_until().store(0);
  }

  stdfs::path folder() const { return dir_.path() / "Beach"; }
  stdfs::path day() const { return folder() / "Day"; }
  stdfs::path outside() const { return dir_.path() / "outside"; }
  stdfs::path moved() const { return dir_.path() / "moved"; }
  SyncEngine& engine() { return *engine_; }
  fs::FaultyFileSystem& files() { return files_; }
  ProductServer& product() { return product_; }
  SyncLink link() const { return engine_->find_link("R1").value_or(link_); }
  const std::string& first() const { return first_; }

  void activate() { activate_link(*engine_, link_); }
  // The link's target holds copies of Day's files, bytes and dates alike, so that a path
  // through the link finds "the downloaded file".
  void copy_day_outside() {
    for (const auto& entry : stdfs::directory_iterator(day())) {
      const stdfs::path copy = outside() / entry.path().filename();
      stdfs::copy_file(entry.path(), copy);
      stdfs::last_write_time(copy, stdfs::last_write_time(entry.path()));
    }
  }
  void set_max_bytes(std::uint64_t bytes) {
    auto links = engine_->links.lock().value();
    for (SyncLink& each : *links) each.max_bytes = bytes;
  }

  // The person moves Day away and puts a link to a folder outside in its place.
  void swap() {
    stdfs::rename(day(), moved());
    stdfs::create_directory_symlink(outside(), day());
  }
  // Everything outside the link's folder (and the program's own).
  std::map<std::string, std::string> outside_tree() const {
    return tree_of(dir_.path(), {folder(), dir_.path() / "app"});
  }

  std::string ignore_reason(const std::string& sqid) {
    auto ledger = engine_->ledger();
    if (!ledger) return {};
    auto reason = read_ignore_reason(**ledger, "D1", sqid);
    return reason && *reason ? **reason : std::string();
  }
  std::optional<std::string> down_state(const std::string& sqid) {
    auto ledger = engine_->ledger();
    if (!ledger) return std::nullopt;
    auto entry = load_down_entry(**ledger, "D1", sqid);
    if (!entry || !*entry) return std::nullopt;
    return (*entry)->state;
  }
  bool activity_tells(std::string_view text) {
    auto ledger = engine_->ledger();
    if (!ledger) return false;
    auto rows = query_recent_activity(**ledger, 50);
    if (!rows) return false;
    return std::any_of(rows->begin(), rows->end(), [&](const ActivityRow& row) {
      return row.detail && row.detail->find(text) != std::string::npos;
    });
  }

 private:
  tessaran::testing::TempDir dir_;
  ProductServer& product_;
  fs::FaultyFileSystem files_;
  SyncLink link_;
  std::string first_;
  std::unique_ptr<SyncEngine> engine_;
};

constexpr std::string_view kReplaced = "was replaced by a link or a file, so sync wrote nothing there";

class LinkSwapTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(LinkSwapTest, NothingOutsideTheFolderChanges) {
  const Scenario& scenario = GetParam();
  ProductServer product;
  LinkSwap swap(product);
  swap.activate();
  ASSERT_EQ(swap.down_state(swap.first()), "done") << swap.ignore_reason(swap.first());
  ASSERT_EQ(std::distance(stdfs::directory_iterator(swap.day()), stdfs::directory_iterator()), 1);
  const std::string second = product.add_file("D1", {.name = "second", .content = "day two"});

  std::map<std::string, std::string> before;
  if (scenario.moment == Moment::BetweenChecks) {
    swap.swap();
    before = swap.outside_tree();
  } else {
    // Planned and fetched into Day; swapped just before the file takes its name.
    swap.files().add({.op = fs::Op::RenameBeneath, .path = swap.day(), .times = 1, .before = [&] {
                        swap.swap();
                        before = swap.outside_tree();
                      }});
  }
  if (scenario.check == Check::Light) {
    light_check_link(swap.engine(), swap.link());
  } else {
    product.script("GET", "/projects/folders/R1/folders", Reply::text(500, "down"));
    full_check_link(swap.engine(), swap.link());
  }

  ASSERT_FALSE(before.empty()) << "the swap never happened";
  EXPECT_EQ(swap.outside_tree(), before);
  EXPECT_EQ(read_bytes(swap.outside() / "keep.txt"), "the person's own");
  const LinkHealth health = current_link_health(swap.engine(), "R1");
  EXPECT_EQ(health.kind(), LinkHealth::Kind::Error);
  EXPECT_NE(health.error_text().find(kReplaced), std::string::npos) << health.error_text();
  EXPECT_TRUE(swap.activity_tells(kReplaced));
  // The sub-folder's rows stay: its first file is still known as downloaded.
  EXPECT_EQ(swap.down_state(swap.first()), "done");
  EXPECT_NE(swap.down_state(second), "done");
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, LinkSwapTest,
    ::testing::Values(Scenario{"LightCheck", Check::Light, Moment::BetweenChecks},
                      Scenario{"FullCheckFailingWalk", Check::FullWithFailingWalk, Moment::BetweenChecks},
                      Scenario{"LightCheckAtPlacement", Check::Light, Moment::AtPlacement},
                      Scenario{"FullCheckFailingWalkAtPlacement", Check::FullWithFailingWalk, Moment::AtPlacement}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

// A file gone remotely goes to the trash at the second full check: not the copy the link leads to.
TEST(LinkSwapMore, TheTrashMovesNothingThroughTheLink) {
  ProductServer product;
  LinkSwap swap(product);
  swap.activate();
  ASSERT_EQ(swap.down_state(swap.first()), "done") << swap.ignore_reason(swap.first());
  ASSERT_TRUE(product.delete_file(swap.first()));
  swap.copy_day_outside();
  swap.swap();
  const auto before = swap.outside_tree();
  for (int check = 0; check < 2; ++check) {
    product.script("GET", "/projects/folders/R1/folders", Reply::text(500, "down"));
    full_check_link(swap.engine(), swap.link());
  }
  EXPECT_EQ(swap.outside_tree(), before);
  EXPECT_EQ(swap.down_state(swap.first()), "done");
  EXPECT_TRUE(swap.activity_tells(kReplaced));
}

// Over the size limit, the oldest file is evicted: not the copy the link leads to.
TEST(LinkSwapMore, TheSizeLimitDeletesNothingThroughTheLink) {
  ProductServer product;
  LinkSwap swap(product);
  swap.activate();
  ASSERT_EQ(swap.down_state(swap.first()), "done") << swap.ignore_reason(swap.first());
  product.add_file("D1", {.name = "second", .created_at = "2026-01-02T00:00:00.000000Z", .content = "day two"});
  light_check_link(swap.engine(), swap.link());
  ASSERT_EQ(std::distance(stdfs::directory_iterator(swap.day()), stdfs::directory_iterator()), 2);
  swap.copy_day_outside();
  swap.swap();
  const auto before = swap.outside_tree();
  swap.set_max_bytes(1);
  light_check_link(swap.engine(), swap.link());
  EXPECT_EQ(swap.outside_tree(), before);
  EXPECT_EQ(swap.down_state(swap.first()), "done");
}

// The daily maintenance purges a unit's old trash: not the one the link leads to.
TEST(LinkSwapMore, TheMaintenancePurgesNothingThroughTheLink) {
  ProductServer product;
  LinkSwap swap(product);
  swap.activate();
  ASSERT_EQ(swap.down_state(swap.first()), "done") << swap.ignore_reason(swap.first());
  const stdfs::path old = swap.outside() / ".tessaran-trash" / "2020-01-01" / "old.txt";
  stdfs::create_directories(old.parent_path());
  std::ofstream(old) << "kept by the person";
  swap.swap();
  const auto before = swap.outside_tree();
  run_folder_maintenance(swap.engine());
  EXPECT_EQ(swap.outside_tree(), before);
}

// A flat link uploads the files of its sub-folders: a change reported below the replaced
// sub-folder uploads nothing the link leads to.
TEST(LinkSwapMore, AnUploadReadsNothingThroughTheLink) {
  ProductServer product;
  LinkSwap swap(product, false);
  stdfs::create_directories(swap.day());
  swap.activate();
  std::ofstream(swap.outside() / "secret.png", std::ios::binary) << "the person's secret";
  swap.swap();
  const auto before = swap.outside_tree();
  swap.engine().uploads_enabled = true;
  (void)runtime::global().block_on(
      run_upload_job(swap.engine(), UploadJob{"R1", "Day/secret.png", WatchKind::Changed}));
  for (const std::string& content : product.folder_contents("R1")) EXPECT_NE(content, "the person's secret");
  EXPECT_EQ(swap.outside_tree(), before);
}

}  // namespace
}  // namespace tessaran::sync
