/*
 * Crashes a separate helper process on purpose and checks what it leaves behind and how the next
 * start delivers it. The child inherits the temporary home through the environment, so it writes
 * its envelope into the folder that the tests then read; its stdout gives the run id and the
 * address of the crashing function. The fixture also sets up a local server, and start() gives the
 * client whose transport sends the stored files there. One test needs the whole order: crash, read
 * the file, start reporting, send, compare.
 */
#include "crash/crash_capture.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crash/crash_reporting.h"
#include "crash/report_once.h"
#include "envelope_reader.h"
#include "https_server.h"
#include "temp_home.h"

extern char** environ;

namespace tessaran::crash {
namespace {

using testing::Reply;
using testing::StandInServer;

// The last path part of the DSN, 43, is the project number that reappears in kEnvelopePath; change
// both together or the reports miss the server's route.
constexpr const char* kDsn = "https://0123456789abcdef0123456789abcdef@sentry.tessaran.test/43";
constexpr const char* kEnvelopePath = "/api/43/envelope/";

// The status is the raw value from waitpid, to be read with WIFSIGNALED and WTERMSIG, not an exit
// code.
struct ChildResult {
  int status = 0;
  std::string out;
};

// Runs the crash helper with our environment (the temp home) and collects its stdout.
ChildResult run_helper(const std::string& mode) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string program = TESSARAN_CRASH_HELPER;
  std::vector<char*> argv = {program.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(kDsn), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's own write end is closed by now. While it stayed open, read would never report end
  // of file, even after the child died.
  ChildResult result;
  char buffer[256];
  ssize_t got = 0;
  // Drained before waitpid: a child with more output than the pipe holds would block in write
  // while the parent waited for it to end.
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    result.out.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  ::waitpid(pid, &result.status, 0);
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

class CrashCaptureTest : public ::testing::Test {
 protected:
  // The route is the standing answer; a test can put a scripted reply in front of it for one
  // request, as the 503 case does.
  void SetUp() override {
    server.route("POST", kEnvelopePath, Reply::json(200, "{}"));
    server.install_client_settings();
    crash::reset_report_keys_for_test();
  }

  // The lookup passed to default_crash_options finds nothing for any name, and the DSN is set by
  // hand. Tests keep the guard in a local variable while they use its client's transport.
  CrashGuard start() {
    CrashOptions options =
        default_crash_options([](const char*) -> std::optional<std::string> { return std::nullopt; });
    options.dsn = kDsn;
    return std::move(*start_crash_reporting_with(options));
  }

  // Declared before the server, so the home is built first and destroyed last.
  testing::TempHome home;
  StandInServer server;
};

TEST_F(CrashCaptureTest, OutboxIsAPrivateFolderUnderTheStateHome) {
  auto folder = crash::crash_outbox_dir();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, home.state_home() / "com.drovane.tessaran.desktop" / "crash-reports");
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A planted link in its place is refused, never followed.
  std::filesystem::remove(*folder);
  // The link leads to a real directory, so a check that followed links would find a usable folder
  // and pass.
  std::filesystem::create_directory_symlink(home.root(), *folder);
  EXPECT_FALSE(crash::crash_outbox_dir());
}

TEST_F(CrashCaptureTest, SignalWritesTheEnvelopeAndTheNextStartSendsIt) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes over fatal signals: the child ends by exit(139), never by the
  // signal re-raised, so the capture cannot be seen here. The ci preset runs this case.
  GTEST_SKIP() << "ThreadSanitizer ends a crashing child with an exit code";
#endif
  struct Row {
    std::string mode;
    int signal;
    std::string type;
  };
  // Signal and type are separate columns because they differ for terminate: std::terminate ends in
  // abort, hence SIGABRT, while the event's type is "panic".
  const Row rows[] = {{"segv", SIGSEGV, "SIGSEGV"}, {"abort", SIGABRT, "SIGABRT"}, {"terminate", SIGABRT, "panic"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    server.clear_requests();
    const ChildResult child = run_helper(row.mode);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(WTERMSIG(child.status), row.signal);
    // The helper prints two lines, its run id and a hexadecimal address. The run id has 36
    // characters, the length of a UUID with its four hyphens, and also names the envelope file.
    const std::string child_run_id = child.out.substr(0, child.out.find('\n'));
    ASSERT_EQ(child_run_id.size(), 36u);
    const std::uint64_t writer = std::stoull(child.out.substr(child.out.find('\n') + 1), nullptr, 16);

    const auto folder = home.state_home() / "com.drovane.tessaran.desktop" / "crash-reports";
    const auto file = folder / ("crash-" + child_run_id + ".envelope");
    ASSERT_TRUE(std::filesystem::exists(file));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string bytes = read_file(file);
    auto envelope = testing::parse_envelope(bytes);
    ASSERT_TRUE(envelope) << bytes;
    EXPECT_EQ(envelope->header["dsn"], kDsn);
    const auto& event = envelope->event;
    EXPECT_EQ(envelope->header["event_id"], event["event_id"]);
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "tessaran-desktop@1.5.0");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["exception"]["values"][0]["type"], row.type);
    EXPECT_EQ(event["tags"]["run_id"], child_run_id);
    EXPECT_EQ(event["tags"]["main_thread_phase"], "start-sync-engine");
    EXPECT_EQ(event["tags"]["native_popup"], "none");
    EXPECT_FALSE(event["timestamp"].is_null());
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "before the crash");
    if (row.type != "panic") {
      // The stack of the signal: the faulting instruction innermost, then the callers.
      const auto& frames = event["exception"]["values"][0]["stacktrace"]["frames"];
      ASSERT_TRUE(frames.is_array() && !frames.empty()) << event.dump();
      ASSERT_FALSE(event["debug_meta"]["images"].empty());
      if (row.mode == "segv") {
        ASSERT_GE(frames.size(), 2u);
        // Frames are listed from the outermost call to the innermost, so back() is the faulting
        // one. It must lie within 256 bytes of the writer's start: for 0x1000, 0x1000 to 0x10ff
        // pass and 0x1100 fails.
        const std::uint64_t innermost = std::stoull(frames.back()["instruction_addr"].get<std::string>(), nullptr, 16);
        EXPECT_GE(innermost, writer);
        EXPECT_LT(innermost, writer + 256);
        // Its caller, main, is in the helper's own image.
        const std::uint64_t caller =
            std::stoull(frames[frames.size() - 2]["instruction_addr"].get<std::string>(), nullptr, 16);
        bool in_helper = false;
        for (const auto& image : event["debug_meta"]["images"]) {
          const std::uint64_t start = std::stoull(image["image_addr"].get<std::string>(), nullptr, 16);
          const std::uint64_t size = image["image_size"];
          if (image["code_file"].get<std::string>().ends_with("crash_helper")) {
            in_helper = caller >= start && caller < start + size;
          }
        }
        EXPECT_TRUE(in_helper);
      }
    }
    if (row.type == "panic") {
      const std::string value = event["exception"]["values"][0]["value"];
      EXPECT_EQ(value.find("abc123"), std::string::npos) << value;
      EXPECT_EQ(value.find("someone"), std::string::npos) << value;
    }

