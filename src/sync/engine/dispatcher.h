#pragma once

// Local changes reach the uploader through one queue: the watchers (and commands that
// offer files again) send upload jobs, the thread "sync-upload-dispatch" turns each into
// a task, a changed file first taking one of three permits. Also the engine steps the
// run task uses around uploads.

#include <set>
#include <string>
#include <unordered_set>

#include <asio/awaitable.hpp>

#include "sync/engine/engine.h"
#include "sync/engine/engine_tasks.h"

namespace tessaran::sync {

using UploadJob = WatchMessage;

inline constexpr std::size_t kUploadPermits = 3;
inline constexpr std::string_view kDispatcherThreadName = "sync-upload-dispatch";

// Takes the job receiver and starts the dispatcher thread. Gives false when it did not
// start; the receiver then goes back to the engine, so a later call may try again.
bool start_upload_dispatcher(SyncEngine& engine);

// The task of one job: a removed file is marked moved away and its error rows withdrawn;
// a changed file waits out the hold and the session pause, then is considered for upload.
asio::awaitable<void> run_upload_job(SyncEngine& engine, UploadJob job);

// Starts watchers for idle active links that have none (uploads on), or stops them all
// (uploads off).
void ensure_folder_watchers(SyncEngine& engine);

// The relative paths the ledger tracks for the folder (done, pending, in progress,
// evicted, and failed uploads).
[[nodiscard]] Result<std::unordered_set<std::string>> query_tracked_local_paths(Ledger& ledger,
                                                                                const std::string& folder_reference);

// When the top-level files of a link's folder that the ledger does not track are offered
// for upload: on "Sync now", and on their own at the link's activation and at each full
// check, so that a file put there while the program was closed (or whose change a stop
// lost) never waits for a button. Only "Sync now" offers again a file refused before and
// unchanged since.
enum class RescanOccasion { SyncNow, Activation, FullCheck };
void rescan_untracked_local_files(SyncEngine& engine, const std::string& folder_reference,
                                  RescanOccasion occasion = RescanOccasion::SyncNow);

// The folder's local changes not yet decided: files settling in its watcher, changed-file
// jobs queued and running.
std::uint64_t local_changes_waiting(SyncEngine& engine, const std::string& folder_reference);

enum class ResumeOutcome { Completed, CutShort };
// Re-drives the uploads left pending in the ledger, link by link (only the links named in
// `only`, when given). A link whose folder is not there is skipped; its reference goes
// into `away`, so that it is resumed once the folder is back.
ResumeOutcome resume_uploads_step(SyncEngine& engine, std::set<std::string>* away = nullptr,
                                  const std::set<std::string>* only = nullptr);

}  // namespace tessaran::sync
