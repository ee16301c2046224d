#include "sync/engine/dispatcher.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "sync/engine/schedule.h"
#include "sync/ledger/ledger.h"
#include "sync/transfer/upload_decision.h"
#include "sync/transfer/upload_records.h"

namespace tessaran::sync {

namespace {

namespace stdfs = std::filesystem;

bool is_folder(SyncEngine& engine, const std::string& path) {
  auto info = engine.services.files->stat(path);
  return info && info->type == fs::FileType::Folder;
}

// A poisoned pause counts as none: it must not hold the uploads for the rest of the run.
bool session_paused(SyncEngine& engine) {
  return engine.session_pause.with_lock([](const auto& pause) { return pause.has_value(); }).value_or(false);
}

// Runs `fn` on the blocking pool and waits for it without holding a worker; a panic
// there is a panic of the calling task.
template <class F>
asio::awaitable<void> on_pool(F fn) {
  auto handle = runtime::global().spawn_blocking(std::move(fn));
  auto joined = co_await handle.join();
  if (!joined && joined.error().kind == runtime::JoinError::Kind::Panicked) {
    throw std::runtime_error(joined.error().message);
  }
}

void record_removed(SyncEngine& engine, const UploadJob& job) {
  auto opened = engine.ledger();
  if (!opened) return;
  Ledger& ledger = **opened;
  const std::string text = utf8::to_valid_lossy(job.relative_path.string());
  {
    auto connection = sync_ledger_connection(ledger);
    if (connection) {
      auto changed = ledger_execute(
          **connection,
          "UPDATE entries SET moved_away_at = ?3\n             WHERE folder_reference = ?1 AND local_rel_path = ?2 "
          "AND state = 'done'",
          {job.folder_reference, text, unix_now_secs()});
      if (changed && *changed > 0) {
        log::debug(kSyncLogTarget, "sync: {} left {}; holding its re-download", text, job.folder_reference);
      }
      // A folder that left takes the files below it along: none of them is downloaded again.
      auto below = ledger_execute(**connection,
                                  "UPDATE entries SET moved_away_at = ?3 WHERE folder_reference = ?1 AND state = "
                                  "'done' AND substr(local_rel_path, 1, length(?2) + 1) = ?2 || '/'",
                                  {job.folder_reference, text, unix_now_secs()});
      if (below && *below > 0) {
        log::debug(kSyncLogTarget, "sync: {} file(s) below {} left {}; holding their re-download", *below, text,
                   job.folder_reference);
      }
    }
  }
  const stdfs::path name = job.relative_path.filename();
  if (name.empty() || !utf8::is_valid(name.string())) return;
  auto cleared = clear_file_error_activity(ledger, job.folder_reference, name.string());
  if (!cleared) {
    log::warn(kSyncLogTarget, "sync: could not withdraw the didn't-sync rows of {}: {}", name.string(),
              cleared.error());
  } else if (*cleared > 0 && engine.services.emit_event) {
    engine.services.emit_event(kFileErrorsClearedEvent,
                               file_errors_cleared_payload(job.folder_reference, name.string()).dump());
  }
}

asio::awaitable<void> upload_changed(SyncEngine& engine, const UploadJob& job) {
  if (!engine.sync_enabled.load() || !engine.uploads_enabled.load()) co_return;
  if (session_paused(engine)) co_return;
  const std::vector<SyncLink> links = copy_sync_links(engine);
  auto link = std::find_if(links.begin(), links.end(), [&](const SyncLink& each) {
    return each.folder_reference == job.folder_reference && !each.paused;
  });
  if (link == links.end()) co_return;
  auto opened = engine.ledger();
  if (!opened) {
    log::warn(kSyncLogTarget, "sync: ledger unavailable while processing a watch event: {}", opened.error());
    co_return;
  }
  Ledger& ledger = **opened;
  update_link_runtime(engine, link->folder_reference, LinkHealth::syncing());
  auto considered = co_await consider_local_upload(engine.services.transfer, ledger, *link, links, job.relative_path,
                                                   *engine.services.files);
  if (considered) {
    update_link_runtime(engine, link->folder_reference, LinkHealth::idle());
  } else {
    (void)handle_link_sync_error(engine, link->folder_reference, considered.error());
  }
  emit_sync_activity(engine, ledger);
  emit_sync_state_changed(engine);
}

asio::awaitable<void> run_permitted_job(SyncEngine* engine, std::shared_ptr<EngineTasks> life, UploadJob job,
                                        std::shared_ptr<UploadPermits> permits) {
  auto token = EngineTasks::enter(life);
  if (!token) co_return;
  // The job in a task of its own, so a job that fails still gives its permit back.
  auto handle = runtime::global().spawn(run_upload_job(*engine, std::move(job)));
  (void)co_await handle.join();
  permits->give_back();
}

asio::awaitable<void> run_removed_job(SyncEngine* engine, std::shared_ptr<EngineTasks> life, UploadJob job) {
  auto token = EngineTasks::enter(life);
  if (!token) co_return;
  co_await run_upload_job(*engine, std::move(job));
}

void run_upload_dispatcher(SyncEngine* engine, WatchReceiver receiver, std::shared_ptr<UploadPermits> permits) {
  const std::shared_ptr<EngineTasks> life = engine->tasks;
  while (auto job = receiver.receive()) {
    if (job->kind == WatchKind::Removed) {
      (void)runtime::global().spawn(run_removed_job(engine, life, std::move(*job)));
      continue;
    }
    if (!permits->take()) break;
    (void)runtime::global().spawn(run_permitted_job(engine, life, std::move(*job), permits));
  }
}

}  // namespace

bool start_upload_dispatcher(SyncEngine& engine) {
  std::optional<WatchReceiver> receiver;
  (void)engine.watch_receiver.with_lock([&](std::optional<WatchReceiver>& slot) { receiver.swap(slot); });
  if (!receiver) return false;
  auto permits = std::make_shared<UploadPermits>(kUploadPermits);
  // The receiver is handed over only once the thread runs; a failed start keeps it. Once
  // the thread started nothing here touches the hand-over again, so nothing waits for it:
  // an end that comes first closes the channel, and the thread then finds it closed.
  auto handover = std::make_shared<std::optional<WatchReceiver>>(std::move(receiver));
  auto started =
      threads::spawn_named_thread(std::string(kDispatcherThreadName), [engine_ptr = &engine, handover, permits]() {
        WatchReceiver taken = std::move(**handover);
        handover->reset();
        run_upload_dispatcher(engine_ptr, std::move(taken), permits);
      });
  if (!started) {
    log::warn(kSyncLogTarget, "sync: could not start the upload dispatcher thread: {}", started.error());
    (void)engine.watch_receiver.with_lock([&](std::optional<WatchReceiver>& slot) {
      if (*handover) slot = std::move(*handover);
    });
    return false;
  }
  (void)engine.tasks->dispatcher.with_lock([&](EngineTasks::Dispatcher& dispatcher) {
    dispatcher.permits = std::move(permits);
    dispatcher.thread.emplace(std::move(*started));
  });
  return true;
}

asio::awaitable<void> run_upload_job(SyncEngine& engine, UploadJob job) {
  if (auto& hook = engine.tasks->job_hook_for_test) {
    co_await on_pool([&hook, &job] { hook(job); });
    co_return;
  }
  if (job.kind == WatchKind::Removed) {
    co_await on_pool([&engine, &job] { record_removed(engine, job); });
    co_return;
  }
  if (!engine.uploads_enabled.load()) co_return;
  // A change made during the start hold waits for it, however long; one that meets a
  // session pause is dropped below, giving its permit back (the run task's passes find
  // the file again once the session is back).
  while (sync_on_hold()) {
    if (engine.tasks->stopping.load()) co_return;
    if (!engine.sync_enabled.load() || !engine.uploads_enabled.load()) co_return;
    if (auto link = engine.find_link(job.folder_reference); !link || link->paused) co_return;
    co_await engine.tasks->sleeper->sleep(std::chrono::seconds(1));
  }
  co_await upload_changed(engine, job);
}

void ensure_folder_watchers(SyncEngine& engine) {
  if (!engine.uploads_enabled.load()) {
    if (has_folder_watchers(engine)) {
      log::info(kSyncLogTarget, "sync: uploads off during activation; stopping watchers");
      stop_folder_watchers(engine);
    }
    return;
  }
  for (const SyncLink& link : copy_sync_links(engine)) {
    if (link.paused || !is_folder(engine, link.local_path) || !is_link_idle(engine, link)) continue;
    const bool watched =
        engine.watchers.with_lock([&](const Watchers& table) { return table.watchers.contains(link.folder_reference); })
            .value_or(true);
    if (watched) continue;
    auto watcher = FolderWatcher::start(link, engine.watch_sender, engine.services.watcher_options);
    if (!watcher) {
      log::warn(kSyncLogTarget, "sync: could not start the local watcher for {}: {}", link.folder_reference,
                watcher.error());
      continue;
    }
    keep_folder_watcher(engine, link.folder_reference, std::move(*watcher));
  }
}

ResumeOutcome resume_uploads_step(SyncEngine& engine, std::set<std::string>* away, const std::set<std::string>* only) {
  if (!engine.uploads_enabled.load()) return ResumeOutcome::Completed;
  for (const SyncLink& link : copy_sync_links(engine)) {
    if (sync_on_hold()) return ResumeOutcome::CutShort;
    if (link.paused || (only != nullptr && !only->contains(link.folder_reference))) continue;
    if (!is_folder(engine, link.local_path)) {
      if (away != nullptr) away->insert(link.folder_reference);
      continue;
    }
    auto opened = engine.ledger();
    if (!opened) {
      update_link_runtime(engine, link.folder_reference, LinkHealth::error(opened.error()));
      continue;
    }
    Ledger& ledger = **opened;
    auto resumed =
        block_on_upload(resume_pending_uploads(engine.services.transfer, ledger, link, *engine.services.files));
    if (!resumed) {
      (void)handle_link_sync_error(engine, link.folder_reference, resumed.error());
      if (session_paused(engine) || sync_on_hold()) return ResumeOutcome::CutShort;
    }
    emit_sync_activity(engine, ledger);
  }
  return ResumeOutcome::Completed;
}

}  // namespace tessaran::sync
