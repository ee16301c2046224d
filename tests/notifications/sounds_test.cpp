// Notification sounds: the recordings, the player's queue of eight, the preview and its
// cut-off, and the test notification, on the headless desktop's recorded sound output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "notifications/sounds.h"
#include "notify_fixture.h"

namespace tessaran::notifications {
namespace {

using ::testing::HasSubstr;
using namespace testing_support;

// Checks notification sounds from their bytes up to the commands that play them. The WAV headers
// are read field by field through two little-endian helpers; the other tests run the program on a
// headless desktop that records each sound started. Holding sounds keeps one playing until the
// test ends it, which makes queue length, time-outs and cut-offs visible without real audio.
// Playback runs apart from the test body, so a count of sounds is waited for before the next step
// depends on it.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
// The low byte comes first: 0x10 0x00 reads as 16. The bytes widen to int for the shift, hence the
// cast back.
std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

TEST(NotificationSounds, TenRecordingsOfTheirSizesInOneFormat) {
  // Sizes are of the whole recording, its 44 header bytes included.
  const std::pair<NotificationSound, std::size_t> sizes[] = {
      {NotificationSound::Chime, 68182}, {NotificationSound::Sparkle, 58740}, {NotificationSound::Droplet, 42586},
      {NotificationSound::Bloom, 61962}, {NotificationSound::Success, 53030}, {NotificationSound::Ready, 49484},
      {NotificationSound::Pulse, 13538}, {NotificationSound::Scan, 28428},    {NotificationSound::Arrival, 97276},
      {NotificationSound::Error, 27386}};
  for (const auto& [sound, size] : sizes) {
    const auto name = std::string(notification_sound_name(sound));
    auto wav = notification_sound_wav(sound);
    ASSERT_TRUE(wav) << name;
    // Stops the test on a wrong size, because the checks below index into the header without
    // bounds checks.
    ASSERT_EQ(wav->size(), size) << name;
    EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF") << name;
    // This field leaves out the eight bytes up to and including itself: 68182 gives 68174 for the
    // chime.
    EXPECT_EQ(le32(*wav, 4), size - 8) << name;
    EXPECT_EQ(std::string(wav->begin() + 8, wav->begin() + 16), "WAVEfmt ") << name;
    EXPECT_EQ(le32(*wav, 16), 16u) << name;
    EXPECT_EQ(le16(*wav, 20), 1u) << name;  // PCM
    EXPECT_EQ(le16(*wav, 22), 1u) << name;  // one channel
    EXPECT_EQ(le32(*wav, 24), 44100u) << name;
    // Bytes per second: 44100 samples of two bytes on one channel make 88200.
    EXPECT_EQ(le32(*wav, 28), 88200u) << name;
    EXPECT_EQ(le16(*wav, 32), 2u) << name;
    EXPECT_EQ(le16(*wav, 34), 16u) << name;
    EXPECT_EQ(std::string(wav->begin() + 36, wav->begin() + 40), "data") << name;
    // Sound data fills the rest of the file after the header, with nothing behind it.
    EXPECT_EQ(le32(*wav, 40), size - 44) << name;
  }
  // These two choices have no recording, so callers must expect an empty result.
  EXPECT_FALSE(notification_sound_wav(NotificationSound::System));
  EXPECT_FALSE(notification_sound_wav(NotificationSound::None));
  // 97276 less 44 is 97232 bytes; at 88200 bytes a second that is 1102.4 ms, cut to 1102.
  EXPECT_EQ(notification_sound_length(*notification_sound_wav(NotificationSound::Arrival)).count(), 1102);
}

TEST(SoundPlayer, EightWaitWhileOnePlaysTheNinthIsDroppedAndSilenceQueuesNothing) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    // Volume 0 is silence for the queue, even with a real recording chosen.
    queue_notification_sound(app, NotificationSound::Chime, 0);
    queue_notification_sound(app, NotificationSound::System, 70);
    queue_notification_sound(app, NotificationSound::None, 70);
    desktop.run_until_idle();
    EXPECT_TRUE(desktop.sounds_played().empty());

