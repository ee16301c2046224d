/*
 * Checks how JSON text is put on disk and read back. A write makes the parent folder, fills a
 * ".tmp" sibling and renames it over the target, and an error names the step that failed. The
 * tests stop that path at different steps, through real obstacles, a forked child that dies or
 * hits a size limit, or an injected file system, and then look at both the target and the sibling.
 * The last test covers the reader, which must keep a missing file, an unreadable one and an empty
 * one apart.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs/faulty.h"
#include "base/json_file.h"
#include "base/os_error.h"
#include "temp_home.h"

namespace tessaran::json_file {
namespace {

namespace fs = std::filesystem;

// Returns the raw bytes, with no newline translation. A file that cannot be opened gives an empty
// string, so a match with non-empty text also proves that the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

TEST(JsonFile, WritesPrettyJsonThroughTheTempSiblingIntoANewFolder) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "app-data" / "nested" / "sync-links.json";
  // ordered_json keeps insertion order, which is why "b" must come out before "a" below; the plain
  // json type would sort the keys.
  nlohmann::ordered_json document = {{"version", 1},
                                     {"links", nlohmann::ordered_json::array({{{"b", nullptr}, {"a", true}}})}};
  ASSERT_TRUE(write_text_file(path, pretty_json(document), WriteOptions{.folder_mode = fs::perms::owner_all}));
  EXPECT_EQ(slurp(path),
            "{\n  \"version\": 1,\n  \"links\": [\n    {\n      \"b\": null,\n      \"a\": true\n    }\n  ]\n}");
  EXPECT_FALSE(fs::exists(temp_sibling(path)));
  EXPECT_EQ(temp_sibling(path).filename(), "sync-links.json.tmp");
  // The mask drops the file type bits from st_mode. Owner-only access must hold for the folder
  // that was just made, as folder_mode asked.
  struct stat folder {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // The second write meets an existing, longer file. An exact match shows that it was replaced as
  // a whole, with no tail of the old text left.
  ASSERT_TRUE(write_text_file(path, pretty_json(nlohmann::ordered_json{{"version", 2}})));
  EXPECT_EQ(slurp(path), "{\n  \"version\": 2\n}");
}

TEST(JsonFile, CrashBetweenWriteAndRenameLeavesTheOldFileIntact) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "settings.json";
  ASSERT_TRUE(write_text_file(path, pretty_json(nlohmann::ordered_json{{"old", true}})));
  const std::string before = slurp(path);

  // A child process writes the new content and dies right before the rename.
  const pid_t child = ::fork();
  // ASSERT returns from the test on failure, so a failed fork (-1) never reaches waitpid, where -1
  // would mean any child.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The hook is set after the fork and so lives only in the child's memory; the parent's later
    // write runs without it. _exit skips destructors and exit handlers, so the child does not
    // clean up objects it shares by copy with the parent, such as the temp folder.
    set_before_rename_hook_for_test([](const fs::path&, const fs::path&) { ::_exit(42); });
    (void)write_text_file(path, pretty_json(nlohmann::ordered_json{{"new", true}}));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A child that got past the rename would exit with 0, so 42 proves that the hook ran.
  ASSERT_EQ(WEXITSTATUS(status), 42) << "the child must have died between write and rename";

  EXPECT_EQ(slurp(path), before);
  // The complete new text in the sibling shows that all the content had been written before the
  // rename was due.
  EXPECT_EQ(slurp(temp_sibling(path)), "{\n  \"new\": true\n}");
  // The next write simply replaces the leftover temp file.
  ASSERT_TRUE(write_text_file(path, pretty_json(nlohmann::ordered_json{{"next", 1}})));
  EXPECT_EQ(slurp(path), "{\n  \"next\": 1\n}");
  EXPECT_FALSE(fs::exists(temp_sibling(path)));
}

TEST(JsonFile, FailedRenameReportsItsStepAndHandlesTheTempFileAsAsked) {
  testing::TempDir dir;
  // A non-empty folder in the file's place makes the rename fail.
  const fs::path path = dir.path() / "state.json";
  fs::create_directories(path / "occupied");
  // Both policies must fail at the same step; they differ only in whether the sibling is still
  // there afterwards.
  for (auto policy : {OnRenameFailure::RemoveTemp, OnRenameFailure::KeepTemp}) {
    WriteOptions options;
    options.on_rename_failure = policy;
    auto written = write_text_file(path, pretty_json(nlohmann::ordered_json{{"a", 1}}), options);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, WriteStep::Rename);
    // Only the shape of the message is checked, as the error number depends on what the system
    // says about the rename.
    EXPECT_NE(written.error().message.find("(os error "), std::string::npos) << written.error().message;
    EXPECT_EQ(fs::exists(temp_sibling(path)), policy == OnRenameFailure::KeepTemp);
  }
}

// A link planted at "<name>.tmp" is removed, never written through.
TEST(JsonFile, PlantedLinkAtTheTempNameIsNotFollowed) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "settings.json";
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep me";
  // The link sits exactly where the temp file goes. Opening that name and following it would
  // overwrite the victim's "keep me".
  fs::create_symlink(victim, temp_sibling(path));
  ASSERT_TRUE(write_text_file(path, pretty_json(nlohmann::ordered_json{{"a", 1}})));
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_EQ(slurp(path), "{\n  \"a\": 1\n}");
  // Had the link itself been kept and renamed, the target would now be a link to the victim.
  EXPECT_FALSE(fs::is_symlink(path));
  // symlink_status looks at the name itself, while exists on the plain path would follow a link
  // and miss a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_sibling(path))));
}

// A write that fails half-way (here: a file size limit) leaves no temporary file and
// the old file as it was.
TEST(JsonFile, FailedWriteRemovesTheTempFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "settings.json";
  ASSERT_TRUE(write_text_file(path, pretty_json(nlohmann::ordered_json{{"old", true}})));
  // The size limit holds for a whole process, so it is set in a child and the test runner keeps
  // its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Eight bytes are far fewer than the 100 letters in the document, so the write breaks off part
    // way. With SIGXFSZ ignored, the call returns an error instead of the signal killing the
    // child.
    rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_text_file(path, pretty_json(nlohmann::ordered_json{{"new", std::string(100, 'x')}}));
    ::_exit(!written && written.error().step == WriteStep::WriteTemp ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child turns its check into an exit code: 0 only if the write failed and did so at
  // WriteTemp.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(temp_sibling(path)));
  EXPECT_EQ(slurp(path), "{\n  \"old\": true\n}");
}

TEST(JsonFile, FolderThatCannotBeMadeIsACreateFolderError) {
  testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // path is used as a parent folder.
  std::ofstream(dir.path() / "blocker") << "a file, not a folder";
  auto written = write_text_file(dir.path() / "blocker" / "x.json", pretty_json(nlohmann::ordered_json::object()));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, WriteStep::CreateFolder);
}

TEST(JsonFile, AFullDiskOrACrashNeverTouchesTheOldFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "settings.json";
  ASSERT_TRUE(write_text_file(path, pretty_json(nlohmann::ordered_json{{"old", true}})));
  const std::string before = slurp(path);
  const nlohmann::ordered_json bigger = {{"new", std::string(1000, 'x')}};

  tessaran::fs::FaultyFileSystem full;
  // The document has over 1000 characters, so the failure comes in the middle of the temp file and
  // not before it.
  full.fail_writes_after(100);
  auto written = write_text_file(path, pretty_json(bigger), {}, full);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, WriteStep::WriteTemp);
  EXPECT_TRUE(is_storage_full(written.error().code));
  EXPECT_EQ(written.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(written.error().code, std::error_code(ENOSPC, std::system_category()));
  EXPECT_EQ(slurp(path), before);
  EXPECT_FALSE(fs::exists(temp_sibling(path)));

  // Written and synced, then the crash: the old content stands.
  tessaran::fs::FaultyFileSystem crashing;
  crashing.crash_before(tessaran::fs::Op::Rename);
  (void)write_text_file(path, pretty_json(bigger), {}, crashing);
  // Without this check the test would also pass if the write had stopped before it got to the
  // rename.
  EXPECT_TRUE(crashing.crashed());
  EXPECT_EQ(slurp(path), before);
  // After a crash nothing can tidy up, so the full sibling stays, unlike after the failed write
  // above.
  EXPECT_EQ(slurp(temp_sibling(path)), pretty_json(bigger));
}

TEST(JsonFile, ReaderTellsMissingUnreadableAndReadApart) {
  testing::TempDir dir;
  EXPECT_TRUE(read_text_file(dir.path() / "absent.json").missing());
  auto folder = read_text_file(dir.path());
  EXPECT_TRUE(folder.unreadable());
  EXPECT_EQ(folder.message, "Is a directory (os error 21)");
  std::ofstream(dir.path() / "empty.json") << "";
  auto empty = read_text_file(dir.path() / "empty.json");
  // An empty file counts as read; callers must look at the state, not at whether the text is
  // empty.
  EXPECT_TRUE(empty.read());
  EXPECT_EQ(empty.text, "");
  std::ofstream(dir.path() / "x.json") << "{\"a\": 1}";
  EXPECT_EQ(read_text_file(dir.path() / "x.json").text, "{\"a\": 1}");

  tessaran::fs::FaultyFileSystem files;
  // Each fault is tied to one path and one operation: x.json fails when opened, while empty.json
  // opens and fails at the read. Injecting EACCES also works for root, whom permission bits would
  // not stop.
  files.add({.op = tessaran::fs::Op::Open, .error = EACCES, .path = dir.path() / "x.json"});
  files.add({.op = tessaran::fs::Op::Read, .error = EIO, .path = dir.path() / "empty.json"});
  auto denied = read_text_file(dir.path() / "x.json", files);
  EXPECT_TRUE(denied.unreadable());
  EXPECT_EQ(denied.message, "Permission denied (os error 13)");
  EXPECT_EQ(read_text_file(dir.path() / "empty.json", files).message, "Input/output error (os error 5)");

  // A FIFO in a state file's place is not waited on (nothing would ever write to it).
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, so a reader that did this
  // would hang the test here.
  auto fifo = read_text_file(dir.path() / "fifo.json");
  EXPECT_TRUE(fifo.unreadable());
  EXPECT_EQ(fifo.message, "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace tessaran::json_file
