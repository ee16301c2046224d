/*
 * Registers the application's shared states with the framework builder, then overlays those that
 * have a saved counterpart with what was read from the state files. Registration has to come
 * first, because the second step finds each state through the app and skips one that is not there.
 * Parts that were not loaded leave the starting value alone.
 */
#include "app/managed_states.h"

namespace tessaran::app {

void manage_initial_states(framework::AppBuilder& builder) {
  builder.emplace_state<session::AuthCallbackState>()
      .emplace_state<tabs::DesktopState>()
      .emplace_state<notifications::JobNotificationState>()
      .emplace_state<notifications::NotificationPreferences>()
      .emplace_state<onboarding::OnboardingState>()
      .emplace_state<onboarding::OnboardingHeroesState>()
      .emplace_state<notifications::NoticeRegistry>()
      .emplace_state<i18n::NativeCopyState>()
      .emplace_state<downloads::PendingDownloads>()
      .emplace_state<downloads::DownloadDirectory>()
      .emplace_state<session::CachedVerifyUserData>()
      .emplace_state<local_media::LocalImageOpenState>()
      .emplace_state<FrameSessionState>()
      .emplace_state<local_media::LocalDesignOpenState>()
      .emplace_state<ExportEngine>()
      .emplace_state<ScrubEngine>()
      .emplace_state<bridge::HapticState>()
      .emplace_state<bridge::OpenerState>();
}

namespace {
// A poisoned lock keeps the registered value: a start-up load never fails.
template <class State, class Value>
void replace(const framework::App& app, const std::optional<Value>& loaded) {
  // Presence is tested here, not content: a loaded value equal to the default is still written.
  if (!loaded) return;
  auto* state = app.try_state<State>();
  if (state == nullptr) return;
  // The first star unwraps the lock's result, the second reaches the guarded value; the lock is
  // held until the assignment is done.
  if (auto value = state->value.lock()) **value = *loaded;
}
}  // namespace

void store_loaded_state_files(const framework::App& app, const LoadedStateFiles& loaded) {
  replace<downloads::DownloadDirectory>(app, loaded.downloads);
  replace<notifications::NotificationPreferences>(app, loaded.notifications);
  replace<onboarding::OnboardingState>(app, loaded.onboarding);
  // The condition asks whether a setting was loaded, so a saved false is stored too.
  if (auto* desktop = app.try_state<tabs::DesktopState>(); desktop && loaded.keep_running_in_tray) {
    desktop->keep_running_in_tray.store(*loaded.keep_running_in_tray);
  }
  if (auto* desktop = app.try_state<tabs::DesktopState>(); desktop && loaded.theme) {
    if (auto theme = desktop->theme.lock()) **theme = *loaded.theme;
  }
}

}  // namespace tessaran::app
