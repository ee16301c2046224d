#pragma once

// Real media for the world's creations, made once per world folder with Debian's
// ffmpeg: small PNG pictures, an MP4 video with sound, and the user's avatar.

#include <filesystem>
#include <string>
#include <vector>

namespace tessaran::world::media {

struct SeedMedia {
  std::vector<std::string> pictures;  // five PNG files' bytes
  std::string video;                  // an MP4 (H.264 and AAC, 3 s)
};

// Makes the files in `folder` when they are not there yet ("picture-<n>.png",
// "video.mp4", "avatar.png") and reads them; ends the program with a message when
// ffmpeg is missing or fails.
SeedMedia make_seed_media(const std::filesystem::path& folder);

}  // namespace tessaran::world::media
