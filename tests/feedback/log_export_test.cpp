// The shell log export on real folders, read back with libzip.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log_capture.h"
#include "base/threads.h"
#include "feedback/log_export.h"
#include "feedback_fixture.h"
#include "temp_home.h"

namespace tessaran::feedback {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing_support;
namespace stdfs = std::filesystem;

// Log files with chosen names are written to a temporary folder, exported, and the archive is
// opened again to compare its names, order, contents and metadata. The Export object supplies the
// folders and records what the hooks report. Revealing happens on another thread, so that record
// is read under a mutex and, where it matters, waited for. Failures are forced through file modes,
// odd destinations and test hooks, and a test that installs such a hook clears it again.
struct Entry {
  std::string name;
  std::string content;
  std::uint16_t method = 0;
  std::uint16_t dos_date = 0;
  std::uint16_t dos_time = 0;
  std::uint32_t attributes = 0;
};

std::vector<Entry> read_archive(const stdfs::path& path) {
  int error = 0;
  // ZIP_CHECKCONS makes libzip compare the local headers with the central directory, so an archive
  // that contradicts itself does not open.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << error;
  // The caller gets an empty list, and its comparison fails instead of a null archive being read.
  if (archive == nullptr) return {};
  std::vector<Entry> out;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    EXPECT_EQ(zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat), 0);
    Entry entry;
    entry.name = stat.name;
    entry.method = stat.comp_method;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(file, nullptr);
    entry.content.resize(stat.size);
    // An empty entry has nothing to read, and its content is already the empty string.
    if (stat.size > 0) {
      EXPECT_EQ(zip_fread(file, entry.content.data(), stat.size), static_cast<zip_int64_t>(stat.size));
    }
    zip_fclose(file);
    zip_uint8_t system = 0;
    zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &system, &entry.attributes);
    // DOS time and date, as the central directory stores them.
    const time_t when = stat.mtime;
    std::tm local{};
    // libzip turns the stored DOS time into a time_t using the local zone, so the local zone is
    // needed to get the stored fields back.
    localtime_r(&when, &local);
    // Seven bits of years since 1980, four of month and five of day. tm_year counts from 1900,
    // hence the 80; 1 January 1980 gives 0, 1 and 1, that is 0x0021.
    entry.dos_date =
        static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    // DOS time keeps seconds in steps of two, so they are halved.
    entry.dos_time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    out.push_back(std::move(entry));
  }
  // Starts at a value the call cannot leave for an empty comment, so a result of 0 was really
  // written by libzip.
  int comment_length = -1;
  zip_get_archive_comment(archive, &comment_length, 0);
  EXPECT_EQ(comment_length, 0);
  zip_close(archive);
  return out;
}

struct Export {
  testing::TempHome home;
  stdfs::path logs = home.root() / "logs";
  stdfs::path out = home.root() / "out";
  std::vector<std::string> revealed;
  std::vector<std::string> dialogs;
  std::mutex mutex;
  Export() {
    stdfs::create_directories(logs);
    stdfs::create_directories(out);
  }
  // The hooks capture this object, and reveal may run on another thread, so the object must live
  // until that call is over.
  ExportHooks hooks() {
    return ExportHooks{
        .reveal = [this](const stdfs::path& path) -> Result<void> {
          std::lock_guard lock(mutex);
          revealed.push_back(path);
          return {};
        },
        .show_failed_dialog =
            [this](const ExportLogsError& error) {
              auto text = export_failed_dialog_text(error, "Couldn't export logs", "There are no logs to export yet.",
                                                    "The logs couldn't be saved there. Try a different folder.");
              // Title and message are joined by a bar so that one string comparison covers both.
              dialogs.push_back(text.title + "|" + text.message);
            },
    };
  }
};

