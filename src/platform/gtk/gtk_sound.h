#pragma once

// Sound output through SDL2 audio. No SDL header here, so gtk_impl.h stays free of it.

#include <glib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace tessaran::platform::gtk {

// Each sound gets a device of its own in the WAV's format, so sounds may overlap and the
// sound server mixes them; a device is closed once its queue has been played.
class GtkSound;

class SoundOutput {
 public:
  SoundOutput() = default;
  ~SoundOutput();
  SoundOutput(const SoundOutput&) = delete;
  SoundOutput& operator=(const SoundOutput&) = delete;

  // Main thread. Decodes the WAV, scales it to `volume` (0 to 100; 0 plays silence) and starts playback.
  Result<std::shared_ptr<SoundPlayback>> play(const Bytes& wav, std::uint8_t volume);
  // Devices still playing.
  std::size_t playing() const { return devices_.size(); }

 private:
  static gboolean reap(gpointer self);

  bool started_ = false;
  std::vector<std::shared_ptr<GtkSound>> devices_;
  // Devices whose queue ran dry at the last check; closed at the next one, so the last
  // buffer handed to the driver is heard too.
  std::vector<std::shared_ptr<GtkSound>> draining_;
  guint timer_ = 0;
};

}  // namespace tessaran::platform::gtk
