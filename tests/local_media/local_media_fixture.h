/*
 * Gives local media tests a headless app, small media files and a record of what the app emitted.
 * The byte builders make content that starts like a real format and is filler after that, which
 * suits checks of a file's first bytes but not decoding. SetUp builds the app with its states,
 * then registers listeners that append payloads to vectors under one mutex. Tests write files into
 * the temp folder, act on the app and read those vectors.
 */
#pragma once

// A headless application with local media's states, temp folders with real files, and
// the events and notices it produced.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "framework/app.h"
#include "local_media/local_media_state.h"
#include "notifications/notices.h"
#include "onboarding/onboarding_state.h"
#include "platform/headless/headless_platform.h"
#include "temp_home.h"
#include "video/frame_folders.h"

namespace tessaran::local_media::testing {

// The size is the whole length, signature included, and never less than the signature: 12 gives 8
// signature bytes and 4 of filler, while 3 still gives 8. The other builders keep a minimum in the
// same way.
inline std::string png_bytes(std::size_t size = 64) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(std::max<std::size_t>(size, 8), 'p');
  return bytes;
}
inline std::string jpeg_bytes(std::size_t size = 64) {
  std::string bytes("\xFF\xD8\xFF\xE0", 4);
  bytes.resize(std::max<std::size_t>(size, 4), 'j');
  return bytes;
}
// Writes the size as four bytes, highest first, then the type, then zeros up to that size. For
// "ftyp" and 24 that is 00 00 00 18, the four letters and 16 zeros. A size under 8 is written as
// given, though the result is 8 bytes long. The type is expected to have four characters.
inline std::string box(std::string_view type, std::uint32_t size) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  out += type;
  out.resize(size < 8 ? 8 : size, '\0');
  return out;
}
inline std::string mp4_bytes(std::size_t size = 1000) {
  // The box counts towards the size: the default 1000 is 24 bytes of box and 976 of filler.
  std::string bytes = box("ftyp", 24);
  bytes.resize(std::max<std::size_t>(size, 24), 'm');
  return bytes;
}
inline std::string webm_bytes(std::size_t size = 1000) {
  std::string bytes("\x1A\x45\xDF\xA3", 4);
  bytes.resize(std::max<std::size_t>(size, 4), 'w');
  return bytes;
}

class LocalMediaTest : public ::testing::Test {
 protected:
  // A pool job may still hold the app after the test saw its answer: the stopped run lets
  // that last handle go after the desktop.
  ~LocalMediaTest() override {
    // Runs while the members still exist; app is empty when SetUp failed to build it.
    if (app) app->stop();
  }

  void SetUp() override {
    framework::AppBuilder builder;
    builder.identifier("com.example.local-media-test")
        .local_scheme("tessaran-app")
        .emplace_state<LocalImageOpenState>()
        .emplace_state<LocalDesignOpenState>()
        .emplace_state<video::FrameSessionState>()
        .emplace_state<onboarding::OnboardingHeroesState>();
    auto built = std::move(builder).build(desktop);
    ASSERT_TRUE(built) << built.error().text;
    app.emplace(*built);
    app->listen("tessaran://open-local-image", [this](const framework::Event& event) {
      // The lock lets a listener run on another thread than the test. A test that reads
      // image_events or design_events while work may be running needs the same lock.
      std::lock_guard lock(mutex);
      image_events.push_back(event.payload);
    });
    app->listen("tessaran://open-local-design", [this](const framework::Event& event) {
      std::lock_guard lock(mutex);
      design_events.push_back(event.payload);
    });
    // A refusal's notice reaches the shell window when no product tab takes it.
    platform::WindowSpec main;
    main.webview.label = "main";
    main.webview.url = "tessaran-app://localhost/index.html";
    ASSERT_TRUE(app->create_window(main));
    app->listen(notifications::kNoticeFallbackEvent, [this](const framework::Event& event) {
      std::lock_guard lock(mutex);
      notices.push_back(event.payload);
    });
  }

  LocalImageOpenState& images() { return app->state<LocalImageOpenState>(); }
  LocalDesignOpenState& designs() { return app->state<LocalDesignOpenState>(); }

  // The name may hold subfolders, which are created. An existing file is replaced, and the stream
  // is closed before the path is returned.
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto path = dir.path() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // `head` then zeros up to `size`, without using the disk.
  std::filesystem::path sparse(const std::string& name, const std::string& head, std::uint64_t size) {
    auto path = write(name, head);
    // A size below the length of head would cut head short, so callers pass at least that length.
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  }

  // Returns a copy made under the lock, so the caller can go through it while more notices arrive.
  std::vector<nlohmann::ordered_json> taken_notices() {
    std::lock_guard lock(mutex);
    return notices;
  }

  tessaran::testing::FakeClock clock;
  tessaran::testing::TempDir dir;
  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> image_events;
  std::vector<nlohmann::ordered_json> design_events;
  std::vector<nlohmann::ordered_json> notices;
};

}  // namespace tessaran::local_media::testing