TEST(LogExport, SystemTextFirstThenRotatedLogsThenTheCurrentLog) {
  Export job;
  write_file(job.logs / "tessaran-shell.log", "current\n");
  write_file(job.logs / "tessaran-shell_2026-01-02_08-00-00.log", std::string(20000, 'b'));
  write_file(job.logs / "tessaran-shell_2026-01-01_17-30-00.log", "oldest\n");
  write_file(job.logs / "tessaran-shell_notes.txt", "notes");
  // Near misses that must stay out: an added suffix, upper case, another name, and a hyphen where
  // the prefix has an underscore.
  for (const char* other : {"tessaran-shell.log.old", "TESSARAN-SHELL.LOG", "other.log", "tessaran-shell-2.log"}) {
    write_file(job.logs / other, "no");
  }
  // A folder and a symbolic link with a matching prefix are left out as well; only regular files
  // are gathered.
  stdfs::create_directories(job.logs / "tessaran-shell_old");
  write_file(job.logs / "tessaran-shell_old" / "tessaran-shell.log", "inside");
  stdfs::create_symlink(job.logs / "other.log", job.logs / "tessaran-shell_link");

  log::LogCapture capture;
  const stdfs::path archive = job.out / "logs.zip";
  export_shell_logs_zip_with(archive, "app: 1.5.0\nbuild: x64\n", job.logs, job.hooks());
  ASSERT_TRUE(stdfs::exists(archive));
  const auto entries = read_archive(archive);
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  // The rotated logs come in name order, which puts the dated ones oldest first and the notes
  // after them, since digits sort before letters. The current log comes last although its file was
  // written first.
  EXPECT_THAT(names,
              ElementsAre("system.txt", "tessaran-shell_2026-01-01_17-30-00.log",
                          "tessaran-shell_2026-01-02_08-00-00.log", "tessaran-shell_notes.txt", "tessaran-shell.log"));
  EXPECT_EQ(entries[0].content, "app: 1.5.0\nbuild: x64\n");
  EXPECT_EQ(entries[2].content, std::string(20000, 'b'));
  EXPECT_EQ(entries[4].content, "current\n");
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;
    // Every entry carries the earliest DOS date, 1 January 1980 at midnight, rather than the time
    // its log was written.
    EXPECT_EQ(entry.dos_date, 0x0021) << entry.name;
    EXPECT_EQ(entry.dos_time, 0) << entry.name;
    // The upper 16 bits hold the Unix mode: a regular file with 0644, giving 0x81A40000.
    EXPECT_EQ(entry.attributes, 0100644u << 16) << entry.name;
  }
  // Four logs are counted; system.txt is not one of them.
  EXPECT_THAT(capture.messages(), ::testing::Contains("export-logs: wrote 4 file(s)"));
  // The export returns without waiting for the reveal, so its record may still be empty at this
  // point.
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(job.mutex);
        return !job.revealed.empty();
      },
      std::chrono::seconds(5)));
  std::lock_guard lock(job.mutex);
  EXPECT_THAT(job.revealed, ElementsAre(archive.string()));
  EXPECT_TRUE(job.dialogs.empty());
}

TEST(LogExport, NothingToExportCreatesNothing) {
  // A missing logs folder and a folder without matching logs must end the same way, and the system
  // text alone is no reason to create an archive.
  for (bool folder_exists : {false, true}) {
    Export job;
    const stdfs::path logs = folder_exists ? job.logs : job.home.root() / "missing";
    write_file(job.logs / "other.log", "no");
    log::LogCapture capture;
    export_shell_logs_zip_with(job.out / "logs.zip", "x", logs, job.hooks());
    EXPECT_FALSE(stdfs::exists(job.out / "logs.zip"));
    EXPECT_THAT(job.dialogs, ElementsAre("Couldn't export logs|There are no logs to export yet."));
    EXPECT_THAT(capture.messages(), ::testing::Contains("export-logs: failed: NothingToExport"));
  }
}

