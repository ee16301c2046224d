#pragma once

// Copying a product video to the clipboard as a file: the download into a copy
// folder of its own under the app's cache (240 s at most), the clipboard write on
// the main thread with a bounded wait for its answer, the pruning of old copies and
// the answer to the page. The request checks and the one-copy flag are the bridge's.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "framework/app.h"
#include "video/video.h"

namespace tessaran::downloads {

inline constexpr std::string_view kCopiedVideosFolder = "copied-videos";
inline constexpr std::chrono::seconds kCopyVideoLimit{240};
inline constexpr std::chrono::seconds kClipboardReplyWait{10};
inline constexpr std::size_t kCopiesKept = 4;

// Starts the copy on the blocking pool; it clears video::copy_video_busy() and
// answers the page when it ends.
void spawn_copy_video(const framework::App& app, const std::string& label, const video::CopyVideoRequest& request);
// Runs the copy; `finished` gets its outcome, success (none) or a failure code, once, on
// a blocking-pool thread. Call it on the blocking pool: it makes folders and the client.
void copy_video_task(const framework::App& app, const std::string& label, const video::CopyVideoRequest& request,
                     std::function<void(std::optional<video::CopyVideoCode>)> finished);
// {"id":…,"result":{"ok":true}} or {"id":…,"result":{"code":…,"ok":false}}.
std::string copy_video_reply_json(const std::string& id, std::optional<video::CopyVideoCode> outcome);
// Evaluates the answer in the requesting tab; nothing when the tab is gone.
void reply_copy_video(const framework::App& app, const std::string& label, const std::string& id,
                      std::optional<video::CopyVideoCode> outcome);

// Leaves the four newest copy folders (links and plain files are never touched).
void prune_copied_videos(const std::filesystem::path& folder);

// Posts the clipboard write to the main thread (up to 10 attempts 15 ms apart) and
// waits at most `wait` for its answer; none when it never answered.
std::optional<Result<void>> put_file_on_clipboard(const framework::App& app, const std::filesystem::path& file,
                                                  std::chrono::milliseconds wait = kClipboardReplyWait);

// Tests: a shorter download limit (none restores 240 s).
void set_copy_video_limit_for_test(std::optional<std::chrono::milliseconds> limit);

}  // namespace tessaran::downloads
