#pragma once

// The Preferences window's panes and the one pending pane: recorded when the shell
// is asked to show a pane, collected once by the window's page.
//
//   { auto slot = feedback::pending_settings_pane(); if (!slot.poisoned) *slot.pane = SettingsPane::Sync; }
//   take_pending_settings_pane  ->  "sync", then null

#include <mutex>
#include <optional>
#include <string_view>

#include "framework/dispatch.h"

namespace tessaran::feedback {

enum class SettingsPane { General, Notifications, Sync, Shortcuts };

// "general", "notifications", "sync", "shortcuts".
std::string_view settings_pane_id(SettingsPane pane);

// The locked slot; the lock is held while this lives.
struct PendingPaneSlot {
  std::unique_lock<std::mutex> lock;
  std::optional<SettingsPane>* pane;
  bool poisoned = false;
};
PendingPaneSlot pending_settings_pane();

// Reads and empties the slot: the pane's identifier, or nothing.
std::optional<std::string_view> take_pending_settings_pane_now();

// App command take_pending_settings_pane.
void take_pending_settings_pane(framework::Invoke& call);

}  // namespace tessaran::feedback
