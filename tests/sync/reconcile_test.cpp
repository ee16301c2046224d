#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/fs/faulty.h"
#include "reconcile_fixture.h"
#include "wait_until.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using product_api::SyncError;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;
using tessaran::testing::wait_until;
using testing::kReconcileNow;

// Writes UTC in the server's timestamp form, so watermarks can be compared as plain strings:
// at(1009) gives 1970-01-01T00:16:49.000000Z.
std::string at(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000000Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

class SnapshotDiffTest : public testing::ReconcileFixture {
 protected:
  // The fetch can fail or succeed without a snapshot. Both fail the test here, because the empty
  // list returned instead would look to the diff like a folder whose items have all gone.
  std::vector<product_api::SnapshotEntry> remote() {
    auto snapshot = product_api::fetch_recursive_snapshot(api.api, "F1");
    EXPECT_TRUE(snapshot && *snapshot);
    return snapshot && *snapshot ? **snapshot : std::vector<product_api::SnapshotEntry>{};
  }
  std::size_t media_requests() {
    std::size_t count = 0;
    // Only the media host's paths begin this way. The API call for an item's media,
    // /creations/<id>/media, is not counted.
    for (const auto& request : product.requests()) count += request.path.starts_with("/media/") ? 1 : 0;
    return count;
  }
};

TEST_F(SnapshotDiffTest, NewPresentAndRequeuedItems) {
  const std::string a = product.add_file("F1", {.name = "alpha", .created_at = "2026-01-01T00:00:00.000000Z"});
  const std::string b = product.add_file("F1", {.name = "beta", .created_at = "2026-01-02T00:00:00.000000Z"});
  auto first = diff(remote());
  ASSERT_TRUE(first) << product_api::sync_error_message(first.error());
  EXPECT_EQ(*first, (SnapshotDiffSummary{.downloaded = 2}));
  EXPECT_EQ(state_of(a), "done");

  auto second = diff(remote());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (SnapshotDiffSummary{.present = 2}));
  // Still the two requests of the first pass: items that are present cost no transfer.
  EXPECT_EQ(media_requests(), 2u);

  // A downloaded file deleted locally comes back on the next pass.
  auto entry = load_down_entry(*ledger, "F1", b);
  ASSERT_TRUE(entry && *entry);
  // The path comes from the row loaded before the deletion, so the check below also proves that
  // the file returns under its old name.
  stdfs::remove(stdfs::path(link.local_path) / *(*entry)->local_rel_path);
  auto third = diff(remote());
  ASSERT_TRUE(third);
  // The deleted file's item is still listed remotely, so it counts as present as well as requeued
  // and downloaded. The three counters overlap and do not add up to the number of items.
  EXPECT_EQ(*third, (SnapshotDiffSummary{.present = 2, .downloaded = 1, .requeued = 1}));
  EXPECT_TRUE(stdfs::exists(stdfs::path(link.local_path) / *(*entry)->local_rel_path));
  EXPECT_EQ(state_of(b), "done");
}

TEST_F(SnapshotDiffTest, ATrashedItemThatReturnsComesBack) {
  const std::string a = product.add_file("F1", {.name = "alpha"});
  ASSERT_TRUE(diff(remote()));
  // The first snapshot without the item only counts a miss; the second in a row trashes it. Both
  // calls are needed to reach the state asserted below.
  ASSERT_TRUE(diff({}));
  ASSERT_TRUE(diff({}));
  ASSERT_EQ(state_of(a), "trashed");
  auto back = diff(remote());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->downloaded, 1u);
  EXPECT_EQ(state_of(a), "done");
  // Coming back also clears the two misses. Were they kept, a single later absence could be enough
  // to trash the file again.
  EXPECT_EQ(missing_count_of(a), 0);
}

// A file changed here whose remote item went stays in place; the feed tells it once,
// not at every full check, so real history is not pushed out of the 500 rows.
TEST_F(SnapshotDiffTest, AKeptChangedFileIsToldOnce) {
  seed_done("s1", "mine.png", "downloaded");
  // Twelve bytes replace the ten that were recorded, so the file differs from its row in size as
  // well as in hash.
  testing::write_bytes(stdfs::path(link.local_path) / "mine.png", "changed here");
  // Removal is due from the second miss on, so later passes meet the same kept file again. Moving
  // the clock by ten minutes each time shows that the error is not repeated merely because time
  // has passed.
  for (int pass = 0; pass < 5; ++pass) {
    auto checked = diff({});
    ASSERT_TRUE(checked);
    fake_clock.advance(std::chrono::seconds(600));
  }
  EXPECT_TRUE(stdfs::exists(stdfs::path(link.local_path) / "mine.png"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity WHERE kind = 'error' AND detail LIKE 'Could not move to trash:%' "
                   "AND creation_reference = 's1'"),
            1);
}

