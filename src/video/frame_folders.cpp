/*
 * Maps random tokens to folders with their last use, and owns those folders on disk: dropping an
 * entry deletes its directory. No timer runs here; registering and looking up both sweep idle
 * entries first, under the lock that guards the map. The `_locked` helpers take the bare map, so
 * their caller must already hold that lock.
 */
#include "video/frame_folders.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "base/log/log.h"

namespace tessaran::video {
namespace {

using Map = std::unordered_map<std::string, FrameFolder>;

// The path is moved out before the erase destroys the entry. `token` may refer to the key stored
// in that entry, so it must not be read after the erase. A failed delete is only logged; the token
// is gone either way.
void unregister_locked(Map& folders, const std::string& token) {
  auto found = folders.find(token);
  if (found == folders.end()) return;
  std::filesystem::path dir = std::move(found->second.dir);
  folders.erase(found);
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  if (error) {
    log::debug("tessaran_desktop_lib::local_frames", "frames: could not remove the session directory: {}",
               error.message());
  }
}

void sweep_locked(Map& folders, Clock::SystemTime now) {
  // Expired tokens are copied first, since erasing inside the loop would invalidate its iterator.
  std::vector<std::string> expired;
  for (const auto& [token, folder] : folders) {
    auto idle = now - folder.last_used;
    if (idle >= Clock::SystemTime::duration::zero() && idle >= kFrameFolderIdle) expired.push_back(token);
  }
  for (const auto& token : expired) unregister_locked(folders, token);
}

}  // namespace

std::string new_frame_token() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  char text[37];
  uuid_unparse_lower(bytes, text);
  return std::string(text);
}

std::filesystem::path frame_folder_path(const std::filesystem::path& work_dir, const std::string& session_id) {
  return work_dir / "frames" / session_id;
}

std::optional<std::string> register_frame_folder(FrameSessionState& state, const std::filesystem::path& dir) {
  std::string token = new_frame_token();
  auto folders = state.folders.lock();
  if (!folders) return std::nullopt;
  const auto now = clock().now_system();
  sweep_locked(**folders, now);
  // With four entries held, the one used longest ago goes, so the new one makes four again.
  while ((*folders)->size() >= kMaxFrameFolders) {
    auto oldest = std::min_element((*folders)->begin(), (*folders)->end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    unregister_locked(**folders, oldest->first);
  }
  (**folders)[token] = FrameFolder{dir, now};
  return token;
}

void unregister_frame_folder(FrameSessionState& state, const std::string& token) {
  if (auto folders = state.folders.lock()) unregister_locked(**folders, token);
}

std::optional<std::filesystem::path> frame_folder_for_token(FrameSessionState& state, const std::string& token) {
  auto folders = state.folders.lock();
  if (!folders) return std::nullopt;
  const auto now = clock().now_system();
  // Sweeping before the lookup keeps a request from reviving a folder that has already expired.
  sweep_locked(**folders, now);
  auto found = (*folders)->find(token);
  if (found == (*folders)->end()) return std::nullopt;
  found->second.last_used = now;
  return found->second.dir;
}

std::string frame_url(const std::string& token, std::uint32_t n) {
  return fmt::format("{}://localhost/{}/{}", kLocalScheme, token, fmt::format("frame-{}.{}", n, "jpg"));
}

}  // namespace tessaran::video
