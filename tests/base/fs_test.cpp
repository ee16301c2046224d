/*
 * Checks the file system layer in two forms: the real one, and a FaultyFileSystem that does real
 * work on disk until a configured fault or crash stops it. Each test works in its own temporary
 * folder. Files are mostly set up and checked through the standard library rather than the layer
 * under test, so a fault cannot spoil the setup and the disk can still be inspected after a
 * simulated crash. Failures are compared as errno codes, because callers tell cases such as
 * "exists" and "missing" apart by them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/faulty.h"
#include "base/fs/file_system.h"
#include "temp_home.h"

namespace tessaran {
namespace {

namespace stdfs = std::filesystem;
using fs::FaultyFileSystem;
using fs::Op;

// Creates missing parents and truncates a file that is already there. It goes round the file
// system under test, so it uses up no fault, skip count or write budget.
void write_file(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, not as an error. Comparing with ""
// therefore does not prove that the file exists.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Results carry a std::error_code, and its equality covers the category as well as the number, so
// expected values are built by the layer's own conversion.
std::error_code code(int error) { return fs::errno_code(error); }

TEST(RealFileSystem, FilesFoldersAndErrorsAsErrno) {
  testing::TempDir dir;
  fs::FileSystem& files = fs::real_file_system();
  const stdfs::path file = dir.path() / "a" / "b" / "f.txt";
  ASSERT_TRUE(fs::make_folders(files, file.parent_path()));
  ASSERT_TRUE(fs::make_folders(files, file.parent_path()));  // already there

  // A umask of 022 takes nothing from 0640, so the mode check further down holds under that umask
  // whether or not open applies it.
  auto created = files.open(file, fs::OpenMode::create_new(0640));
  ASSERT_TRUE(created);
  ASSERT_TRUE(fs::write_all(files, *created, "hello"));
  const timespec when{1'000'000'000, 0};
  // The times are set after the write because a later write would move the modification time to
  // the present. The stat below expects exactly this second.
  ASSERT_TRUE(files.set_times(*created, when, when));
  ASSERT_TRUE(files.sync(*created));
  ASSERT_TRUE(files.close(*created));
  EXPECT_FALSE(created->is_open());
  EXPECT_EQ(files.open(file, fs::OpenMode::create_new()).error(), code(EEXIST));
  EXPECT_EQ(fs::read_regular_file(files, file).value(), "hello");
  EXPECT_EQ(fs::read_regular_file(files, dir.path() / "missing").error(), code(ENOENT));

  auto info = files.stat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, fs::FileType::Regular);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->mode, 0640u);
  EXPECT_EQ(info->modified.tv_sec, 1'000'000'000);

  stdfs::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(files.lstat(dir.path() / "link")->type, fs::FileType::Link);
  EXPECT_EQ(files.stat(dir.path() / "link")->type, fs::FileType::Regular);
  // The path runs through a regular file, so no folder can be made below it. This must be an error
  // and not count as "already there".
  EXPECT_EQ(fs::make_folders(files, file / "below").error(), code(ENOTDIR));

  auto listed = files.list_folder(dir.path());
  ASSERT_TRUE(listed);
  // Listing order is not fixed, so the entries go into a map before they are compared. The exact
  // match also shows that "." and ".." are not reported and that the link keeps its own type.
  std::map<std::string, fs::FileType> entries;
  for (const auto& entry : *listed) entries[entry.name] = entry.type;
  EXPECT_EQ(entries, (std::map<std::string, fs::FileType>{{"a", fs::FileType::Folder}, {"link", fs::FileType::Link}}));

  std::vector<std::string> walked;
  // The walk reports what lies below the starting folder but not that folder itself, which would
  // appear here as ".". Paths are made relative and sorted, so the check depends on neither the
  // temporary location nor the visiting order.
  ASSERT_TRUE(fs::walk(files, dir.path(), [&](const stdfs::path& path, fs::FileType) {
    walked.push_back(path.lexically_relative(dir.path()).string());
    return true;
  }));
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "a/b", "a/b/f.txt", "link"}));

  auto space = files.statvfs(dir.path());
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->free_bytes, space->total_bytes);
  EXPECT_EQ(files.statvfs(dir.path() / "missing").error(), code(ENOENT));

  // A folder with something in it is not removed; remove_tree takes it all, and
  // only the link, never what it points to.
  EXPECT_EQ(files.remove(dir.path() / "a").error(), code(ENOTEMPTY));
  write_file(dir.path() / "outside.txt", "keep");
  stdfs::create_symlink(dir.path() / "outside.txt", dir.path() / "a" / "to-outside");
  ASSERT_TRUE(fs::remove_tree(files, dir.path() / "a"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "a"));
  EXPECT_EQ(read_file(dir.path() / "outside.txt"), "keep");
  EXPECT_TRUE(fs::remove_tree(files, dir.path() / "a"));  // already gone
}

// A private file is read only when it is a regular file: a FIFO in its place is not
// waited on, a link is not followed unless asked.
TEST(RealFileSystem, RegularFilesOnlyAndNeverWaitingForAFifo) {
  testing::TempDir dir;
  fs::FileSystem& files = fs::real_file_system();
  write_file(dir.path() / "file", "text");
  stdfs::create_symlink(dir.path() / "file", dir.path() / "link");
  // Nothing ever opens the writing end, so an ordinary blocking open for reading would hang the
  // test here. Getting EINVAL back shows that the open returned and the type was then refused.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  stdfs::create_directories(dir.path() / "folder");
  struct Case {
    const char* name;
    fs::Links links;
    // Holds the whole expected outcome, text or error, so that one comparison serves both the
    // successful and the refused rows.
    fs::Outcome<std::string> read;
  };
  const Case cases[] = {
      {"file", fs::Links::Refuse, std::string("text")},
      {"link", fs::Links::Refuse, tl::unexpected(code(ELOOP))},
      {"link", fs::Links::Follow, std::string("text")},
      {"fifo", fs::Links::Refuse, tl::unexpected(code(EINVAL))},
      {"fifo", fs::Links::Follow, tl::unexpected(code(EINVAL))},
      {"folder", fs::Links::Refuse, tl::unexpected(code(EISDIR))},
      {"missing", fs::Links::Refuse, tl::unexpected(code(ENOENT))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::read_regular_file(files, dir.path() / c.name, c.links), c.read) << c.name;
  }
}

TEST(RealFileSystem, RenameNoReplaceAndExtendedAttributes) {
  testing::TempDir dir;
  fs::FileSystem& files = fs::real_file_system();
  write_file(dir.path() / "a", "a");
  write_file(dir.path() / "b", "b");
  // The refusing rename must leave the target as it was, which the next line checks. The plain
  // rename then replaces the same target, so "b" ends up with the text of "a".
  EXPECT_EQ(files.rename_no_replace(dir.path() / "a", dir.path() / "b").error(), code(EEXIST));
  EXPECT_EQ(read_file(dir.path() / "b"), "b");
  ASSERT_TRUE(files.rename(dir.path() / "a", dir.path() / "b"));
  EXPECT_EQ(read_file(dir.path() / "b"), "a");

  // Where the file system keeps no user attributes, the refusal is the system's.
  auto set = files.set_xattr(dir.path() / "b", "user.tessaran.test", std::string("v\0x", 3));
  // Attribute support depends on where the temporary folder lives. Only the two "not supported"
  // codes are accepted, and the test then ends early because the remaining checks need a stored
  // value.
  if (!set) {
    EXPECT_TRUE(set.error() == code(ENOTSUP) || set.error() == code(EOPNOTSUPP)) << set.error().message();
    return;
  }
  // The value is three bytes: v, NUL, x. The explicit length keeps the string from ending at the
  // NUL, and the round trip shows that values are treated as bytes; C string handling would give
  // back just "v".
  EXPECT_EQ(files.get_xattr(dir.path() / "b", "user.tessaran.test").value(), std::string("v\0x", 3));
  ASSERT_TRUE(files.remove_xattr(dir.path() / "b", "user.tessaran.test"));
  EXPECT_EQ(files.get_xattr(dir.path() / "b", "user.tessaran.test").error(), code(ENODATA));
}

// Below a folder handle no name is looked up through a link or out of the folder, whichever
// call it is; everything else works as the path-based calls do.
TEST(RealFileSystem, CallsBelowAFolderHandleNeverFollowALink) {
  testing::TempDir dir;
  fs::FileSystem& files = fs::real_file_system();
  const stdfs::path root = dir.path() / "root";
  write_file(root / "sub" / "f.txt", "inside");
  write_file(dir.path() / "outside" / "f.txt", "outside");
  stdfs::create_directory_symlink(dir.path() / "outside", root / "link");
  auto folder = files.open_folder(root);
  ASSERT_TRUE(folder) << folder.error().message();

  auto made = files.open_beneath(*folder, "sub/new.txt", fs::OpenMode::create_new(0600));
  ASSERT_TRUE(made);
  ASSERT_TRUE(fs::write_all(files, *made, "new"));
  ASSERT_TRUE(files.close(*made));
  EXPECT_EQ(read_file(root / "sub" / "new.txt"), "new");
  EXPECT_EQ(files.open_beneath(*folder, "sub/new.txt", fs::OpenMode::create_new()).error(), code(EEXIST));
  ASSERT_TRUE(files.make_folder_beneath(*folder, "sub/deeper", 0700));
  EXPECT_EQ(files.lstat_beneath(*folder, "sub/deeper").value().type, fs::FileType::Folder);
  // An empty name stands for the folder behind the handle itself.
  EXPECT_EQ(files.lstat_beneath(*folder, "").value().type, fs::FileType::Folder);
  EXPECT_EQ(files.lstat_beneath(*folder, "link").value().type, fs::FileType::Link);  // the link itself
  // The last argument says whether an existing target may be replaced. With false, the occupied
  // "sub/f.txt" gives EEXIST; with true, two lines down, the same target is overwritten and
  // "inside" becomes "new". Moving the file out of "sub/deeper" also empties that folder, which
  // its removal below relies on.
  EXPECT_EQ(files.rename_beneath(*folder, "sub/new.txt", "sub/f.txt", false).error(), code(EEXIST));
  ASSERT_TRUE(files.rename_beneath(*folder, "sub/new.txt", "sub/deeper/moved.txt", false));
  ASSERT_TRUE(files.rename_beneath(*folder, "sub/deeper/moved.txt", "sub/f.txt", true));
  EXPECT_EQ(read_file(root / "sub" / "f.txt"), "new");
  auto listed = files.list_beneath(*folder, "sub");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const fs::FolderEntryInfo& entry : *listed) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"deeper", "f.txt"}));
  ASSERT_TRUE(files.remove_beneath(*folder, "sub/deeper"));  // an empty folder
  EXPECT_FALSE(stdfs::exists(root / "sub" / "deeper"));

  // Through the link, or out of the folder: refused, and nothing outside changes.
  const std::error_code loop = code(ELOOP);
  // ELOOP is expected wherever a link is met on the way, and also when the link is the last part
  // of an opened or listed name. For a rename, either end is enough to refuse the call.
  EXPECT_EQ(files.open_beneath(*folder, "link/f.txt", fs::OpenMode::read()).error(), loop);
  EXPECT_EQ(files.open_beneath(*folder, "link/g.txt", fs::OpenMode::create_new()).error(), loop);
  EXPECT_EQ(files.open_beneath(*folder, "link", fs::OpenMode::read()).error(), loop);
  EXPECT_EQ(files.make_folder_beneath(*folder, "link/made", 0700).error(), loop);
  EXPECT_EQ(files.rename_beneath(*folder, "sub/f.txt", "link/f2.txt", false).error(), loop);
  EXPECT_EQ(files.rename_beneath(*folder, "link/f.txt", "sub/taken.txt", true).error(), loop);
  EXPECT_EQ(files.remove_beneath(*folder, "link/f.txt").error(), loop);
  EXPECT_EQ(files.lstat_beneath(*folder, "link/f.txt").error(), loop);
  EXPECT_EQ(files.list_beneath(*folder, "link").error(), loop);
  // Leaving the folder has its own code, EXDEV, whether by ".." or by an absolute path. No link is
  // involved in either case, so ELOOP would be misleading.
  EXPECT_EQ(files.open_beneath(*folder, "../outside/f.txt", fs::OpenMode::read()).error(), code(EXDEV));
  EXPECT_EQ(files.open_beneath(*folder, dir.path() / "outside" / "f.txt", fs::OpenMode::read()).error(), code(EXDEV));
  EXPECT_EQ(read_file(dir.path() / "outside" / "f.txt"), "outside");
  // The count catches anything the refused calls might have created: "g.txt", "made" or "f2.txt"
  // would raise it above the single original file.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path() / "outside"), stdfs::directory_iterator()), 1);
  // The link itself may go: it is a name in the folder, not a way through it.
  ASSERT_TRUE(files.remove_beneath(*folder, "link"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "outside" / "f.txt"));

  // The fault layer matches these calls by the handle's path and the name below it.
  FaultyFileSystem faulty;
  // The rule names a full path while the calls pass a handle and a relative name. The match works
  // because "sub/f.txt" is joined to the handle's path, giving root/sub/f.txt, which lies below
  // root/sub.
  faulty.add({.op = Op::RenameBeneath, .error = ENOSPC, .path = root / "sub"});
  auto handle = faulty.open_folder(root);
  ASSERT_TRUE(handle);
  EXPECT_EQ(faulty.rename_beneath(*handle, "sub/f.txt", "sub/g.txt", false).error(), code(ENOSPC));
  // A call that fails through a fault is still recorded, with its target in other as a full path.
  EXPECT_EQ(faulty.calls().back().op, Op::RenameBeneath);
  EXPECT_EQ(faulty.calls().back().other, root / "sub" / "g.txt");
  EXPECT_TRUE(faulty.lstat_beneath(*handle, "sub/f.txt"));
}

TEST(FaultyFileSystem, OutOfSpaceAfterNBytesCutsTheWriteShort) {
  testing::TempDir dir;
  FaultyFileSystem files;
  // The budget covers all writes together. Eight bytes leave two, so the six-byte write succeeds
  // with a count of 2 and only the next one fails. A short count is a success, which is why a
  // caller must go on writing until everything is out or an error comes.
  files.fail_writes_after(10);
  auto file = files.open(dir.path() / "f", fs::OpenMode::create_new());
  ASSERT_TRUE(file);
  EXPECT_EQ(files.write(*file, "12345678", 8).value(), 8u);
  EXPECT_EQ(files.write(*file, "abcdef", 6).value(), 2u);  // up to the limit
  EXPECT_EQ(files.write(*file, "x", 1).error(), code(ENOSPC));
  EXPECT_EQ(files.bytes_written(), 10u);
  ASSERT_TRUE(files.close(*file));
  EXPECT_EQ(read_file(dir.path() / "f"), "12345678ab");

  // A copy that runs out of room takes its partial file away and leaves the source.
  write_file(dir.path() / "big", std::string(100'000, 'x'));
  FaultyFileSystem copying;
  // 70,000 is less than the 100,000 bytes of the source, so the copy fails after the target has
  // been created and partly filled. That is the state in which the clean-up matters.
  copying.fail_writes_after(70'000);
  auto copied = fs::copy_file(copying, dir.path() / "big", dir.path() / "copy");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().step, fs::CopyError::Step::Write);
  EXPECT_EQ(copied.error().code, code(ENOSPC));
  EXPECT_FALSE(stdfs::exists(dir.path() / "copy"));
  EXPECT_EQ(read_file(dir.path() / "big"), std::string(100'000, 'x'));

  // Without the fault the copy is whole, with the bits asked for (no umask applied).
  ASSERT_TRUE(fs::copy_file(fs::real_file_system(), dir.path() / "big", dir.path() / "copy", 0666));
  EXPECT_EQ(read_file(dir.path() / "copy"), std::string(100'000, 'x'));
  // Under a umask of 022 a plain create would give 0644, so seeing 0666 shows that the mode was
  // set explicitly.
  EXPECT_EQ(fs::real_file_system().stat(dir.path() / "copy")->mode, 0666u);
  // The target now exists, so the copy stops at the step that creates it instead of overwriting.
  EXPECT_EQ(fs::copy_file(fs::real_file_system(), dir.path() / "big", dir.path() / "copy").error().step,
            fs::CopyError::Step::CreateTarget);
}

// The real copy goes through the kernel where it can; whatever the source, the
// copy is whole, including a file whose size says 0 but which reads as text.
TEST(RealFileSystem, CopiesWholeInsideTheKernelOrByReading) {
  testing::TempDir dir;
  fs::FileSystem& files = fs::real_file_system();
  const std::string big(3'000'000, 'b');
  write_file(dir.path() / "big", big);
  write_file(dir.path() / "empty", "");
  std::vector<std::pair<stdfs::path, std::string>> sources = {
      {dir.path() / "big", big}, {dir.path() / "empty", ""}, {"/proc/version", read_file("/proc/version")}};
  // Another file system, where copy_file_range refuses.
  const stdfs::path shm = stdfs::path("/dev/shm") / ("fs-test-" + std::to_string(::getpid()));
  // Where this folder does not exist the case is left out, not failed. The process id in the name
  // keeps test runs at the same time from sharing a file.
  if (stdfs::is_directory(shm.parent_path())) {
    write_file(shm, big);
    sources.emplace_back(shm, big);
  }
  int n = 0;
  for (const auto& [source, content] : sources) {
    SCOPED_TRACE(source.string());
    // Since read_file turns a failure into "", an unreadable source could otherwise pass as a
    // correct empty copy. Only the file named "empty" may have no content.
    ASSERT_FALSE(content.empty() && source.filename() != "empty");
    for (const bool sync_target : {true, false}) {
      // Each copy needs a fresh name, because copy_file refuses a target that exists.
      const stdfs::path target = dir.path() / ("copy" + std::to_string(n++));
      ASSERT_TRUE(fs::copy_file(files, source, target, 0640, sync_target));
      EXPECT_EQ(read_file(target), content);
      EXPECT_EQ(files.stat(target)->mode, 0640u);
    }
  }
  std::error_code ignored;
  stdfs::remove(shm, ignored);
  // The test file system copies by reading and writing.
  FaultyFileSystem faulty;
  fs::File from = faulty.open(dir.path() / "big", fs::OpenMode::read()).value();
  fs::File to = faulty.open(dir.path() / "copy", fs::OpenMode::create_new()).value();
  // Bytes moved inside the kernel would not pass through write, where the write budget cuts in.
  // Refusing the transfer keeps copies on the path where that fault can act.
  EXPECT_EQ(faulty.transfer(from, to, 1 << 20).error(), code(ENOTSUP));
}

TEST(FaultyFileSystem, FaultsByOperationPathSkipAndCount) {
  testing::TempDir dir;
  write_file(dir.path() / "locked" / "f", "f");
  write_file(dir.path() / "open" / "g", "g");
  FaultyFileSystem files;
  files.add({.op = Op::Open, .error = EACCES, .path = dir.path() / "locked"});
  // No path means that any path matches. With skip and times both 1, the first lstat passes, the
  // second fails and the third passes again. The count starts with the first lstat on this object,
  // so the reads before those three calls must not use lstat themselves.
  files.add({.op = Op::Lstat, .error = EIO, .path = std::nullopt, .skip = 1, .times = 1});
  files.add({.op = Op::RenameNoReplace, .error = EXDEV, .path = dir.path() / "elsewhere"});

  EXPECT_EQ(fs::read_regular_file(files, dir.path() / "locked" / "f").error(), code(EACCES));
  EXPECT_EQ(fs::read_regular_file(files, dir.path() / "open" / "g").value(), "g");
  // "locked" names a folder: "locked-not" is not below it.
  write_file(dir.path() / "locked-not", "n");
  EXPECT_EQ(fs::read_regular_file(files, dir.path() / "locked-not").value(), "n");

  EXPECT_TRUE(files.lstat(dir.path()));                   // skipped
  EXPECT_EQ(files.lstat(dir.path()).error(), code(EIO));  // fails once
  EXPECT_TRUE(files.lstat(dir.path()));                   // spent

  // Either end of a rename matches.
  EXPECT_EQ(files.rename_no_replace(dir.path() / "open", dir.path() / "elsewhere").error(), code(EXDEV));
  EXPECT_TRUE(stdfs::exists(dir.path() / "open" / "g"));
  // The source is the same as in the refused rename. Only the target differs, so this passes
  // because neither end now matches the rule.
  ASSERT_TRUE(files.rename_no_replace(dir.path() / "open", dir.path() / "moved"));

  const auto calls = files.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, Op::RenameNoReplace);
  EXPECT_EQ(calls.back().other, dir.path() / "moved");
  EXPECT_EQ(fs::op_name(calls.back().op), "rename_no_replace");
}

TEST(FaultyFileSystem, ACrashFreezesTheDiskAtThatStep) {
  testing::TempDir dir;
  write_file(dir.path() / "a", "a");
  FaultyFileSystem files;
  // Only removals count towards the 2, so the rename passes freely, removing "c" is the first and
  // removing "d" is the second. The crash comes before that second call acts, which is why "d" is
  // still on disk at the end.
  files.crash_before(Op::Remove, 2);
  ASSERT_TRUE(files.rename_no_replace(dir.path() / "a", dir.path() / "b"));
  write_file(dir.path() / "c", "c");
  write_file(dir.path() / "d", "d");
  ASSERT_TRUE(files.remove(dir.path() / "c"));
  EXPECT_FALSE(files.crashed());
  EXPECT_EQ(files.remove(dir.path() / "d").error(), code(EIO));
  EXPECT_TRUE(files.crashed());
  // Nothing happens any more, of any kind.
  EXPECT_EQ(files.rename_no_replace(dir.path() / "b", dir.path() / "e").error(), code(EIO));
  EXPECT_EQ(files.stat(dir.path() / "b").error(), code(EIO));
  // Asked through the standard library, because the crashed object would answer EIO to any
  // question about the disk.
  EXPECT_TRUE(stdfs::exists(dir.path() / "d"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "b"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "e"));
}

}  // namespace
}  // namespace tessaran