    // The next start: the file goes to the service and is removed once accepted.
    crash::CrashGuard guard = start();
    const PendingCrashOutcome outcome = send_pending_crash_reports(guard.client().transport(), folder);
    EXPECT_EQ(outcome.sent, 1u);
    EXPECT_FALSE(std::filesystem::exists(file));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, kEnvelopePath);
    // The body must equal the file byte for byte, so sending adds and rewrites nothing.
    EXPECT_EQ(requests[0].body, bytes);
  }
}

// Wherever the crash happens (in libc, in our code that libc called, in code without
// unwind tables), the stack runs through the function of ours that crashed and on to
// its callers in the helper's image.
TEST_F(CrashCaptureTest, TheStackCarriesTheProgramsFramesWhereverItCrashed) {
#if defined(__SANITIZE_THREAD__)
  // As above: under ThreadSanitizer a crashing child never ends by its signal.
  GTEST_SKIP() << "ThreadSanitizer ends a crashing child with an exit code";
#endif
  for (const std::string mode : {"abort", "strlen", "qsort", "no-tables", "segv"}) {
    SCOPED_TRACE(mode);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer puts its own qsort, without a way back to the caller, in libc's place.
    if (mode == "qsort") continue;
#endif
    const ChildResult child = run_helper(mode);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    const std::string child_run_id = child.out.substr(0, child.out.find('\n'));
    const std::uint64_t crashing = std::stoull(child.out.substr(child.out.find('\n') + 1), nullptr, 16);
    const auto file =
        home.state_home() / "com.drovane.tessaran.desktop" / "crash-reports" / ("crash-" + child_run_id + ".envelope");
    const std::string bytes = read_file(file);
    auto envelope = testing::parse_envelope(bytes);
    ASSERT_TRUE(envelope) << bytes;
    const auto& event = envelope->event;
    std::uint64_t image_start = 0;
    std::uint64_t image_end = 0;
    // Finds the address range of the helper's own image. Both bounds stay 0 if no image matches,
    // which the check after the loop catches.
    for (const auto& image : event["debug_meta"]["images"]) {
      if (image["code_file"].get<std::string>().ends_with("crash_helper")) {
        image_start = std::stoull(image["image_addr"].get<std::string>(), nullptr, 16);
        image_end = image_start + image["image_size"].get<std::uint64_t>();
      }
    }
    ASSERT_NE(image_end, 0u) << event["debug_meta"].dump();
    const auto& frames = event["exception"]["values"][0]["stacktrace"]["frames"];
    ASSERT_TRUE(frames.is_array()) << event.dump();
    // Reversed so that moving forward goes from the crash out to the callers.
    std::vector<std::uint64_t> innermost_first;
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
      innermost_first.push_back(std::stoull((*frame)["instruction_addr"].get<std::string>(), nullptr, 16));
    }
    std::string listed;
    for (const std::uint64_t address : innermost_first) listed += fmt::format(" {:#x}", address);
    // Takes the innermost frame that falls in the crashing function. Frames before it, such as
    // libc's when the crash is in strlen, are passed over.
    const auto in_crashing = std::find_if(innermost_first.begin(), innermost_first.end(), [&](std::uint64_t address) {
      return address >= crashing && address < crashing + 256;
    });
    // Reported without ending the test, so the remaining modes still run. The continue also keeps
    // std::next below from stepping past end().
    if (in_crashing == innermost_first.end()) {
      ADD_FAILURE() << "no frame in the crashing function:" << listed;
      continue;
    }
    // Its caller, main, is further out in the helper's image.
    EXPECT_TRUE(std::any_of(std::next(in_crashing), innermost_first.end(),
                            [&](std::uint64_t address) { return address >= image_start && address < image_end; }))
        << "no caller of the crashing function:" << listed;
  }
}

