#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_clock.h"
#include "product_server.h"
#include "sync/engine/units.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/local/local_names.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;

class UnitsPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    product_api::set_api_base_for_test(product.api_base());
    product.add_project("P1", "Holiday");
    product.add_folder("R", "Root", "P1");
    SyncEngineServices services;
    services.app_data_dir = [this] { return Result<stdfs::path>(dir.path() / "app"); };
    engine = std::make_unique<SyncEngine>(std::move(services));
    link.folder_reference = "R";
    link.folder_name = "Root";
    link.project_reference = "P1";
    link.local_path = (dir.path() / "Root").string();
    link.recursive = true;
    // A limit on the link itself, so that the tests can see that planned sub-units carry none.
    link.max_bytes = 5000;
    auto held_links = engine->links.lock().value();
    (*held_links).push_back(link);
  }
  void TearDown() override {
    product_api::set_api_base_for_test(std::nullopt);
    // A test that scripts 429 answers leaves a cool-down that outlives its engine, so it is
    // cleared for the next test.
    sync_cooldown_until().store(0);
  }

  std::vector<std::string> references(const std::vector<SyncLink>& units) {
    std::vector<std::string> out;
    for (const SyncLink& unit : units) out.push_back(unit.folder_reference);
    return out;
  }
  std::vector<SyncLink> plan() { return plan_sync_units(*engine, {}, link); }

  tessaran::testing::TempDir dir;
  ProductServer product;
  std::unique_ptr<SyncEngine> engine;
  SyncLink link;
};

TEST_F(UnitsPlan, TreeOrderPathsOwnersAndFolders) {
  SyncLink flat = link;
  flat.recursive = false;
  // A link that is not recursive is its own single unit, and the server is not asked at all.
  EXPECT_EQ(plan_sync_units(*engine, {}, flat), std::vector<SyncLink>{flat});
  EXPECT_TRUE(product.requests().empty());

  // Added before Alps but planned last: the plan does not follow the order of adding, and Bern
  // comes right after its parent.
  product.add_folder("C", "Cats", "R");
  product.add_folder("A", "Alps", "R");
  product.add_folder("B", "Bern", "A");
  product.add_folder("S", " . ", "R");    // sanitises to nothing
  product.add_folder("D", "Alps.", "R");  // the same local folder as "Alps"
  const auto units = plan();
  EXPECT_EQ(references(units), (std::vector<std::string>{"R", "A", "B", "C"}));
  EXPECT_EQ(units[2].local_path, (stdfs::path(link.local_path) / "Alps" / "Bern").string());
  EXPECT_FALSE(units[2].recursive);
  EXPECT_FALSE(units[2].max_bytes);
  EXPECT_TRUE(stdfs::is_directory(units[2].local_path));
  EXPECT_EQ(lookup_folder_owner(*engine, "B"), "R");
  EXPECT_EQ((**engine->remote_paths.lock()).at("R").at("B"), "Alps/Bern");
  auto ledger = engine->ledger();
  ASSERT_TRUE(ledger);
  auto owned = query_subtree_owners(**ledger, "R");
  ASSERT_TRUE(owned);
  // A, B and C; the root has no owner entry, and S and D were not mirrored.
  EXPECT_EQ(owned->size(), 3u);

  // A remote rename keeps the local folder; a folder gone from a complete walk is forgotten.
  ASSERT_TRUE(set_meta_value(**ledger, folder_meta_key("C", meta_key::kRescanGeneration), "3"));
  product.rename_folder("A", "Alpen");
  product.remove_folder("C");
  const auto again = plan();
  EXPECT_EQ(references(again), (std::vector<std::string>{"R", "A", "B"}));
  // The unit keeps the local folder Alps, while remote_paths below takes the new name Alpen.
  EXPECT_EQ(again[1].local_path, units[1].local_path);
  EXPECT_EQ((**engine->remote_paths.lock()).at("R").at("A"), "Alpen");
  EXPECT_FALSE(lookup_folder_owner(*engine, "C"));
  // The 3 stored above is dropped with the folder, so the number reads as 0 again.
  auto generation = read_rescan_generation(**ledger, "C");
  ASSERT_TRUE(generation);
  EXPECT_EQ(*generation, 0u);
}

// Sub-folder names from the server become plain, visible folders inside the link, and
// never a way through a link the user keeps there.
TEST_F(UnitsPlan, ServerFolderNamesStayPlainFoldersInsideTheLink) {
  const stdfs::path outside = dir.path() / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(link.local_path);
  // Folder L maps onto this link, so neither L nor its child M becomes a unit.
  stdfs::create_directory_symlink(outside, stdfs::path(link.local_path) / "linked");
  // The dots are part of one long name with no separator in it, so the name is kept as it is.
  product.add_folder("Q", "q_.._.._outside_victim.png.q", "R");
  product.add_folder("H", ".config", "R");
  // The literal is split because a hex escape takes in the hex digits after it, and the f and d of
  // "fdp" are such digits. The three bytes form one UTF-8 character, which becomes a single
  // underscore.
  product.add_folder("V",
                     "\xE2\x80\xAE"
                     "fdp.exe",
                     "R");
  product.add_folder("U", "..", "R");
  product.add_folder("L", "linked", "R");
  product.add_folder("M", "inner", "L");
  const auto units = plan();
  ASSERT_EQ(references(units), (std::vector<std::string>{"R", "H", "Q", "V"}));
  const stdfs::path root(link.local_path);
  // The leading dot is dropped, which makes the folder a visible one.
  EXPECT_EQ(units[1].local_path, (root / "config").string());
  EXPECT_EQ(units[2].local_path, (root / "q_.._.._outside_victim.png.q").string());
  EXPECT_EQ(units[3].local_path, (root / "_fdp.exe").string());
  EXPECT_TRUE(stdfs::is_empty(outside));
}