TEST(LogExport, WriteFailuresLeaveNoArchiveAndShowTheError) {
  Export job;
  write_file(job.logs / "tessaran-shell.log", "current\n");

  // A folder where the archive should go: nothing is deleted.
  stdfs::create_directories(job.out / "taken.zip");
  export_shell_logs_zip_with(job.out / "taken.zip", "x", job.logs, job.hooks());
  EXPECT_TRUE(stdfs::is_directory(job.out / "taken.zip"));
  ASSERT_EQ(job.dialogs.size(), 1u);
  // For a write failure the message goes on after a blank line, unlike the plain text shown when
  // there is nothing to export.
  EXPECT_THAT(job.dialogs[0], HasSubstr("|The logs couldn't be saved there. Try a different folder.\n\n"));

  // The logs "folder" is a file: a listing error other than a missing folder.
  write_file(job.home.root() / "plain", "x");
  // Calls the writing function directly, because the kind of error is visible in its result but
  // not through the hooks.
  auto listed = write_shell_logs_zip(job.out / "a.zip", "x", job.home.root() / "plain");
  ASSERT_FALSE(listed);
  EXPECT_FALSE(listed.error().nothing_to_export());

  // The archive may not replace one of the logs it gathers.
  log::LogCapture capture;
  export_shell_logs_zip_with(job.logs / "tessaran-shell.log", "x", job.logs, job.hooks());
  EXPECT_EQ(read_file(job.logs / "tessaran-shell.log"), "current\n");
  EXPECT_THAT(capture.messages(),
              ::testing::Contains("export-logs: failed: Write(the destination is one of the logs being exported)"));

  // A log that goes between the listing and its copy fails the whole export; an
  // earlier file at the destination is only ever replaced by a whole archive.
  write_file(job.out / "kept.zip", "earlier");
  // Runs between the listing and the copying, so the log has been listed but is gone when its turn
  // comes.
  set_before_archive_write_for_test([&] { stdfs::remove(job.logs / "tessaran-shell_rotated.log"); });
  job.dialogs.clear();
  for (const char* destination : {"kept.zip", "new.zip"}) {
    // The hook deletes this log during each export, so it has to be written anew for each
    // destination.
    write_file(job.logs / "tessaran-shell_rotated.log", "rotated away");
    export_shell_logs_zip_with(job.out / destination, "x", job.logs, job.hooks());
  }
  // The hook refers to the local job, so it must be cleared before the job goes away.
  set_before_archive_write_for_test(nullptr);
  EXPECT_EQ(read_file(job.out / "kept.zip"), "earlier");
  EXPECT_FALSE(stdfs::exists(job.out / "new.zip"));
  EXPECT_EQ(job.dialogs.size(), 2u);
  // A substring match also catches a temporary file whose name was derived from the destination.
  for (const auto& name : names_in(job.out)) EXPECT_THAT(name, ::testing::Not(HasSubstr("new.zip"))) << name;

  // A gathered log that cannot be read fails the whole export, leaving no archive.
  write_file(job.logs / "tessaran-shell_gone.log", "gone");
  ASSERT_EQ(::chmod((job.logs / "tessaran-shell_gone.log").c_str(), 0), 0);
  // Root can read the file whatever its mode, so the check runs only where the mode really blocks
  // reading.
  if (::access((job.logs / "tessaran-shell_gone.log").c_str(), R_OK) != 0) {
    auto failed = write_shell_logs_zip(job.out / "b.zip", "x", job.logs);
    EXPECT_FALSE(failed);
    EXPECT_FALSE(stdfs::exists(job.out / "b.zip"));
  }
  ASSERT_EQ(::chmod((job.logs / "tessaran-shell_gone.log").c_str(), 0644), 0);
}

// Runs `body` as a person who is not root (root may write any file): in a child under the
// "nobody" account when the test runs as root. Gives the body's exit code.
int as_unprivileged(const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, because after giving up the root user the process may no longer
    // change it. The child leaves through _exit, which skips the exit handlers and buffered output
    // inherited from the test process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  // Codes 90 to 92 lie apart from the small numbers the body returns, so a failure of the setup
  // can be told from a failure of the check.
  if (child < 0 || ::waitpid(child, &status, 0) != child) return 91;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 92;
}

