#pragma once

// The sync engine's one long-lived task: the start-up (hold, links, ledger repairs,
// first state push), then a one-second tick that activates links, starts the upload
// dispatcher, follows the switches and the session pause, and runs one sync pass.
//
//   auto loaded = load_sync_links(sync_links_path(app_data));   // before the engine is managed
//   spawn_sync_engine_run(engine, std::move(loaded));

#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "sync/engine/engine.h"
#include "sync/engine/links_file.h"

namespace tessaran::sync {

inline constexpr std::string_view kUnitsLogTarget2 = "tessaran_desktop_lib::sync::units";

// The task's own flags, kept across ticks.
struct RunTaskState {
  bool activated = false;
  bool dispatcher_started = false;
  bool uploads_resumed = false;
  std::set<std::string> resume_away;  // links whose folder was not there when uploads resumed
};

// When the start-up's first push goes out: at once (counting the links' folders on the
// calling thread as it reads them), or after every folder of the ledger was counted on
// the blocking pool, so that a start-up on the main thread reads no entry there.
enum class StartupPush { Now, AfterCount };

// The start-up: hold raised, links installed, ledger repaired, first push. `loaded` is
// the links file as read before the engine was managed; a file not read cleanly makes
// the start-up forget no mirrored ownership.
void run_engine_startup(SyncEngine& engine, const LoadedSyncLinks& loaded, StartupPush push = StartupPush::Now);

// One tick's work after the one-second wait; blocks its thread.
void tick_once(SyncEngine& engine, RunTaskState& state);

// Start-up (unless it already ran: no links given), then ticks until the engine ends;
// each tick's work runs on the blocking pool.
asio::awaitable<void> run_sync_engine(SyncEngine& engine, std::optional<LoadedSyncLinks> loaded);

// Spawns the run task on the process runtime; the engine waits for it when it ends.
void spawn_sync_engine_run(SyncEngine& engine, std::optional<LoadedSyncLinks> loaded);

}  // namespace tessaran::sync