    desktop.hold_sounds(true);
    queue_notification_sound(app, NotificationSound::Pulse, 70);
    // The pulse must have started, and so left the queue, before the nine are added. Otherwise it
    // could take one of the eight places and one more chime would be dropped.
    ASSERT_TRUE(desktop.wait_until([&] { return desktop.sounds_played().size() == 1; }));
    for (int i = 0; i < 9; ++i) queue_notification_sound(app, NotificationSound::Chime, 40);
    // Each end lets one waiting sound start. Eight rounds take the count from 1 to 9, which is the
    // pulse and the eight chimes that fitted.
    for (std::size_t played = 1; played < 9; ++played) {
      desktop.end_sounds();
      ASSERT_TRUE(desktop.wait_until([&] { return desktop.sounds_played().size() == played + 1; })) << played;
    }
    // Holding is switched off before the last end, so the sound queued afterwards can finish by
    // itself.
    desktop.hold_sounds(false);
    desktop.end_sounds();
    auto sounds = desktop.sounds_played();
    ASSERT_EQ(sounds.size(), 9u);
    // The pulse's 13538 bytes come first and a chime's 68182 last, each with the volume it was
    // queued with.
    EXPECT_EQ(sounds[0], std::make_pair(std::size_t{13538}, std::uint8_t{70}));
    EXPECT_EQ(sounds[8], std::make_pair(std::size_t{68182}, std::uint8_t{40}));
    // The player goes on after the drops.
    queue_notification_sound(app, NotificationSound::Error, 100);
    EXPECT_TRUE(desktop.wait_until([&] { return desktop.sounds_played().size() == 10; }));
  });
}

TEST(SoundPlayer, AFailedOrEndlessSoundIsLoggedAndThePlayerGoesOn) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    // Fails one playback only, so the next sound reaches the desktop again.
    desktop.fail_operation(platform::headless::Op::ShellPlaySound, "no audio output", 1);
    queue_notification_sound(app, NotificationSound::Pulse, 70);
    ASSERT_TRUE(desktop.wait_until(
        [&] { return program.log_text().find("notification sound: no audio output") != std::string::npos; }));
    // A sound whose end never comes is stopped after its length and a margin.
    desktop.hold_sounds(true);
    // The pulse lasts about 0.15 seconds, which keeps the wait for the time-out short.
    queue_notification_sound(app, NotificationSound::Pulse, 70);
    ASSERT_TRUE(desktop.wait_until(
        [&] { return program.log_text().find("notification sound: playback timed out") != std::string::npos; }));
    EXPECT_EQ(desktop.sounds_stopped(), 1u);
    desktop.hold_sounds(false);
    queue_notification_sound(app, NotificationSound::Pulse, 70);
    // Two, not three: the timed-out sound and this one are recorded, the failed one is not.
    EXPECT_TRUE(desktop.wait_until([&] { return desktop.sounds_played().size() == 2; }));
  });
}

