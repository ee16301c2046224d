/*
 * Plays the recorded notification sounds. Producers append requests to one shared queue, and a
 * single detached thread, started by the first audible request, takes them out in order and plays
 * each to its end. Queued sounds and previews share the same blocking play function: it starts the
 * output on the main thread and then waits on the caller's own thread for the end.
 */
#include "notifications/sounds.h"

#include <deque>

#include "base/log/log.h"
#include "base/strict_json_helpers.h"
#include "base/threads.h"
#include "base/watched.h"
#include "framework/app.h"
#include "notifications/shell_events.h"

namespace tessaran::notifications {

namespace generated {
extern const std::span<const std::uint8_t> kNotificationSounds[10];
}

namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib::notification_preferences";
constexpr std::size_t kWavHeaderBytes = 44;
// 44100 samples a second of 2 bytes each, on one channel.
constexpr std::size_t kBytesPerSecond = 88200;

// Owns its copy of the app handle, because the request outlives the call that queued it.
struct SoundRequest {
  framework::App app;
  NotificationSound sound;
  std::uint8_t volume;
};

// The queue's one sending side is shared by every producer; the player takes from it.
struct SoundQueue {
  std::deque<SoundRequest> waiting;
  // Set once the thread has started and not cleared again, since the player's loop has no exit.
  bool player_running = false;
};

Watched<SoundQueue>& sound_queue() {
  static auto* queue = new Watched<SoundQueue>();  // never destroyed: the player may outlive main()
  return *queue;
}

void run_sound_player() {
  auto& queue = sound_queue();
  while (true) {
    // The player waits for the program's whole life: nothing ends it but the process.
    SoundRequest next = queue.wait_then([](const SoundQueue& q) { return !q.waiting.empty(); },
                                        [](SoundQueue& q) {
                                          SoundRequest taken = std::move(q.waiting.front());
                                          q.waiting.pop_front();
                                          return taken;
                                        });
    // Without a preview number, a newer preview does not cut this sound off. A failure is only
    // logged, so the loop goes on to the next request.
    auto played = play_notification_sound(next.app, next.sound, next.volume, std::nullopt);
    if (!played) log::warn(kTarget, "notification sound: {}", played.error());
  }
}

}  // namespace

std::optional<std::span<const std::uint8_t>> notification_sound_wav(NotificationSound sound) {
  const auto index = static_cast<std::size_t>(sound);
  // Values 2 to 11 have a recording: 2 reads slot 0 and 11 reads slot 9. The enum's order and the
  // table's must stay in step.
  if (index < 2 || index >= 12) return std::nullopt;
  return generated::kNotificationSounds[index - 2];
}

std::chrono::milliseconds notification_sound_length(std::span<const std::uint8_t> wav) {
  // A file no longer than its header counts as empty, which also keeps the unsigned subtraction
  // from wrapping. With 44144 bytes, 44100 are samples, so the length is 44100 * 1000 / 88200 =
  // 500 ms.
  const std::size_t data = wav.size() > kWavHeaderBytes ? wav.size() - kWavHeaderBytes : 0;
  return std::chrono::milliseconds(data * 1000 / kBytesPerSecond);
}

Result<NotificationSound> notification_sound_from_str(std::string_view name) {
  for (std::size_t i = 0; i < 12; ++i) {
    if (notification_sound_name(static_cast<NotificationSound>(i)) == name) return static_cast<NotificationSound>(i);
  }
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < 12; ++i) names.push_back(notification_sound_name(static_cast<NotificationSound>(i)));
  return fail(strict_json::message_unknown_variant(name, names));
}

void queue_notification_sound(const framework::App& app, NotificationSound sound, std::uint8_t volume) {
  if (volume == 0 || !notification_sound_wav(sound)) return;
  sound_queue().change([&](SoundQueue& queue) {
    if (!queue.player_running) {
      auto thread = threads::spawn_named_thread("notification-sound", [] { run_sound_player(); });
      // A player that could not start is tried again with the next sound.
      if (!thread) return;
      thread->detach();
      queue.player_running = true;
    }
    // Counts only waiting requests; the one being played has already left the queue.
    if (queue.waiting.size() >= kSoundQueueCapacity) return;
    queue.waiting.push_back(SoundRequest{app, sound, volume});
  });
}

std::atomic<std::uint64_t>& sound_preview_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

Result<void> play_notification_sound(const framework::App& app, NotificationSound sound, std::uint8_t volume,
                                     std::optional<std::uint64_t> preview) {
  auto wav = notification_sound_wav(sound);
  if (!wav) return {};
  // The closure owns its bytes and app handle: the wait for the main thread is bounded, so the
  // closure may still run after this function has returned.
  auto started = on_main_bounded(app, [app, bytes = platform::Bytes(wav->begin(), wav->end()), volume] {
    return app.platform().shell().play_sound(bytes, volume);
  });
  // The outer error means the main thread gave no answer, the inner one that the output refused to
  // start.
  if (!started) return fail(started.error());
  if (!*started) return fail(started->error());
  const auto playback = **started;
  // A 500 ms recording may take up to 2500 ms before it is stopped.
  const auto limit = notification_sound_length(*wav) + kSoundEndMargin;
  if (!preview) {
    if (playback->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit))) return {};
    playback->stop();
    return fail("playback timed out");
  }
  auto waited = std::chrono::milliseconds(0);
  while (!playback->wait_for(kPreviewCheckInterval)) {
    // The caller passes the counter's value for its own preview; any other value found here means
    // a newer one took over. The check comes every 15 ms, so the old sound stops soon after.
    if (sound_preview_generation().load() != *preview) {
      playback->stop();
      return {};
    }
    waited += kPreviewCheckInterval;
    if (waited >= limit) {
      playback->stop();
      return fail("playback timed out");
    }
  }
  return {};
}

}  // namespace tessaran::notifications