TEST_F(SnapshotDiffTest, FailedItemThatLeftSettlesAsGone) {
  ASSERT_TRUE(upsert_downloaded_entry(*ledger, "F1", "lost", "file-lost", "lost.png", 5, 1, "h"));
  ASSERT_TRUE(set_down_entry_state(*ledger, "F1", "lost", "failed"));
  // The item still exists remotely but under a path outside this unit, which counts as a miss just
  // as a full absence does.
  ASSERT_TRUE(diff({{.identifier = "lost", .relative_path = "Elsewhere"}}));
  EXPECT_EQ(state_of("lost"), "failed");
  EXPECT_EQ(missing_count_of("lost"), 1);
  ASSERT_TRUE(diff({}));
  // After the second miss a failed download ends as "gone" and not "trashed".
  EXPECT_EQ(state_of("lost"), "gone");
}

TEST_F(SnapshotDiffTest, UploadMovedAwayRecentlyIsNotFetchedBack) {
  const std::string a = product.add_file("F1", {.name = "alpha"});
  // No mine.png is written to disk, so moved_away_at alone can hold the download back. It is set
  // exactly 900 seconds before the fake now.
  exec(fmt::format(
      "INSERT INTO entries (folder_reference, direction, family_uuid, creation_sqid, local_rel_path, state, "
      "missing_count, created_at, updated_at, moved_away_at) VALUES ('F1', 'up', 'fam', '{}', 'mine.png', 'done', 0, "
      "1, 1, {})",
      a, kReconcileNow - 900));
  auto kept = diff(remote());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->downloaded, 0u);
  // At 900 seconds the item was still held back; at 901 it is fetched. The limit itself belongs to
  // the waiting time.
  fake_clock.advance(std::chrono::seconds(1));
  auto fetched = diff(remote());
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->downloaded, 1u);
}

// The upload's row comes after the failed down entry's: the down entry waits
// until the uploads are known, and is not offered again while the upload lies here.
TEST_F(SnapshotDiffTest, AnUploadInTheFolderHoldsBackItsFailedDownload) {
  const std::string a = product.add_file("F1", {.name = "alpha"});
  ASSERT_TRUE(upsert_downloaded_entry(*ledger, "F1", a, "file-a", "alpha.png", 5, 1, "h"));
  ASSERT_TRUE(set_down_entry_state(*ledger, "F1", a, "failed"));
  testing::write_bytes(stdfs::path(link.local_path) / "mine.png", "mine");
  // This row has no moved_away_at: what holds the download back is the upload's file lying in the
  // folder.
  exec(fmt::format(
      "INSERT INTO entries (folder_reference, direction, family_uuid, creation_sqid, local_rel_path, state, "
      "missing_count, created_at, updated_at) VALUES ('F1', 'up', 'fam', '{}', 'mine.png', 'done', 0, 1, 1)",
      a));
  auto held = diff(remote());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->downloaded, 0u);
  EXPECT_EQ(state_of(a), "failed");
  // Only the file goes, the upload's row stays. That is enough to let the failed download be
  // offered again.
  stdfs::remove(stdfs::path(link.local_path) / "mine.png");
  auto offered = diff(remote());
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->downloaded, 1u);
  EXPECT_EQ(state_of(a), "done");
}

// An upload still under way (its creation named, not yet recorded done) or one whose
// last step failed is this folder's file as well: the listing does not fetch it back.
TEST_F(SnapshotDiffTest, AnUploadNotYetDoneIsNotFetchedBack) {
  // Each state gets its own remote item, local file and family, so the three uploads cannot cover
  // for one another.
  for (const char* state : {"pending", "in_progress", "failed"}) {
    const std::string a = product.add_file("F1", {.name = std::string("up-") + state});
    const std::string mine = std::string("mine-") + state + ".png";
    testing::write_bytes(stdfs::path(link.local_path) / mine, state);
    exec(fmt::format(
        "INSERT INTO entries (folder_reference, direction, family_uuid, creation_sqid, local_rel_path, state, "
        "missing_count, created_at, updated_at) VALUES ('F1', 'up', 'fam-{}', '{}', '{}', '{}', 0, 1, 1)",
        state, a, mine, state));
  }
  auto kept = diff(remote());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->downloaded, 0u);
  // Not even a waiting download row may be written for these items.
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM entries WHERE direction = 'down'"), 0);
}