TEST_F(UnitsPlan, DepthAndFolderLimitsTruncate) {
  std::string parent = "R";
  for (int depth = 1; depth <= 13; ++depth) {
    const std::string reference = fmt::format("D{}", depth);
    product.add_folder(reference, reference, parent);
    parent = reference;
  }
  auto units = plan();
  ASSERT_EQ(units.size(), 13u);  // the root and depths 1 to 12
  EXPECT_EQ(units.back().folder_reference, "D12");

  // D1 and 501 more children: the first 500 found are mirrored (D1, W000 to W498);
  // units the walk did not reach stay.
  for (int i = 0; i < 501; ++i) product.add_folder(fmt::format("W{:03}", i), fmt::format("w{:03}", i), "R");
  units = plan();
  // The root, the 500 folders this walk found, and D2 to D12 kept from the plan before: 1 + 500 +
  // 11 = 512.
  EXPECT_EQ(units.size(), 512u);
  EXPECT_TRUE(std::any_of(units.begin(), units.end(), [](const SyncLink& u) { return u.folder_reference == "D12"; }));
  EXPECT_FALSE(std::any_of(units.begin(), units.end(), [](const SyncLink& u) { return u.folder_reference == "W499"; }));
  EXPECT_TRUE(std::any_of(units.begin(), units.end(), [](const SyncLink& u) { return u.folder_reference == "W498"; }));
}

TEST_F(UnitsPlan, A404SubfolderIsFlatAnd429OnTheRootKeepsThePlan) {
  tessaran::testing::FakeClock clock;
  product.add_folder("A", "Alps", "R");
  product.add_folder("B", "Bern", "A");
  // A's own listing fails, so A stays as a unit while its child B is not found.
  product.script("GET", "/projects/folders/A/folders", Reply::json(404, R"({"message":"no"})"));
  EXPECT_EQ(references(plan()), (std::vector<std::string>{"R", "A"}));

  // Ten replies, so that repeated tries meet the 429 as well. The plan then falls back on the
  // units known from the walk before.
  product.script("GET", "/projects/folders/R/folders", Reply::too_many_requests(std::nullopt), 10);
  EXPECT_EQ(references(plan()), (std::vector<std::string>{"R", "A"}));
  // With no wait given by the server, the cool-down is 60 seconds. The fake clock stands still, so
  // the sum can be compared exactly.
  EXPECT_EQ(sync_cooldown_until().load(), unix_now_secs() + 60);
}

// A recursive link whose sub-folders cannot be listed never plans them: it shows the walk's
// error instead of waiting for them for ever, until a walk succeeds.
TEST_F(UnitsPlan, AFailedWalkShowsItsErrorAndWaitsForNothing) {
  product.add_folder("A", "Alps", "R");
  const auto shown = [&] {
    const SyncWebState state = build_sync_web_state(*engine);
    EXPECT_EQ(state.links.size(), 1u);
    // The fallback avoids indexing an empty list when the expectation above has failed.
    return state.links.empty() ? LinkStatus{} : state.links[0];
  };
  update_link_runtime(*engine, "R", LinkHealth::idle());
  EXPECT_EQ(shown().waiting, 1u);  // never planned: the walk is still to come

  product.script("GET", "/projects/folders/R/folders", Reply::json(500, R"({"message":"down"})"));
  EXPECT_EQ(references(plan()), (std::vector<std::string>{"R"}));
  // Health is set to idle again, so the error seen next comes from the failed walk and not from
  // the link's own state.
  update_link_runtime(*engine, "R", LinkHealth::idle());
  const LinkStatus failed = shown();
  EXPECT_EQ(failed.health.kind(), LinkHealth::Kind::Error);
  EXPECT_NE(failed.health.error_text(), "");
  EXPECT_EQ(failed.waiting, 0u);
  EXPECT_EQ(derive_tray_sync_status({failed}).state, TraySyncState::Attention);

  // The scripted 500 is used up, so this walk succeeds and clears the error.
  EXPECT_EQ(references(plan()), (std::vector<std::string>{"R", "A"}));
  EXPECT_EQ(shown().health, LinkHealth::idle());
  EXPECT_EQ(shown().waiting, 0u);
}

TEST(UnitsRescan, GenerationReadsOnlyPlainNumbers) {
  tessaran::testing::TempDir dir;
  LedgerSlot slot;
  auto ledger = open_sync_ledger(slot, [&] { return Result<stdfs::path>(dir.path()); });
  ASSERT_TRUE(ledger);
  // A null value leaves the key unset. The 99 stands for a failed read, a number that no case
  // expects.
  auto read = [&](const char* value) -> std::uint64_t {
    if (value != nullptr) {
      EXPECT_TRUE(set_meta_value(**ledger, folder_meta_key("F", meta_key::kRescanGeneration), value));
    }
    auto got = read_rescan_generation(**ledger, "F");
    EXPECT_TRUE(got);
    return got ? *got : 99;
  };
  EXPECT_EQ(read(nullptr), 0u);
  EXPECT_EQ(read("+7"), 7u);
  EXPECT_EQ(read("18446744073709551615"), 18'446'744'073'709'551'615ULL);
  // The longest number is one above the largest 64-bit value: it reads as 0 and does not wrap or
  // stop at the maximum.
  for (const char* bad : {"-1", "7a", "18446744073709551616", "", "+"}) EXPECT_EQ(read(bad), 0u) << bad;
}

}  // namespace
}  // namespace tessaran::sync
