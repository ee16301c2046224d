/*
 * Turns a requested frame number into a plan: which frames to extract, in what order and from
 * which source. The session is read and updated under the sessions lock, the window is worked out
 * on copies after it is released, and the lock is taken again only to delete frames that fell
 * outside. The ticket's generation marks the newest request, so a plan overtaken in between
 * deletes nothing.
 */
#include "video/scrub_window.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace tessaran::video {
namespace {

// Index of the last entry at or before `t`, 0 when there is none.
std::uint32_t last_at_or_before(const std::vector<ProbePacket>& frames, std::int64_t t) {
  // Needs the index sorted by time. With frames at 0, 40000 and 80000 us, t = 50000 finds the
  // entry at 80000, and the answer is the one before it, index 1.
  auto it = std::upper_bound(frames.begin(), frames.end(), t,
                             [](std::int64_t value, const ProbePacket& packet) { return value < packet.pts_us; });
  if (it == frames.begin()) return 0;
  return static_cast<std::uint32_t>(std::distance(frames.begin(), it) - 1);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

void append(std::vector<FrameRun>& into, std::vector<FrameRun> more) {
  into.insert(into.end(), more.begin(), more.end());
}

}  // namespace

std::filesystem::path scrub_frame_file(const std::filesystem::path& frames_dir, std::uint32_t n) {
  return frames_dir / fmt::format("frame-{}.jpg", n);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> scrub_time_window(const std::vector<ProbePacket>& frames,
                                                                         std::uint32_t n) {
  // Must come first: size() - 1 below would wrap on an empty index.
  if (frames.empty()) return std::nullopt;
  auto last =
      static_cast<std::uint32_t>(std::min<std::size_t>(frames.size() - 1, std::numeric_limits<std::uint32_t>::max()));
  std::int64_t t = frames[std::min(n, last)].pts_us;
  // With frames 40000 us apart from 0, frame 200 stands at 8000000 us, so the window runs from 75
  // (3000000) to 325 (13000000), or to the last frame of a shorter index.
  std::uint32_t from = last_at_or_before(frames, saturating_add(t, -kScrubWindowHalfUs));
  std::uint32_t to = std::min(last, last_at_or_before(frames, saturating_add(t, kScrubWindowHalfUs)));
  return std::pair{from, to};
}

std::vector<FrameRun> missing_frame_runs(std::uint32_t lo, std::uint32_t hi, const std::set<std::uint32_t>& extracted) {
  std::vector<FrameRun> runs;
  if (lo > hi) return runs;
  // The run being grown. For 2 to 8 with 4 and 5 extracted it closes at 4 as {2, 2}, opens again
  // at 6 and is pushed after the loop as {6, 3}.
  std::optional<FrameRun> open;
  // Walks only the numbers of the range, in 64 bits so hi = UINT32_MAX does not wrap.
  for (std::uint64_t n = lo; n <= hi; ++n) {
    auto number = static_cast<std::uint32_t>(n);
    if (extracted.contains(number)) {
      if (open) runs.push_back(*open);
      open.reset();
    } else if (open) {
      ++open->count;
    } else {
      open = FrameRun{number, 1};
    }
  }
  if (open) runs.push_back(*open);
  return runs;
}

std::optional<ScrubSeekPlan> plan_scrub_seek(ScrubEngine& engine, const std::string& id, std::uint32_t frame,
                                             bool haptic, const std::function<void()>& play_haptic_tick) {
  ScrubSeekPlan plan;
  std::set<std::uint32_t> extracted;
  std::uint32_t focus = 0;
  bool tick_due = false;
  {
    auto sessions = engine.sessions.lock();
    if (!sessions) return std::nullopt;
    auto found = (*sessions)->find(id);
    if (found == (*sessions)->end()) return std::nullopt;
    ScrubSession& session = found->second;
    std::size_t len = session.frames ? session.frames->size() : 0;
    focus = len == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::size_t>(frame, len - 1));
    // Compared before the focus is overwritten; the clamped number counts, so dragging on past the
    // last frame gives no more ticks.
    tick_due = haptic && focus != session.focus_frame;
    session.focus_frame = focus;
    plan.generation = session.ticket->generation.fetch_add(1) + 1;
    if (!session.source_path || !session.frames_dir) return std::nullopt;
    plan.ticket = session.ticket;
    plan.source_path = *session.source_path;
    plan.frames_dir = *session.frames_dir;
    plan.frames = session.frames;
    extracted = session.extracted;
    if (session.facts) {
      plan.width = session.facts->width;
      plan.start_us = session.facts->start_time_us;
    }
  }
  if (tick_due && play_haptic_tick) play_haptic_tick();

  const auto window = scrub_time_window(*plan.frames, focus);
  if (window) {
    auto [from, to] = *window;
    std::vector<std::uint32_t> far;
    for (std::uint32_t n : extracted) {
      if (n < from || n > to) far.push_back(n);
    }
    if (!far.empty()) {
      if (auto sessions = engine.sessions.lock()) {
        auto found = (*sessions)->find(id);
        // The lock was free for a moment: the session may be gone, replaced under the same id or
        // given a newer focus whose window needs these frames.
        if (found != (*sessions)->end() && found->second.ticket == plan.ticket &&
            plan.ticket->generation.load() == plan.generation && found->second.frames_dir) {
          for (std::uint32_t n : far) {
            std::error_code ignored;
            std::filesystem::remove(scrub_frame_file(*found->second.frames_dir, n), ignored);
            found->second.extracted.erase(n);
          }
        }
      }
    }
    std::uint32_t near_lo = focus >= kScrubNearRadius ? focus - kScrubNearRadius : 0;
    std::uint32_t near_hi = focus > std::numeric_limits<std::uint32_t>::max() - kScrubNearRadius
                                ? std::numeric_limits<std::uint32_t>::max()
                                : focus + kScrubNearRadius;
    // With focus 100, a window of 75 to 125 and nothing extracted, the runs are 95 to 105, then 75
    // to 94, then 106 to 125. The copied set still lists the far frames, which changes nothing as
    // they lie outside the window.
    plan.runs = missing_frame_runs(std::max(from, near_lo), std::min(to, near_hi), extracted);
    if (near_lo > from) append(plan.runs, missing_frame_runs(from, near_lo - 1, extracted));
    if (near_hi < to) append(plan.runs, missing_frame_runs(near_hi + 1, to, extracted));
  }
  return plan;
}

}  // namespace tessaran::video