TEST_F(CrashCaptureTest, PendingFilesAreKeptWhenNotAcceptedAndDroppedWhenBroken) {
  auto folder = crash::crash_outbox_dir();
  ASSERT_TRUE(folder);
  // Three lines make a minimal envelope: its header, an item header and the item's payload.
  const std::string good = "{\"event_id\":\"0123456789abcdef0123456789abcdef\"}\n{\"type\":\"event\"}\n{}\n";
  // Each temporary stream is closed at the end of its statement, so the files are complete before
  // they are sent.
  std::ofstream(*folder / "crash-a.envelope") << good;
  std::ofstream(*folder / "crash-b.envelope") << "not an envelope";
  std::ofstream(*folder / "notes.txt") << "left alone";
  crash::CrashGuard guard = start();

  // The 503 serves the first pass; the second falls back to the route's 200.
  server.script("POST", kEnvelopePath, Reply::text(503, "busy"));
  crash::PendingCrashOutcome outcome = send_pending_crash_reports(guard.client().transport(), *folder);
  // The three files end up differently: crash-a is kept because the service was busy, crash-b is
  // discarded as unreadable, and notes.txt is in none of the counts.
  EXPECT_EQ(outcome.sent, 0u);
  EXPECT_EQ(outcome.kept, 1u);
  EXPECT_EQ(outcome.discarded, 1u);
  EXPECT_TRUE(std::filesystem::exists(*folder / "crash-a.envelope"));
  EXPECT_FALSE(std::filesystem::exists(*folder / "crash-b.envelope"));

  outcome = crash::send_pending_crash_reports(guard.client().transport(), *folder);
  EXPECT_EQ(outcome.sent, 1u);
  EXPECT_FALSE(std::filesystem::exists(*folder / "crash-a.envelope"));
  EXPECT_TRUE(std::filesystem::exists(*folder / "notes.txt"));
}

}  // namespace
}  // namespace tessaran::crash
