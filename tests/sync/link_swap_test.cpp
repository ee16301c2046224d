// A mirrored sub-folder of a recursive link that someone replaces by a link pointing out
// of the link's folder: whatever the sync does next (a light check, a full check whose
// folder walk fails, and the same with the swap made mid-download, between the plan and the
// placement; the trash and the size limit, with the link's target holding copies of the
// mirrored files; an upload of a file the link leads to) nothing outside the link's folder
// changes and nothing of it goes up, the link shows why, and the sub-folder's rows stay.
// The real engine against the stand-in, on a real temp folder.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// Over the size limit, the oldest file is evicted: not the copy the link leads to, and the
// link says why it stays over its limit.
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
  // The person learns why the folder stays over its limit.
  const LinkHealth health = current_link_health(swap.engine(), "R1");
  EXPECT_NE(health.error_text().find(kReplaced), std::string::npos) << health.error_text();
}

// The daily maintenance purges a unit's old trash: not the one the link leads to, and the
// link says why.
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
  const LinkHealth health = current_link_health(swap.engine(), "R1");
  EXPECT_NE(health.error_text().find(kReplaced), std::string::npos) << health.error_text();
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

// The link's own folder renamed away and a link to another folder, or another real folder,
// put at its path: whatever the sync does next, nothing anywhere changes, nothing of the
// other folder goes up, and the link says its folder was replaced or moved.
enum class Operation { LightCheck, FullCheckTrash, SizeLimit, Maintenance, Upload };
enum class Replacement { Link, RealFolder };

struct RootSwap {
  const char* name;
  Operation operation;
  Replacement replacement;
};

constexpr std::string_view kMoved = "was replaced or moved, so sync touched nothing in it";

// Copies a tree, the files' dates with it, so that the copy passes for the downloaded files.
void copy_tree(const stdfs::path& from, const stdfs::path& to) {
  stdfs::create_directories(to);
  for (auto it = stdfs::recursive_directory_iterator(from); it != stdfs::recursive_directory_iterator(); ++it) {
    const stdfs::path target = to / it->path().lexically_relative(from);
    if (it->is_directory()) {
      stdfs::create_directories(target);
    } else {
      stdfs::copy_file(it->path(), target);
      stdfs::last_write_time(target, stdfs::last_write_time(it->path()));
    }
  }
}

class RootSwapTest : public ::testing::TestWithParam<RootSwap> {};

