#pragma once

// The seventeen states the builder registers, in registration order, with their
// starting values. Each subsystem owns its records; the ones still here belong to
// the application core or to subsystems that have no folder yet.
//
//   manage_initial_states(builder);
//   auto* desktop = app.try_state<tabs::DesktopState>();

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/state_files.h"
#include "base/guarded.h"
#include "bridge/bridge.h"
#include "downloads/downloads.h"
#include "framework/app.h"
#include "i18n/i18n.h"
#include "local_media/local_media.h"
#include "notifications/notifications.h"
#include "onboarding/onboarding.h"
#include "session/session.h"
#include "tabs/tabs.h"
#include "video/video.h"

namespace tessaran::app {

// 13. Frame folders of the scrubbing sessions, by token: none.
using FrameSessionState = video::FrameSessionState;

// 15. Video exports: no component held, idle, no jobs.
using ExportEngine = video::ExportEngine;

// 16. Frame scrubbing: no sessions.
using ScrubEngine = video::ScrubEngine;

// Registers the seventeen, in order (NativeCopyState 8th, "en_US" with the built-in
// catalog).
void manage_initial_states(framework::AppBuilder& builder);

// The states as setup replaces them from the state files; an empty part keeps the
// registered value.
void store_loaded_state_files(const framework::App& app, const LoadedStateFiles& loaded);

}  // namespace tessaran::app
