/*
 * Creates a small set of pictures, a video and an avatar by running ffmpeg as a child process, and
 * hands the pictures and the video back as bytes. Each file goes through the same path: skip it if
 * it exists, make it under a temporary name, rename it, then read it. Any failure ends the
 * program, so a caller that gets a result has the full set.
 */
#include "media.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace tessaran::world::media {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "world: %s\n", what.c_str());
  std::abort();
}

// Runs ffmpeg with these arguments, quietly; true when it succeeded.
bool ffmpeg(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> all = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers reach into the strings of `all`, so it must not change after this loop. All of
  // it is built before the fork, which leaves the child nothing to do but exec.
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::execvp("ffmpeg", argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  // A child killed by a signal counts as failed, and so does exit code 127, which the child gives
  // when ffmpeg cannot be started.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void make(const fs::path& file, const std::vector<std::string>& args) {
  std::error_code ec;
  // A file that exists and is not empty is kept whatever the arguments are, so a changed recipe
  // shows only after the old file is removed.
  if (fs::exists(file, ec) && fs::file_size(file, ec) > 0) return;
  // ffmpeg picks the format by the extension, so it is repeated at the end: picture-1.png is made
  // as picture-1.png.part.png. The rename below means an interrupted run leaves no half-made file
  // under the final name.
  const fs::path partial = file.string() + ".part" + file.extension().string();
  std::vector<std::string> full = args;
  full.push_back(partial.string());
  if (!ffmpeg(full)) die(fmt::format("ffmpeg could not make {} (is Debian's ffmpeg installed?)", file.string()));
  fs::rename(partial, file, ec);
  if (ec) die(fmt::format("cannot write {}: {}", file.string(), ec.message()));
}

}  // namespace

SeedMedia make_seed_media(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) die(fmt::format("cannot make {}: {}", folder.string(), ec.message()));
  static const char* const kColours[] = {"0xf97316", "0x0ea5e9", "0x22c55e", "0x7c3aed", "0xe11d48"};
  SeedMedia media;
  for (int i = 0; i < 5; ++i) {
    const fs::path file = folder / fmt::format("picture-{}.png", i + 1);
    // A gradient over a colour, so each picture is a real image of its own.
    make(file, {"-f", "lavfi", "-i", fmt::format("color=c={}:s=320x240", kColours[i]), "-f", "lavfi", "-i",
                "gradients=s=320x240:seed=" + std::to_string(i + 1), "-filter_complex", "[0][1]blend=all_mode=overlay",
                "-frames:v", "1"});
    // Entry i holds picture-(i + 1).png.
    media.pictures.push_back(read_all(file));
  }
  make(folder / "video.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=3", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                              "-shortest", "-movflags", "+faststart"});
  media.video = read_all(folder / "video.mp4");
  // Made but not returned: the world reads the avatar from the folder when it is asked for.
  make(folder / "avatar.png", {"-f", "lavfi", "-i", "color=c=0x7c3aed:s=96x96", "-frames:v", "1"});
  return media;
}

}  // namespace tessaran::world::media
