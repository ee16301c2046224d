#pragma once

// Local media's managed states: the files opened in this run under random ids, the
// opens and refusals waiting for the shell's front end, and the design opens.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"

namespace tessaran::local_media {

inline constexpr std::size_t kMaxPendingOpens = 16;
inline constexpr std::size_t kMaxHeldRejections = 8;
inline constexpr std::chrono::seconds kLocalImageLifetime{1800};

// One opened file. The path is canonical and never leaves the program.
struct LocalImageEntry {
  std::filesystem::path path;
  Clock::SteadyTime opened_at{};
  std::string_view extension;  // jpg, png, webp, mp4, mov or webm
  std::string_view mime_type;
  bool is_video = false;
};

// One announced file: the event's payload and the front end's pending open.
struct PendingImageOpen {
  std::string id;
  std::string image_url;
  bool is_video = false;
};

enum class LocalImportRejectReason { Unsupported = 0, TooLarge = 1, Unreadable = 2, Mismatched = 3 };

struct LocalImportRejection {
  LocalImportRejectReason reason = LocalImportRejectReason::Unsupported;
  std::uint64_t limit = 0;  // TooLarge only
  std::string file_name;
};

struct HeldRejections {
  std::deque<LocalImportRejection> queue;
  bool delivered = false;  // the front end took its pending opens once: refusals show at once
};

struct LocalImageOpenState {
  Guarded<std::deque<PendingImageOpen>> pending;
  Guarded<std::unordered_map<std::string, LocalImageEntry>> files;
  Guarded<HeldRejections> rejected;
};

struct PendingDesignOpen {
  std::string id;
  std::string creation_identifier;
};

struct LocalDesignOpenState {
  Guarded<std::deque<PendingDesignOpen>> pending;
};

}  // namespace tessaran::local_media
