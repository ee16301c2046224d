// Link filters: normalising, the relaxation table, and what a relaxation forgets and
// offers again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync/commands/link_filters.h"
#include "sync_program.h"

namespace tessaran::sync {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

// Checks link filters at three levels, building most of them as the defaults plus a change. The
// first test covers the plain rules: how filters are normalised and which changes count as a
// relaxation. The second sends a narrower and then a wider set through sync_set_link_filters, and
// follows the wider one into the links file, the planned unit, the ledger and the watch queue. The
// third calls rejected_upload_events directly to see which refused uploads a flat link offers
// again.
SyncFilters with(std::function<void(SyncFilters&)> change) {
  SyncFilters filters;
  change(filters);
  return filters;
}

TEST(SyncLinkFiltersRules, NormalisingAndTheRelaxationTable) {
  // Negative and zero ids are dropped, duplicates merged and the rest sorted, so 3, -1, 3, 0, 2
  // becomes 2, 3. A size limit of 0 means no limit.
  const SyncFilters normal = normalize_sync_filters(with([](SyncFilters& f) {
    f.status_ids = {3, -1, 3, 0, 2};
    f.max_file_bytes = 0;
  }));
  EXPECT_EQ(normal.status_ids, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(normal.max_file_bytes, std::nullopt);

  // The ids and the switch that puts them in force are separate fields, so a case can change
  // either.
  auto statuses = [](std::vector<std::int64_t> ids, bool restrict) {
    return with([&](SyncFilters& f) {
      f.status_ids = ids;
      f.restrict_statuses = restrict;
    });
  };
  struct Case {
    std::string what;
    SyncFilters before;
    SyncFilters after;
    // True when the change may let in something that was shut out before, whatever else it shuts
    // out.
    bool relaxed;
  };
  // Direction decides: a limit going from 10 to 11 relaxes, from 10 to 9 does not. Going from ids
  // 2 and 3 to 3 and 4 loses 2 but admits 4, and that is enough to count.
  const std::vector<Case> cases = {
      {"same", {}, {}, false},
      {"designs on", {}, with([](SyncFilters& f) { f.designs = true; }), true},
      {"images off", {}, with([](SyncFilters& f) { f.images = false; }), false},
      {"limit removed", with([](SyncFilters& f) { f.max_file_bytes = 10; }), {}, true},
      {"limit raised", with([](SyncFilters& f) { f.max_file_bytes = 10; }),
       with([](SyncFilters& f) { f.max_file_bytes = 11; }), true},
      {"limit lowered", with([](SyncFilters& f) { f.max_file_bytes = 10; }),
       with([](SyncFilters& f) { f.max_file_bytes = 9; }), false},
      {"limit added", {}, with([](SyncFilters& f) { f.max_file_bytes = 9; }), false},
      {"an id removed", statuses({2, 3}, true), statuses({3}, true), false},
      {"an id added", statuses({2, 3}, true), statuses({3, 4}, true), true},
      {"status filter off", statuses({2, 3}, true), statuses({}, false), true},
      {"status filter put in force", {}, statuses({7}, true), false},
      {"tags off", with([](SyncFilters& f) { f.tag_ids = {1}; }), {}, true},
      {"liked only off", with([](SyncFilters& f) { f.liked_only = true; }), {}, true},
      {"uploads back", with([](SyncFilters& f) { f.exclude_uploads = true; }), {}, true},
      {"uploads excluded", {}, with([](SyncFilters& f) { f.exclude_uploads = true; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_filter_relaxation(c.before, c.after), c.relaxed) << c.what;
}

TEST(SyncLinkFiltersCommand, ARelaxationForgetsIgnoredRowsAndOffersRefusedFilesAgain) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    const stdfs::path folder = sync.program.home.root() / "Sync" / "Beach";
    stdfs::create_directories(folder / "sub");
    for (const char* name : {"a.png", "sub/b.png", "gone-replaced"}) std::ofstream(folder / name) << "x";
    // The name still exists afterwards, but as a folder, so a check for mere existence would
    // wrongly offer it as a file.
    stdfs::remove(folder / "gone-replaced");
    stdfs::create_directories(folder / "gone-replaced");
    SyncLink link = make_link("R1", "Beach", folder);
    link.recursive = true;
    link.filters.exclude_uploads = true;
    // The same ids that the untidy list sent later normalises to, so the relaxation in this test
    // comes from the uploads alone.
    link.filters.status_ids = {2, 3};
    seed_links(engine, {link});
    {
      auto unit_table = engine.units.lock().value();
      (*unit_table)["R1"] = {link, make_link("S1", "Sub", folder / "sub")};
    }
    auto ledger = engine.ledger();
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(set_subtree_owner(**ledger, "S1", "R1"));
    // Both the link and its unit hold a date watermark, since a re-list has to start afresh for
    // each of them.
    ASSERT_TRUE(set_meta_value(**ledger, folder_meta_key("R1", meta_key::kCreationDateStart), "2026-01-01"));
    ASSERT_TRUE(set_meta_value(**ledger, folder_meta_key("S1", meta_key::kCreationDateStart), "2026-01-01"));
    // Adds one ledger row. The fifth parameter fills both time columns, and a missing path is
    // stored as NULL.
    auto insert = [&](const char* owner, const char* direction, const char* state, std::optional<std::string> path,
                      int created) {
      auto conn = sync_ledger_connection(**ledger);
      ASSERT_TRUE(conn);
      sqlite::Params params{std::string(owner), std::string(direction), std::string(state)};
      params.push_back(sqlite::Value(path));
      params.push_back(std::int64_t{created});
      ASSERT_TRUE(ledger_execute(**conn,
                                 "INSERT INTO entries (folder_reference, direction, state, local_rel_path, created_at, "
                                 "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                                 params));
    };
    // The two ignored downloads, one of the link and one of its unit, are the 2 rows in the log
    // line. The finished download is not among them.
    insert("R1", "down", "ignored", "x.mov", 1);
    insert("S1", "down", "ignored", "y.mov", 2);
    insert("R1", "down", "done", "z.mov", 3);
    // Of the five refused uploads only a.png can be offered. The others lie in a subfolder, have
    // become a folder, point outside the link or have no path.
    insert("R1", "up", "ignored", "sub/b.png", 4);
    insert("R1", "up", "ignored", "gone-replaced", 5);
    insert("R1", "up", "ignored", "../outside.png", 6);
    insert("R1", "up", "ignored", std::nullopt, 7);
    insert("R1", "up", "ignored", "a.png", 8);

    // Narrower: only the stored link changes.
    SyncFilters narrower = link.filters;
    narrower.images = false;
    ASSERT_TRUE(sync.call("sync_set_link_filters",
                          {{"folderReference", "R1"},
                           {"filters", nlohmann::ordered_json::parse(sync_filters_to_json(narrower).dump())}})
                    .ok);
    // The watermark is still there: switching images off shuts files out, so nothing needs listing
    // again.
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("R1", meta_key::kCreationDateStart)), "2026-01-01");

    // Wider: uploads come back and the status ids are stored normalised.
    Json wider = Json::parse(sync_filters_to_json(narrower).dump());
    wider["excludeUploads"] = false;
    wider["statusIds"] = {3, -1, 3, 0, 2};
    auto answer = sync.call("sync_set_link_filters", {{"folderReference", "R1"}, {"filters", wider}});
    ASSERT_TRUE(answer.ok) << answer.json_text;
    EXPECT_EQ(Json::parse(read_text(sync.links_file()))["links"][0]["filters"]["statusIds"], Json::parse("[2,3]"));
    {
      auto unit_table = engine.units.lock().value();
      // Index 0 is the link itself and index 1 its unit S1; the unit has to carry the new filters
      // too.
      EXPECT_FALSE((*unit_table)["R1"][1].filters.exclude_uploads);
    }
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("R1", meta_key::kCreationDateStart)), std::nullopt);
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("S1", meta_key::kCreationDateStart)), std::nullopt);
    // The generation stands at 1 after two filter changes, because only the wider one starts a
    // re-list.
    EXPECT_EQ(*get_meta_value(**ledger, folder_meta_key("R1", meta_key::kRescanGeneration)), "1");
    EXPECT_THAT(
        sync.program.log_text(),
        HasSubstr("sync: filter relaxation on R1: forgot 2 ignored row(s) and cleared watermarks for a re-list"));
    // Only the file directly in the recursive link's folder is offered again.
    ASSERT_TRUE((**engine.watch_receiver.lock()));
    // Does not wait: the message must already be queued when the command has answered.
    auto offered = (**engine.watch_receiver.lock())->try_receive();
    ASSERT_TRUE(offered);
    EXPECT_EQ(*offered, (WatchMessage{"R1", "a.png", WatchKind::Changed}));
    // An empty queue shows that the other four refused uploads were left out.
    EXPECT_FALSE((**engine.watch_receiver.lock())->try_receive());
    EXPECT_EQ(current_link_health(engine, "R1"), LinkHealth::syncing());

