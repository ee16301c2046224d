#pragma once

// The seventeen states the builder registers, in registration order, with their
// starting values. Most subsystems that own them are not written yet: each record
// here holds only what the start-up and the events of the application core need,
// and moves to its subsystem (growing there) when that subsystem lands.
// NativeCopyState is the translations' own.
//
//   manage_initial_states(builder);
//   auto* desktop = app.try_state<app::DesktopState>();

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/state_files.h"
#include "base/guarded.h"
#include "framework/app.h"
#include "i18n/copy_state.h"
#include "video/export_engine.h"

namespace tessaran::app {

// 1. The sign-in loopback listener: the stop flag of the current listener, if any.
struct AuthCallbackState {
  Guarded<std::optional<std::shared_ptr<std::atomic<bool>>>> current_stop;
};

// 2. The shell's own settings and the session vault's write lock.
struct DesktopSettings {
  std::string theme = "dark";
  std::optional<std::string> native_user_agent;
  double shell_scale = 1.0;
  double content_scale = 1.0;
  std::map<std::string, std::string> last_product_url_by_tab;
  bool keep_running_in_tray = true;
  bool tray_icon_visible = true;
};
struct DesktopState {
  Guarded<DesktopSettings> settings;
  std::mutex session_vault_write;
};

// 3. Job notifications: the shown tab, the unseen job results behind their own lock,
// and whether the taskbar badge shows them.
struct JobNotifications {
  std::optional<std::string> shown_tab_label;
  Guarded<std::deque<std::string>> unseen_results;
};
struct JobNotificationState {
  Guarded<JobNotifications> inner;
  std::atomic<bool> badge_shown{false};
};

// 4. Notification preferences (replaced whole from notification-settings.json).
struct NotificationPreferences {
  Guarded<Preferences> value{default_notification_preferences()};
};

// 5. Onboarding status and checklist (replaced whole from the onboarding files).
struct OnboardingState {
  Guarded<OnboardingStateValue> value;
};

// 6. Onboarding pictures fetched ahead: none yet.
struct OnboardingHeroesState {
  Guarded<std::map<std::string, std::string>> heroes;
};

// 7. Notices shown by pages: none yet.
struct NoticeRegistry {
  Guarded<std::map<std::string, std::string>> notices;
};

// 9. Downloads in flight, by id.
struct PendingDownloads {
  Guarded<std::map<std::string, std::string>> downloads;
};

// 10. The download settings (replaced whole from download-settings.json).
struct DownloadDirectory {
  Guarded<DownloadSettings> value;
};

// 11. The signed-in user's data from the last check: none yet.
struct CachedVerifyUserData {
  Guarded<std::optional<std::string>> user_json;
};

// 12. Local pictures and videos opened in the shell, and those waiting to be opened.
struct LocalImageOpenState {
  Guarded<std::map<std::string, std::string>> opened;
  Guarded<std::deque<std::string>> pending;
};

// 13. Frame folders of the scrubbing sessions, by session.
struct FrameSessionState {
  Guarded<std::map<std::string, std::string>> frame_folders;
};

// 14. Design files waiting to be opened.
struct LocalDesignOpenState {
  Guarded<std::deque<std::string>> pending;
};

// 15. Video exports: no component held, idle, no jobs.
using ExportEngine = video::ExportEngine;

// 16. Frame scrubbing: no sessions.
struct ScrubEngine {
  Guarded<std::map<std::string, std::string>> sessions;
};

// 17. Haptic feedback requested by pages: nothing recorded.
struct HapticState {
  Guarded<std::optional<std::int64_t>> last_pulse_millis;
};

// Registers the seventeen, in order (NativeCopyState 8th, "en_US" with the built-in
// catalog).
void manage_initial_states(framework::AppBuilder& builder);

// The states as setup replaces them from the state files; an empty part keeps the
// registered value.
void store_loaded_state_files(const framework::App& app, const LoadedStateFiles& loaded);

}  // namespace tessaran::app
