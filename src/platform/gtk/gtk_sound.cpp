// WAV playback on SDL2 audio: SDL decodes the file, SDL mixes it at the volume asked for,
// and a queued device plays it without a callback of ours.

#include "platform/gtk/gtk_sound.h"

#include <SDL.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/watched.h"

namespace tessaran::platform::gtk {

namespace {

std::string sdl_error() {
  const char* text = SDL_GetError();
  return text && *text ? text : "unknown error";
}

}  // namespace

// One queued device. The reap timer closes it on the main thread; stop() may come from any
// thread, so both go through the watched state and a closed device is never touched again.
class GtkSound final : public SoundPlayback {
 public:
  explicit GtkSound(SDL_AudioDeviceID device) : state_(Device{device}) {}

  bool wait_for(std::chrono::milliseconds limit) override {
    return state_.wait_for(limit, [](const Device& device) { return device.ended; });
  }
  void stop() override {
    state_.change([](Device& device) {
      if (device.closed) return;
      SDL_ClearQueuedAudio(device.id);
      device.ended = true;
    });
  }
  std::uint32_t queued() {
    return state_.read([](const Device& device) { return device.closed ? 0 : SDL_GetQueuedAudioSize(device.id); });
  }
  void close() {
    state_.change([](Device& device) {
      if (device.closed) return;
      SDL_CloseAudioDevice(device.id);
      device.closed = true;
      device.ended = true;
    });
  }

 private:
  struct Device {
    SDL_AudioDeviceID id = 0;
    bool closed = false;
    bool ended = false;
  };
  Watched<Device> state_;
};

SoundOutput::~SoundOutput() {
  if (timer_ != 0) g_source_remove(timer_);
  for (auto& device : devices_) device->close();
  if (started_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

Result<std::shared_ptr<SoundPlayback>> SoundOutput::play(const Bytes& wav, std::uint8_t volume) {
  if (!started_) {
    // The program handles its own signals; SDL must not take SIGINT and SIGTERM over.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail(fmt::format("sound: no audio output: {}", sdl_error()));
    started_ = true;
  }
  SDL_RWops* source = SDL_RWFromConstMem(wav.data(), static_cast<int>(wav.size()));
  if (!source) return fail(fmt::format("sound: {}", sdl_error()));
  SDL_AudioSpec spec{};
  Uint8* samples = nullptr;
  Uint32 length = 0;
  if (!SDL_LoadWAV_RW(source, 1, &spec, &samples, &length)) {
    return fail(fmt::format("sound: not a playable WAV file: {}", sdl_error()));
  }
  const int level = std::min<int>(volume, 100);
  // Mixing into silence at a volume scales the samples in the file's own format.
  std::vector<Uint8> scaled;
  if (level < 100) {
    // WAV decodes to unsigned 8-bit (silence 0x80) or signed samples (silence 0).
    scaled.assign(length, spec.format == AUDIO_U8 ? 0x80 : 0);
    SDL_MixAudioFormat(scaled.data(), samples, spec.format, length, (level * SDL_MIX_MAXVOLUME + 50) / 100);
  }
  spec.callback = nullptr;
  spec.userdata = nullptr;
  SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &spec, nullptr, 0);
  if (device == 0) {
    SDL_FreeWAV(samples);
    return fail(fmt::format("sound: cannot open the audio output: {}", sdl_error()));
  }
  int queued = SDL_QueueAudio(device, scaled.empty() ? samples : scaled.data(), length);
  SDL_FreeWAV(samples);
  if (queued != 0) {
    std::string text = sdl_error();
    SDL_CloseAudioDevice(device);
    return fail(fmt::format("sound: {}", text));
  }
  SDL_PauseAudioDevice(device, 0);
  auto sound = std::make_shared<GtkSound>(device);
  devices_.push_back(sound);
  if (timer_ == 0) timer_ = g_timeout_add(100, &SoundOutput::reap, this);
  return std::shared_ptr<SoundPlayback>(sound);
}

gboolean SoundOutput::reap(gpointer data) {
  auto* self = static_cast<SoundOutput*>(data);
  std::vector<std::shared_ptr<GtkSound>> still;
  std::vector<std::shared_ptr<GtkSound>> dry;
  for (auto& device : self->devices_) {
    bool was_dry = std::find(self->draining_.begin(), self->draining_.end(), device) != self->draining_.end();
    if (device->queued() > 0) {
      still.push_back(device);
    } else if (was_dry) {
      device->close();
    } else {
      still.push_back(device);
      dry.push_back(device);
    }
  }
  self->devices_ = std::move(still);
  self->draining_ = std::move(dry);
  if (self->devices_.empty()) {
    self->timer_ = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace tessaran::platform::gtk
