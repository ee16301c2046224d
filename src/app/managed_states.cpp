#include "app/managed_states.h"

namespace tessaran::app {

void manage_initial_states(framework::AppBuilder& builder) {
  builder.emplace_state<AuthCallbackState>()
      .emplace_state<DesktopState>()
      .emplace_state<JobNotificationState>()
      .emplace_state<NotificationPreferences>()
      .emplace_state<OnboardingState>()
      .emplace_state<OnboardingHeroesState>()
      .emplace_state<NoticeRegistry>()
      .emplace_state<i18n::NativeCopyState>()
      .emplace_state<PendingDownloads>()
      .emplace_state<DownloadDirectory>()
      .emplace_state<CachedVerifyUserData>()
      .emplace_state<LocalImageOpenState>()
      .emplace_state<FrameSessionState>()
      .emplace_state<LocalDesignOpenState>()
      .emplace_state<ExportEngine>()
      .emplace_state<ScrubEngine>()
      .emplace_state<HapticState>();
}

namespace {
// A poisoned lock keeps the registered value: a start-up load never fails.
template <class State, class Value>
void replace(const framework::App& app, const std::optional<Value>& loaded) {
  if (!loaded) return;
  auto* state = app.try_state<State>();
  if (state == nullptr) return;
  if (auto value = state->value.lock()) **value = *loaded;
}
}  // namespace

void store_loaded_state_files(const framework::App& app, const LoadedStateFiles& loaded) {
  replace<DownloadDirectory>(app, loaded.downloads);
  replace<NotificationPreferences>(app, loaded.notifications);
  replace<OnboardingState>(app, loaded.onboarding);
}

}  // namespace tessaran::app
