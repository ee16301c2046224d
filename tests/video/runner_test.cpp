// The conversion runner: progress lines, the error-output tail, cancel, the limits,
// and a real ffmpeg conversion. Every child is reaped before the run returns.

#include <signal.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log_capture.h"
#include "video/runner.h"
#include "video_fixture.h"

namespace tessaran::video {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing::fake_tool;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The fraction is out time over duration, kept to hundredths: 1234567 of 10000000 is 0.123 and
// gives 0.12. A time before the start clamps to 0 and one past the end to 1. An empty optional
// means the line says nothing about progress, as with a value that is no number, one too large for
// the integer, or a duration that is unknown or zero.
TEST(ProgressLines, FractionsInHundredths) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> duration;
    std::optional<float> fraction;
  };
  // Both time keys are read in microseconds, the one ending in _ms too: 5000000 under either name
  // is half of these ten seconds.
  const std::optional<std::uint64_t> ten_s = 10'000'000;
  for (const auto& c : std::vector<Case>{
           {"out_time_us=5000000", ten_s, 0.5f},
           {"out_time_ms=5000000", ten_s, 0.5f},
           {"  out_time_us =  2500000 ", ten_s, 0.25f},
           {"out_time_us=+1234567", ten_s, 0.12f},
           {"out_time_us=N/A", ten_s, std::nullopt},
           {"out_time_us=", ten_s, std::nullopt},
           {"out_time_us=+", ten_s, std::nullopt},
           {"out_time_us=+-5", ten_s, std::nullopt},
           {"out_time_us=99999999999999999999", ten_s, std::nullopt},
           {"out_time_us=-4000", ten_s, 0.0f},
           {"out_time_us=20000000", ten_s, 1.0f},
           {"out_time_us=5000000", std::nullopt, std::nullopt},
           {"out_time_us=5000000", 0, std::nullopt},
           {"progress=end", std::nullopt, 1.0f},
           {"progress=continue", ten_s, std::nullopt},
           {"out_time=00:00:05.000000", ten_s, std::nullopt},
           {"no equals sign", ten_s, std::nullopt},
       }) {
    SCOPED_TRACE(c.line);
    // The optionals are compared whole and exactly, so an unrounded 0.1234567 would not pass for
    // 0.12.
    EXPECT_EQ(progress_line_fraction(c.line, c.duration), c.fraction);
  }
}

TEST(StderrTail, KeepsTheNewest4096BytesAndReplacesACutCharacter) {
  StderrTail tail;
  // A single append larger than the limit has to be cut as well.
  tail.append(std::string(5000, 'a'));
  tail.append("\xC3\xA9");  // é
  // The sum is 5000 + 2 + 4095 bytes, so the newest 4096 are these 4095 and one byte of the
  // character before them. That lone byte is no valid UTF-8 and comes out as the three-byte
  // replacement character.
  tail.append(std::string(4095, 'b'));
  // The cut leaves the second byte of é at the front.
  EXPECT_TRUE(tail.text() == "\xEF\xBF\xBD" + std::string(4095, 'b'));
}

class RunnerTest : public ::testing::Test {
 protected:
  // The job must exist before a run: state_changed reads the first entry of the list, and the
  // request names this id.
  RunnerTest() { (*engine.jobs.lock())->emplace_back().job.id = "job-0001"; }

  ToolRunRequest request(const std::filesystem::path& program, std::vector<std::string> args = {}) {
    ToolRunRequest r;
    // Ten seconds, so an out time of 1000000 in the scripts below means 0.1.
    r.duration_us = 10'000'000;
    r.program = program;
    r.arguments = std::move(args);
    r.slot = slot;
    r.engine = &engine;
    r.job_id = "job-0001";
    // The callback takes the jobs lock itself and records the progress the job holds at that
    // moment, so pushed shows what a reader of the engine would have seen at each call.
    r.state_changed = [this] {
      auto jobs = engine.jobs.lock();
      // -1 marks a call made while the job had no progress; it would stand out in the expected
      // lists.
      pushed.push_back((**jobs)[0].job.progress.value_or(-1.0f));
    };
    return r;
  }
  // Read under the slot's mutex, because a test thread polls this while the run registers and
  // removes its child.
  std::optional<pid_t> registered_pid() {
    std::lock_guard lock(slot->mutex);
    return slot->child ? std::optional<pid_t>(slot->child->pid()) : std::nullopt;
  }

  // Declared first and so destroyed last: the folder with the tools outlives the engine and the
  // slot.
  tessaran::testing::TempDir dir;
  ExportEngine engine;
  std::shared_ptr<ToolProcessSlot> slot = std::make_shared<ToolProcessSlot>();
  std::vector<float> pushed;
  log::LogCapture capture;
};

TEST_F(RunnerTest, ProgressIsReportedOncePerHundredthAndTheRunCompletes) {
  // The second time is 0.10004 and falls into the same hundredth as the first, so it adds no push.
  // N/A is skipped, the carriage return after 5000000 is tolerated, and the last line counts
  // although no newline ends it.
  auto tool = fake_tool(dir.path(), "ffmpeg", R"(
printf 'frame=1\nout_time_us=1000000\nout_time_ms=1000400\nprogress=continue\n'
printf 'out_time_us=N/A\nout_time_us=5000000\r\n'
printf 'progress=end')");
  EXPECT_EQ(run_tool_process(request(tool)), ToolRunOutcome::Completed);
  EXPECT_EQ(pushed, (std::vector<float>{0.1f, 0.5f, 1.0f}));
  EXPECT_FALSE(registered_pid());
}

