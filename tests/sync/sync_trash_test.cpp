/*
 * Checks the local trash and the leftovers of downloads against a clock fixed at kNow, with real
 * files in a temp folder. write_file() gives a file its age, the purge or sweep runs, and the
 * tests compare both the returned count and what is left on disk. Day folders in the trash are
 * judged by their names and everything else by file times. Failures are injected through a faulty
 * file system, to show that a failed delete stops the trash purge but not the sweep of partial
 * files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "base/fs/faulty.h"
#include "fake_clock.h"
#include "sync/local/sync_trash.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

// Noon, half a day past midnight: 30 days back is 2026-03-01 and 31 days back is 2026-02-28, the
// two sides of the purge limit.
constexpr std::int64_t kNow = 1'774'958'400;  // 2026-03-31 12:00:00 UTC

void write_file(const fs::path& path, std::int64_t mtime_secs) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  // The times are set after the write, which would itself stamp the file with the real time.
  timespec times[2] = {{static_cast<time_t>(mtime_secs), 0}, {static_cast<time_t>(mtime_secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(FormatCivilDate, Table) {
  EXPECT_EQ(format_civil_date(0), "1970-01-01");
  EXPECT_EQ(format_civil_date(-1), "1969-12-31");
  // 1'774'958'400 / 86'400 is 20'543.5; integer division drops the half day and leaves the day
  // number of 31 March.
  EXPECT_EQ(format_civil_date(kNow / 86'400), "2026-03-31");
  EXPECT_EQ(format_civil_date(11'016), "2000-02-29");
  EXPECT_EQ(format_civil_date(-719'468), "0000-03-01");
}

TEST(TrashCollisionName, SplitsOnlyTheFileName) {
  struct Case {
    const char* path;
    const char* name;
  };
  // The number goes before the last dot of the last path component. A dot that starts the name
  // begins no extension, and dots in folder names do not count, as my.dir/README shows.
  const Case cases[] = {{"photo.jpg", "photo (2).jpg"},
                        {"photo.final.jpg", "photo.final (2).jpg"},
                        {".env", ".env (2)"},
                        {"README", "README (2)"},
                        {"archive.", "archive (2)."},
                        {"my.dir/README", "my.dir/README (2)"},
                        {"v1.2/photo.jpg", "v1.2/photo (2).jpg"},
                        {"a/.hidden", "a/.hidden (2)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(trash_collision_name(c.path, 2), c.name);
  }
}

TEST(EmptySyncTrash, PurgesByDayNameAndByAge) {
  // The clock is not passed on: while this object lives, the code under test reads its time.
  tessaran::testing::FakeClock clock{Clock::SystemTime(seconds(kNow))};
  tessaran::testing::TempDir dir;
  const fs::path trash = dir.path() / ".tessaran-trash";
  const std::int64_t old = kNow - 31 * 86'400;
  write_file(trash / "2026-02-28" / "a.jpg", kNow);  // the day name decides, not the times
  write_file(trash / "2026-02-28" / "sub" / "b.jpg", kNow);
  write_file(trash / "2026-03-01" / "c.jpg", old);
  // One second past 30 days goes; the file at 29 days stays.
  write_file(trash / "loose-old.txt", kNow - 30 * 86'400 - 1);
  write_file(trash / "loose-new.txt", kNow - 29 * 86'400);
  // One-digit month, extra letter, letter in the month: none is a strict day name, so the files
  // inside go by their own age.
  for (const char* undated : {"2026-3-01", "2026-03-01x", "2026-0a-01"}) {
    write_file(trash / undated / "old.txt", old);
  }
  write_file(trash / "2026-0a-01" / "new.txt", kNow);
  EXPECT_EQ(trash_day_folder(dir.path()), trash / "2026-03-31");

  auto purged = empty_sync_trash(dir.path());
  ASSERT_TRUE(purged) << purged.error();
  // Counts files, not folders: a.jpg, b.jpg, loose-old.txt and the three old.txt.
  EXPECT_EQ(*purged, 6u);
  EXPECT_FALSE(fs::exists(trash / "2026-02-28"));
  // Kept despite its 31-day-old time, because its folder's day is exactly 30 days back.
  EXPECT_TRUE(fs::exists(trash / "2026-03-01" / "c.jpg"));
  EXPECT_FALSE(fs::exists(trash / "loose-old.txt"));
  EXPECT_TRUE(fs::exists(trash / "loose-new.txt"));
  EXPECT_FALSE(fs::exists(trash / "2026-3-01"));
  EXPECT_FALSE(fs::exists(trash / "2026-03-01x"));
  // One new file keeps its undated folder alive, while the old file beside it goes. The other two
  // undated folders were emptied and are removed.
  EXPECT_TRUE(fs::exists(trash / "2026-0a-01" / "new.txt"));
  EXPECT_FALSE(fs::exists(trash / "2026-0a-01" / "old.txt"));
}

TEST(EmptySyncTrash, NoTrashOrATrashThatIsNotARealFolder) {
  tessaran::testing::FakeClock clock{Clock::SystemTime(seconds(kNow))};
  tessaran::testing::TempDir dir;
  // A trash that does not exist is a success with nothing deleted, not an error.
  EXPECT_EQ(empty_sync_trash(dir.path()).value(), 0u);
  std::ofstream(dir.path() / ".tessaran-trash") << "a file";
  EXPECT_EQ(empty_sync_trash(dir.path()).value(), 0u);

  // A link named like the trash must never lead the purge somewhere else.
  tessaran::testing::TempDir elsewhere;
  write_file(elsewhere.path() / "2020-01-01" / "precious.txt", kNow - 400 * 86'400);
  write_file(elsewhere.path() / "old.txt", kNow - 400 * 86'400);
  const fs::path synced = dir.path() / "synced";
  fs::create_directory(synced);
  fs::create_directory_symlink(elsewhere.path(), synced / ".tessaran-trash");
  EXPECT_EQ(empty_sync_trash(synced).value(), 0u);
  EXPECT_TRUE(fs::exists(elsewhere.path() / "2020-01-01" / "precious.txt"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "old.txt"));

  // Links inside the trash go themselves; what they point to stays.
  const fs::path trash = dir.path() / "real" / ".tessaran-trash";
  fs::create_directories(trash / "undated");
  fs::create_directory_symlink(elsewhere.path(), trash / "undated" / "dirlink");
  // This link has an old day's name and the one above sits in an undated folder, so the purge by
  // name and the purge by age both meet a link. The files behind them are 400 days old and would
  // be deleted if either link were followed.
  fs::create_directory_symlink(elsewhere.path(), trash / "2020-01-02");
  EXPECT_TRUE(empty_sync_trash(dir.path() / "real"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "2020-01-01" / "precious.txt"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "old.txt"));
}

TEST(EmptySyncTrash, AFailureStopsThePurgeWithTheSystemText) {
  tessaran::testing::FakeClock clock{Clock::SystemTime(seconds(kNow))};
  const std::int64_t old = kNow - 31 * 86'400;
  struct Case {
    const char* name;
    tessaran::fs::Op op;
    fs::path failing;  // inside the trash
    int error;
    fs::path named;  // the path the text names
    const char* text;
  };
  const Case cases[] = {
      {"a loose file", tessaran::fs::Op::RemoveBeneath, "loose.txt", EACCES, "loose.txt",
       "could not delete {}: Permission denied"},
      // A day folder goes whole, so the text names it.
      {"a file in an old day", tessaran::fs::Op::RemoveBeneath, "2026-02-01/in.txt", EIO, "2026-02-01",
       "could not delete {}: Input/output error"},
      {"the trash itself", tessaran::fs::Op::ListBeneath, "", EIO, "", "could not read {}: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tessaran::testing::TempDir dir;
    const fs::path trash = dir.path() / ".tessaran-trash";
    write_file(trash / "loose.txt", old);
    write_file(trash / "2026-02-01" / "in.txt", old);
    // Joining an empty path would add a trailing slash, and the fault and the expected text need
    // the plain trash path.
    auto inside = [&](const fs::path& rel) { return rel.empty() ? trash : trash / rel; };
    tessaran::fs::FaultyFileSystem files;
    files.add({.op = c.op, .error = c.error, .path = inside(c.failing)});
    auto purged = empty_sync_trash(dir.path(), files);
    ASSERT_FALSE(purged);
    EXPECT_EQ(purged.error(), fmt::format(fmt::runtime(c.text), inside(c.named).string()));
    EXPECT_TRUE(fs::exists(inside(c.failing)));
  }
}

TEST(SweepAbandonedPartials, OnlyOldKnownPartials) {
  tessaran::testing::FakeClock clock{Clock::SystemTime(seconds(kNow))};
  tessaran::testing::TempDir dir;
  // 25 hours is old enough to sweep and the 23 hours used below is not.
  const std::int64_t old = kNow - 25 * 3'600;
  write_file(dir.path() / "photo.ABC123.part", old);
  write_file(dir.path() / "photo.ABC124.part", kNow - 23 * 3'600);
  write_file(dir.path() / "other.part", old);
  write_file(dir.path() / ".part", old);
  write_file(dir.path() / "ABC123.jpg", old);
  fs::create_directory(dir.path() / "dir.ABC123.part");

  // With no known identifiers nothing is swept, however old.
  EXPECT_EQ(sweep_abandoned_partials(dir.path(), {}).value(), 0u);
  // ABC123 is the one match: ABC124 is too young, and the empty identifier must not match
  // other.part or .part.
  EXPECT_EQ(sweep_abandoned_partials(dir.path(), {"", "ABC123", "ABC124"}).value(), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "photo.ABC123.part"));
  for (const char* kept : {"photo.ABC124.part", "other.part", ".part", "ABC123.jpg", "dir.ABC123.part"}) {
    EXPECT_TRUE(fs::exists(dir.path() / kept)) << kept;
  }
  // One that cannot be deleted is left for the next sweep; the others still go.
  write_file(dir.path() / "a.ABC123.part", old);
  write_file(dir.path() / "b.ABC123.part", old);
  tessaran::fs::FaultyFileSystem files;
  files.add({.op = tessaran::fs::Op::RemoveBeneath, .error = EACCES, .path = dir.path() / "a.ABC123.part"});
  // The count leaves out the file that could not be deleted, and the call still succeeds.
  EXPECT_EQ(sweep_abandoned_partials(dir.path(), {"ABC123"}, files).value(), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "a.ABC123.part"));
  EXPECT_FALSE(fs::exists(dir.path() / "b.ABC123.part"));

  // Only the downloader's exact form: a user's own ".part" files stay, even when
  // their name merely contains a known identifier.
  const std::string ours = partial_file_name("wave__k3J9.png", "k3J9");
  EXPECT_EQ(ours, "wave__k3J9.png.k3J9.part");
  // The identifier must fill the whole part between the last two dots, with a name before it:
  // k3J9x is a different identifier, and k3J9.part has no name in front.
  for (const std::string& name : {ours, std::string("photo.png.part"), std::string("k3J9.part"),
                                  std::string("my-k3J9-notes.part"), std::string("wave__k3J9.png.k3J9x.part")}) {
    write_file(dir.path() / name, old);
  }
  EXPECT_EQ(sweep_abandoned_partials(dir.path(), {"k3J9"}).value(), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / ours));
  for (const char* kept : {"photo.png.part", "k3J9.part", "my-k3J9-notes.part", "wave__k3J9.png.k3J9x.part"}) {
    EXPECT_TRUE(fs::exists(dir.path() / kept)) << kept;
  }
  EXPECT_EQ(partial_name_identifier("a.b.part"), std::optional<std::string_view>("b"));
  EXPECT_EQ(partial_name_identifier(".b.part"), std::nullopt);
  EXPECT_EQ(partial_name_identifier("a..part"), std::nullopt);
  // Unlike a missing trash, a missing folder is an error here.
  auto missing = sweep_abandoned_partials(dir.path() / "missing", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("could not read ", 0), 0u);
}

}  // namespace
}  // namespace tessaran::sync
