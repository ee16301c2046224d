/*
 * Pins the rules that decide when a synced file whose remote item has vanished may be moved to the
 * local trash. Single decisions and helpers are checked first, as plain calls on hand-built facts.
 * Whole snapshot passes follow: each `diff` takes the remote listing and updates miss counts in
 * the ledger, so the outcome depends on how many passes ran before it. A large group of misses is
 * held back until the same group has been seen on three passes in a row. The disk audit and the
 * move into the trash come last, on real folders with injected file system errors where needed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/fs/faulty.h"
#include "reconcile_fixture.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using testing::kFileTime;
using testing::kReconcileNow;
using testing::write_bytes;

// Reads the file unchanged, in binary mode. A file that cannot be opened gives an empty string
// rather than an error, so a comparison with expected text or size also fails when the file is
// missing.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// --- the one decision

TEST(ReconcileDecision, Table) {
  // Three filter sets are enough for the table: none, likes, and one tag. An ignored item is
  // offered again when the filter that matches its stored reason is active, so the rows pair a
  // reason with both a matching and a non-matching set.
  SyncFilters plain;
  SyncFilters liked;
  liked.liked_only = true;
  SyncFilters tagged;
  tagged.tag_ids = {7};
  const std::int64_t now = kReconcileNow;
  using A = ItemAction;
  using R = RemotePlace;
  using L = LocalFile;
  struct Row {
    const char* name;
    ItemFacts facts;
    SyncFilters filters;
    ItemAction expected;
  };
  // The defaults describe an item with no reason, no earlier misses, an unchecked local file, no
  // move and no upload from here. A row therefore spells out just the facts that change its
  // outcome, and `{}` in the middle of a call means "no value" for that fact.
  const auto facts = [](std::optional<std::string_view> state, RemotePlace remote,
                        std::optional<std::string_view> reason = std::nullopt, std::int64_t misses = 0,
                        LocalFile local = L::Unchecked, std::optional<std::int64_t> moved = std::nullopt,
                        bool uploaded = false) {
    ItemFacts f;
    f.state = state;
    f.ignore_reason = reason;
    f.missing_count = misses;
    f.local = local;
    f.moved_away_at = moved;
    f.uploaded_here = uploaded;
    f.remote = remote;
    return f;
  };
  // `missing_count` holds the misses recorded before this decision: 0 leads to CountMiss, while 1
  // makes the present absence the second and leads to Trash. A done item takes two steps when its
  // file is unchecked: first Audit, then Reset or Requeue once the file is known to be there or
  // not. The same remote place can mean different things by state: Below still counts as present
  // for a done item, but settles a failed one as gone.
  const std::vector<Row> rows = {
      {"new item here", facts(std::nullopt, R::Here), plain, A::Download},
      {"new item below is not this unit's", facts(std::nullopt, R::Below), plain, A::Keep},
      {"own upload still here", facts(std::nullopt, R::Here, {}, 0, L::Unchecked, {}, true), plain, A::Keep},
      {"present, not yet checked", facts("done", R::Here), plain, A::Audit},
      {"present below (moved remotely)", facts("done", R::Below), plain, A::Audit},
      {"present and on disk", facts("done", R::Here, {}, 0, L::OnDisk), plain, A::Reset},
      {"present but gone from disk", facts("done", R::Here, {}, 0, L::Missing), plain, A::Requeue},
      {"moved away 900 s ago", facts("done", R::Here, {}, 0, L::Missing, now - 900), plain, A::Reset},
      {"moved away 901 s ago", facts("done", R::Here, {}, 0, L::Missing, now - 901), plain, A::Requeue},
      {"missing once", facts("done", R::Absent), plain, A::CountMiss},
      {"missing twice", facts("done", R::Absent, {}, 1), plain, A::Trash},
      {"failed, still here", facts("failed", R::Here), plain, A::Reoffer},
      {"failed, left the folder", facts("failed", R::Absent), plain, A::SettleGone},
      {"failed, moved below", facts("failed", R::Below), plain, A::SettleGone},
      {"trashed item returns", facts("trashed", R::Here), plain, A::Reoffer},
      {"trashed item stays gone", facts("trashed", R::Absent), plain, A::Keep},
      {"trashed item below", facts("trashed", R::Below), plain, A::Keep},
      {"gone", facts("gone", R::Here), plain, A::Keep},
      {"evicted", facts("evicted", R::Here), plain, A::Keep},
      {"pending", facts("pending", R::Here), plain, A::Keep},
      {"in progress", facts("in_progress", R::Here), plain, A::Keep},
      {"ignored likes, likedOnly on", facts("ignored", R::Here, kLikesFilterText), liked, A::Reoffer},
      {"ignored likes, likedOnly off", facts("ignored", R::Here, kLikesFilterText), plain, A::Keep},
      {"ignored status/tags, tag filter", facts("ignored", R::Here, kStatusTagsFilterText), tagged, A::Reoffer},
      {"ignored status/tags, no filter", facts("ignored", R::Here, kStatusTagsFilterText), liked, A::Keep},
      {"ignored without reason, a filter", facts("ignored", R::Here, ""), liked, A::Reoffer},
      {"ignored without reason, none", facts("ignored", R::Here), plain, A::Keep},
      {"check again after update", facts("ignored", R::Here, kCheckAgainText), plain, A::Reoffer},
      {"expired model link", facts("ignored", R::Here, kModelLinkExpiredText), plain, A::Reoffer},
      {"board", facts("ignored", R::Here, kBoardText), liked, A::Keep},
      {"re-offered but left", facts("ignored", R::Absent, kCheckAgainText), plain, A::Keep},
      {"failed here, upload of it here", facts("failed", R::Here, {}, 0, L::Unchecked, {}, true), plain, A::Keep},
  };
  // The row name is printed with a mismatch, and EXPECT lets the remaining rows run, so one
  // changed rule shows its full effect on the table.
  for (const Row& row : rows) {
    EXPECT_EQ(decide_item(row.facts, row.filters, now), row.expected) << row.name;
  }
}

// Covers three helpers that do without the fixture: the eviction order, the parsing of a
// generation number, and the check whether an entry counts as locally present.
TEST(ReconcileDownEntryOps, EvictionOrderGenerationsAndPresence) {
  std::vector<EvictionCandidate> candidates = {
      {std::nullopt, 10, "x"}, {std::nullopt, 5, "y"}, {7, 1, "b"}, {7, 1, "abc"}, {7, 1, "ab"}};
  // The first field, when set, takes the place of the second as sort key. The keys are thus 10 for
  // x, 5 for y and 7 for the other three, not their second value 1. The tie at 7 is broken by
  // plain text order, which puts "abc" before the shorter "b".
  std::stable_sort(candidates.begin(), candidates.end(), compare_ledger_entries);
  std::vector<std::string> order;
  for (const auto& candidate : candidates) order.push_back(candidate.creation_sqid);
  EXPECT_EQ(order, (std::vector<std::string>{"y", "ab", "abc", "b", "x"}));

  // One leading plus sign is accepted, and the range reaches up to the largest 64-bit unsigned
  // value. One more than that must be rejected instead of wrapping to 0, as must a lone sign, a
  // minus, leading space or trailing text.
  EXPECT_EQ(parse_rescan_generation("+5"), 5u);
  EXPECT_EQ(parse_rescan_generation("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "5a", "-1", "18446744073709551616", " 5"}) {
    EXPECT_FALSE(parse_rescan_generation(bad)) << bad;
  }

  tessaran::testing::TempDir dir;
  write_bytes(dir.path() / "here.png", "x");
  // An entry without a file still counts as present while its move is at most 900 s old. The
  // cutoff itself is inside the window and one second earlier is outside, which matches the 900 s
  // and 901 s rows of the decision table.
  const std::int64_t cutoff = kReconcileNow - 900;
  EXPECT_TRUE(entry_local_presence({"a", "here.png", std::nullopt}, dir.path().string(), cutoff));
  EXPECT_TRUE(entry_local_presence({"a", std::nullopt, cutoff}, dir.path().string(), cutoff));
  EXPECT_FALSE(entry_local_presence({"a", std::nullopt, cutoff - 1}, dir.path().string(), cutoff));
  EXPECT_FALSE(entry_local_presence({"a", "gone.png", std::nullopt}, dir.path().string(), cutoff));
}

// --- the guard, through whole snapshot passes

class DeletionGuardTest : public testing::ReconcileFixture {
 protected:
  // Counts the rows written by the mass-missing guard, picked out by the start of their text.
  // Other error rows, such as a failed trash move, do not disturb the number.
  std::int64_t error_rows() {
    return scalar("SELECT COUNT(*) FROM activity WHERE kind = 'error' AND detail LIKE 'Skipped a deletion pass: %'");
  }
};

// All 30 entries are missing from an empty listing, which trips the guard. Two blocked passes
// leave the miss counts alone and the third lets one miss through. That confirmation also ends the
// streak, so the second miss needs three more passes and the files move on pass six, not on pass
// two.
TEST_F(DeletionGuardTest, ThirtyMissingOverSixPasses) {
  for (int i = 0; i < 30; ++i) seed_done(fmt::format("s{:02}", i), fmt::format("f{:02}.png", i));
  struct Pass {
    std::int64_t rows;
    std::int64_t count;
    std::uint64_t trashed;
  };
  // blocked fresh, blocked, confirmed (count 1), fresh, blocked, confirmed (count 2: trashed)
  const std::vector<Pass> passes = {{1, 0, 0}, {1, 0, 0}, {1, 1, 0}, {2, 1, 0}, {2, 1, 0}, {2, 2, 30}};
  // A blocked pass is still a successful pass, hence the ASSERT on the summary. The error row
  // appears on the first pass of a streak and is not repeated on the second, which keeps the
  // activity list from growing with each blocked pass.
  for (std::size_t pass = 0; pass < passes.size(); ++pass) {
    auto summary = diff({});
    ASSERT_TRUE(summary) << pass;
    EXPECT_EQ(error_rows(), passes[pass].rows) << "pass " << pass + 1;
    EXPECT_EQ(missing_count_of("s07"), passes[pass].count) << "pass " << pass + 1;
    EXPECT_EQ(summary->trashed, passes[pass].trashed) << "pass " << pass + 1;
  }
  EXPECT_EQ(state_of("s07"), "trashed");
  EXPECT_FALSE(stdfs::exists(stdfs::path(link.local_path) / "f07.png"));
  EXPECT_TRUE(stdfs::exists(trash_day_folder(link.local_path) / "f07.png"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity WHERE kind = 'trashed'"), 30);
}

// With 24 of 24 missing the share is as high as it can be, yet the group is one short of the 25
// the guard needs. Misses therefore count at once, and an entry absent from both passes is trashed
// on the second.
TEST_F(DeletionGuardTest, TwentyFourNeverTripsAndAReturnResets) {
  for (int i = 0; i < 24; ++i) seed_done(fmt::format("s{:02}", i), fmt::format("f{:02}.png", i));
  ASSERT_TRUE(diff({}));
  EXPECT_EQ(missing_count_of("s00"), 1);
  // One comes back for a pass: its streak starts again.
  ASSERT_TRUE(diff({{.identifier = "s00", .relative_path = std::nullopt}}));
  // Had the count stayed at 1, the next absence of s00 would have been enough to trash a file that
  // was seen in between. Only misses in a row may add up.
  EXPECT_EQ(missing_count_of("s00"), 0);
  EXPECT_EQ(state_of("s01"), "trashed");
  EXPECT_EQ(state_of("s00"), "done");
  EXPECT_EQ(error_rows(), 0);
}

// The streak statements take identifiers in chunks: more than two chunks' worth,
// asked out of order and with one the ledger does not know, all land.
TEST_F(DeletionGuardTest, StreakStatementsOverManyIdentifiers) {
  std::vector<std::string> asked;
  for (int i = 599; i >= 0; --i) {
    asked.push_back(fmt::format("s{:03}", i));
    seed_done(asked.back(), asked.back() + ".png");
  }
  // The unknown identifier sits second, inside the first chunk, so a lookup that stopped at it or
  // shifted later results by one place would show in the order check below.
  asked.insert(asked.begin() + 1, "unknown");
  const std::string folder = link.folder_reference;
  // The result lists entries that have reached two misses. The first call raises each count from 0
  // to 1 and so returns nothing; the second returns all 600.
  auto first = bump_missing_done_entries(*ledger, folder, asked);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->empty());
  auto second = bump_missing_done_entries(*ledger, folder, asked);
  ASSERT_TRUE(second) << second.error().text();
  // The results follow the order asked, s599 down to s000, across chunk borders. The unknown name
  // is left out and takes no slot, so index i maps to 599 - i.
  ASSERT_EQ(second->size(), 600u);
  for (std::size_t i = 0; i < second->size(); ++i) {
    EXPECT_EQ((*second)[i].creation_sqid, fmt::format("s{:03}", 599 - i)) << i;
    EXPECT_EQ((*second)[i].missing_count, 2);
  }

  std::vector<std::string> even;
  std::vector<std::string> odd;
  for (int i = 0; i < 600; ++i) (i % 2 == 0 ? even : odd).push_back(fmt::format("s{:03}", i));
  ASSERT_TRUE(reset_missing_counts(*ledger, folder, even));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries WHERE missing_count = 0"), 300);
  EXPECT_EQ(missing_count_of("s598"), 0);
  EXPECT_EQ(missing_count_of("s599"), 2);

  // Splits the states so that the next call, which is given all identifiers, can prove that it
  // picks by state: the 300 failed entries become gone and go from 2 misses to 3, while the 300
  // done ones keep their state and their 0.
  for (const std::string& sqid : odd) ASSERT_TRUE(set_down_entry_state(*ledger, folder, sqid, "failed"));
  ASSERT_TRUE(settle_failed_as_gone(*ledger, folder, asked));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries WHERE state = 'gone' AND missing_count = 3"), 300);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries WHERE state = 'done' AND missing_count = 0"), 300);
}

// Calls the guard directly with a made-up folder key. The calls share the streak stored under that
// key, so their order matters.
TEST_F(DeletionGuardTest, VerdictsAndFingerprints) {
  std::vector<std::string> half;
  for (int i = 0; i < 25; ++i) half.push_back(fmt::format("m{}", i));
  // Reduces the answer to its variant index: 0 lets the misses through, 1 blocks them and 2
  // confirms them. 99 matches none of these, so a failed ledger call cannot pass for a verdict.
  const auto verdict = [&](std::size_t present, const std::vector<std::string>& missing) {
    auto v = mass_missing_guard(*ledger, "G", present, missing, {});
    EXPECT_TRUE(v);
    return v ? v->index() : 99;
  };
  EXPECT_EQ(verdict(26, half), 0u);  // 25 of 51: below one half
  EXPECT_EQ(verdict(25, half), 1u);  // 25 of 50 trips
  std::vector<std::string> other = half;
  // One more identifier makes a different group. The streak begun by the 25 above must not count
  // towards these 26, or a changing set of losses could be confirmed without having been seen
  // three times.
  other.push_back("extra");
  auto fresh = mass_missing_guard(*ledger, "G", 25, other, {});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(std::get<MassMissingBlocked>(*fresh).fresh);  // another fingerprint starts again
  // The stored text is the count, an "@" and the fingerprint. The count is the largest 32-bit
  // unsigned value, where adding one could wrap to 0 and turn a long streak back into a blocked
  // one. The verdict has to be a confirmation, after which the stored value is emptied.
  ASSERT_TRUE(set_meta_value(*ledger, folder_meta_key("G", meta_key::kMassMissingStreak),
                             "4294967295@" + missing_fingerprint(half)));
  EXPECT_EQ(verdict(0, half), 2u);
  EXPECT_EQ(get_meta_value(*ledger, folder_meta_key("G", meta_key::kMassMissingStreak)).value(), "");
  // Listing order must not affect the fingerprint, since the same group reported in another order
  // would otherwise start a new streak.
  EXPECT_EQ(missing_fingerprint({"b", "a"}), missing_fingerprint({"a", "b"}));
}

// An audit may report a file as missing only when it could really look. Errors other than absence
// and an unreachable root must end in a refusal, because a reported miss leads to further action
// on the entry.
TEST_F(DeletionGuardTest, AuditRefusesUnreachableAndOddErrors) {
  seed_done("a", "a.png");
  seed_done("b", "b.png");
  stdfs::remove(stdfs::path(link.local_path) / "b.png");
  const std::vector<AuditedFile> rows = {{"a", "a.png"}, {"b", "b.png"}};
  auto audit = audit_files(engine, link.local_path, std::nullopt, rows);
  ASSERT_TRUE(std::holds_alternative<AuditMissing>(audit));
  EXPECT_EQ(std::get<AuditMissing>(audit).identifiers, std::vector<std::string>{"b"});

  // Both listing and stat fail here, so the audit has no working way left to learn about the
  // files. Permission denied says nothing about whether they exist, and even b, which really is
  // gone, must not be reported.
  fs::FaultyFileSystem files;
  files.add({.op = fs::Op::ListFolder, .error = EACCES, .path = std::nullopt});
  files.add({.op = fs::Op::Stat, .error = EACCES, .path = std::nullopt});
  audit = audit_files(engine, link.local_path, std::nullopt, rows, files);
  ASSERT_TRUE(std::holds_alternative<AuditRefused>(audit));
  EXPECT_EQ(std::get<AuditRefused>(audit).message,
            fmt::format("could not check synced files in {}: Permission denied", link.local_path));

  engine.reachability = FolderReachability::Unreachable;
  audit = audit_files(engine, link.local_path, std::nullopt, rows);
  EXPECT_EQ(std::get<AuditRefused>(audit).message,
            fmt::format("the link root {} cannot be reached right now", link.local_path));
}

// An unmounted volume can leave an empty folder behind that looks like mass deletion. The audit
// therefore doubts 25 or more missing files when the root might be a mount point and no volume
// root is recorded.
TEST_F(DeletionGuardTest, AuditReadsManyMissingOnAMountAsUnreachable) {
  std::vector<std::string> ids;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(fmt::format("i{}", i));
    names.push_back(fmt::format("f{}.png", i));
    // Leaves f0 to f24 without a file and creates f25 to f39, which makes 25 missing out of 40.
    if (i >= 25) write_bytes(stdfs::path(link.local_path) / names.back(), "x");
  }
  std::vector<AuditedFile> rows;
  for (std::size_t i = 0; i < ids.size(); ++i) rows.push_back({ids[i], names[i]});
  engine.root_candidate = true;
  EXPECT_TRUE(std::holds_alternative<AuditRefused>(audit_files(engine, link.local_path, {}, rows)));
  // With a recorded volume root that holds the folder, the same 25 are believed.
  auto believed = audit_files(engine, link.local_path, local.path().string(), rows);
  ASSERT_TRUE(std::holds_alternative<AuditMissing>(believed));
  EXPECT_EQ(std::get<AuditMissing>(believed).identifiers.size(), 25u);
  // 24 missing on a mount point candidate: believed.
  write_bytes(stdfs::path(link.local_path) / "f0.png", "x");
  auto fewer = audit_files(engine, link.local_path, {}, rows);
  ASSERT_TRUE(std::holds_alternative<AuditMissing>(fewer));
  EXPECT_EQ(std::get<AuditMissing>(fewer).identifiers.size(), 24u);
}

// --- the trash move on real folders

class DeletionGuardTrash : public testing::ReconcileFixture {
 protected:
  // Creates a downloaded file together with its ledger entry and returns a copy of that entry. The
  // copy keeps describing the file as downloaded, so a test can change the disk afterwards and see
  // whether the move notices.
  LedgerEntry entry_for(const std::string& rel, const std::string& content = "bytes") {
    seed_done("t-" + rel, rel, content);
    auto entry = load_down_entry(*ledger, link.folder_reference, "t-" + rel);
    EXPECT_TRUE(entry && *entry);
    return **entry;
  }
  stdfs::path day() const { return trash_day_folder(link.local_path); }
};

// A file the user has edited must stay where it is. The clip grows from 5 to 10 bytes, so its size
// gives it away; the photo keeps its 5 bytes, so the change shows only in its content.
TEST_F(DeletionGuardTrash, EditedFileStays) {
  LedgerEntry same_size = entry_for("photo.png", "12345");
  LedgerEntry other_size = entry_for("clip.mp4", "12345");
  const stdfs::path photo = stdfs::path(link.local_path) / "photo.png";
  write_bytes(photo, "abcde");  // same size, new time, new bytes
  write_bytes(stdfs::path(link.local_path) / "clip.mp4", "longer now");
  for (const LedgerEntry& entry : {same_size, other_size}) {
    auto moved = move_entry_file_to_trash(link.local_path, link.local_path, entry);
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().find("was changed since it was downloaded"), std::string::npos) << moved.error();
  }
  EXPECT_EQ(read_text(photo), "abcde");
  // Same bytes with only a new write time still count as the downloaded file.
  write_bytes(photo, "12345");
  auto moved = move_entry_file_to_trash(link.local_path, link.local_path, same_size);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (day() / "photo.png").string());
}

// The relative path in an entry is not taken on faith. The four cases leave the link folder by a
// parent step, by two absolute paths and through a symlink inside the folder, which a check of the
// text alone would miss.
TEST_F(DeletionGuardTrash, PathsThatLeaveTheFolderAreRefused) {
  const stdfs::path outside = local.path() / "outside";
  write_bytes(outside / "x", "bytes");
  stdfs::create_symlink(outside, stdfs::path(link.local_path) / "linked");
  LedgerEntry entry = entry_for("keep.png");
  for (const std::string& rel :
       std::vector<std::string>{"../outside/x", (outside / "x").string(), "/etc/x", "linked/x"}) {
    entry.local_rel_path = rel;
    auto moved = move_entry_file_to_trash(link.local_path, link.local_path, entry);
    ASSERT_FALSE(moved) << rel;
    EXPECT_TRUE(moved.error().starts_with("refusing to move")) << moved.error();
  }
  EXPECT_TRUE(stdfs::exists(outside / "x"));
  // The refusals come before any trash folder is created, so a rejected move leaves no trace in
  // the link folder.
  EXPECT_FALSE(stdfs::exists(stdfs::path(link.local_path) / ".tessaran-trash"));
  // A trash folder that is a link elsewhere is never followed.
  entry.local_rel_path = "keep.png";
  stdfs::create_symlink(outside, stdfs::path(link.local_path) / ".tessaran-trash");
  auto moved = move_entry_file_to_trash(link.local_path, link.local_path, entry);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(stdfs::exists(stdfs::path(link.local_path) / "keep.png"));
}

// A taken name gets a number before its last extension, starting at 2. The dot in the folder name
// "my.dir" must not be read as the start of an extension, so README becomes "README (2)" inside
// the same subfolder.
TEST_F(DeletionGuardTrash, CollisionsKeepFolderPartsAndNeverReplace) {
  const LedgerEntry readme = entry_for("my.dir/README");
  write_bytes(day() / "my.dir" / "README", "earlier");
  auto moved = move_entry_file_to_trash(link.local_path, link.local_path, readme);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (day() / "my.dir" / "README (2)").string());
  EXPECT_EQ(read_text(day() / "my.dir" / "README"), "earlier");

  // Just ".gz" counts as the extension. With the plain name and number 2 both taken, the search
  // goes on to 3.
  const LedgerEntry archive = entry_for("archive.tar.gz");
  write_bytes(day() / "archive.tar.gz", "1");
  write_bytes(day() / "archive.tar (2).gz", "2");
  moved = move_entry_file_to_trash(link.local_path, link.local_path, archive);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (day() / "archive.tar (3).gz").string());

  // A leading dot does not start an extension, so the number goes at the end. With the plain name
  // and numbers 2 to 999 in use the search gives up, and the file stays in place instead of
  // replacing an earlier one.
  const LedgerEntry hidden = entry_for(".hidden");
  write_bytes(day() / ".hidden", "1");
  for (int n = 2; n <= 999; ++n) write_bytes(day() / fmt::format(".hidden ({})", n), "n");
  moved = move_entry_file_to_trash(link.local_path, link.local_path, hidden);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("no free name"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(stdfs::path(link.local_path) / ".hidden"));
}

// EXDEV makes the rename fail as it does between two file systems, which forces copy and remove.
// The three rounds use the same entry, so each failed round must leave the source whole for the
// next one.
TEST_F(DeletionGuardTrash, AcrossFileSystemsTheSourceGoesOnlyAfterAWholeCopy) {
  const LedgerEntry entry = entry_for("big.png", std::string(100'000, 'b'));
  const stdfs::path source = stdfs::path(link.local_path) / "big.png";
  {
    // Writing breaks off after half of the 100,000 bytes. The source keeps its full size, and no
    // partial file may stand under the final name, where it would look like a complete copy.
    fs::FaultyFileSystem files;
    files.add({.op = fs::Op::RenameBeneath, .error = EXDEV, .path = std::nullopt});
    files.fail_writes_after(50'000);
    auto moved = move_entry_file_to_trash(link.local_path, link.local_path, entry, files);
    ASSERT_FALSE(moved);
    EXPECT_EQ(read_text(source).size(), 100'000u);
    EXPECT_FALSE(stdfs::exists(day() / "big.png"));
  }
  {
    fs::FaultyFileSystem files;
    files.add({.op = fs::Op::RenameBeneath, .error = EXDEV, .path = std::nullopt});
    // Limited to the source path, so removing the finished copy can still work. That is how the
    // move takes back its copy when the original cannot be removed.
    files.add({.op = fs::Op::RemoveBeneath, .error = EBUSY, .path = source});
    auto moved = move_entry_file_to_trash(link.local_path, link.local_path, entry, files);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(stdfs::exists(source));
    EXPECT_FALSE(stdfs::exists(day() / "big.png"));  // no duplicate left behind
  }
  fs::FaultyFileSystem files;
  files.add({.op = fs::Op::RenameBeneath, .error = EXDEV, .path = std::nullopt});
  auto moved = move_entry_file_to_trash(link.local_path, link.local_path, entry, files);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(stdfs::exists(source));
  EXPECT_EQ(read_text(day() / "big.png").size(), 100'000u);
}

// A refused move must not be recorded as done. The single missing entry is far below the guard's
// minimum, so the first pass counts one miss and the second tries the trash, where the edited
// content stops it.
TEST_F(DeletionGuardTrash, TrashFailureLeavesEntryDoneWithAnErrorRow) {
  seed_done("e1", "edited.png", "12345");
  write_bytes(stdfs::path(link.local_path) / "edited.png", "user's new content");
  ASSERT_TRUE(diff({}));
  ASSERT_TRUE(diff({}));
  EXPECT_EQ(state_of("e1"), "done");
  // The count stays at 2 next to the state done: the misses are real, but the file was not moved.
  // The failure is reported in one activity row.
  EXPECT_EQ(missing_count_of("e1"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity WHERE kind = 'error' AND detail LIKE 'Could not move to trash: %'"),
            1);
  EXPECT_EQ(read_text(stdfs::path(link.local_path) / "edited.png"), "user's new content");
}

}  // namespace
}  // namespace tessaran::sync
