/*
 * Covers the choice of the shell log's folder. A ShellLogLocator derives candidates from
 * environment variables, tries them in order by creating the folder and opening the log file in
 * it, and remembers the first that works. Each failure is reported once, as a warning and as an
 * event for the crash reporter. Most tests pass in a made-up environment rooted in a temp folder,
 * while the last one uses the process-wide locator and the real variables.
 */
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log_capture.h"
#include "base/log/report_scope.h"
#include "base/log/shell_log_location.h"
#include "temp_home.h"

namespace tessaran {
namespace {

namespace fs = std::filesystem;
using log::ShellLogLocator;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using testing::TempHome;

using Env = std::map<std::string, std::string>;

// The returned function owns its copy of the map, so it may outlive the caller's. A name that is
// not there gives nullopt, while a variable set to nothing gives an empty string; the display
// rules below depend on that difference.
log::EnvLookup lookup(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

ShellLogLocator::Options options_for(Env env) {
  ShellLogLocator::Options options;
  options.env = lookup(std::move(env));
  return options;
}

// An absent file also reads as "", so a test that expects an empty log needs a second check that
// the file is there.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// stat fails for a missing path, so a call to this also checks that the path exists.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

constexpr const char* kId = "com.drovane.tessaran.desktop";

TEST(ShellLogLocation, Candidates) {
  struct Row {
    Env env;
    std::vector<std::string> expected;
  };
  // The first candidate is the state folder, from XDG_STATE_HOME or else from HOME. The second is
  // the runtime folder, without "logs" at its end, or the cache folder if no runtime folder is
  // given. A candidate whose variables are all missing is left out, so an empty environment gives
  // an empty list.
  const Row rows[] = {
      {{{"HOME", "/h"}},
       {"/h/.local/state/com.drovane.tessaran.desktop/logs", "/h/.cache/com.drovane.tessaran.desktop/logs"}},
      {{{"HOME", "/h"}, {"XDG_STATE_HOME", "/s"}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
       {"/s/com.drovane.tessaran.desktop/logs", "/run/user/7/com.drovane.tessaran.desktop"}},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}},
       {"/h/.local/state/com.drovane.tessaran.desktop/logs", "/c/com.drovane.tessaran.desktop/logs"}},
      // Relative or empty XDG values are invalid and ignored.
      {{{"HOME", "/h"}, {"XDG_STATE_HOME", "rel"}, {"XDG_RUNTIME_DIR", ""}},
       {"/h/.local/state/com.drovane.tessaran.desktop/logs", "/h/.cache/com.drovane.tessaran.desktop/logs"}},
      {{{"XDG_RUNTIME_DIR", "/run/user/7"}}, {"/run/user/7/com.drovane.tessaran.desktop"}},
      {{}, {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> got;
    for (const auto& path : ShellLogLocator(options_for(row.env)).candidates()) got.push_back(path.string());
    EXPECT_EQ(got, row.expected);
  }
}

TEST(ShellLogLocation, DisplayOfTheFolder) {
  struct Row {
    Env env;
    const char* path;
    const char* shown;
  };
  // The home folder is shortened to "~" only where a whole path part ends: /home/ab matches
  // /home/ab/x but not /home/abc. USERPROFILE counts only when HOME is not set at all; an empty
  // HOME still hides it, and the path is then shown in full.
  const Row rows[] = {
      {{{"HOME", "/home/ab"}}, "/home/ab/.local/state/x/logs", "~/.local/state/x/logs"},
      {{{"HOME", "/home/ab/"}}, "/home/ab/.local/state/x/logs", "~/.local/state/x/logs"},
      {{{"HOME", "/home/ab"}}, "/home/abc/.local/state/x/logs", "/home/abc/.local/state/x/logs"},
      {{{"USERPROFILE", "/home/ab"}}, "/home/ab/x", "~/x"},
      {{{"HOME", "/srv/other"}, {"USERPROFILE", "/home/ab"}}, "/home/ab/x", "/home/ab/x"},
      {{{"HOME", ""}, {"USERPROFILE", "/home/ab"}}, "/home/ab/x", "/home/ab/x"},
      {{}, "/run/user/0/com.drovane.tessaran.desktop", "/run/user/0/com.drovane.tessaran.desktop"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(log::display_log_dir(row.path, lookup(row.env)), row.shown);
  }
}

TEST(ShellLogLocation, ErrorKindNames) {
  EXPECT_EQ(log::io_error_kind_name(ENOENT), "NotFound");
  EXPECT_EQ(log::io_error_kind_name(EACCES), "PermissionDenied");
  // EPERM and EACCES share one name, so only the number reported beside it can tell them apart.
  EXPECT_EQ(log::io_error_kind_name(EPERM), "PermissionDenied");
  EXPECT_EQ(log::io_error_kind_name(EROFS), "ReadOnlyFilesystem");
  EXPECT_EQ(log::io_error_kind_name(ENOSPC), "StorageFull");
  EXPECT_EQ(log::io_error_kind_name(ENOTDIR), "NotADirectory");
  EXPECT_EQ(log::io_error_kind_name(EISDIR), "IsADirectory");
  // Stands for the codes without a name of their own.
  EXPECT_EQ(log::io_error_kind_name(EPROTO), "Uncategorized");
}

// Places home and the runtime folder inside one temp folder, so the state candidate comes first
// and the runtime candidate second. Neither exists until a test or the locator makes it.
class LocatorTest : public ::testing::Test {
 protected:
  Env env() const { return {{"HOME", dir_.path().string()}, {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}}; }
  fs::path state_candidate() const { return dir_.path() / ".local" / "state" / kId / "logs"; }
  fs::path runtime_candidate() const { return dir_.path() / "run" / kId; }

  // As the temp folder is also HOME, paths in the reports appear with "~" and do not change from
  // run to run.
  TempDir dir_;
  log::LogCapture capture_;
};

TEST_F(LocatorTest, FirstCandidateIsCreatedPrivateAndChecked) {
  ShellLogLocator locator(options_for(env()));
  EXPECT_EQ(locator.shell_log_dir(), state_candidate());
  EXPECT_EQ(read_file(state_candidate() / "tessaran-shell.log"), "");
  EXPECT_EQ(mode_of(state_candidate()), 0700u);
  // The folder above "logs" is new as well and must be just as private.
  EXPECT_EQ(mode_of(state_candidate().parent_path()), 0700u);
  EXPECT_EQ(mode_of(state_candidate() / "tessaran-shell.log"), 0600u);
  // A first candidate that works is no event: nothing is logged.
  EXPECT_THAT(capture_.messages(), IsEmpty());
}

TEST_F(LocatorTest, ExistingLogKeepsItsContent) {
  fs::create_directories(state_candidate());
  { std::ofstream(state_candidate() / "tessaran-shell.log") << "old lines\n"; }
  ShellLogLocator locator(options_for(env()));
  EXPECT_EQ(locator.shell_log_dir(), state_candidate());
  // Trying out the folder opens the log file but must not empty it.
  EXPECT_EQ(read_file(state_candidate() / "tessaran-shell.log"), "old lines\n");
}

TEST_F(LocatorTest, UnwritableFirstCandidateIsReportedOnce) {
  // A file where the state folder must be: real ENOTDIR, even for root.
  fs::create_directories(dir_.path() / ".local");
  { std::ofstream(dir_.path() / ".local" / "state") << "x"; }
  ShellLogLocator locator(options_for(env()));
  // After the failure the locator moves on to the next candidate by itself; the caller sees only
  // the result.
  EXPECT_EQ(locator.shell_log_dir(), runtime_candidate());
  EXPECT_THAT(capture_.messages(),
              ElementsAre(fmt::format("Shell log directory is not writable [log.dir=~/.local/state/{}/logs "
                                      "log.error_kind=NotADirectory log.errno={}]",
                                      kId, ENOTDIR)));
  EXPECT_EQ(capture_.records()[0].level, log::Level::Warn);

  // Later calls neither look again nor report again.
  fs::remove_all(runtime_candidate());
  // The answer comes from memory: the folder was just deleted and the locator still returns it,
  // with no second warning.
  EXPECT_EQ(locator.shell_log_dir(), runtime_candidate());
  EXPECT_EQ(capture_.messages().size(), 1u);
}

TEST_F(LocatorTest, LogFileThatIsAFolderFailsTheCandidate) {
  // The folder itself can be created and used here. Only opening the log file fails, so a check of
  // the folder alone would accept this candidate.
  fs::create_directories(state_candidate() / "tessaran-shell.log");
  ShellLogLocator locator(options_for(env()));
  EXPECT_EQ(locator.shell_log_dir(), runtime_candidate());
  ASSERT_EQ(capture_.messages().size(), 1u);
  EXPECT_THAT(capture_.messages()[0], ::testing::HasSubstr("log.error_kind=IsADirectory"));
}

TEST_F(LocatorTest, NoUsableCandidateGivesNoneAfterTwoReports) {
  ShellLogLocator::Options options = options_for(env());
  // The hook stands in for errors that are hard to cause for real, such as a read-only file
  // system. It fails both candidates, the second without an errno, which must be shown as "none".
  options.inject_failure = [this](const fs::path& candidate) -> std::optional<log::IoFailure> {
    if (candidate == state_candidate()) return log::io_failure_from_errno(EROFS);
    return log::IoFailure{"Other", std::nullopt};
  };
  ShellLogLocator locator(std::move(options));
  // With no candidate left the result is nullopt and not a guess; the caller then has no log
  // folder.
  EXPECT_EQ(locator.shell_log_dir(), std::nullopt);
  EXPECT_THAT(capture_.messages(),
              ElementsAre(fmt::format("Shell log directory is not writable [log.dir=~/.local/state/{}/logs "
                                      "log.error_kind=ReadOnlyFilesystem log.errno={}]",
                                      kId, EROFS),
                          fmt::format("Shell log directory is not writable [log.dir=~/run/{} "
                                      "log.error_kind=Other log.errno=none]",
                                      kId)));
}

TEST_F(LocatorTest, ReportsReachTheCrashReporter) {
  // Keeps the events it is given, so the test can look at them after the lookup.
  struct Client final : report::ReportClient {
    report::ClientOptions opts;
    std::vector<report::ReportEvent> events;
    const report::ClientOptions& options() const override { return opts; }
    void capture_event(const report::ReportEvent& e) override { events.push_back(e); }
  };
  auto client = std::make_shared<Client>();
  report::process_hub().bind_client(client);
  ShellLogLocator::Options options = options_for(env());
  // Returning nullopt leaves a candidate to the real check, so the runtime folder is created as
  // usual.
  options.inject_failure = [this](const fs::path& c) -> std::optional<log::IoFailure> {
    if (c == state_candidate()) return log::io_failure_from_errno(ENOSPC);
    return std::nullopt;
  };
  ShellLogLocator locator(std::move(options));
  EXPECT_EQ(locator.shell_log_dir(), runtime_candidate());
  // The hub belongs to the process, so the client is unbound before the first ASSERT, which could
  // leave the test early. The test's own shared_ptr keeps the events readable after that.
  report::process_hub().bind_client(nullptr);
  ASSERT_EQ(client->events.size(), 1u);
  // The operation name travels as a tag and the fields as extras, with the errno as text.
  EXPECT_EQ(client->events[0].tags.at("shell.operation"), "log.dir-unwritable");
  EXPECT_EQ(client->events[0].extras.at("log.error_kind"), "StorageFull");
  EXPECT_EQ(client->events[0].extras.at("log.errno"), std::to_string(ENOSPC));
}

TEST_F(LocatorTest, DisabledFolderIsNoneWhileTheDirStays) {
  ShellLogLocator locator(options_for(env()));
  // Disabling acts only on shell_log_folder; shell_log_dir still looks for a folder and returns
  // it.
  locator.set_disabled();
  EXPECT_EQ(locator.shell_log_folder(), std::nullopt);
  EXPECT_EQ(locator.shell_log_dir(), state_candidate());
}

// The process-wide locator reads the real environment once.
TEST(ShellLogLocationProcess, UsesTheXdgStateFolder) {
  // Must come before the first use of the process-wide locator, which would otherwise read and
  // keep the real home's variables.
  TempHome home;
  const fs::path expected = home.state_home() / kId / "logs";
  EXPECT_EQ(log::shell_log_folder(), expected);
  log::set_shell_log_disabled();
  EXPECT_EQ(log::shell_log_folder(), std::nullopt);
  // The directory found earlier is still known after logging has been disabled.
  EXPECT_EQ(log::process_shell_log_locator().shell_log_dir(), expected);
}

}  // namespace
}  // namespace tessaran