TEST_F(SnapshotDiffTest, GoneItemsAreTrashedInIdentifierOrder) {
  // Seeded in an order that is not alphabetical, so the expected result cannot come from insertion
  // order.
  for (const char* sqid : {"zeta", "alpha", "mid"}) seed_done(sqid, std::string(sqid) + ".png");
  ASSERT_TRUE(diff({}));
  auto second = diff({});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->trashed, 3u);
  auto conn = sync_ledger_connection(*ledger);
  ASSERT_TRUE(conn);
  // Activity ids grow as rows are added, so sorting by id shows the order in which the files were
  // trashed.
  auto order = sqlite::query_rows<std::string>(
      **conn, "SELECT creation_reference FROM activity WHERE kind = 'trashed' ORDER BY id", {},
      [](const sqlite::Statement& row) { return row_get_text(row, 0); });
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(*order, (std::vector<std::string>{"alpha", "mid", "zeta"}));
}

TEST_F(SnapshotDiffTest, RecordDownloadOutcomeTable) {
  DownloadTally tally;
  // Puts a fresh row in progress, records one outcome on it, and expects no stop error back. A
  // filled inner value would mean that the whole pass has to end.
  const auto record = [&](const std::string& sqid, product_api::SyncResult<DownloadOutcome> outcome) {
    ASSERT_TRUE(upsert_downloaded_entry(*ledger, "F1", sqid, "file", sqid, 1, 1, "h"));
    ASSERT_TRUE(set_down_entry_state(*ledger, "F1", sqid, "in_progress"));
    auto recorded = record_download_outcome(*ledger, "F1", tally, sqid, "shown", outcome);
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(*recorded);
  };
  record("g1", product_api::sync_fail(SyncError::api("HTTP 404: creation media not found")));
  // The doubled and trailing spaces are deliberate: the message is recognised with blanks around
  // it.
  record("g2", product_api::sync_fail(SyncError::api("HTTP 404:  download failed ")));
  record("f1", product_api::sync_fail(SyncError::api("HTTP 404: something else")));
  // Status and message must both fit. A 404 with another text and a 410 with a known text are each
  // plain failures.
  record("f2", product_api::sync_fail(SyncError::api("HTTP 410: creation media not found")));
  record("f3", product_api::sync_fail(SyncError::io("disk gone")));
  EXPECT_EQ(state_of("g1"), "gone");
  EXPECT_EQ(state_of("g2"), "gone");
  EXPECT_EQ(state_of("f1"), "failed");
  EXPECT_EQ(state_of("f2"), "failed");
  EXPECT_EQ(state_of("f3"), "failed");
  // The two "gone" items count as failed too, and each of the five leaves an error row. Only the
  // state in the ledger sets them apart.
  EXPECT_EQ(tally.failed, 5u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity WHERE kind = 'error'"), 5);

  record("h1", DownloadOutcome(Held{HoldReason::AlreadyDone}));
  EXPECT_EQ(tally.already_present, 1u);
  EXPECT_EQ(state_of("h1"), "in_progress");  // nothing written

  record("i1", DownloadOutcome(Skipped{"video is turned off for this folder"}));
  // Both skips raise the tally, yet together they leave a single activity row.
  record("i2", DownloadOutcome(Skipped{std::string(kBoardText)}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity WHERE kind = 'ignored'"), 1);
  // Ignored again with another reason: the reason changes, no second row.
  auto again = record_download_outcome(*ledger, "F1", tally, "i1", "shown",
                                       DownloadOutcome(Skipped{"audio is turned off for this folder"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity WHERE kind = 'ignored'"), 1);
  auto reason = read_ignore_reason(*ledger, "F1", "i1");
  ASSERT_TRUE(reason && *reason);
  EXPECT_EQ(**reason, "audio is turned off for this folder");
  // The tally counts outcomes, not items: i1, i2, and i1 a second time. The repeat was recorded
  // without the helper, which would have put the row back in progress and lost the earlier ignored
  // state.
  EXPECT_EQ(tally.ignored, 3u);

  auto stop =
      record_download_outcome(*ledger, "F1", tally, "g1", "shown", product_api::sync_fail(SyncError::rate_limited()));
  // A rate limit concerns more than one file, so it is handed back to the caller to stop the pass,
  // while the item itself is still written as failed.
  ASSERT_TRUE(stop && *stop);
  EXPECT_EQ((*stop)->kind(), SyncError::Kind::RateLimited);
  EXPECT_EQ(state_of("g1"), "failed");
}

// --- listing passes

class ReconcileTest : public testing::ReconcileFixture {
 protected:
  // Without explicit units the link is its own single unit. The link stays the root of the pass
  // even when other units are listed.
  UnitPassRequest request(UnitPassMode mode, std::vector<SyncLink> units, bool drop_gone = false) {
    return UnitPassRequest{.mode = std::move(mode),
                           .context = context(),
                           .link = link,
                           .units = units.empty() ? std::vector<SyncLink>{link} : std::move(units),
                           // The sync cycle's listing passes emit after each unit and drop gone units.
                           .emit_after_each_unit = drop_gone,
                           .drop_gone_units = drop_gone};
  }
  bool pass(UnitPassMode mode, std::vector<SyncLink> units = {}, bool drop_gone = false) {
    auto joined = rt->block_on(reconcile_unit(request(std::move(mode), std::move(units), drop_gone)));
    EXPECT_TRUE(joined) << joined.error().message;
    // A join that fails also gives false, but the expectation above has then already failed the
    // test.
    return joined && *joined;
  }
  std::optional<std::string> watermark(const std::string& folder = "F1") {
    auto value = get_meta_value(*ledger, folder_meta_key(folder, meta_key::kCreationDateStart));
    // No value means that no listing of this folder has been completed and stored. Tests use that
    // to show that a later pass must list again.
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
  // Identifiers as the stand-in lists them (newest first).
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto& file : product.folder_files("F1")) ids.push_back(file["creation"]["identifier"]);
    return ids;
  }
};

TEST_F(ReconcileTest, NeverMoreThanFourDownloadsInFlight) {
  for (int i = 0; i < 10; ++i) product.add_file("F1", {.name = fmt::format("n{}", i), .created_at = at(1000 + i)});
  // The media host keeps its answers back until four requests are waiting, so the pass must really
  // reach four at once. With ten files to fetch, a fifth would show in the peak below.
  product.hold_media_until(4);
  EXPECT_FALSE(pass(InitialListing{}));
  EXPECT_EQ(product.most_media_in_flight(), 4);
  for (const std::string& id : listed()) EXPECT_EQ(state_of(id), "done") << id;
  EXPECT_EQ(watermark(), at(1009));  // the first listed file, nothing held back
  {
    // The engine's counter is shared with the runtime's threads and is read under its lock.
    std::lock_guard<std::mutex> lock(engine.mutex);
    EXPECT_EQ(engine.activity_events, 1);
  }
  // A listed unit is skipped by the next initial listing: no request at all.
  // (Registrations of the downloads above land in their own time: they are not counted.)
  const auto pass_requests = [&] {
    std::size_t count = 0;
    for (const auto& request : product.requests()) count += request.path.ends_with("/creations/download") ? 0 : 1;
    return count;
  };
  // Taken after the first pass. The stored watermark is what lets the second initial listing skip
  // the folder.
  const std::size_t requests = pass_requests();
  EXPECT_FALSE(pass(InitialListing{}));
  EXPECT_EQ(pass_requests(), requests);
}

// A file past its transfer gives its slot to the next one while its bytes go to disk; it is
// "done" only once they are there.
TEST_F(ReconcileTest, AFileBeingFlushedLeavesItsSlotToTheNextTransfer) {
  // Eight files are twice the number of transfer slots, so all of them can be fetched only if a
  // file gives up its slot before its flush ends.
  for (int i = 0; i < 8; ++i) product.add_file("F1", {.name = fmt::format("n{}", i), .created_at = at(1000 + i)});
  // Both values cross threads: the file system hook raises the count and this thread sets the
  // release.
  std::atomic<int> flushing{0};
  std::atomic<bool> released{false};
  fs::FaultyFileSystem files;
  // Each sync below the local folder is counted and then blocked until the release. Eight blocked
  // at once is more than the runtime's two workers, so the flushes cannot be holding those
  // threads. The limit of sixty seconds keeps a failed test from hanging.
  files.add({.op = fs::Op::Sync, .path = stdfs::path(link.local_path), .before = [&] {
               ++flushing;
               (void)wait_until([&] { return released.load(); }, std::chrono::seconds(60));
             }});
  // Spawned and not awaited at once, because this thread has to watch the pass while its flushes
  // are blocked.
  auto running = rt->spawn(reconcile_unit(UnitPassRequest{.mode = InitialListing{},
                                                          .context = PassContext{api, download, *ledger, engine, files},
                                                          .link = link,
                                                          .units = {link}}));
  const auto bytes_asked = [&] {
    std::size_t count = 0;
    for (const auto& seen : product.requests()) count += seen.path.starts_with("/media/") ? 1 : 0;
    return count;
  };
  // Every file's bytes come while none of them has reached the disk.
  const bool all_fetched = wait_until([&] { return bytes_asked() == 8 && flushing == 8; }, std::chrono::seconds(60));
  for (const std::string& id : listed()) EXPECT_EQ(state_of(id), "in_progress") << id;
  // Released before the wait's result is checked, so a failure still lets the hooks and the pass
  // finish.
  released = true;
  EXPECT_TRUE(all_fetched) << bytes_asked() << " files fetched, " << flushing << " flushing";
  // Waited for whatever came before: the pass uses this test's file system.
  auto joined = running.wait();
  ASSERT_TRUE(joined);
  EXPECT_FALSE(*joined);
  // Leaving the slot early must not lift the limit on transfers themselves.
  EXPECT_LE(product.most_media_in_flight(), 4);
  for (const std::string& id : listed()) EXPECT_EQ(state_of(id), "done") << id;
}

TEST_F(ReconcileTest, RateLimitedMidFlightSettlesTheOthersAndStopsThePass) {
  for (int i = 0; i < 8; ++i) product.add_file("F1", {.name = fmt::format("n{}", i), .created_at = at(1000 + i)});
  const std::vector<std::string> ids = listed();
  // Refuses the second file of the listing when its media is asked for, so it never reaches the
  // media host.
  product.script("GET", "/creations/" + ids[1] + "/media", Reply::too_many_requests("30"));
  // The other three wait at the media host until the refused one was settled.
  product.hold_media_until(100);
  auto running = rt->spawn(reconcile_unit(request(IncrementalListing{}, {link})));
  (void)wait_until(
      [&] { return (state_of(ids[1]) == "failed" && product.most_media_in_flight() >= 3) || running.is_finished(); },
      std::chrono::seconds(60));
  // Eight files can never reach the hold of one hundred, so this call is what lets the three
  // transfers go on.
  product.release_media();
  auto joined = running.wait();
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined);
  EXPECT_EQ(state_of(ids[0]), "done");
  EXPECT_EQ(state_of(ids[1]), "failed");
  EXPECT_EQ(state_of(ids[2]), "done");
  EXPECT_EQ(state_of(ids[3]), "done");
  // Four slots were filled when the limit struck. The files behind them were never started and so
  // have no row.
  for (std::size_t i = 4; i < ids.size(); ++i) EXPECT_EQ(state_of(ids[i]), "none") << i;
  EXPECT_EQ(product.most_media_in_flight(), 3);
  // Storing a watermark here would hide the failed file and the four unstarted ones from the next
  // incremental listing.
  EXPECT_FALSE(watermark());
  ASSERT_EQ(engine.handled.size(), 1u);
  EXPECT_EQ(engine.handled[0].second.kind(), SyncError::Kind::RateLimited);
}

// A server whose listing never ends: the same page again and again, or new items past
// what the folder holds. The pass stops early with an error the link shows.
TEST_F(ReconcileTest, AListingThatNeverEndsStopsThePassWithAnError) {
  for (int i = 0; i < 3; ++i) product.add_file("F1", {.name = fmt::format("n{}", i), .created_at = at(1000 + i)});
  // The total agrees with the three files but the last page is a million away, so the page count
  // cannot be what ends the listing.
  const nlohmann::json page = {{"data", product.folder_files("F1")},
                               {"meta", {{"pagination", {{"total", 3}, {"last_page", 1'000'000}}}}}};
  product.script("GET", "/projects/folders/F1/files", Reply::json(200, page.dump()), 100);
  EXPECT_TRUE(pass(IncrementalListing{}));
  // Page one brings three files, page two brings the same three again, and the pass stops there
  // without asking for a third.
  EXPECT_EQ(product.requests_to("/projects/folders/F1/files").size(), 2u);
  // What the first page listed is still downloaded and settled, although the pass ends in an
  // error.
  for (const std::string& id : listed()) EXPECT_EQ(state_of(id), "done") << id;
  EXPECT_FALSE(watermark());
  ASSERT_EQ(engine.handled.size(), 1u);
  EXPECT_EQ(engine.handled[0].second.kind(), SyncError::Kind::Api);
  EXPECT_NE(engine.handled[0].second.text().find("page 2 listed only files of earlier pages"), std::string::npos)
      << engine.handled[0].second.text();
  engine.handled.clear();

  // Always new items, and a last page far away: no more pages than 3 files take, and slack.
  product.add_folder("F2", "Other", "P1");
  for (int n = 0; n < 20; ++n) {
    nlohmann::json fresh = page;
    // Only the file reference changes from page to page, for example by a suffix of -0 and then
    // -1. That is enough to make each page look new, so the check for repeated pages never
    // applies.
    for (auto& item : fresh["data"]) item["reference"] = fmt::format("{}-{}", item["reference"].get<std::string>(), n);
    product.script("GET", "/projects/folders/F2/files", Reply::json(200, fresh.dump()));
  }
  SyncLink other = link;
  other.folder_reference = "F2";
  other.local_path = (local.path() / "Other").string();
  std::filesystem::create_directories(other.local_path);
  EXPECT_TRUE(pass(IncrementalListing{}, {other}));
  // With a total of three, the listing is cut off after three pages although twenty were ready.
  EXPECT_EQ(product.requests_to("/projects/folders/F2/files").size(), 3u);
  ASSERT_EQ(engine.handled.size(), 1u);
  EXPECT_NE(engine.handled[0].second.text().find("went on past page 3"), std::string::npos)
      << engine.handled[0].second.text();
  engine.handled.clear();

  // A total no folder's listing takes, with new items on every page: it ends at the first.
  product.add_folder("F3", "Huge", "P1");
  for (int n = 0; n < 5; ++n) {
    nlohmann::json fresh = page;
    // 2^53 is 9,007,199,254,740,992. A page limit worked out from such a total would be no limit,
    // so the claim itself has to be refused.
    fresh["meta"]["pagination"]["total"] = std::uint64_t{1} << 53;
    for (auto& item : fresh["data"]) item["reference"] = fmt::format("{}-{}", item["reference"].get<std::string>(), n);
    product.script("GET", "/projects/folders/F3/files", Reply::json(200, fresh.dump()));
  }
  other.folder_reference = "F3";
  other.local_path = (local.path() / "Huge").string();
  std::filesystem::create_directories(other.local_path);
  EXPECT_TRUE(pass(IncrementalListing{}, {other}));
  EXPECT_EQ(product.requests_to("/projects/folders/F3/files").size(), 1u);
  ASSERT_EQ(engine.handled.size(), 1u);
  EXPECT_NE(engine.handled[0].second.text().find("claims 9007199254740992 files in one folder"), std::string::npos)
      << engine.handled[0].second.text();
}

// One record the page cannot take is left out alone: the others of its page are
// downloaded, and the activity tells of it once.
TEST_F(ReconcileTest, AnUnusableIdentifierSkipsItsRecordOnly) {
  product.add_file("F1", {.name = "before", .created_at = at(1000)});
  product.add_file("F1", {.name = "victim", .created_at = at(1001), .identifier = "../outside"});
  product.add_file("F1", {.name = "after", .created_at = at(1002)});
  EXPECT_FALSE(pass(IncrementalListing{}));
  std::size_t done = 0;
  for (const std::string& id : listed()) {
    // The refused identifier is left out here because the count is about its neighbours on the
    // same page.
    if (id != "../outside") done += state_of(id) == "done" ? 1 : 0;
  }
  EXPECT_EQ(done, 2u);
  // The refused record gets no row of its own; only the activity mentions it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity WHERE kind = 'error' AND file_name = 'victim' AND detail LIKE "
                   "'Not downloaded: the server sent an unusable name%'"),
            1);
  // One bad record is no error of the link, so the engine is not called.
  EXPECT_TRUE(engine.handled.empty());
  // Met again at the next check: still told once.
  ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key("F1", meta_key::kCreationDateStart), at(0)));
  // The watermark was just set back to the epoch, so this listing meets all three files again, the
  // refused one included.
  EXPECT_FALSE(pass(IncrementalListing{}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity WHERE kind = 'error'"), 1);
}

TEST_F(ReconcileTest, WatermarkFollowsTheLastHeldBackFile) {
  // Listed newest first: ready A, held B, ready C.
  product.add_file("F1", {.name = "C", .created_at = at(kReconcileNow - 7200)});
  product.add_file("F1", {.name = "B", .created_at = at(kReconcileNow - 60), .status = "processing"});
  product.add_file("F1", {.name = "A", .created_at = at(kReconcileNow - 30)});
  EXPECT_FALSE(pass(InitialListing{}));
  // Storing A's time would put the held B behind the watermark and it would never be listed again.
  // The newest time that still leaves B ahead is C's, 7200 seconds ago.
  EXPECT_EQ(watermark(), at(kReconcileNow - 7200));

  // Held, ready, held: nothing is stored.
  product.add_folder("F2", "Other", "P1");
  product.add_file("F2", {.name = "old", .created_at = at(kReconcileNow - 100), .status = "processing"});
  product.add_file("F2", {.name = "mid", .created_at = at(kReconcileNow - 90)});
  product.add_file("F2", {.name = "new", .created_at = at(kReconcileNow - 80), .status = "processing"});
  SyncLink other = link;
  other.folder_reference = "F2";
  other.local_path = (local.path() / "Other").string();
  EXPECT_FALSE(pass(InitialListing{}, {other}));
  // The oldest file is itself held back and nothing older follows it in the listing, so there is
  // no time that could be stored without losing it.
  EXPECT_FALSE(watermark("F2"));

  // An empty folder's first listing stores now; an incremental one that lists nothing keeps it.
  product.add_folder("F3", "Empty", "P1");
  other.folder_reference = "F3";
  EXPECT_FALSE(pass(InitialListing{}, {other}));
  EXPECT_EQ(watermark("F3"), at(kReconcileNow));
  // Moves now away from the stored value, so a watermark written again would be noticed.
  fake_clock.advance(std::chrono::seconds(50));
  EXPECT_FALSE(pass(IncrementalListing{}, {other}));
  EXPECT_EQ(watermark("F3"), at(kReconcileNow));
}

TEST_F(ReconcileTest, AGenerationRaisedMidPassStoresNothing) {
  product.add_file("F1", {.name = "a"});
  // The pass was planned at generation 0; a re-offer raised it before the listing ended.
  ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key("F1", meta_key::kRescanGeneration), "1"));
  EXPECT_FALSE(pass(InitialListing{.rescan_generation = 0}));
  // The pass itself ends normally, but its watermark is dropped. Storing it would cancel the
  // re-offer, which needs the folder to be listed anew.
  EXPECT_FALSE(watermark());
  EXPECT_FALSE(pass(InitialListing{.rescan_generation = 1}));
  EXPECT_TRUE(watermark());

  ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key("L", meta_key::kRescanGeneration), "+5"));
  // A leading plus sign is accepted, so "+5" equals generation 5.
  EXPECT_TRUE(check_rescan_generation(*ledger, "U", "w", "L", 5).value());
  ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key("L", meta_key::kRescanGeneration), "5a"));
  // Text after the digits makes the value unreadable, and it then counts as 0, not 5: the check
  // against 5 fails and the one against 0 passes.
  EXPECT_FALSE(check_rescan_generation(*ledger, "U", "w2", "L", 5).value());
  EXPECT_TRUE(check_rescan_generation(*ledger, "U", "w3", "L", 0).value());
}

