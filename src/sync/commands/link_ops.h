#pragma once

// What the link commands share: the engine or its one text, saving the link list,
// handing a changed link to the engine, a link's status, forgetting a link's state,
// re-activating a link and the local folder of a link or sync unit.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

inline constexpr std::string_view kCommandsLogTarget = "tessaran_desktop_lib::sync::commands";
inline constexpr std::string_view kEngineUnavailableText = "The sync engine state is unavailable";
inline constexpr std::string_view kLinkGoneText = "This sync link no longer exists";
inline constexpr std::string_view kSyncDisabledText = "Sync is disabled";

// The engine setup registered, or "The sync engine state is unavailable" before that.
[[nodiscard]] Result<SyncEngine*> engine_guard_or_error(const framework::App& app);

// Writes `links` to "sync-links.json"; the caller holds the links lock.
[[nodiscard]] Result<void> save_sync_links(SyncEngine& engine, const std::vector<SyncLink>& links);

// Removes every link with the reference from `links` (the engine's list, locked by the
// caller) and saves; on a failed write the list is put back and the writer's text given.
[[nodiscard]] Result<void> remove_sync_link_and_save(SyncEngine& engine, std::vector<SyncLink>& links,
                                                     const std::string& folder_reference);

// What a command hands to the engine: nothing, a stopped link's reference, or a link to activate.
struct LinkChange {
  struct Stopped {
    std::string folder_reference;
  };
  std::variant<std::monostate, Stopped, SyncLink> change;

  static LinkChange none() { return {}; }
  static LinkChange stopped(std::string folder_reference) { return {Stopped{std::move(folder_reference)}}; }
  static LinkChange activate(SyncLink link) { return {std::move(link)}; }
};

// Call without the links lock held.
void schedule_link_activation(const framework::App& app, SyncEngine& engine, LinkChange change);

// The status of the link with exactly this reference.
std::optional<LinkStatus> find_link_status(SyncEngine& engine, const std::string& folder_reference);

// Clears the folder's painted appearance, so the next activation paints again.
void restore_folder_look(SyncEngine& engine, const std::string& folder_reference);

// Forgets what the engine and the ledger hold about a link that left the list, keeping
// the rows of subfolders that are links themselves. Call without the links lock held.
void forget_link_state(SyncEngine& engine, const std::string& folder_reference,
                       const std::optional<std::string>& local_path);

// One activation pass of the link on the blocking pool; nothing when the engine is gone.
void run_link_activation_task(const framework::App& app, SyncLink link);
// The pass when sync is on; otherwise the link shows `paused`.
void reactivate_link(const framework::App& app, SyncLink link);

// The local folder of a link, or of a sync unit of a recursive link.
std::optional<std::string> link_local_folder(SyncEngine& engine, const std::string& folder_reference);

}  // namespace tessaran::sync
