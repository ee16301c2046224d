// The child-process class against real children: argument vectors, the null
// device as standard input, descriptors not leaking into children, both pipes
// drained, and kills (time limit, cap, stop, another thread) that always reap.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"

namespace tessaran::process {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

ChildProcess::Spec sh(std::string script, std::vector<std::string> extra = {}) {
  ChildProcess::Spec spec{.program = "/bin/sh", .args = {"-c", std::move(script), "sh"}};
  for (auto& arg : extra) spec.args.push_back(std::move(arg));
  return spec;
}

// True once nothing is left of the process: not running, not a zombie.
ChildProcess::Spec ls_fds() {
  ChildProcess::Spec spec;
  spec.program = "/bin/ls";
  spec.args = {"/proc/self/fd"};
  return spec;
}

DrainHandlers reading(std::function<bool(std::string_view)> on_stdout,
                      std::function<void(std::string_view)> on_stderr = {}, std::function<bool()> keep_going = {}) {
  DrainHandlers handlers;
  handlers.on_stdout = std::move(on_stdout);
  handlers.on_stderr = std::move(on_stderr);
  handlers.keep_going = std::move(keep_going);
  return handlers;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcess, ArgumentsArriveWholeAndStandardInputIsEmpty) {
  auto run = run_to_completion(sh(R"(for a in "$@"; do printf '[%s]' "$a"; done; cat; echo " done")",
                                  {"two words", "quote\"d", "back\\slash", ""}),
                               {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "[two words][quote\"d][back\\slash][] done\n");
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->end, DrainEnd::Closed);
}

TEST(ChildProcess, ExitCodesSignalsAndAMissingProgram) {
  auto failed = run_to_completion(sh("echo out; echo err >&2; exit 3"), {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status.code, 3);
  EXPECT_EQ(failed->stdout_bytes, "out\n");
  EXPECT_EQ(failed->stderr_bytes, "err\n");

  auto signalled = run_to_completion(sh("kill -TERM $$"), {});
  ASSERT_TRUE(signalled);
  EXPECT_FALSE(signalled->status.code);
  EXPECT_EQ(signalled->status.signal, SIGTERM);

  ChildProcess::Spec missing;
  missing.program = "/nonexistent/tool";
  EXPECT_FALSE(ChildProcess::start(missing));
}

TEST(ChildProcess, ALargeErrorOutputBeforeStandardOutputNeverStalls) {
  // 1 MiB on stderr first: far more than a pipe holds.
  auto run = run_to_completion(sh("head -c 1048576 /dev/zero >&2; echo tail"), {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stderr_bytes.size(), 1048576u);
  EXPECT_EQ(run->stdout_bytes, "tail\n");
}

TEST(ChildProcess, ChildrenSeeOnlyTheirThreeStandardDescriptors) {
  // A second child runs while the first holds its pipes open.
  auto first = ChildProcess::start(sh("exec sleep 30"));
  ASSERT_TRUE(first);
  auto listing = run_to_completion(ls_fds(), {});
  ASSERT_TRUE(listing);
  // The child holds what the test process itself was started with (open without
  // close-on-exec) and one handle of its own on the folder it lists: nothing more.
  std::set<int> inherited = {0, 1, 2};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) inherited.insert(fd);
  }
  std::set<int> seen;
  std::istringstream lines(listing->stdout_bytes);
  for (std::string line; std::getline(lines, line);) seen.insert(std::stoi(line));
  std::set<int> extra;
  std::set_difference(seen.begin(), seen.end(), inherited.begin(), inherited.end(), std::inserter(extra, extra.end()));
  EXPECT_TRUE(std::includes(seen.begin(), seen.end(), inherited.begin(), inherited.end()));
  EXPECT_EQ(extra.size(), 1u) << listing->stdout_bytes;
  const pid_t pid = (*first)->pid();
  first->reset();  // the destructor kills and reaps
  EXPECT_TRUE(gone(pid));
}

TEST(ChildProcess, TimeLimitOutputCapAndStopKillAndReap) {
  struct Case {
    const char* name;
    ChildProcess::Spec spec;
    DrainLimits limits;
    bool stop;
    DrainEnd end;
  };
  std::vector<Case> cases = {
      {"time limit", sh("exec sleep 30"), {.time_limit = 300ms}, false, DrainEnd::TimeLimit},
      {"output cap", sh("exec cat /dev/zero"), {.output_cap = 1 << 20}, false, DrainEnd::OutputCap},
      {"stop", sh("exec sleep 30"), {.tick = 20ms}, true, DrainEnd::Stopped},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::start(c.spec);
    ASSERT_TRUE(child);
    int asked = 0;
    auto end = (*child)->drain(
        reading([](std::string_view) { return true; }, {}, [&] { return !(c.stop && ++asked > 2); }), c.limits);
    EXPECT_EQ(end, c.end);
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(gone((*child)->pid()));
  }
}

TEST(ChildProcess, KillFromAnotherThreadEndsTheDrainAndAfterReapingDoesNothing) {
  auto child = ChildProcess::start(sh("echo started; exec sleep 30"));
  ASSERT_TRUE(child);
  std::string seen;
  std::thread killer;
  auto end = (*child)->drain(reading([&](std::string_view bytes) {
                               seen.append(bytes);
                               if (!killer.joinable()) killer = std::thread([&] { (*child)->kill(); });
                               return true;
                             }),
                             {});
  killer.join();
  EXPECT_EQ(end, DrainEnd::Closed);
  EXPECT_EQ(seen, "started\n");
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  (*child)->kill();  // reaped: nothing to signal
  EXPECT_EQ((*child)->wait()->signal, SIGKILL);
}

TEST(ChildProcess, AHandlerThatStopsReadingStillLetsTheChildFinish) {
  auto child = ChildProcess::start(sh("head -c 4194304 /dev/zero; echo done >&2"));
  ASSERT_TRUE(child);
  std::size_t handed = 0;
  std::string err;
  auto end = (*child)->drain(reading(
                                 [&](std::string_view bytes) {
                                   handed += bytes.size();
                                   return false;
                                 },
                                 [&](std::string_view bytes) { err.append(bytes); }),
                             {});
  EXPECT_EQ(end, DrainEnd::Closed);
  EXPECT_GT(handed, 0u);
  EXPECT_LT(handed, 4194304u);
  EXPECT_EQ(err, "done\n");
  EXPECT_TRUE((*child)->wait()->success());
}

}  // namespace
}  // namespace tessaran::process
