#pragma once

// The tessaran-local scheme: opened files by id, scrub frames by session token and
// onboarding hero media by name, to the main window and the product tabs only. No URL
// of the scheme carries a path, and every request is answered from a small bounded
// pool of workers, never on the thread that called the handler.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "local_media/local_media_state.h"
#include "onboarding/onboarding.h"
#include "video/video.h"

namespace tessaran::local_media {

using LocalResponse = video::LocalResponse;

// Video bodies never carry more than this; a longer range is cut (206, shorter end).
inline constexpr std::uint64_t kMaxVideoRangeBytes = 8ULL * 1024 * 1024;

struct LocalRequest {
  std::string label;
  std::string method = "GET";
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The states the routes read; a missing one answers as an unknown resource.
struct LocalStates {
  LocalImageOpenState* images = nullptr;
  video::FrameSessionState* frames = nullptr;
  onboarding::OnboardingHeroesState* heroes = nullptr;
};

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive

  bool operator==(const ByteRange&) const = default;
};

// The first range of a "bytes=" header, clamped to the file; nothing when unusable.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> header, std::uint64_t size);

// png, jpg, mp4, webp (exact).
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);

// An Origin the shell serves: the product's web origin or the shell's own.
bool is_allowed_media_origin(std::string_view origin);

// One request, answered from the states and the clock. Blocking: never on the main thread.
LocalResponse serve_local_protocol(const LocalStates& states, const LocalRequest& request);

// At most a fixed number of jobs at a time on the runtime's blocking pool, and a bounded
// queue; a job that finds the queue full is refused and the caller answers at once. A job
// that throws is reported as a panic and handed to its `failed` (with what it threw);
// the pool goes on.
class LocalProtocolPool {
 public:
  LocalProtocolPool(std::size_t workers, std::size_t queue_limit);
  ~LocalProtocolPool();
  LocalProtocolPool(const LocalProtocolPool&) = delete;
  LocalProtocolPool& operator=(const LocalProtocolPool&) = delete;

  bool try_submit(std::function<void()> job, std::function<void(std::string_view what)> failed = {});
  // The most jobs that ran at once (never more than the count given).
  std::size_t started_workers() const;
  // No job queued or running.
  bool idle() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

inline constexpr std::size_t kLocalProtocolWorkers = 4;
inline constexpr std::size_t kLocalProtocolQueue = 64;

// The scheme's handler for the builder: queues each request on `pool` (503 when full).
framework::SchemeHandler local_scheme_handler(
    std::shared_ptr<LocalProtocolPool> pool = std::make_shared<LocalProtocolPool>(kLocalProtocolWorkers,
                                                                                  kLocalProtocolQueue));

}  // namespace tessaran::local_media
