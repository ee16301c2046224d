#pragma once

// "Sync now" on one link: its check made due, untracked local files offered for
// upload, and its failed uploads queued again in a background task.

#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

// True when work was started; false for a paused link or while a command works on it.
[[nodiscard]] Result<bool> resync_sync_link(const framework::App& app, const std::string& folder_reference);

// Puts the link's failed uploads back to pending and resumes them; ends silently on any failure.
void requeue_failed_uploads(const framework::App& app, const std::string& folder_reference);

}  // namespace tessaran::sync