TEST(SoundPreview, ANewerPreviewCutsAnOlderOneOffAndBadArgumentsPlayNothing) {
  Program program;
  run_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    auto preview = [&](Json args) { return desktop.call("preferences", "preview_notification_sound", args); };
    // The preview is called from the preferences window, so that window has to be open first.
    ASSERT_TRUE(desktop.call("main", "open_notification_preferences").ok);
    // 101 is a readable number outside the range and gets the command's own answer, while 256 and
    // 50.5 below already fail as arguments and the error names `volume`.
    EXPECT_EQ(preview({{"sound", "chime"}, {"volume", 101}}).json_text, R"("Invalid sound preview")");
    auto capital = preview({{"sound", "Chime"}, {"volume", 50}});
    EXPECT_FALSE(capital.ok);
    EXPECT_THAT(capital.json_text, HasSubstr("invalid args `sound` for command `preview_notification_sound`"));
    EXPECT_THAT(capital.json_text, HasSubstr("`system`, `none`, `chime`"));
    EXPECT_THAT(preview(Json::object()).json_text, HasSubstr("`sound`"));
    EXPECT_THAT(preview({{"sound", "chime"}, {"volume", 256}}).json_text, HasSubstr("`volume`"));
    EXPECT_THAT(preview({{"sound", "chime"}, {"volume", 50.5}}).json_text, HasSubstr("`volume`"));
    EXPECT_EQ(preview({{"sound", "none"}, {"volume", 50}}).json_text, "null");
    EXPECT_TRUE(desktop.sounds_played().empty());

    desktop.hold_sounds(true);
    // invoke hands back a pending answer, which lets a second preview start while the first still
    // sounds. Volume 0 is played here, unlike in the queue.
    auto first = desktop.invoke("preferences", "preview_notification_sound", {{"sound", "arrival"}, {"volume", 0}});
    ASSERT_TRUE(desktop.wait_until([&] { return desktop.sounds_played().size() == 1; }));
    auto second = desktop.invoke("preferences", "preview_notification_sound", {{"sound", "arrival"}, {"volume", 60}});
    // The older preview is stopped and answers null like a finished one; being cut off is no
    // error.
    ASSERT_TRUE(desktop.wait_until([&] { return first->ready(); }));
    EXPECT_EQ(first->get().json_text, "null");
    EXPECT_EQ(desktop.sounds_stopped(), 1u);
    ASSERT_TRUE(desktop.wait_until([&] { return desktop.sounds_played().size() == 2; }));
    EXPECT_FALSE(second->ready());
    desktop.end_sounds();
    ASSERT_TRUE(desktop.wait_until([&] { return second->ready(); }));
    EXPECT_EQ(second->get().json_text, "null");
    // Still one stop, from the cut-off: the second sound ended by itself.
    EXPECT_EQ(desktop.sounds_stopped(), 1u);
    desktop.hold_sounds(false);
  });
}

TEST(TestGenerationNotification, PostsTheToastWithTheKindsSoundAndSaysWhyNot) {
  Program program;
  run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    ASSERT_TRUE(desktop.call("main", "open_notification_preferences").ok);
    auto test = [&](Json args) { return desktop.call("preferences", "test_generation_notification", args); };
    EXPECT_EQ(test({{"creationType", "image"}, {"title", " Done\u0007 "}, {"body", "a\nb"}}).json_text, "null");
    auto toasts = desktop.notifications();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, "Done");
    EXPECT_EQ(toasts[0].body, "ab");
    // Images still have the default system sound, which is left to the toast, so it is not silent.
    EXPECT_FALSE(toasts[0].silent);
    EXPECT_EQ(toasts[0].extra.dump(), R"({"tabId":""})");

    // With a recording chosen, the toast goes silent and the program plays the sound itself, so
    // the two never sound together.
    set_preferences(app,
                    [](Preferences& p) { p.types[NotificationMediaKind::Audio].sound = NotificationSound::Chime; });
    EXPECT_EQ(test({{"creationType", {{"audio", nullptr}}}, {"title", "t"}, {"body", ""}}).json_text, "null");
    EXPECT_TRUE(desktop.notifications().back().silent);
    EXPECT_TRUE(desktop.wait_until([&] { return desktop.sounds_played().size() == 1; }));

    // Only blanks and a newline: nothing is left of the title after cleaning. An empty body alone
    // was accepted above.
    EXPECT_EQ(test({{"creationType", "video"}, {"title", " \n "}, {"body", ""}}).json_text,
              R"("Empty test notification")");
    EXPECT_THAT(test({{"creationType", "Image"}, {"title", "t"}, {"body", ""}}).json_text,
                HasSubstr("invalid args `creationType`"));
    EXPECT_THAT(test({{"creationType", "image"}, {"title", "t"}}).json_text, HasSubstr("`body`"));
    desktop.fail_operation(platform::headless::Op::ShellShowNotification, "no server");
    // The caller gets a fixed sentence; the desktop's reason goes to the log only.
    EXPECT_EQ(test({{"creationType", "image"}, {"title", "t"}, {"body", ""}}).json_text,
              R"("Could not post the test notification")");
    EXPECT_THAT(program.log_text(), HasSubstr("job-complete: could not show the notification: no server"));
  });
}

}  // namespace
}  // namespace tessaran::notifications
