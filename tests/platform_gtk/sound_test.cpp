// Sound through SDL's disk audio driver, which writes what the device plays to a file.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "gtk_fixture.h"

namespace tessaran::platform::gtk {
namespace {

using namespace testing_support;

// A 16-bit mono PCM WAV file of these samples.
Bytes wav_of(const std::vector<std::int16_t>& samples, std::uint32_t rate = 8000) {
  Bytes out;
  auto put = [&](const std::string& text) { out.insert(out.end(), text.begin(), text.end()); };
  // Values go out low byte first through shifts, so the header doesn't depend on the host's byte
  // order.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  put("RIFF");
  // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of
  // the data header, then the samples. For the 4000-sample ramp, data_size is 8000 and the field
  // holds 8036.
  u32(36 + data_size);
  put("WAVEfmt ");
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  put("data");
  u32(data_size);
  for (auto s : samples) u16(static_cast<std::uint16_t>(s));
  return out;
}

// The samples as low-byte-first 16-bit data without a header, the form in which played() looks for
// them.
Bytes pcm_of(const std::vector<std::int16_t>& samples) {
  Bytes out;
  for (auto s : samples) {
    out.push_back(static_cast<std::uint8_t>(s & 0xff));
    out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
  }
  return out;
}

class Sound : public GtkBackendTest {
 protected:
  void SetUp() override {
    // home_ is used before the base SetUp, so it must be ready by then. The SDL variables are set
    // first too, so that audio opened from there on sees them.
    output_ = home_.root() / "played.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", output_.c_str(), 1);
    GtkBackendTest::SetUp();
  }

  // Rereads the whole file on every call, because it grows while the device runs. The samples may
  // start anywhere but must be contiguous, and a file that is missing or still empty gives false.
  bool played(const Bytes& pcm) const {
    std::ifstream in(output_, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = std::move(read).str();
    const Bytes file(text.begin(), text.end());
    return std::search(file.begin(), file.end(), pcm.begin(), pcm.end()) != file.end();
  }

  std::filesystem::path output_;
};

// A rising ramp that silence or another sound would not contain.
std::vector<std::int16_t> ramp() {
  // Values run from 2000 to 2000 + 4 * 3999 = 17996, inside the 16-bit range. All are even, so
  // halving them loses nothing.
  std::vector<std::int16_t> samples;
  for (int i = 0; i < 4000; ++i) samples.push_back(static_cast<std::int16_t>(2000 + 4 * i));
  return samples;
}

TEST_F(Sound, PlaysTheWavSamplesAtFullVolume) {
  ASSERT_TRUE(platform_->play_sound(wav_of(ramp()), 100));
  EXPECT_TRUE(pump_until([&] { return played(pcm_of(ramp())); }));
}

TEST_F(Sound, ScalesTheSamplesToTheVolume) {
  std::vector<std::int16_t> half;
  for (auto s : ramp()) half.push_back(static_cast<std::int16_t>(s / 2));
  ASSERT_TRUE(platform_->play_sound(wav_of(ramp()), 50));
  EXPECT_TRUE(pump_until([&] { return played(pcm_of(half)); }));
  // Checked only after the halved ramp was found, so an empty file can't make this pass.
  EXPECT_FALSE(played(pcm_of(ramp())));
}

TEST_F(Sound, NotificationVolumeSeventyAndTheHandleReportsTheEnd) {
  // SDL mixes at volume x 128 / 100: 70 becomes 90/128 of each sample.
  std::vector<std::int16_t> scaled;
  // The product is computed as int, since 17996 * 90 = 1619640 doesn't fit in 16 bits. The
  // division drops the fraction: 2000 becomes 1406.
  for (auto s : ramp()) scaled.push_back(static_cast<std::int16_t>(s * 90 / 128));
  auto playing = platform_->play_sound(wav_of(ramp()), 70);
  ASSERT_TRUE(playing);
  EXPECT_TRUE(pump_until([&] { return played(pcm_of(scaled)); }));
  // The zero timeout makes this a poll, leaving the waiting to pump_until.
  EXPECT_TRUE(pump_until([&] { return (*playing)->wait_for(std::chrono::milliseconds(0)); }));

  // A stopped sound has ended at once.
  auto stopped = platform_->play_sound(wav_of(ramp()), 100);
  ASSERT_TRUE(stopped);
  (*stopped)->stop();
  EXPECT_TRUE((*stopped)->wait_for(std::chrono::milliseconds(0)));
}

TEST_F(Sound, RefusesWhatIsNotAWav) {
  // Begins with a real RIFF tag, so looking at the first four bytes alone would not reject it.
  std::string text = "RIFF but not really a sound";
  auto result = platform_->play_sound(Bytes(text.begin(), text.end()), 100);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("sound:"), std::string::npos);
  // Playback still works afterwards.
  ASSERT_TRUE(platform_->play_sound(wav_of(ramp()), 100));
  EXPECT_TRUE(pump_until([&] { return played(pcm_of(ramp())); }));
}

}  // namespace
}  // namespace tessaran::platform::gtk
