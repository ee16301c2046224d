#pragma once

// Local changes reach the uploader through one queue: the watchers (and commands that
// offer files again) send upload jobs, the thread "sync-upload-dispatch" turns each into
// a task, a changed file first taking one of three permits. Also the engine steps the
// run task uses around uploads.

#include <set>
#include <string>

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

enum class ResumeOutcome { Completed, CutShort };
// Re-drives the uploads left pending in the ledger, link by link (only the links named in
// `only`, when given). A link whose folder is not there is skipped; its reference goes
// into `away`, so that it is resumed once the folder is back.
ResumeOutcome resume_uploads_step(SyncEngine& engine, std::set<std::string>* away = nullptr,
                                  const std::set<std::string>* only = nullptr);

}  // namespace tessaran::sync
