#pragma once

// Notification sounds: the ten recordings the program carries, the player that plays
// queued sounds one after another on a thread of its own, and one sound played to its
// end (or cut off by a newer preview).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "notifications/preferences.h"

namespace tessaran::framework {
class App;
}

namespace tessaran::notifications {

inline constexpr std::size_t kSoundQueueCapacity = 8;
inline constexpr std::chrono::milliseconds kPreviewCheckInterval{15};
// Beyond a sound's length, how long the player waits for the output to report its end.
inline constexpr std::chrono::seconds kSoundEndMargin{2};

// The recording (a whole WAV file) of the ten recorded sounds; nothing for system and none.
std::optional<std::span<const std::uint8_t>> notification_sound_wav(NotificationSound sound);
// The length of a recording: its samples at 44100 Hz, 16 bits, one channel.
std::chrono::milliseconds notification_sound_length(std::span<const std::uint8_t> wav);

// Parses a sound name exactly; the reader's error lists the twelve names.
Result<NotificationSound> notification_sound_from_str(std::string_view name);

// Hands the sound to the player without waiting; nothing for volume 0, system or none.
// With 8 sounds waiting, the sound is dropped.
void queue_notification_sound(const framework::App& app, NotificationSound sound, std::uint8_t volume);

// The process-wide preview counter; each accepted preview raises it by one.
std::atomic<std::uint64_t>& sound_preview_generation();

// Plays one sound and blocks until it ended. With a preview number, a newer preview
// stops it (success). A sound whose end is not reported within its length plus 2 s is
// stopped: "playback timed out".
Result<void> play_notification_sound(const framework::App& app, NotificationSound sound, std::uint8_t volume,
                                     std::optional<std::uint64_t> preview);

}  // namespace tessaran::notifications