TEST_F(ReconcileTest, AMirroredUnitAnswering404LeavesTheUnitTable) {
  link.recursive = true;
  SyncLink gone = link;
  gone.folder_reference = "F9";
  gone.local_path = (local.path() / "Beach" / "Gone").string();
  engine.units["F1"] = {link, gone};
  // The missing unit is placed first, so the pass has to drop it and go on to the root unit.
  EXPECT_FALSE(pass(IncrementalListing{}, {gone, link}, true));
  EXPECT_TRUE(engine.handled.empty());
  ASSERT_EQ(engine.units["F1"].size(), 1u);
  EXPECT_EQ(engine.units["F1"][0].folder_reference, "F1");
  {
    std::lock_guard<std::mutex> lock(engine.mutex);
    EXPECT_EQ(engine.activity_events, 2);  // after each unit that ran
  }
  // Without the drop, or for the root unit, it is an ordinary error.
  link.folder_reference = "F8";
  // The drop is asked for here too, but the missing folder is now the root of the link. There is
  // no parent unit to remove it from, so the error reaches the engine.
  EXPECT_TRUE(pass(IncrementalListing{}, {link}, true));
  ASSERT_EQ(engine.handled.size(), 1u);
  EXPECT_EQ(product_api::http_status_from_error(engine.handled[0].second), 404);
}