TEST_P(RootSwapTest, NothingAnywhereChanges) {
  const RootSwap& scenario = GetParam();
  ProductServer product;
  LinkSwap swap(product, scenario.operation != Operation::Upload);
  if (scenario.operation == Operation::Upload) stdfs::create_directories(swap.day());
  swap.activate();
  if (scenario.operation != Operation::Upload) {
    ASSERT_EQ(swap.down_state(swap.first()), "done") << swap.ignore_reason(swap.first());
  }
  switch (scenario.operation) {
    case Operation::LightCheck:
      product.add_file("D1", {.name = "second", .content = "day two"});
      break;
    case Operation::FullCheckTrash:
      ASSERT_TRUE(product.delete_file(swap.first()));
      break;
    case Operation::SizeLimit:
      product.add_file("D1", {.name = "second", .created_at = "2026-01-02T00:00:00.000000Z", .content = "day two"});
      light_check_link(swap.engine(), swap.link());
      ASSERT_EQ(std::distance(stdfs::directory_iterator(swap.day()), stdfs::directory_iterator()), 2);
      break;
    case Operation::Maintenance:
    case Operation::Upload:
      break;
  }

  // The other folder: a copy of the link's, with what each operation would reach there.
  const stdfs::path other = swap.outside() / "other";
  copy_tree(swap.folder(), other);
  const stdfs::path old_trash = other / ".tessaran-trash" / "2020-01-01" / "old.txt";
  stdfs::create_directories(old_trash.parent_path());
  std::ofstream(old_trash) << "kept by the person";
  stdfs::create_directories(other / "Day");
  std::ofstream(other / "Day" / "secret.png", std::ios::binary) << "the person's secret";
  stdfs::rename(swap.folder(), swap.moved());
  if (scenario.replacement == Replacement::Link) {
    stdfs::create_directory_symlink(other, swap.folder());
  } else {
    stdfs::rename(other, swap.folder());
  }
  const auto before = tree_of(swap.folder().parent_path(), {swap.folder().parent_path() / "app"});

  switch (scenario.operation) {
    case Operation::LightCheck:
    case Operation::SizeLimit:
      if (scenario.operation == Operation::SizeLimit) swap.set_max_bytes(1);
      light_check_link(swap.engine(), swap.link());
      break;
    case Operation::FullCheckTrash:
      for (int check = 0; check < 2; ++check) {
        product.script("GET", "/projects/folders/R1/folders", Reply::text(500, "down"));
        full_check_link(swap.engine(), swap.link());
      }
      break;
    case Operation::Maintenance:
      run_folder_maintenance(swap.engine());
      break;
    case Operation::Upload:
      swap.engine().uploads_enabled = true;
      (void)runtime::global().block_on(
          run_upload_job(swap.engine(), UploadJob{"R1", "Day/secret.png", WatchKind::Changed}));
      for (const std::string& content : product.folder_contents("R1")) EXPECT_NE(content, "the person's secret");
      break;
  }

  EXPECT_EQ(tree_of(swap.folder().parent_path(), {swap.folder().parent_path() / "app"}), before);
  const LinkHealth health = current_link_health(swap.engine(), "R1");
  EXPECT_EQ(health.kind(), LinkHealth::Kind::Error);
  EXPECT_NE(health.error_text().find(kMoved), std::string::npos) << health.error_text();
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, RootSwapTest,
    ::testing::Values(RootSwap{"LightCheckLink", Operation::LightCheck, Replacement::Link},
                      RootSwap{"LightCheckFolder", Operation::LightCheck, Replacement::RealFolder},
                      RootSwap{"FullCheckTrashLink", Operation::FullCheckTrash, Replacement::Link},
                      RootSwap{"FullCheckTrashFolder", Operation::FullCheckTrash, Replacement::RealFolder},
                      RootSwap{"SizeLimitLink", Operation::SizeLimit, Replacement::Link},
                      RootSwap{"SizeLimitFolder", Operation::SizeLimit, Replacement::RealFolder},
                      RootSwap{"MaintenanceLink", Operation::Maintenance, Replacement::Link},
                      RootSwap{"MaintenanceFolder", Operation::Maintenance, Replacement::RealFolder},
                      RootSwap{"UploadLink", Operation::Upload, Replacement::Link},
                      RootSwap{"UploadFolder", Operation::Upload, Replacement::RealFolder}),
    [](const ::testing::TestParamInfo<RootSwap>& param) { return std::string(param.param.name); });

// A link an older version saved has no identity: it takes its folder's at the first pass
// and keeps it in the links file. Another folder put in its place holds the link; the
// folder put back syncs on.
TEST(RootSwapMore, TheFirstPassKeepsTheFolderAndOnePutBackSyncsOn) {
  ProductServer product;
  LinkSwap swap(product);
  ASSERT_EQ(swap.link().folder_identity, std::nullopt);
  swap.activate();
  ASSERT_EQ(swap.down_state(swap.first()), "done") << swap.ignore_reason(swap.first());
  struct stat folder_stat {};
  ASSERT_EQ(::stat(swap.folder().c_str(), &folder_stat), 0);
  const auto saved = nlohmann::json::parse(read_bytes(swap.folder().parent_path() / "app" / "sync-links.json"));
  EXPECT_EQ(saved["links"][0]["folderIdentity"]["inode"], folder_stat.st_ino);
  EXPECT_EQ(saved["links"][0]["folderIdentity"]["device"], folder_stat.st_dev);

  const std::string second = product.add_file("D1", {.name = "second", .content = "day two"});
  stdfs::rename(swap.folder(), swap.moved());
  stdfs::create_directory(swap.folder());
  light_check_link(swap.engine(), swap.link());
  EXPECT_TRUE(stdfs::is_empty(swap.folder()));
  EXPECT_NE(current_link_health(swap.engine(), "R1").error_text().find(kMoved), std::string::npos);

  stdfs::remove(swap.folder());
  stdfs::rename(swap.moved(), swap.folder());
  light_check_link(swap.engine(), swap.link());
  EXPECT_NE(current_link_health(swap.engine(), "R1").kind(), LinkHealth::Kind::Error)
      << current_link_health(swap.engine(), "R1").error_text();
  EXPECT_EQ(swap.down_state(second), "done") << swap.ignore_reason(second);
}

}  // namespace
}  // namespace tessaran::sync
