#pragma once

// The frame folders the tessaran-local scheme serves, each under a random token: at
// most four at once, least recently used out first, idle ones gone after two hours.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/guarded.h"

namespace tessaran::video {

inline constexpr std::size_t kMaxFrameFolders = 4;
inline constexpr std::chrono::seconds kFrameFolderIdle{7200};
inline constexpr std::string_view kLocalScheme = "tessaran-local";

struct FrameFolder {
  std::filesystem::path dir;
  Clock::SystemTime last_used;
};

struct FrameSessionState {
  Guarded<std::unordered_map<std::string, FrameFolder>> folders;
};

// A fresh random version-4 UUID, lower-case with hyphens.
std::string new_frame_token();

std::filesystem::path frame_folder_path(const std::filesystem::path& work_dir, const std::string& session_id);
// The new token, or nothing when the state is unusable. The caller made the folder.
std::optional<std::string> register_frame_folder(FrameSessionState& state, const std::filesystem::path& dir);
// Removes the entry and deletes its folder from disk.
void unregister_frame_folder(FrameSessionState& state, const std::string& token);
// The folder of a registered token (exact text), its use refreshed; nothing otherwise.
std::optional<std::filesystem::path> frame_folder_for_token(FrameSessionState& state, const std::string& token);
std::string frame_url(const std::string& token, std::uint32_t n);

}  // namespace tessaran::video