TEST_F(RunnerTest, AFailingToolLogsTheTrimmedRedactedTailOfItsErrorOutput) {
  // 9000 bytes of x overflow the 4096-byte tail, so the logged text starts inside them and still
  // ends with the last message.
  auto tool = fake_tool(dir.path(), "ffmpeg", R"(head -c 9000 /dev/zero | tr '\0' 'x' >&2
printf ' code=secret123 broken input  \n' >&2
exit 1)");
  EXPECT_EQ(run_tool_process(request(tool)), ToolRunOutcome::EncodeFailed);
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], HasSubstr("ffmpeg exited non-zero: xxx"));
  EXPECT_THAT(messages[0], ::testing::Not(HasSubstr("secret123")));
  // The script ends with two spaces and a newline; this match holds once they are trimmed.
  EXPECT_THAT(messages[0], ::testing::EndsWith("broken input"));

  capture.clear();
  // A program that cannot be started gives the same outcome, but there is no error output to
  // report and nothing is logged.
  EXPECT_EQ(run_tool_process(request(dir.path() / "missing")), ToolRunOutcome::EncodeFailed);
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST_F(RunnerTest, ACancelKillsTheToolAndIsNotAFailure) {
  // With exec the sleep takes over the shell's process, so the registered pid is the process that
  // has to die.
  auto tool = fake_tool(dir.path(), "ffmpeg", "echo out_time_us=1000000; exec sleep 30");
  std::optional<pid_t> pid;
  // The run blocks this thread until the tool ends, so the cancel must come from another one,
  // which waits until the child is registered.
  std::thread canceller([&] {
    while (!(pid = registered_pid())) std::this_thread::sleep_for(2ms);
    stop_tool_process(*slot);
  });
  EXPECT_EQ(run_tool_process(request(tool)), ToolRunOutcome::Canceled);
  // The join comes before pid is read here, since the other thread writes it.
  canceller.join();
  EXPECT_THAT(capture.messages(), IsEmpty());
  EXPECT_NE(::kill(*pid, 0), 0);  // reaped, not a zombie

  // A cancel before the start: the tool is stopped at once.
  auto fresh = std::make_shared<ToolProcessSlot>();
  // There is no child to kill yet; the slot remembers the cancel, and the run started with it
  // later has to honour it.
  stop_tool_process(*fresh);
  auto r = request(tool);
  r.slot = fresh;
  EXPECT_EQ(run_tool_process(r), ToolRunOutcome::Canceled);

  // A cancel after a clean exit changes nothing.
  auto quick = fake_tool(dir.path(), "quick", "exit 0");
  auto done_slot = std::make_shared<ToolProcessSlot>();
  auto q = request(quick);
  q.slot = done_slot;
  EXPECT_EQ(run_tool_process(q), ToolRunOutcome::Completed);
  stop_tool_process(*done_slot);
  EXPECT_TRUE(done_slot->canceled.load());
}

TEST_F(RunnerTest, AStalledToolAndAFloodAreCutOff) {
  auto stalled = fake_tool(dir.path(), "stalled", "echo out_time_us=1; exec sleep 30");
  auto r = request(stalled);
  // Far below the tool's 30 seconds of sleep, so the stall limit is what ends the run.
  r.stall_limit = 300ms;
  EXPECT_EQ(run_tool_process(r), ToolRunOutcome::EncodeFailed);
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("no progress for")));

  auto flood = fake_tool(dir.path(), "flood", "exec cat /dev/zero");
  auto f = request(flood);
  // One MiB. The flood is zero bytes without a newline, so the cap has to count bytes and not
  // finished lines.
  f.output_cap = 1 << 20;
  EXPECT_EQ(run_tool_process(f), ToolRunOutcome::EncodeFailed);
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("output over the limit")));
}

TEST_F(RunnerTest, AfterAnUnreadableLineTheOutputIsStillDrained) {
  // An invalid line stops the reading; 2 MiB more must not block the tool.
  auto tool = fake_tool(dir.path(), "ffmpeg", R"(printf 'out_time_us=2000000\n\377\377\n'
head -c 2097152 /dev/zero | tr '\0' '\n'
printf 'out_time_us=9000000\n')");
  EXPECT_EQ(run_tool_process(request(tool)), ToolRunOutcome::Completed);
  // The 0.9 after the invalid bytes is not reported, yet the tool could write everything and exit
  // cleanly.
  EXPECT_EQ(pushed, (std::vector<float>{0.2f}));
}

TEST_F(RunnerTest, ARealConversionEndsAtOne) {
  auto source = testing::make_media(
      dir.path(), "source.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  auto output = dir.path() / "output.mov";
  auto r = request("/usr/bin/ffmpeg",
                   {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-progress", "pipe:1", "-nostats", "-i",
                    source.string(), "-c:v", "prores_ks", "-profile:v", "3", "-f", "mov", output.string()});
  // Matches the three seconds of the source; with the default ten the times would reach about 0.3
  // before the end line.
  r.duration_us = 3'000'000;
  EXPECT_EQ(run_tool_process(r), ToolRunOutcome::Completed);
  ASSERT_FALSE(pushed.empty());
  // Strictly rising, because a hundredth already reported is not pushed again.
  for (std::size_t i = 1; i < pushed.size(); ++i) EXPECT_GT(pushed[i], pushed[i - 1]);
  for (float value : pushed) EXPECT_FLOAT_EQ(value * 100.0f, std::round(value * 100.0f));
  EXPECT_FLOAT_EQ(pushed.back(), 1.0f);
  EXPECT_GT(std::filesystem::file_size(output), 0u);
}

}  // namespace
}  // namespace tessaran::video