TEST(LogExport, AReadOnlyFileAtTheDestinationIsLeftUntouched) {
  // A folder anyone may write, so the unprivileged body can create files in it.
  std::string pattern = (stdfs::temp_directory_path() / "tessaran-readonly-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the pattern
  // afterwards holds the real path.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const stdfs::path folder = pattern;
  // mkdtemp creates the folder for its owner only, so it has to be opened up explicitly.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  stdfs::create_directories(folder / "logs");
  write_file(folder / "logs" / "tessaran-shell.log", "current\n");
  write_file(folder / "locked.zip", "earlier");
  // In a folder anyone may write, a rename could replace even a read-only file, so the export has
  // to respect the mode of the file itself.
  ASSERT_EQ(::chmod((folder / "locked.zip").c_str(), 0444), 0);

  // Assertions made in a forked child would not reach this process, so the body reports by number:
  // 1 for an unexpected success, 2 for the wrong kind of error, 3 when the new name could not be
  // written.
  const int code = as_unprivileged([&] {
    auto written = write_shell_logs_zip(folder / "locked.zip", "x", folder / "logs");
    if (written) return 1;
    if (written.error().nothing_to_export()) return 2;
    // A new name in the same folder is written.
    return write_shell_logs_zip(folder / "fresh.zip", "x", folder / "logs") ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(folder / "locked.zip"), "earlier");
  EXPECT_TRUE(stdfs::exists(folder / "fresh.zip"));
  // This folder does not belong to a TempHome, so it is removed by hand.
  stdfs::remove_all(folder);
}

TEST(LogExport, AFailedRevealIsLoggedAndTheExportStands) {
  Export job;
  write_file(job.logs / "tessaran-shell.log", "");
  // Makes starting the reveal thread fail, so the error is logged before the export returns and no
  // waiting is needed.
  fail_reveal_spawn_for_test("Resource temporarily unavailable");
  log::LogCapture capture;
  export_shell_logs_zip_with(job.out / "logs.zip", "", job.logs, job.hooks());
  fail_reveal_spawn_for_test(std::nullopt);
  EXPECT_TRUE(stdfs::exists(job.out / "logs.zip"));
  EXPECT_THAT(capture.messages(), ::testing::Contains("export-logs: could not reveal the archive: could not start "
                                                      "opener: Resource temporarily unavailable"));
  // The archive was written, so a failed reveal is not shown to the user as a failed export.
  EXPECT_TRUE(job.dialogs.empty());
  const auto entries = read_archive(job.out / "logs.zip");
  // The system text and the log are both empty, yet each still gets an entry.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].content, "");
}

TEST(LogExport, RevealRunsOnItsOwnNamedThread) {
  std::mutex mutex;
  std::vector<std::string> seen;
  auto reveal = [&](const stdfs::path& path) -> Result<void> {
    std::lock_guard lock(mutex);
    seen.push_back(threads::current_thread_name() + " " + path.string());
    return fail("no file manager");
  };
  // True means only that the thread was started; the failure returned inside it does not come back
  // here.
  ASSERT_TRUE(reveal_path_in_thread("/does/not/exist", reveal));
  ASSERT_TRUE(reveal_path_in_thread("/also/missing", reveal));
  (void)wait_until(
      [&] {
        std::lock_guard lock(mutex);
        // Both threads use locals of this test, so it waits for both to record their call before
        // going on.
        return seen.size() == 2;
      },
      std::chrono::seconds(5));
  std::lock_guard lock(mutex);
  // The two threads may run in either order.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("open-external /does/not/exist", "open-external /also/missing"));
  fail_reveal_spawn_for_test("boom");
  // When the thread cannot be started, the caller gets the error directly and the callback is not
  // needed.
  auto refused = reveal_path_in_thread("/x", reveal);
  fail_reveal_spawn_for_test(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not start opener: boom");
}

}  // namespace
}  // namespace tessaran::feedback
