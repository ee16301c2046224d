/*
 * Checks which downloaded files a size limit deletes from a linked folder, and what the run leaves
 * on disk, in the ledger and in its report. The fixture puts real files in a temp folder and
 * matching entries in a real ledger; each eviction case then calls enforce_folder_size_limit and
 * compares both sides, since a file and its entry must change together. Files are 600 bytes
 * against a limit of 1000, so one fits and two do not. The two service callbacks record into the
 * fixture, which shows when evicted entries are offered again and how often a change is announced.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "base/fs/faulty.h"
#include "ledger_fixture.h"
#include "sync/engine/eviction.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/transfer/down_entries.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;

// The link starts as one plain folder, F1, with an empty unit table. Tests of sub-folders fill the
// table under the link's own reference before they call the function.
class EvictionTest : public testing::LedgerFixture {
 protected:
  void SetUp() override {
    LedgerFixture::SetUp();
    folder = dir.path() / "Beach";
    stdfs::create_directories(folder);
    link.folder_reference = "F1";
    link.local_path = folder.string();
    link.max_bytes = 1000;
  }

  // A downloaded file of `size` bytes, its entry created at `created_at`.
  void downloaded(const std::string& sqid, const std::string& name, std::size_t size, std::int64_t created_at) {
    // The same mtime goes to the file and to its entry, because a file whose time or size differs
    // from its entry counts as edited and is kept. With created_at 10 both hold 1600000010.
    const std::int64_t mtime = 1'600'000'000 + created_at;
    std::ofstream(folder / name, std::ios::binary) << std::string(size, 'x');
    timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    // A failed ASSERT here leaves just this helper; the test that called it carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_TRUE(upsert_downloaded_entry(*ledger, "F1", sqid, "file-" + sqid, name, static_cast<std::int64_t>(size),
                                        mtime, "hash-" + sqid));
    // Set directly in the table, so that the age order comes from the test and not from the moment
    // of the insert.
    exec(fmt::format("UPDATE entries SET created_at = {} WHERE creation_sqid = '{}'", created_at, sqid));
  }

  // A failed query yields its error text instead of a state, so the comparison in the test fails
  // and prints the reason.
  std::string state_of(const std::string& sqid) {
    auto conn = sync_ledger_connection(*ledger);
    auto value = sqlite::query_row<std::string>(**conn, "SELECT state FROM entries WHERE creation_sqid = ?1", {sqid},
                                                [](const sqlite::Statement& row) { return row_get_text(row, 0); });
    return value ? *value : value.error();
  }

  stdfs::path folder;
  SyncLink link;
  UnitTable units;
  int emitted = 0;
  std::vector<std::string> reoffered;
  EvictionServices services{[this](const std::string& f) -> Result<void> {
                              reoffered.push_back(f);
                              return {};
                            },
                            [this] { ++emitted; }};
};

TEST_F(EvictionTest, OldestGoFirstAndTheNewestStays) {
  downloaded("c", "c.jpg", 600, 30);
  downloaded("a", "a.jpg", 600, 10);
  downloaded("b", "b.jpg", 600, 20);
  // The files were added out of age order, so neither insertion order nor the ledger's ids can
  // explain the result. 1800 bytes are over 1000, and so are the 1200 left without a; without b
  // the total is 600 and the run stops before c.
  const EvictionReport report = enforce_folder_size_limit(*ledger, link, units, services);
  EXPECT_EQ(report.evicted, 2u);
  EXPECT_EQ(report.freed, 1200u);
  EXPECT_FALSE(stdfs::exists(folder / "a.jpg"));
  EXPECT_FALSE(stdfs::exists(folder / "b.jpg"));
  EXPECT_TRUE(stdfs::exists(folder / "c.jpg"));
  EXPECT_EQ(state_of("a"), "evicted");
  EXPECT_EQ(state_of("b"), "evicted");
  EXPECT_EQ(state_of("c"), "done");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity WHERE kind = 'evicted' AND detail = "
                   "'Deleted to keep this folder under its size limit'"),
            2);
  // Two evictions in one run are announced once, not once per file.
  EXPECT_EQ(emitted, 1);
  // A second run finds the folder within its limit.
  EXPECT_EQ(enforce_folder_size_limit(*ledger, link, units, services).evicted, 0u);
}

TEST_F(EvictionTest, ZeroMeansNoLimitAndAnUnlimitedLinkReoffers) {
  downloaded("a", "a.jpg", 600, 10);
  downloaded("b", "b.jpg", 600, 20);
  link.max_bytes = 0;
  EXPECT_EQ(enforce_folder_size_limit(*ledger, link, units, services).evicted, 0u);
  EXPECT_TRUE(stdfs::exists(folder / "a.jpg"));
  EXPECT_TRUE(reoffered.empty());  // nothing evicted, nothing to offer

  // This changes the entry alone; a.jpg is still on disk. The offer below therefore depends on the
  // ledger's evicted entries, not on missing files.
  ASSERT_TRUE(set_down_entry_state(*ledger, "F1", "a", "evicted"));
  // An absent limit means unlimited, just as zero does above.
  link.max_bytes.reset();
  EXPECT_TRUE(enforce_folder_size_limit(*ledger, link, units, services).reoffered);
  EXPECT_EQ(reoffered, std::vector<std::string>{"F1"});
}

// Only a mirrored sub-folder holds evicted entries: the unlimited link still re-offers them.
TEST_F(EvictionTest, AnUnlimitedLinkCountsTheEvictedEntriesOfItsUnits) {
  const stdfs::path sub = folder / "Sub";
  stdfs::create_directories(sub);
  // The entry belongs to the unit's reference and has no file behind it. F1 itself has no evicted
  // entry, so a count that looked at F1 alone would offer nothing.
  ASSERT_TRUE(upsert_downloaded_entry(*ledger, "F1-sub", "s", "file-s", "s.jpg", 600, 1'600'000'040, "h"));
  ASSERT_TRUE(set_down_entry_state(*ledger, "F1-sub", "s", "evicted"));
  link.recursive = true;
  link.max_bytes.reset();
  // A unit is a copy of its link with its own reference and path; the limit and the recursive flag
  // carry over.
  SyncLink unit = link;
  unit.folder_reference = "F1-sub";
  unit.local_path = sub.string();
  (**units.lock())["F1"] = {link, unit};
  EXPECT_TRUE(enforce_folder_size_limit(*ledger, link, units, services).reoffered);
  // The callback gets the link's reference, once, and not that of the unit holding the entry.
  EXPECT_EQ(reoffered, std::vector<std::string>{"F1"});
}

TEST_F(EvictionTest, ChangedEscapingAndUndeletableFilesStay) {
  downloaded("a", "a.jpg", 600, 10);  // edited: same size, other time
  downloaded("b", "b.jpg", 600, 20);  // edited: other size
  downloaded("e", "e.jpg", 600, 25);  // a path that leads out of the folder
  downloaded("f", "f.jpg", 600, 27);  // the delete fails
  downloaded("g", "g.jpg", 600, 28);  // already deleted by the user
  downloaded("z", "z.jpg", 600, 30);
  // One second after the epoch instead of 1600000010, while the size stays 600: the time alone
  // must be enough to keep the file.
  timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "a.jpg").c_str(), times, 0), 0);
  // Four more bytes make 604, which no longer matches the 600 in the entry.
  std::ofstream(folder / "b.jpg", std::ios::app) << "more";
  std::ofstream(dir.path() / "outside.jpg") << std::string(600, 'x');
  // From the Beach folder this path climbs to the temp folder's root, where outside.jpg exists
  // with the recorded size.
  exec("UPDATE entries SET local_rel_path = '../outside.jpg' WHERE creation_sqid = 'e'");
  stdfs::remove(folder / "g.jpg");
  // Wraps the real file system, so the other files are handled for real while the removal of f.jpg
  // reports EACCES.
  fs::FaultyFileSystem faulty(fs::real_file_system());
  fs::Fault fault;
  fault.op = fs::Op::RemoveBeneath;
  fault.error = EACCES;
  fault.path = folder / "f.jpg";
  faulty.add(fault);

  const EvictionReport report = enforce_folder_size_limit(*ledger, link, units, services, faulty);
  EXPECT_EQ(report.evicted, 1u);  // g, gone already, counts as freed
  EXPECT_EQ(report.freed, 600u);
  // A refused or failed delete must leave the entry done, or the ledger would call a file evicted
  // that is still there. z is kept as the newest, although the folder is still over its limit.
  for (const char* kept : {"a", "b", "e", "f", "z"}) EXPECT_EQ(state_of(kept), "done") << kept;
  EXPECT_EQ(state_of("g"), "evicted");
  EXPECT_TRUE(stdfs::exists(folder / "a.jpg"));
  EXPECT_TRUE(stdfs::exists(folder / "b.jpg"));
  EXPECT_TRUE(stdfs::exists(folder / "f.jpg"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "outside.jpg"));
}

TEST_F(EvictionTest, UnitsCompeteInOneOrder) {
  const stdfs::path sub = folder / "Sub";
  stdfs::create_directories(sub);
  downloaded("a", "a.jpg", 600, 10);
  std::ofstream(sub / "s.jpg", std::ios::binary) << std::string(600, 'x');
  timespec times[2] = {{1'600'000'040, 0}, {1'600'000'040, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (sub / "s.jpg").c_str(), times, 0), 0);
  // s is the newer file, 40 against 10, and lives in the unit. Together the two hold 1200 bytes,
  // over the one limit they share, though each folder alone would fit; removing a leaves 600.
  ASSERT_TRUE(upsert_downloaded_entry(*ledger, "F1-sub", "s", "file-s", "s.jpg", 600, 1'600'000'040, "h"));
  exec("UPDATE entries SET created_at = 40 WHERE creation_sqid = 's'");
  link.recursive = true;
  SyncLink unit = link;
  unit.folder_reference = "F1-sub";
  unit.local_path = sub.string();
  (**units.lock())["F1"] = {link, unit};
  EXPECT_EQ(enforce_folder_size_limit(*ledger, link, units, services).evicted, 1u);
  EXPECT_FALSE(stdfs::exists(folder / "a.jpg"));
  EXPECT_TRUE(stdfs::exists(sub / "s.jpg"));
}

// Needs no ledger or folder, so it runs without the fixture. The adjacent literals join into one
// string, which pins the exact wording.
TEST(EvictionText, FloorMessage) {
  EXPECT_EQ(free_space_floor_message(),
            "Not enough free disk space. Sync stops downloading with less than 1 GB left, and starts again on its "
            "own once you free space.");
}

}  // namespace
}  // namespace tessaran::sync
