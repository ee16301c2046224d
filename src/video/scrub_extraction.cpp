#include "video/scrub_extraction.h"

#include <charconv>
#include <deque>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/process.h"
#include "base/reply.h"
#include "base/runtime.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "video/arguments.h"
#include "video/scrub_session.h"
#include "video/tool.h"

namespace tessaran::video {
namespace {

bool same_plan(const ScrubSession& session, const std::shared_ptr<ScrubTicket>& ticket, std::uint64_t generation) {
  return session.ticket == ticket && ticket->generation.load() == generation;
}

void record_decode_failed(ScrubEngine& engine, const std::string& id, const ScrubSeekPlan& plan,
                          const ScrubExtractionHooks& hooks) {
  if (auto sessions = engine.sessions.lock()) {
    auto found = (*sessions)->find(id);
    if (found != (*sessions)->end() && same_plan(found->second, plan.ticket, plan.generation)) {
      found->second.phase = ScrubPhase::failed;
      found->second.code = ScrubCode::decode_failed;
    }
  }
  if (hooks.push_state) hooks.push_state();
}

}  // namespace

std::string scrub_seek_seconds_text(double seconds) {
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::vector<std::string> scrub_extraction_arguments(const ScrubSeekPlan& plan, const FrameRun& run,
                                                    const std::string& seek_seconds) {
  std::vector<std::string> args{"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-ss", seek_seconds};
  // Only the containers the product serves, read from a local file: a source is
  // outside input, and other demuxers can be told to open further files.
  args.insert(args.end(), {"-format_whitelist", std::string(kFormatWhitelist), "-protocol_whitelist",
                           std::string(kProtocolWhitelist)});
  args.insert(args.end(), {"-i", utf8::to_valid_lossy(plan.source_path.string()), "-an", "-sn", "-map", "0:v:0",
                           "-frames:v", std::to_string(run.count), "-fps_mode", "passthrough"});
  if (!plan.width || *plan.width > kScrubFrameWidth) {
    args.insert(args.end(), {"-vf", fmt::format("scale={}:-2", kScrubFrameWidth)});
  }
  args.insert(args.end(), {"-q:v", "5", "-start_number", std::to_string(run.first), "-f", "image2",
                           utf8::to_valid_lossy((plan.frames_dir / "frame-%d.jpg").string())});
  return args;
}

void mark_scrub_session_ready(ScrubEngine& engine, const std::string& id, const std::shared_ptr<ScrubTicket>& ticket,
                              std::uint64_t generation, const std::function<void()>& push_state) {
  bool changed = false;
  if (auto sessions = engine.sessions.lock()) {
    auto found = (*sessions)->find(id);
    if (found != (*sessions)->end() && same_plan(found->second, ticket, generation) &&
        found->second.phase == ScrubPhase::preparing && found->second.extracted.contains(found->second.focus_frame)) {
      found->second.phase = ScrubPhase::ready;
      changed = true;
    }
  }
  if (changed && push_state) push_state();
}

namespace {

// The plan's tool runs, in the extraction turn.
void run_scrub_plan(ScrubEngine& engine, const std::string& id, const ScrubSeekPlan& plan,
                    const std::filesystem::path& ffmpeg, const ScrubExtractionHooks& hooks) {
  const auto& frames = *plan.frames;
  const std::int64_t start_us = plan.start_us.value_or(0);
  for (const FrameRun& run : plan.runs) {
    if (plan.ticket->generation.load() != plan.generation) return;
    if (run.first >= frames.size()) return record_decode_failed(engine, id, plan, hooks);
    const std::int64_t pts = frames[run.first].pts_us;
    if ((start_us < 0 && pts > std::numeric_limits<std::int64_t>::max() + start_us) ||
        (start_us > 0 && pts < std::numeric_limits<std::int64_t>::min() + start_us) || pts - start_us < 0) {
      return record_decode_failed(engine, id, plan, hooks);
    }
    const double seconds = static_cast<double>(pts - start_us) / 1'000'000.0;

    auto command = tool_command(ffmpeg);
    command.args = scrub_extraction_arguments(plan, run, scrub_seek_seconds_text(seconds));
    command.stdout_to = process::Stream::Null;
    command.stderr_to = process::Stream::Null;
    // A hung tool is killed at the limit and counts as a failed run, so it never
    // holds the extraction turn for good.
    auto ran = process::run_to_completion(
        command, {.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kToolRunTimeLimit)});
    if (!ran || ran->end != process::DrainEnd::Closed || !ran->status.success()) continue;

    if (plan.ticket->generation.load() != plan.generation) return;
    if (auto sessions = engine.sessions.lock()) {
      auto found = (*sessions)->find(id);
      if (found != (*sessions)->end() && same_plan(found->second, plan.ticket, plan.generation)) {
        ScrubSession& session = found->second;
        for (std::uint64_t n = run.first; n < std::uint64_t{run.first} + run.count; ++n) {
          std::error_code missing;
          if (std::filesystem::status(scrub_frame_file(plan.frames_dir, static_cast<std::uint32_t>(n)), missing)
                  .type() == std::filesystem::file_type::regular) {
            session.extracted.insert(static_cast<std::uint32_t>(n));
          }
        }
        if (session.phase == ScrubPhase::preparing && session.extracted.contains(session.focus_frame)) {
          session.phase = ScrubPhase::ready;
        }
      }
    }
    if (hooks.push_state) hooks.push_state();
  }
  mark_scrub_session_ready(engine, id, plan.ticket, plan.generation, hooks.push_state);
}

}  // namespace

namespace {

// queue_scrub_extraction, then `ended` once the runs are over (at once when none were queued).
void queue_then(ScrubEngine& engine, const std::string& id, std::uint32_t frame, bool haptic,
                const ScrubExtractionHooks& hooks, const ExtractionTurns::Spawn& spawn, std::function<void()> ended) {
  auto plan = plan_scrub_seek(engine, id, frame, haptic, hooks.play_haptic_tick);
  if (!plan) return ended();
  if (plan->runs.empty()) {
    mark_scrub_session_ready(engine, id, plan->ticket, plan->generation, hooks.push_state);
    return ended();
  }
  auto ffmpeg = hooks.ffmpeg ? hooks.ffmpeg() : std::nullopt;
  if (!ffmpeg) return ended();
  engine.extraction_turns.submit([&engine, id, plan = std::move(*plan), ffmpeg = std::move(*ffmpeg),
                                  hooks] { run_scrub_plan(engine, id, plan, ffmpeg, hooks); },
                                 spawn, std::move(ended));
}

}  // namespace

void queue_scrub_extraction(ScrubEngine& engine, const std::string& id, std::uint32_t frame, bool haptic,
                            const ScrubExtractionHooks& hooks, const ExtractionTurns::Spawn& spawn) {
  queue_then(engine, id, frame, haptic, hooks, spawn, [] {});
}

void extract_scrub_frames(ScrubEngine& engine, const std::string& id, std::uint32_t frame, bool haptic,
                          const ScrubExtractionHooks& hooks) {
  auto [ran, ended] = reply::channel<bool>();
  queue_then(
      engine, id, frame, haptic, hooks,
      [](std::function<void()> job) { (void)runtime::global().spawn_blocking(std::move(job)); },
      [sender = ran] { (void)sender.send(true); });
  // Each run has its time limit, and a job dropped unrun lets the wait go.
  (void)ended.wait_for(reply::kNoLimit);
}

void ExtractionTurns::submit(std::function<void()> job, const Spawn& spawn, std::function<void()> then) {
  Job queued{std::move(job), std::move(then)};
  bool start = false;
  (void)queue_.with_lock([&](Queue& queue) {
    if (queue.running) {
      queue.waiting.push_back(std::move(queued));
    } else {
      queue.running = true;
      start = true;
    }
  });
  if (!start) return;
  // The turn as the pool holds it: a pool that drops it unrun (it is shutting down) hands the
  // queue back, or the jobs queued behind it would wait for a turn that never comes.
  struct Turn {
    Turn(ExtractionTurns* owner, Job first) : turns(owner), job(std::move(first)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ExtractionTurns* turns;
    Job job;
    bool taken = false;
    ~Turn() {
      if (!taken) turns->abandon(std::move(job));
    }
  };
  auto turn = std::make_shared<Turn>(this, std::move(queued));
  spawn([turn] {
    turn->taken = true;
    turn->turns->drain(std::move(turn->job));
  });
}

std::size_t ExtractionTurns::waiting() const {
  return queue_.with_lock([](const Queue& queue) { return queue.waiting.size(); }).value_or(0);
}

void ExtractionTurns::abandon(Job job) {
  std::deque<Job> dropped = queue_
                                .with_lock([](Queue& queue) {
                                  queue.running = false;
                                  return std::exchange(queue.waiting, {});
                                })
                                .value_or(std::deque<Job>{});
  log::warn(kScrubLogTarget, "scrub: the pool dropped a frame extraction unrun; {} queued behind it dropped as well",
            dropped.size());
  // Whoever waits for a job is let go: it did not run and will not.
  if (job.then) job.then();
  for (auto& waiting : dropped) {
    if (waiting.then) waiting.then();
  }
}

void ExtractionTurns::drain(Job job) {
  while (job.run) {
    // A job that throws is a panic of that job alone: the jobs queued behind it still run.
    try {
      job.run();
    } catch (...) {
      threads::report_panic(threads::describe_current_exception());
    }
    std::function<void()> then = std::move(job.then);
    job = queue_
              .with_lock([](Queue& queue) -> Job {
                if (queue.waiting.empty()) {
                  queue.running = false;
                  return {};
                }
                Job next = std::move(queue.waiting.front());
                queue.waiting.pop_front();
                return next;
              })
              .value_or(Job{});
    // Told once the queue is left behind: with nothing queued after it, whoever waited
    // for the job may let the engine go.
    if (then) then();
  }
}

}  // namespace tessaran::video
