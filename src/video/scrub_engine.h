#pragma once

// Frame scrubbing: the sessions a page opened on a product video, each with its frame
// index, the frames extracted so far around the focus, and a shared ticket whose
// generation stops stale work. At most two sessions and two failure entries.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/guarded.h"
#include "video/engine_workers.h"
#include "video/media_probe.h"

namespace tessaran::video {

inline constexpr std::size_t kMaxScrubSessions = 2;
inline constexpr std::size_t kMaxScrubFailures = 2;

enum class ScrubPhase : std::uint8_t { preparing = 0, ready = 1, failed = 2 };
enum class ScrubCode : std::uint8_t {
  tools_unavailable,
  network,
  decode_failed,
  permission,
  too_many_sessions,
  bad_payload,
};

std::string_view scrub_phase_name(ScrubPhase phase) noexcept;
std::string_view scrub_code_name(ScrubCode code) noexcept;

// Shared by a session and every plan made for it; the object's identity tells a
// reopened session of the same id from the old one.
struct ScrubTicket {
  std::atomic<std::uint64_t> generation{0};
};

// Built once after probing and never changed, so plans share it instead of copying.
using ScrubFrameIndex = std::shared_ptr<const std::vector<ProbePacket>>;

struct ScrubSession {
  ScrubPhase phase = ScrubPhase::preparing;
  std::optional<ScrubCode> code;
  std::optional<std::string> token;
  ScrubFrameIndex frames = std::make_shared<const std::vector<ProbePacket>>();
  std::set<std::uint32_t> extracted;
  std::uint32_t focus_frame = 0;
  std::shared_ptr<ScrubTicket> ticket = std::make_shared<ScrubTicket>();
  std::optional<std::filesystem::path> work_dir;
  std::optional<std::filesystem::path> frames_dir;
  std::optional<std::filesystem::path> source_path;
  std::optional<ProbeFacts> facts;
};

struct ScrubFailure {
  std::string id;
  ScrubCode code;
};

// One extraction at a time, in arrival order, so two sessions never run the tool side by
// side. A job waiting for its turn is kept in the queue, not on a thread: the thread that
// ends a job runs the next one, so a fast drag's seeks never fill the blocking pool.
class ExtractionTurns {
 public:
  // Starts a job on a thread of its own choosing (the blocking pool).
  using Spawn = std::function<void(std::function<void()>)>;
  // Runs `job` through `spawn` when none runs, else after the jobs queued before it; then
  // `then`, once this queue no longer needs the job's thread (an engine with jobs still
  // queued must outlive them).
  void submit(std::function<void()> job, const Spawn& spawn, std::function<void()> then = {});
  // The jobs waiting for their turn.
  std::size_t waiting() const;

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> then;
  };
  void drain(Job job);
  // A turn the pool dropped unrun: the queue stops, and the jobs waiting are dropped too.
  void abandon(Job job);
  struct Queue {
    bool running = false;
    std::deque<Job> waiting;
  };
  Guarded<Queue> queue_;
};

struct ScrubEngine {
  // Lock order: sessions, then failures, then the frame folders; the turns' queue alone.
  Guarded<std::unordered_map<std::string, ScrubSession>> sessions;
  Guarded<std::deque<ScrubFailure>> failures;
  ExtractionTurns extraction_turns;
  // The sessions' jobs on the pools, which reach the engine by reference.
  EngineWorkers workers;

  ScrubEngine() = default;
  ScrubEngine(const ScrubEngine&) = delete;
  ScrubEngine& operator=(const ScrubEngine&) = delete;
  // Stops every session's work and waits for its jobs.
  ~ScrubEngine();
};

}  // namespace tessaran::video
