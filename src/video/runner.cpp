/*
 * Runs ffmpeg as a child process and turns its standard output, line by line, into a job's
 * progress. run_tool_process registers the child in the shared slot, drains its output until the
 * pipes close or a limit is hit, reaps it and picks the outcome. The slot joins the running and
 * the canceling side: its flag says a cancel was asked, its child pointer gives the cancel
 * something to kill. The cancel sets the flag before it looks for a child, and the run registers
 * the child before it reads the flag, so one of the two always kills.
 */
#include "video/runner.h"

#include <charconv>
#include <cmath>

#include "base/log/log.h"
#include "base/utf8.h"
#include "video/tool.h"

namespace tessaran::video {
namespace {

constexpr std::size_t kMaxLineBytes = 65'536;

// std::from_chars takes a minus but no plus, so a leading plus is removed by hand, and "+-5" is
// refused instead of read as -5. Trailing text such as "12x" and values beyond 64 bits give none.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The callback runs after the jobs lock is released, so it may read the jobs itself. Fractions
// come in whole hundredths, so the exact comparison drops repeats within one hundredth.
void report_fraction(const ToolRunRequest& request, float fraction) {
  if (request.engine == nullptr) return;
  bool changed = false;
  if (auto jobs = request.engine->jobs.lock()) {
    for (auto& entry : **jobs) {
      if (entry.job.id != request.job_id) continue;
      changed = entry.job.progress != fraction;
      entry.job.progress = fraction;
      break;
    }
  }
  if (changed && request.state_changed) request.state_changed();
}

}  // namespace

std::optional<float> progress_line_fraction(std::string_view line, std::optional<std::uint64_t> duration_us) {
  auto equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  auto key = utf8::trim_white_space(line.substr(0, equals));
  auto value = utf8::trim_white_space(line.substr(equals + 1));
  if (key == "progress") return value == "end" ? std::optional<float>(1.0f) : std::nullopt;
  if (key != "out_time_us" && key != "out_time_ms") return std::nullopt;
  auto position = parse_signed(value);
  if (!position || !duration_us || *duration_us == 0) return std::nullopt;
  // A negative position counts as 0 and an overrun as 1.0. For example, 3'333'333 of 10'000'000
  // gives 33.3, rounded to 33, so 0.33.
  double ratio = static_cast<double>(std::max<std::int64_t>(*position, 0)) / static_cast<double>(*duration_us);
  double hundredths = std::round(std::min(1.0, ratio) * 100.0);
  return static_cast<float>(hundredths) / 100.0f;
}

void StderrTail::append(std::string_view bytes) {
  bytes_.append(bytes);
  if (bytes_.size() > kStderrTailBytes) bytes_.erase(0, bytes_.size() - kStderrTailBytes);
}

std::string StderrTail::text() const { return utf8::to_valid_lossy(bytes_); }

void stop_tool_process(ToolProcessSlot& slot) {
  slot.canceled.exchange(true);
  std::lock_guard lock(slot.mutex);
  if (slot.child) slot.child->kill();
}

ToolRunOutcome run_tool_process(const ToolRunRequest& request) {
  auto command = tool_command(request.program);
  command.args = request.arguments;
  auto started = process::ChildProcess::start(command);
  if (!started) return ToolRunOutcome::EncodeFailed;
  std::shared_ptr<process::ChildProcess> child = std::move(*started);
  {
    std::lock_guard lock(request.slot->mutex);
    request.slot->child = child;
  }
  // A cancel that came before the registration only set the flag.
  if (request.slot->canceled.load()) child->kill();

  using Clock = std::chrono::steady_clock;
  // Set before any output, so a tool that never prints a line also meets the stall limit.
  auto last_line = Clock::now();
  std::string pending;
  bool reading = true;
  StderrTail tail;
  auto handle_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utf8::is_valid(line)) {
      reading = false;
      return;
    }
    last_line = Clock::now();
    if (request.slot->canceled.load()) {
      stop_tool_process(*request.slot);
      reading = false;
      return;
    }
    if (auto fraction = progress_line_fraction(line, request.duration_us)) report_fraction(request, *fraction);
  };
  process::DrainHandlers handlers{
      .on_stdout =
          [&](std::string_view bytes) {
            if (!reading) {
              // Drained unread; output still shows the tool is alive.
              last_line = Clock::now();
              return true;
            }
            pending.append(bytes);
            std::size_t start = 0;
            for (std::size_t newline; reading && (newline = pending.find('\n', start)) != std::string::npos;
                 start = newline + 1) {
              handle_line(std::string_view(pending).substr(start, newline - start));
            }
            // Handled lines go only after the loop, because the views passed to handle_line point
            // into this buffer. From "a=1\nb=" the rest "b=" waits for the next chunk.
            pending.erase(0, start);
            // A line that never ends is not a progress report: stop reading, keep draining.
            if (pending.size() > kMaxLineBytes) reading = false;
            if (!reading) pending.clear();
            return true;
          },
      .on_stderr = [&](std::string_view bytes) { tail.append(bytes); },
      .keep_going = [&] { return Clock::now() - last_line < request.stall_limit; },
  };
  const auto end = child->drain(handlers, {.output_cap = request.output_cap});
  // The last line may end without a newline.
  if (reading && !pending.empty()) handle_line(pending);

  auto status = child->wait();
  {
    std::lock_guard lock(request.slot->mutex);
    // Clears only this run's own child, and only after the wait, so a cancel can reach the tool
    // until it is reaped.
    if (request.slot->child == child) request.slot->child.reset();
  }
  // Checked before the cancel flag: a cancel that arrives after a successful end still leaves
  // Completed.
  if (end == process::DrainEnd::Closed && status && status->success()) return ToolRunOutcome::Completed;
  if (request.slot->canceled.load()) return ToolRunOutcome::Canceled;
  // Copied within the same expression, since the trimmed text may point into the temporary that
  // text() returns.
  std::string reason = std::string(utf8::trim_white_space(tail.text()));
  if (end == process::DrainEnd::Stopped)
    reason = fmt::format("no progress for {} s",
                         std::chrono::duration_cast<std::chrono::seconds>(request.stall_limit).count());
  if (end == process::DrainEnd::OutputCap) reason = "output over the limit";
  log::warn(kInstallLogTarget, "ffmpeg exited non-zero: {}", redact_credentials(reason));
  return ToolRunOutcome::EncodeFailed;
}

}  // namespace tessaran::video
