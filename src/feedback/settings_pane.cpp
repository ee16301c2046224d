/*
 * Holds one pending pane behind a mutex and hands it out at most once per recording. Recording a
 * second pane before the first is collected replaces it.
 */
#include "feedback/settings_pane.h"

namespace tessaran::feedback {
namespace {

std::mutex g_slot_mutex;
std::optional<SettingsPane> g_slot;

}  // namespace

std::string_view settings_pane_id(SettingsPane pane) {
  switch (pane) {
    case SettingsPane::General:
      return "general";
    case SettingsPane::Notifications:
      return "notifications";
    case SettingsPane::Sync:
      return "sync";
    case SettingsPane::Shortcuts:
      return "shortcuts";
  }
  return "general";
}

// The lock travels inside the returned value, so the caller can use the pointer until that value
// is destroyed.
PendingPaneSlot pending_settings_pane() { return PendingPaneSlot{std::unique_lock(g_slot_mutex), &g_slot, false}; }

std::optional<std::string_view> take_pending_settings_pane_now() {
  // Copying and emptying happen under one lock, so two callers cannot both collect the same pane.
  std::optional<SettingsPane> pane;
  {
    auto slot = pending_settings_pane();
    if (slot.poisoned) return std::nullopt;
    pane = *slot.pane;
    slot.pane->reset();
  }
  if (!pane) return std::nullopt;
  return settings_pane_id(*pane);
}

void take_pending_settings_pane(framework::Invoke& call) {
  auto pane = take_pending_settings_pane_now();
  // An empty slot resolves with null and is not an error.
  if (!pane) return call.resolve(nullptr);
  call.resolve(std::string(*pane));
}

}  // namespace tessaran::feedback
