#pragma once

// Showing a file or folder in the system file manager from a thread of its own, so
// no caller waits on the system shell.
//
//   if (auto started = feedback::reveal_path_in_thread(path, reveal); !started) log(started.error());

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace tessaran::feedback {

inline constexpr std::string_view kExternalOpenTarget = "tessaran_desktop_lib::external_open";

// Shows the item, blocking until the system shell answered (the platform's reveal).
using RevealInFileManager = std::function<Result<void>(const std::filesystem::path&)>;

// Starts a detached thread "open-external" that reveals `path` and logs the outcome.
// Fails with "could not start opener: {}" when the thread cannot be created.
Result<void> reveal_path_in_thread(const std::filesystem::path& path, RevealInFileManager reveal);

// For tests: thread creation fails with this text while set.
void fail_reveal_spawn_for_test(std::optional<std::string> text);

}  // namespace tessaran::feedback