    EXPECT_EQ(sync.error("sync_set_link_filters", {{"folderReference", "nope"}, {"filters", Json::object()}}),
              "This sync link no longer exists");
  });
}

TEST(SyncLinkFiltersCommand, OffersEveryStillPresentFileOfAFlatLink) {
  SyncProgram sync;
  sync.run([&](framework::App&, HeadlessPlatform&, SyncEngine& engine) {
    const stdfs::path folder = sync.program.home.root() / "Flat";
    stdfs::create_directories(folder / "sub");
    std::ofstream(folder / "a.png") << "x";
    std::ofstream(folder / "sub" / "b.png") << "x";
    // This link is not recursive and is passed straight to the function, so nothing has to be
    // seeded in the engine.
    SyncLink link = make_link("F1", "Flat", folder);
    // For a flat link the file in sub is offered as well, unlike the recursive link above. The
    // events follow the order of the paths given, and missing.png drops out because it is not on
    // disk.
    EXPECT_EQ(
        rejected_upload_events({std::string("sub/b.png"), std::string("a.png"), std::string("missing.png")}, link),
        (std::vector<WatchMessage>{{"F1", "sub/b.png", WatchKind::Changed}, {"F1", "a.png", WatchKind::Changed}}));
    (void)engine;
  });
}

}  // namespace
}  // namespace tessaran::sync