TEST_F(ReconcileTest, SizeLimitStopsThePassAndSnapshotSharesFollowPaths) {
  link.max_bytes = 4;
  seed_done("s1", "a.png", "12345");  // 5 bytes: over the limit
  product.add_file("F1", {.name = "a"});
  EXPECT_FALSE(pass(InitialListing{}));
  // The limit is compared with what the ledger already records, five bytes against four, before
  // the first request is made.
  EXPECT_TRUE(product.requests().empty());
  link.max_bytes = 0;  // no limit

  SyncLink photos = link;
  photos.folder_reference = "F2";
  photos.local_path = (local.path() / "Beach" / "Photos").string();
  SnapshotDiff mode;
  // The path decides which unit an item belongs to. An item without a path is the root's, slashes
  // at either end do not matter, and "Photos/sub" lies within "Photos". "Photos2" only begins with
  // the same letters and must not match.
  mode.root_snapshot = std::vector<product_api::SnapshotEntry>{{.identifier = "s1", .relative_path = std::nullopt},
                                                               {.identifier = "p1", .relative_path = "/Photos/"},
                                                               {.identifier = "p2", .relative_path = "Photos/sub"},
                                                               {.identifier = "x", .relative_path = "Photos2"}};
  mode.remote_paths = {{"F2", "Photos/"}};
  ASSERT_TRUE(upsert_downloaded_entry(*ledger, "F2", "p1", "f", "p1.png", 1, 1, "h"));
  ASSERT_TRUE(upsert_downloaded_entry(*ledger, "F2", "p2", "f", "p2.png", 1, 1, "h"));
  // x is recorded under the Photos unit but its snapshot path lies outside it, so this row shows
  // whether whole path parts are compared.
  ASSERT_TRUE(upsert_downloaded_entry(*ledger, "F2", "x", "f", "x.png", 1, 1, "h"));
  EXPECT_FALSE(pass(mode, {link, photos}));
  // p1 and p2 are in the share; x (under Photos2) is missed once.
  EXPECT_EQ(load_down_entry(*ledger, "F2", "p1").value()->missing_count, 0);
  EXPECT_EQ(load_down_entry(*ledger, "F2", "p2").value()->missing_count, 0);
  EXPECT_EQ(load_down_entry(*ledger, "F2", "x").value()->missing_count, 1);
  EXPECT_EQ(missing_count_of("s1"), 0);
}

