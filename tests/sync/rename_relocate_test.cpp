/*
 * Exercises moving, renaming and measuring local folders on a real disk inside a temporary folder,
 * and the ledger lookups behind relocating content from one synced folder to another. Where a
 * failure has to be staged, the call gets a faulty file system that refuses a chosen operation,
 * runs out of space or stops as a crash would. The tests then read the disk directly, so they
 * judge what is left and not only what the call returned. Many errors are compared word for word,
 * so a change of wording fails here too.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "base/fs/faulty.h"
#include "ledger_fixture.h"
#include "sync/local/local_paths.h"
#include "sync/local/relocate.h"
#include "sync/local/rename.h"
#include "sync/local/usage.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace fs = std::filesystem;

// The parent folders come first because an output stream creates a file but no folders. The stream
// is a temporary, so the file is flushed and closed before the function returns and a later read
// sees all of it.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// A missing file gives an empty string, not an error, so comparing with non-empty content also
// proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// A file system on which renaming anything out of `from` meets EXDEV, as a
// rename to another volume does.
struct OtherVolume {
  explicit OtherVolume(const fs::path& from) {
    // The refusal pushes move_local_folder off the plain rename and onto copying and then
    // removing, without the test machine needing a second volume.
    files.add({.op = tessaran::fs::Op::RenameNoReplace, .error = EXDEV, .path = from});
  }
  // Handed to move_local_folder as its file system. Tests can add a write limit or a crash to the
  // same object and ask it afterwards what happened.
  tessaran::fs::FaultyFileSystem files;
};

// Each file's content and write time below `root`, by relative path; links by target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // An ordered map, so two snapshots compare equal whatever order the folder entries were listed
  // in.
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // Links are tested first because is_regular_file follows them: a link to a file would be
    // recorded as the file's content, and a dangling one would end up as "folder".
    if (it->is_symlink()) {
      seen[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      struct stat info {};
      ::stat(it->path().c_str(), &info);
      // With the write time in the text, a file whose bytes are the same but whose date moved
      // still counts as changed.
      seen[rel] = read_file(it->path()) + fmt::format(" @{}.{}", info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    } else {
      // Folders carry no time, since creating or removing an entry inside one changes its date
      // even when the content ends up the same.
      seen[rel] = "folder";
    }
  }
  return seen;
}

TEST(LocalPaths, ComponentsPrefixAndRebase) {
  tessaran::testing::TempDir dir;
  // The expectation is built on the resolved path while the call gets dir.path() as it is, so the
  // two also agree where the temporary folder is reached through a link.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directory(real / "Sync");
  std::vector<std::string> expected;
  for (const auto& part : real / "Sync" / "missing" / "deeper") expected.push_back(part.string());
  // "x" and "missing" do not exist, so normalising has to work beyond the part of the path that is
  // on disk: Sync/x/.././missing/deeper becomes Sync/missing/deeper.
  EXPECT_EQ(normalized_path_components(dir.path() / "Sync" / "x" / ".." / "." / "missing" / "deeper"), expected);

  const auto sync = normalized_path_components(real / "Sync");
  EXPECT_TRUE(is_strict_component_prefix(sync, normalized_path_components(real / "Sync" / "Sub")));
  EXPECT_FALSE(is_strict_component_prefix(sync, normalized_path_components(real / "sync" / "Sub")));
  EXPECT_FALSE(is_strict_component_prefix(sync, sync));
  // "Syncing" starts with the letters of "Sync" but is another component, so a comparison of plain
  // strings would wrongly accept it.
  EXPECT_FALSE(is_strict_component_prefix(sync, normalized_path_components(real / "Syncing")));

  EXPECT_EQ(rebase_path("/a/b/c", "/a/b", "/x"), fs::path("/x/c"));
  // std::filesystem gives "/a/b/" an empty last element, which must not count as a component. A
  // path equal to the prefix becomes the new root itself.
  EXPECT_EQ(rebase_path("/a/b", "/a/b/", "/x"), fs::path("/x"));
  EXPECT_EQ(rebase_path("/a/bc", "/a/b", "/x"), std::nullopt);
}

TEST(LocalPaths, SetFileTimes) {
  tessaran::testing::TempDir dir;
  const fs::path file = dir.path() / "f";
  write_file(file, "x");
  const auto before = fs::last_write_time(file);
  // Zero is refused outright, although the conversion test below takes a time as small as 1. The
  // file keeps the date it had.
  auto refused = set_file_times(file, 0, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("could not set the dates of {}: invalid file time", file.string()));
  EXPECT_EQ(fs::last_write_time(file), before);

  // A FileTime counts steps of 100 ns, 10,000,000 to the second, so a billion seconds past the
  // Unix epoch must read back as st_mtim.tv_sec 1'000'000'000.
  const FileTime when = kUnixEpochAsFileTime + 1'000'000'000ULL * 10'000'000ULL;  // 2001-09-09
  ASSERT_TRUE(set_file_times(file, when, when));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_FALSE(set_file_times(dir.path() / "missing", when, std::nullopt));
}

// Both the path form and the form beneath a link's folder set what this gives: the
// nanoseconds stay within a second also before 1970.
TEST(LocalPaths, FileTimeAsTimespec) {
  struct Case {
    FileTime time;
    time_t secs;
    long nanos;
  };
  // 1,234,567 steps of 100 ns are 123,456,700 ns. Half a second before 1970 is -5,000,000 steps:
  // the seconds round down to -1 and the nanoseconds make up the rest, -1 + 0.5 = -0.5. Rounding
  // towards zero would leave negative nanoseconds, which the system calls for file times reject.
  const Case cases[] = {
      {kUnixEpochAsFileTime, 0, 0},
      {kUnixEpochAsFileTime + 1'000'000'000ULL * 10'000'000ULL + 1234567, 1'000'000'000, 123'456'700},
      {kUnixEpochAsFileTime - 5'000'000, -1, 500'000'000},
      // Before 1677 and after 2262: out of reach of nanoseconds since 1970.
      {1, -11'644'473'600, 100},
      {kUnixEpochAsFileTime + 10'413'792'000ULL * 10'000'000ULL + 9'999'999, 10'413'792'000, 999'999'900},
  };
  for (const auto& c : cases) {
    const timespec when = timespec_from_file_time(c.time);
    EXPECT_EQ(when.tv_sec, c.secs) << c.time;
    EXPECT_EQ(when.tv_nsec, c.nanos) << c.time;
  }
}

TEST(MoveLocalFolder, Refusals) {
  tessaran::testing::TempDir dir;
  const fs::path from = dir.path() / "A";
  write_file(from / "f.txt", "f");
  // The only entry is a hidden file, so a check that skipped dot names would take this folder for
  // an empty one.
  write_file(dir.path() / "busy" / ".hidden", "h");
  write_file(dir.path() / "afile", "not a folder");
  struct Case {
    fs::path from;
    fs::path to;
    std::string error;
  };
  const Case cases[] = {
      {dir.path() / "gone", dir.path() / "B",
       fmt::format("The current local folder \"{}\" no longer exists, so there is nothing to move.",
                   (dir.path() / "gone").string())},
      {from, from / "B",
       fmt::format("\"{}\" is inside the folder being moved (\"{}\"). Choose a folder outside it.",
                   (from / "B").string(), from.string())},
      {from, dir.path() / "busy",
       fmt::format("\"{}\" already has files in it. Choose a different folder.", (dir.path() / "busy").string())},
      // Something at the target is never replaced, and no copy is tried.
      {from, dir.path() / "afile",
       fmt::format("Could not move \"{}\" to \"{}\": File exists", from.string(), (dir.path() / "afile").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to.string());
    auto moved = move_local_folder(c.from, c.to, false);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.error);
  }
  // Checked after all the refusals, so none of them may have moved the source or touched the file
  // in the way.
  EXPECT_EQ(read_file(from / "f.txt"), "f");
  EXPECT_EQ(read_file(dir.path() / "afile"), "not a folder");
  // Names compare exactly, as everywhere else on Linux: "a/b" is not inside "A".
  ASSERT_TRUE(move_local_folder(from, dir.path() / "a" / "b", false));
  EXPECT_EQ(read_file(dir.path() / "a" / "b" / "f.txt"), "f");
  EXPECT_TRUE(move_local_folder(dir.path() / "a" / "b", dir.path() / "AB", false));
}

TEST(MoveLocalFolder, RenameIntoAnEmptyFolderAndTidy) {
  tessaran::testing::TempDir dir;
  const fs::path from = dir.path() / "old-parent" / "A";
  write_file(from / "sub" / "f.txt", "f");
  // The target exists but is empty, which is allowed, unlike "busy" in the refusals above.
  fs::create_directories(dir.path() / "new" / "B");
  // The last argument asks for the parent to be tidied: "old-parent" held nothing but "A", so it
  // goes once "A" has left.
  ASSERT_TRUE(move_local_folder(from, dir.path() / "new" / "B", true));
  EXPECT_EQ(read_file(dir.path() / "new" / "B" / "sub" / "f.txt"), "f");
  EXPECT_FALSE(fs::exists(dir.path() / "old-parent"));
}

TEST(MoveLocalFolder, AcrossVolumesRemovesOnlyWhatWasCopied) {
  tessaran::testing::TempDir dir;
  const fs::path from = dir.path() / "A";
  OtherVolume other(from);
  write_file(from / "a.txt", "aaa");
  write_file(from / "sub" / "b.txt", "bb");
  // Both dates are set to a moment long past, so the check on the copy cannot pass by way of the
  // time at which the copy was written.
  timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (from / "a.txt").c_str(), times, 0), 0);
  write_file(dir.path() / "outside.txt", "keep");
  // The link points out of the moved tree, so following it while copying or removing would reach a
  // file that is not part of the move.
  fs::create_symlink(dir.path() / "outside.txt", from / "sub" / "link");

  // "other" does not exist yet, so the move has to make the folder above the target as well.
  const fs::path to = dir.path() / "other" / "moved";
  // The move counts as done even though the link keeps part of the source in place.
  ASSERT_TRUE(move_local_folder(from, to, false, other.files));
  EXPECT_EQ(read_file(to / "a.txt"), "aaa");
  EXPECT_EQ(read_file(to / "sub" / "b.txt"), "bb");
  struct stat info {};
  ASSERT_EQ(::stat((to / "a.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'000'000'000);
  // symlink_status looks at the link itself. Plain exists would follow it and report a dangling
  // link as absent, hiding a link that had been copied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "sub" / "link")));
  // The link was not copied, so it stays at the source with its folders.
  EXPECT_TRUE(fs::is_symlink(from / "sub" / "link"));
  EXPECT_FALSE(fs::exists(from / "a.txt"));
  EXPECT_FALSE(fs::exists(from / "sub" / "b.txt"));
  EXPECT_EQ(read_file(dir.path() / "outside.txt"), "keep");
}

TEST(MoveLocalFolder, AcrossVolumesOutOfSpaceHalfWayLeavesTheSourceWhole) {
  tessaran::testing::TempDir dir;
  const fs::path from = dir.path() / "A";
  for (const char* name : {"1.bin", "sub/2.bin", "sub/deeper/3.bin", "4.bin"}) {
    // Equal sizes make the write limit below fall inside the third file whatever the copying
    // order: 40,000 + 40,000 + 20,000 of the 160,000 bytes needed.
    write_file(from / name, std::string(40'000, name[0]));
  }
  fs::create_symlink(dir.path() / "nowhere", from / "sub" / "link");
  // Taken before the move, with dates and the dangling link included, so any change to the source
  // shows up in the comparison.
  const auto before = snapshot(from);
  const fs::path to = dir.path() / "other" / "moved";

  OtherVolume other(from);
  other.files.fail_writes_after(80'000 + 20'000);  // two files and half of a third
  auto moved = move_local_folder(from, to, true, other.files);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("No space left on device"), std::string::npos) << moved.error();
  // The allowance is used to the last byte, which shows that the copy broke off inside a file and
  // not at some earlier step.
  EXPECT_EQ(other.files.bytes_written(), 100'000u);
  EXPECT_EQ(snapshot(from), before);
  // The half-made copy is gone; the folder above it, made for the move, may stay.
  EXPECT_FALSE(fs::exists(to));
  // Tidying was asked for, but a failed move must not take away the folder that holds the source.
  EXPECT_TRUE(fs::exists(dir.path()));
}

TEST(MoveLocalFolder, ACrashAfterTheCopyLeavesBothWhole) {
  tessaran::testing::TempDir dir;
  const fs::path from = dir.path() / "A";
  write_file(from / "a.txt", "aaa");
  write_file(from / "sub" / "b.txt", "bb");
  const auto before = snapshot(from);
  const fs::path to = dir.path() / "moved";

  OtherVolume other(from);
  // Between the two steps of a move across volumes: all copied, nothing removed.
  other.files.crash_before(tessaran::fs::Op::Remove, 1, from);
  // The call never returns from a real crash, so only the disk tells.
  (void)move_local_folder(from, to, false, other.files);
  // A move that never tried to remove anything would leave the same files on disk, so this is what
  // shows that the crash point was reached.
  EXPECT_TRUE(other.files.crashed());
  EXPECT_EQ(snapshot(from), before);
  // The crash comes at the very first removal and yet both files are at the target. Removing each
  // file right after its own copy would leave one of them missing here.
  EXPECT_EQ(read_file(to / "a.txt"), "aaa");
  EXPECT_EQ(read_file(to / "sub" / "b.txt"), "bb");
}

TEST(MeasureLocalFolder, CountsFilesNotLinks) {
  tessaran::testing::TempDir dir;
  for (const char* name : {"a", "b", ".c"}) write_file(dir.path() / name, std::string(10, 'x'));
  // Files in the trash folder count as well: three files of 10 bytes and this one of 5 make 35
  // bytes in 4 files. Following the link to "a" would give 45 bytes.
  write_file(dir.path() / ".tessaran-trash" / "2026-01-01" / "d", std::string(5, 'x'));
  fs::create_symlink(dir.path() / "a", dir.path() / "link");
  const FolderUsage usage = measure_local_folder(dir.path());
  EXPECT_EQ(usage.bytes, 35u);
  EXPECT_EQ(usage.files, 4u);
  // A missing folder measures as zero, with no error for the caller to handle.
  EXPECT_EQ(measure_local_folder(dir.path() / "missing").files, 0u);
}

TEST(RenameWithFreeTempName, UsesTheFirstFreeNameAndNeverReplaces) {
  tessaran::testing::TempDir dir;
  const fs::path from = dir.path() / "Photos";
  write_file(from / "p.jpg", "p");
  // The temporary name is made of the process id and a counter. With number 0 taken, the rename
  // has to go on to the next one.
  fs::create_directory(dir.path() / fmt::format(".tessaran-rename-{}-0", ::getpid()));
  ASSERT_TRUE(rename_with_free_temp_name(from, dir.path() / "photos"));
  EXPECT_EQ(read_file(dir.path() / "photos" / "p.jpg"), "p");

  // The final step meets a folder that is already there: put back, nothing replaced.
  write_file(dir.path() / "taken" / "mine.txt", "mine");
  // The source is already under its temporary name when the target turns out to be taken, so the
  // refusal has to include the way back to "photos".
  auto refused = rename_with_free_temp_name(dir.path() / "photos", dir.path() / "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("Could not rename to \"{}\": File exists", (dir.path() / "taken").string()));
  EXPECT_EQ(read_file(dir.path() / "taken" / "mine.txt"), "mine");
  EXPECT_EQ(read_file(dir.path() / "photos" / "p.jpg"), "p");

  // Number 0 has been there since the start, so 1 to 99 bring the taken names to 100, and the
  // search ends with an error instead of running on.
  for (int n = 1; n < 100; ++n) fs::create_directory(dir.path() / fmt::format(".tessaran-rename-{}-{}", ::getpid(), n));
  auto full = rename_with_free_temp_name(dir.path() / "photos", dir.path() / "Photos");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), fmt::format("Could not find a free temporary name inside \"{}\".", dir.path().string()));
  // With no temporary name to be had, the folder never leaves its place.
  EXPECT_TRUE(fs::exists(dir.path() / "photos" / "p.jpg"));
}

TEST(RenameWithFreeTempName, AFailedOrInterruptedSecondStepNeverLosesTheFolder) {
  tessaran::testing::TempDir dir;
  const fs::path from = dir.path() / "Photos";
  const fs::path to = dir.path() / "photos";
  // Nothing else is in this new folder, so number 0 is free and the test can tell the name in
  // advance.
  const fs::path temp = dir.path() / fmt::format(".tessaran-rename-{}-0", ::getpid());
  write_file(from / "p.jpg", "p");

  // The second step fails: the folder goes back to its old name.
  tessaran::fs::FaultyFileSystem failing;
  // The fault is tied to the target's path. The step to the temporary name and the step back to
  // "Photos" do not touch that path, so both still work.
  failing.add({.op = tessaran::fs::Op::RenameNoReplace, .error = EIO, .path = to});
  auto refused = rename_with_free_temp_name(from, to, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("Could not rename to \"{}\": Input/output error", to.string()));
  EXPECT_EQ(read_file(from / "p.jpg"), "p");
  EXPECT_FALSE(fs::exists(temp));

  // A crash between the two steps leaves it whole under the temporary name.
  tessaran::fs::FaultyFileSystem crashing;
  // The count is 2, so the first rename, to the temporary name, is carried out and the crash comes
  // just before the second.
  crashing.crash_before(tessaran::fs::Op::RenameNoReplace, 2);
  (void)rename_with_free_temp_name(from, to, crashing);
  EXPECT_TRUE(crashing.crashed());
  // After a crash nobody can put the folder back, so what matters is that it is complete under one
  // name and not split over several.
  EXPECT_EQ(read_file(temp / "p.jpg"), "p");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_FALSE(fs::exists(to));
}

TEST(ApplyFolderRenames, ParentsFirstAndFailuresTakeTheirChildren) {
  tessaran::testing::TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "P" / "C" / "f.txt", "f");
  write_file(root / "Q" / "D" / "g.txt", "g");
  // The child "c" stands before its parent "p" on purpose, so the order of the work cannot come
  // from the order of the list. "same" names one folder in two ways and has nothing to rename.
  std::vector<FolderRenameJob> jobs = {
      {"c", root / "P" / "C", root / "P" / "C2"},       {"same", root / "P", root / "P" / "."},
      {"d", root / "Gone" / "D", root / "Gone" / "D2"}, {"p", root / "P", root / "P2"},
      {"gone", root / "Gone", root / "Gone2"},
  };
  const FolderRenameOutcome outcome = apply_folder_renames(jobs);
  ASSERT_EQ(outcome.renamed.size(), 2u);
  EXPECT_EQ(outcome.renamed[0].folder_reference, "p");
  EXPECT_EQ(outcome.renamed[1].folder_reference, "c");
  // The job asked for P/C, but P had become P2 by then. Both of its paths are moved over to the
  // new parent, and the outcome reports the paths really used.
  EXPECT_EQ(outcome.renamed[1].from, root / "P2" / "C");
  EXPECT_EQ(outcome.renamed[1].to, root / "P2" / "C2");
  EXPECT_EQ(read_file(root / "P2" / "C2" / "f.txt"), "f");
  // Only the parent is reported: "d" lies beneath the missing "Gone" and appears in neither list,
  // so one cause gives one error.
  ASSERT_EQ(outcome.failed.size(), 1u);
  EXPECT_EQ(outcome.failed[0].first.folder_reference, "gone");
  EXPECT_EQ(outcome.failed[0].second,
            fmt::format("The local folder \"{}\" no longer exists, so there is nothing to rename.",
                        (root / "Gone").string()));
}

// A sub-folder's case-only rename on a volume that ignores case (vfat, a case-folding folder):
// the first rename finds its own folder at the target and fails with EEXIST, acted out here
// by the faulty file system; the rename goes through a free name and the parent's names are
// flushed. A real other folder at the target is never replaced.
TEST(ApplyFolderRenames, ACaseOnlySubFolderRenameOnAVolumeThatIgnoresCase) {
  tessaran::testing::TempDir dir;
  const fs::path link = dir.path() / "Link";
  write_file(link / "Foo" / "f.txt", "f");
  tessaran::fs::FaultyFileSystem files;
  // Refused once only, so the later rename from the temporary name to the same target goes
  // through.
  files.add({.op = tessaran::fs::Op::RenameBeneath, .error = EEXIST, .path = link / "foo", .times = 1});
  // The fourth member is the link's own folder. The rename is then done beneath that folder, which
  // is why the fault and the recorded calls are of the kind RenameBeneath.
  const FolderRenameOutcome outcome = apply_folder_renames({{"c", link / "Foo", link / "foo", link}}, files);
  ASSERT_TRUE(outcome.failed.empty()) << outcome.failed[0].second;
  ASSERT_EQ(outcome.renamed.size(), 1u);
  EXPECT_EQ(read_file(link / "foo" / "f.txt"), "f");
  EXPECT_FALSE(fs::exists(link / "Foo"));
  EXPECT_FALSE(fs::exists(link / fmt::format(".tessaran-rename-{}-0", ::getpid())));
  const auto calls = files.calls();
  // The refused first attempt also aimed at "foo", but came from "Foo". Leaving that source out
  // finds the second step, the one from the temporary name.
  const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const tessaran::fs::Call& call) {
    return call.op == tessaran::fs::Op::RenameBeneath && call.other == link / "foo" && call.path != link / "Foo";
  });
  ASSERT_NE(renamed, calls.end());
  // The search starts at that rename because opening the folder earlier would not flush the new
  // name.
  EXPECT_TRUE(std::any_of(renamed, calls.end(), [&](const tessaran::fs::Call& call) {
    return call.op == tessaran::fs::Op::Open && call.path == link;
  })) << "the parent's names were not flushed";

  // "Bar" and "bar" are two folders here: the target is there, nothing is replaced.
  write_file(link / "Bar" / "b.txt", "b");
  write_file(link / "bar" / "mine.txt", "mine");
  // No faulty file system this time: the refusal comes from the disk itself, and going through a
  // free name must not get round it.
  const FolderRenameOutcome refused = apply_folder_renames({{"b", link / "Bar", link / "bar", link}});
  ASSERT_EQ(refused.failed.size(), 1u);
  EXPECT_EQ(refused.failed[0].second, "Could not rename \"Bar\": File exists");
  EXPECT_EQ(read_file(link / "Bar" / "b.txt"), "b");
  EXPECT_EQ(read_file(link / "bar" / "mine.txt"), "mine");
}

using Relocation = testing::LedgerFixture;

TEST_F(Relocation, ContentLookups) {
  exec(R"sql(
    INSERT INTO entries (folder_reference, direction, creation_sqid, local_rel_path, content_hash, state, created_at, updated_at)
    VALUES ('A', 'down', 'c1', 'x.jpg', 'H', 'done', 2, 2),
           ('A', 'down', 'c0', 'w.jpg', 'H', 'done', 1, 1),
           ('B', 'down', 'c2', 'y.jpg', 'H', 'done', 1, 1),
           ('C', 'up', NULL, 'z.jpg', 'H', 'pending', 1, 1),
           ('D', 'down', 'c3', NULL, 'H', 'done', 1, 1);
  )sql");
  // Folder A has two finished rows with this content. The one with the earlier times, w.jpg, is
  // chosen although x.jpg was inserted before it.
  auto here = find_content_here(*ledger, "H", "A");
  ASSERT_TRUE(here) << here.error();
  ASSERT_TRUE(*here);
  EXPECT_EQ((*here)->local_rel_path, "w.jpg");
  // Finding nothing is a success that holds no row; an error is kept for a lookup that failed.
  EXPECT_EQ(find_content_here(*ledger, "H", "Z").value(), std::nullopt);

  auto elsewhere = find_content_elsewhere(*ledger, "H", "Z");
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  // Two rows from A, one from B and one from D; the pending upload in C is left out. D's row has
  // no local path, so callers must be ready for that.
  EXPECT_EQ(elsewhere->size(), 4u);
  // A folder that already holds the content live gets nothing, even with done rows elsewhere.
  EXPECT_TRUE(find_content_elsewhere(*ledger, "H", "C").value().empty());
}

TEST_F(Relocation, PickSourceAndLabel) {
  tessaran::testing::TempDir a;
  write_file(a.path() / "still-here.jpg", "x");
  const std::vector<RelocationLink> links = {{"A", "Renders", "Client", a.path()}, {"B", "Renders", "Renders", "/b"}};
  auto row = [](std::int64_t id, const char* folder, const char* path, const char* state, bool sqid) {
    return ContentMatchRow{
        id,           folder,       path, "down", sqid ? std::optional<std::string>("c") : std::nullopt,
        std::nullopt, std::nullopt, state};
  };
  // The usable row stands last, so each of the others has to be passed over: 1 is still pending, 2
  // has no creation_sqid, 3 still has its file on disk, 4 leads out of the link's folder and 5
  // belongs to a folder without a link.
  const std::vector<ContentMatchRow> candidates = {
      row(1, "A", "moved.jpg", "pending", true),   row(2, "A", "moved.jpg", "done", false),
      row(3, "A", "still-here.jpg", "done", true), row(4, "A", "../escape.jpg", "done", true),
      row(5, "X", "moved.jpg", "done", true),      row(6, "A", "moved.jpg", "done", true)};
  auto picked = pick_relocation_source(candidates, links);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->id, 6);
  EXPECT_EQ(pick_relocation_source(candidates, {}), std::nullopt);

  EXPECT_EQ(relocate_activity_text(links, "A"), "Client › Renders");
  // The two names of this link are the same, so the text gives the name once and not "Renders ›
  // Renders".
  EXPECT_EQ(relocate_activity_text(links, "B"), "Renders");
  EXPECT_EQ(relocate_activity_text(links, "Q"), "another synced folder");
}

TEST_F(Relocation, RelocateLedgerRow) {
  // Both rows carry the creation_sqid 'X', so moving row 1 into folder B has to clear away row 2,
  // which stands for the same creation there.
  exec(R"sql(
    INSERT INTO entries (id, folder_reference, direction, creation_sqid, local_rel_path, state, missing_count,
                         moved_away_at, created_at, updated_at)
    VALUES (1, 'A', 'down', 'X', 'a.jpg', 'done', 1, 50, 1, 1),
           (2, 'B', 'down', 'X', 'old.jpg', 'failed', 0, NULL, 1, 1);
  )sql");
  auto missing = relocate_ledger_row(*ledger, 99, "B", "n.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the ledger row to move no longer exists");

  // A failing update must leave the destination's old row in place.
  exec("CREATE TRIGGER no_update BEFORE UPDATE ON entries BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  auto frozen = relocate_ledger_row(*ledger, 1, "B", "b.jpg");
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error(), "Could not move the ledger row: frozen");
  // The trigger lets deletes through and stops updates. Two rows left means that removing the old
  // row and moving the other succeed or fail together.
  EXPECT_EQ(scalar("SELECT count(*) FROM entries"), 2);
  exec("DROP TRIGGER no_update");

  ASSERT_TRUE(relocate_ledger_row(*ledger, 1, "B", "b.jpg"));
  EXPECT_EQ(scalar("SELECT count(*) FROM entries"), 1);
  // The row keeps its id, and the marks of its absence are reset: moved_away_at goes from 50 to
  // NULL and missing_count from 1 to 0.
  EXPECT_EQ(scalar("SELECT count(*) FROM entries WHERE id = 1 AND folder_reference = 'B' AND local_rel_path = 'b.jpg' "
                   "AND moved_away_at IS NULL AND missing_count = 0 AND state = 'done'"),
            1);

  // A good result passes through unchanged; a failed one gets a prefix that says which step
  // failed.
  EXPECT_EQ(write_ahead_upload(Result<std::int64_t>(1)).value(), 1);
  EXPECT_EQ(write_ahead_upload(Result<std::int64_t>(fail("disk I/O error"))).error(),
            "Could not write ahead the upload: disk I/O error");
}

}  // namespace
}  // namespace tessaran::sync
