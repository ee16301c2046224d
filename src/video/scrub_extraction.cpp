#include "video/scrub_extraction.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/process.h"
#include "base/utf8.h"
#include "video/arguments.h"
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

void extract_scrub_frames(ScrubEngine& engine, const std::string& id, std::uint32_t frame, bool haptic,
                          const ScrubExtractionHooks& hooks) {
  auto plan = plan_scrub_seek(engine, id, frame, haptic, hooks.play_haptic_tick);
  if (!plan) return;
  if (plan->runs.empty()) {
    mark_scrub_session_ready(engine, id, plan->ticket, plan->generation, hooks.push_state);
    return;
  }
  auto ffmpeg = hooks.ffmpeg ? hooks.ffmpeg() : std::nullopt;
  if (!ffmpeg) return;

  std::lock_guard extraction(engine.extraction_lock);
  const auto& frames = *plan->frames;
  const std::int64_t start_us = plan->start_us.value_or(0);
  for (const FrameRun& run : plan->runs) {
    if (plan->ticket->generation.load() != plan->generation) return;
    if (run.first >= frames.size()) return record_decode_failed(engine, id, *plan, hooks);
    const std::int64_t pts = frames[run.first].pts_us;
    if ((start_us < 0 && pts > std::numeric_limits<std::int64_t>::max() + start_us) ||
        (start_us > 0 && pts < std::numeric_limits<std::int64_t>::min() + start_us) || pts - start_us < 0) {
      return record_decode_failed(engine, id, *plan, hooks);
    }
    const double seconds = static_cast<double>(pts - start_us) / 1'000'000.0;

    auto command = tool_command(*ffmpeg);
    command.args = scrub_extraction_arguments(*plan, run, scrub_seek_seconds_text(seconds));
    command.stdout_to = process::Stream::Null;
    command.stderr_to = process::Stream::Null;
    // A hung tool is killed at the limit and counts as a failed run, so it never
    // holds the extraction lock for good.
    auto ran = process::run_to_completion(
        command, {.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kToolRunTimeLimit)});
    if (!ran || ran->end != process::DrainEnd::Closed || !ran->status.success()) continue;

    if (plan->ticket->generation.load() != plan->generation) return;
    if (auto sessions = engine.sessions.lock()) {
      auto found = (*sessions)->find(id);
      if (found != (*sessions)->end() && same_plan(found->second, plan->ticket, plan->generation)) {
        ScrubSession& session = found->second;
        for (std::uint64_t n = run.first; n < std::uint64_t{run.first} + run.count; ++n) {
          std::error_code missing;
          if (std::filesystem::status(scrub_frame_file(plan->frames_dir, static_cast<std::uint32_t>(n)), missing)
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
  mark_scrub_session_ready(engine, id, plan->ticket, plan->generation, hooks.push_state);
}

}  // namespace tessaran::video