TEST_F(ReconcileTest, ReofferEvictedEntriesIsOneTransaction) {
  for (const char* folder : {"F1", "F2", "F3"}) {
    ASSERT_TRUE(upsert_downloaded_entry(*ledger, folder, "e", "f", "e.png", 1, 1, "h"));
    ASSERT_TRUE(set_down_entry_state(*ledger, folder, "e", "evicted"));
    ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key(folder, meta_key::kCreationDateStart), "w"));
  }
  // F2 and F3 name F1 as their owner, which is how re-offering F1 reaches their rows too.
  ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key("F2", meta_key::kSubtreeOwner), "F1"));
  ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key("F3", meta_key::kSubtreeOwner), "F1"));
  ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key("F1", meta_key::kRescanGeneration), "7"));

  // Refuses the clearing of F3's watermark. SQLite's ABORT undoes only the failing statement and
  // leaves the transaction open, so earlier changes vanish only if the code rolls the transaction
  // back.
  exec(
      "CREATE TRIGGER no_clear BEFORE DELETE ON meta WHEN old.key = 'folder:F3:creation_date_start' "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  auto refused = reoffer_evicted_entries(engine, *ledger, "F1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not re-offer the evicted entries of \"F1\": refused by trigger");
  // Entries, generation and watermark all keep their old values.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries WHERE state = 'evicted'"), 3);
  EXPECT_EQ(get_meta_value(*ledger, folder_meta_key("F1", meta_key::kRescanGeneration)).value(), "7");
  EXPECT_EQ(get_meta_value(*ledger, folder_meta_key("F1", meta_key::kCreationDateStart)).value(), "w");
  // The engine hears nothing of a re-offer that was not stored.
  EXPECT_TRUE(engine.touched.empty());

  exec("DROP TRIGGER no_clear");
  auto forgotten = reoffer_evicted_entries(engine, *ledger, "F1");
  ASSERT_TRUE(forgotten) << forgotten.error();
  // One entry in each of the three folders. They share the identifier "e", so rows are counted and
  // not distinct creations.
  EXPECT_EQ(*forgotten, 3u);
  // Raised once, from 7 to 8, on the owner, however many folders were touched. A pass planned at 7
  // can then no longer store its watermark.
  EXPECT_EQ(get_meta_value(*ledger, folder_meta_key("F1", meta_key::kRescanGeneration)).value(), "8");
  for (const char* folder : {"F1", "F2", "F3"}) EXPECT_FALSE(watermark(folder)) << folder;
  EXPECT_EQ(engine.runtime["F1"].health, LinkHealth::syncing());
  EXPECT_EQ(engine.touched, std::vector<std::string>{"F1"});
  // Nothing left to forget: no raise.
  EXPECT_EQ(reoffer_evicted_entries(engine, *ledger, "F1").value(), 0u);
  // A needless raise would make a running pass throw away its watermark and list everything again.
  EXPECT_EQ(get_meta_value(*ledger, folder_meta_key("F1", meta_key::kRescanGeneration)).value(), "8");
}

}  // namespace
}  // namespace tessaran::sync
