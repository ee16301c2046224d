#pragma once

// The sync engine's one long-lived task: the start-up (ledger opened and repaired, cut-short
// downloads put in place, the count, first state push), then a one-second tick that
// activates links, starts the upload dispatcher, follows the switches and the session
// pause, and runs one sync pass.
//
//   auto loaded = load_sync_links(sync_links_path(app_data));   // before the engine is managed
//   install loaded.links, raise_sync_start_hold(...)             // at once, on the caller's thread
//   spawn_sync_engine_run(engine, std::move(loaded));            // the ledger's start-up in the task

#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "sync/engine/engine.h"
#include "sync/engine/links_file.h"

namespace tessaran::sync {

// The start-up's reset of the downloads a previous run left reserved: they fail, so they
// are tried again. The ledger's partial index of them keeps it off the other rows.
inline constexpr std::string_view kResetOrphanDownloadsSql =
    "UPDATE entries SET state = 'failed', updated_at = ?1\n"
    "             WHERE direction = 'down' AND state = 'in_progress'";

// The task's own flags, kept across ticks.
struct RunTaskState {
  bool activated = false;
  bool dispatcher_started = false;
  bool uploads_resumed = false;
  std::set<std::string> resume_away;  // links whose folder was not there when uploads resumed
};

// When the start-up's first push goes out: at once (counting the links' folders on the
// calling thread as it reads them), or after every folder of the ledger was counted in a
// task of its own, so that the run task's ticks need not wait for a count of every entry.
enum class StartupPush { Now, AfterCount };

// The start-up's first steps, which setup takes on its own thread before the run task
// starts: the start hold raised, the links installed. `loaded` is the links file as read
// before the engine was managed.
void begin_engine_startup(SyncEngine& engine, const LoadedSyncLinks& loaded);
// The whole start-up on the calling thread, for tests and benchmarks: begin_engine_startup,
// then run_ledger_startup (which setup's run task runs). A file not read cleanly makes the
// start-up forget no mirrored ownership.
void run_engine_startup(SyncEngine& engine, const LoadedSyncLinks& loaded, StartupPush push = StartupPush::Now);
// The ledger's part of it, for links already installed: the ledger opened (and migrated),
// the activity cursor, mirrored ownership, cursor repairs, the downloads a previous run
// left reserved, the cut-short downloads put in place (a walk of every synced tree), the
// first push. Blocks its thread: never the main thread's work.
void run_ledger_startup(SyncEngine& engine, const LoadedSyncLinks& loaded, StartupPush push);

// One tick's work after the one-second wait; blocks its thread.
void tick_once(SyncEngine& engine, RunTaskState& state);

// The ledger's start-up (unless it already ran: no links given; the links are installed
// already), its first push after the count, then ticks until the engine ends; each
// tick's work and the start-up run on the blocking pool.
asio::awaitable<void> run_sync_engine(SyncEngine& engine, std::optional<LoadedSyncLinks> loaded);

// Spawns the run task on the process runtime; the engine waits for it when it ends.
void spawn_sync_engine_run(SyncEngine& engine, std::optional<LoadedSyncLinks> loaded);

}  // namespace tessaran::sync
