#include "sync/engine/dispatcher.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "sync/engine/folder_watcher.h"
#include "sync/engine/schedule.h"
#include "sync/ledger/ledger.h"
#include "sync/local/link_folder.h"
#include "sync/local/relocate.h"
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

// `path` below `folder` as ledger text, or none when it is not inside it.
std::optional<std::string> path_inside(const stdfs::path& folder, const stdfs::path& path) {
  const stdfs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return std::nullopt;
  return utf8::to_valid_lossy(relative.string());
}

void record_removed(SyncEngine& engine, const UploadJob& job) {
  auto opened = engine.ledger();
  if (!opened) return;
  Ledger& ledger = **opened;
  const std::string text = utf8::to_valid_lossy(job.relative_path.string());
  // A path of a recursive link's tree is a row of the mirrored folder that holds it,
  // by its path in that folder; a folder that left takes its mirrored folders along.
  std::vector<SyncLink> units{SyncLink{}};
  units.front().folder_reference = job.folder_reference;
  stdfs::path absolute;
  if (auto link = engine.find_link(job.folder_reference)) {
    units = expand_link_units(engine.units, *link);
    absolute = stdfs::path(link->local_path) / job.relative_path;
  }
  const std::int64_t now = unix_now_secs();
  // The holds are durable, as the upload rows are: one lost to a power cut would fetch
  // every file that left again, beside the person's moved copy.
  for (const SyncLink& unit : units) {
    auto connection = sync_ledger_connection(ledger);
    if (!connection) break;
    std::optional<std::string> inside = unit.folder_reference == job.folder_reference
                                            ? std::optional<std::string>(text)
                                            : path_inside(unit.local_path, absolute);
    const bool unit_left =
        !inside && unit.folder_reference != job.folder_reference && path_inside(absolute, unit.local_path).has_value();
    if (unit_left) {
      auto all = ledger_execute_durably(
          **connection, "UPDATE entries SET moved_away_at = ?2 WHERE folder_reference = ?1 AND state = 'done'",
          {unit.folder_reference, now});
      if (all && *all > 0) {
        log::debug(kSyncLogTarget, "sync: {} file(s) of {} left with {}; holding their re-download", *all,
                   unit.folder_reference, text);
      }
      continue;
    }
    if (!inside) continue;
    auto changed = ledger_execute_durably(
        **connection,
        "UPDATE entries SET moved_away_at = ?3\n             WHERE folder_reference = ?1 AND local_rel_path = ?2 "
        "AND state = 'done'",
        {unit.folder_reference, *inside, now});
    if (changed && *changed > 0) {
      log::debug(kSyncLogTarget, "sync: {} left {}; holding its re-download", *inside, unit.folder_reference);
    }
    // A folder that left takes the files below it along: none of them is downloaded again.
    auto below = ledger_execute_durably(**connection,
                                        "UPDATE entries SET moved_away_at = ?3 WHERE folder_reference = ?1 AND state = "
                                        "'done' AND substr(local_rel_path, 1, length(?2) + 1) = ?2 || '/'",
                                        {unit.folder_reference, *inside, now});
    if (below && *below > 0) {
      log::debug(kSyncLogTarget, "sync: {} file(s) below {} left {}; holding their re-download", *below, *inside,
                 unit.folder_reference);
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

// A file of a mirrored folder whose content that folder's rows know: at its own path it
// is that folder's file; renamed within the folder (its old name gone), its row follows
// it. True when so: nothing is then uploaded (uploads from mirrored folders are refused).
bool settle_known_mirrored_file(SyncEngine& engine, Ledger& ledger, const SyncLink& link, const stdfs::path& relative) {
  if (!in_mirrored_subfolder(link.recursive, relative)) return false;
  const stdfs::path absolute = (stdfs::path(link.local_path) / relative).lexically_normal();
  std::optional<SyncLink> owner;
  for (SyncLink& unit : expand_link_units(engine.units, link)) {
    if (unit.folder_reference == link.folder_reference) continue;
    if (stdfs::path(unit.local_path).lexically_normal() == absolute.parent_path()) owner = std::move(unit);
  }
  if (!owner) return false;
  fs::FileSystem& files = *engine.services.files;
  auto info = lstat_below(link.local_path, absolute, files);
  if (!info || info->type != fs::FileType::Regular) return false;
  auto hash = stream_sha256_hex(link.local_path, absolute, files);
  if (!hash) return false;
  auto here = find_content_here(ledger, *hash, owner->folder_reference);
  if (!here || !*here) return false;
  const ContentMatchRow& row = **here;
  const std::string name = utf8::to_valid_lossy(absolute.filename().string());
  if (row.local_rel_path == name) return true;
  auto old_file = files.lstat(stdfs::path(owner->local_path) / row.local_rel_path);
  if (old_file && old_file->type == fs::FileType::Regular) return false;  // a copy
  if (auto moved = relocate_ledger_row(ledger, row.id, owner->folder_reference, name); !moved) {
    log::warn(kSyncLogTarget, "sync: could not follow the rename of {} in {}: {}", row.local_rel_path,
              owner->folder_reference, moved.error());
    return false;
  }
  log::info(kSyncLogTarget, "sync: {} renamed to {} in {}; its ledger row follows", row.local_rel_path, name,
            owner->folder_reference);
  return true;
}

// Counts a changed-file job as running for as long as it lives.
class RunningJob {
 public:
  RunningJob(SyncEngine& engine, std::string folder) : engine_(engine), folder_(std::move(folder)) {
    (void)engine_.running_upload_jobs.with_lock([&](auto& running) { ++running[folder_]; });
  }
  ~RunningJob() {
    (void)engine_.running_upload_jobs.with_lock([&](auto& running) {
      auto found = running.find(folder_);
      if (found != running.end() && --found->second == 0) running.erase(found);
    });
  }
  RunningJob(const RunningJob&) = delete;
  RunningJob& operator=(const RunningJob&) = delete;

 private:
  SyncEngine& engine_;
  std::string folder_;
};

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
  bool settled = false;
  co_await on_pool([&] { settled = settle_known_mirrored_file(engine, ledger, *link, job.relative_path); });
  if (settled) co_return;
  update_link_runtime(engine, link->folder_reference, LinkHealth::syncing());
  auto considered = co_await consider_local_upload(engine.services.transfer, ledger, *link, links, job.relative_path,
                                                   *engine.services.files);
  if (considered) {
    update_link_runtime(engine, link->folder_reference, LinkHealth::idle());
  } else {
    (void)handle_link_sync_error(engine, link->folder_reference, considered.error());
  }
  emit_sync_activity(engine, ledger);
}

// A change made during the start hold waits for it, however long; one that meets a session
// pause is dropped by `upload_changed`, giving its permit back (the run task's passes find the
// file again once the session is back).
asio::awaitable<void> wait_out_hold_then_upload(SyncEngine& engine, const UploadJob& job) {
  while (sync_on_hold()) {
    if (engine.tasks->stopping.load()) co_return;
    if (!engine.sync_enabled.load() || !engine.uploads_enabled.load()) co_return;
    if (auto link = engine.find_link(job.folder_reference); !link || link->paused) co_return;
    co_await engine.tasks->sleeper->sleep(std::chrono::seconds(1));
  }
  co_await upload_changed(engine, job);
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
    {
      // A change held here for a permit is work its link still has (the job counts itself
      // once it runs).
      RunningJob held(*engine, job->folder_reference);
      if (!permits->take()) break;
    }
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
  // The end sets `stopping` before it takes the thread under this lock: a thread stored
  // after that would never be joined, so one started that late is ended here (closing what
  // the end closes too, so the join never waits for the end's own steps).
  const auto keep = [&](EngineTasks::Dispatcher& dispatcher) {
    if (engine.tasks->stopping.load()) return false;
    dispatcher.permits = permits;
    dispatcher.thread.emplace(std::move(*started));
    return true;
  };
  if (!engine.tasks->dispatcher.with_lock(keep).value_or(false)) {
    engine.watch_sender.close_channel();
    permits->close();
    (void)started->join();
    return false;
  }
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
  {
    RunningJob running(engine, job.folder_reference);
    co_await wait_out_hold_then_upload(engine, job);
  }
  // The state goes out once the job has left the link's waiting count: sent from inside it,
  // the last job of a burst would leave the tray and the tabs saying "Syncing…" for good.
  if (!engine.tasks->stopping.load()) emit_sync_state_changed(engine);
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

Result<std::unordered_set<std::string>> query_tracked_local_paths(Ledger& ledger, const std::string& folder_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail("Could not query tracked paths: " + conn.error());
  auto rows = sqlite::query_rows<std::string>(
      **conn,
      "SELECT local_rel_path FROM entries WHERE folder_reference = ?1 AND local_rel_path IS NOT NULL "
      "AND (state IN ('done', 'pending', 'in_progress', 'evicted') OR (direction = 'up' AND state = 'failed'))",
      Params{folder_reference}, [](const sqlite::Statement& row) { return sqlite::row_get_text(row, 0); });
  if (!rows) return fail("Could not read tracked paths: " + rows.error());
  return std::unordered_set<std::string>(rows->begin(), rows->end());
}

namespace {

struct RefusedFile {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

// The folder's refused uploads by path, with the size and time they were judged at.
std::map<std::string, RefusedFile> query_refused_uploads(Ledger& ledger, const std::string& folder_reference) {
  std::map<std::string, RefusedFile> out;
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return out;
  auto rows = sqlite::query_rows<std::pair<std::string, RefusedFile>>(
      **conn,
      "SELECT local_rel_path, COALESCE(size, -1), COALESCE(mtime, -1) FROM entries WHERE folder_reference = ?1 "
      "AND direction = 'up' AND state = 'ignored' AND local_rel_path IS NOT NULL",
      Params{folder_reference}, [](const sqlite::Statement& row) -> Result<std::pair<std::string, RefusedFile>> {
        auto path = sqlite::row_get_text(row, 0);
        if (!path) return fail(std::move(path.error()));
        auto size = sqlite::row_get_int(row, 1);
        if (!size) return fail(std::move(size.error()));
        auto mtime = sqlite::row_get_int(row, 2);
        if (!mtime) return fail(std::move(mtime.error()));
        return std::pair{std::move(*path), RefusedFile{*size, *mtime}};
      });
  if (rows) out.insert(rows->begin(), rows->end());
  return out;
}

std::string_view occasion_text(RescanOccasion occasion) {
  switch (occasion) {
    case RescanOccasion::Activation:
      return "activation";
    case RescanOccasion::FullCheck:
      return "full check";
    case RescanOccasion::SyncNow:
      break;
  }
  return "sync now";
}

}  // namespace

void rescan_untracked_local_files(SyncEngine& engine, const std::string& folder_reference, RescanOccasion occasion) {
  if (!engine.uploads_enabled.load()) return;
  Ledger* ledger = engine.ledger_slot.get();
  if (ledger == nullptr) return;
  auto link = engine.find_link(folder_reference);
  if (!link) return;
  auto tracked = query_tracked_local_paths(*ledger, folder_reference);
  // Unread is not "nothing tracked": every synced file would be offered for upload.
  if (!tracked) {
    const auto level = is_ledger_stop_error(tracked.error()) ? log::Level::Info : log::Level::Warn;
    if (log::enabled(level, kSyncLogTarget)) {
      log::write(level, kSyncLogTarget,
                 fmt::format("sync: {} on {}: not looking for local files to upload: {}", occasion_text(occasion),
                             folder_reference, tracked.error()));
    }
    return;
  }
  const std::unordered_set<std::string> known = std::move(*tracked);
  const std::map<std::string, RefusedFile> refused = occasion == RescanOccasion::SyncNow
                                                         ? std::map<std::string, RefusedFile>{}
                                                         : query_refused_uploads(*ledger, folder_reference);
  // Refused once and unchanged since: not offered again.
  const auto refused_as_it_is = [&refused](const std::string& text, const fs::FileInfo& info) {
    auto judged = refused.find(text);
    return judged != refused.end() && judged->second.size == static_cast<std::int64_t>(info.size) &&
           judged->second.mtime == std::max<std::int64_t>(0, info.modified.tv_sec);
  };

  std::vector<std::string> names;
  auto listing = engine.services.files->list_folder_info(link->local_path);
  if (listing) {
    for (const fs::FolderEntryInfo& entry : *listing) {
      const stdfs::path name(entry.name);
      if (is_ignored_sync_name(name)) continue;
      // Not followed: a symbolic link is neither offered nor looked through.
      if (entry.info.type == fs::FileType::Folder || entry.info.type == fs::FileType::Link) continue;
      std::string text = utf8::to_valid_lossy(name.native());
      if (known.contains(text)) continue;
      if (refused_as_it_is(text, entry.info)) continue;
      names.push_back(std::move(text));
    }
  }
  // A recursive link's mirrored folders: a file renamed in one while the program was not
  // running is offered by its path below the link, so that its row follows it (as the
  // watcher's event would have made it) instead of the next full check fetching it again
  // under its old name beside it.
  if (link->recursive) {
    const stdfs::path root(link->local_path);
    for (const SyncLink& unit : expand_link_units(engine.units, *link)) {
      if (unit.folder_reference == link->folder_reference) continue;
      const stdfs::path below = stdfs::path(unit.local_path).lexically_relative(root);
      if (below.empty() || *below.begin() == "..") continue;
      auto unit_tracked = query_tracked_local_paths(*ledger, unit.folder_reference);
      if (!unit_tracked) continue;
      auto unit_listing = engine.services.files->list_folder_info(unit.local_path);
      if (!unit_listing) continue;
      for (const fs::FolderEntryInfo& entry : *unit_listing) {
        const stdfs::path name(entry.name);
        if (is_ignored_sync_name(name) || entry.info.type != fs::FileType::Regular) continue;
        std::string own = utf8::to_valid_lossy(name.native());
        if (unit_tracked->contains(own)) continue;
        std::string text = utf8::to_valid_lossy((below / name).generic_string());
        if (known.contains(text)) continue;
        if (refused_as_it_is(text, entry.info)) continue;
        names.push_back(std::move(text));
      }
    }
  }
  if (names.empty()) return;
  std::sort(names.begin(), names.end());
  log::info(kSyncLogTarget, "sync: {} on {}: offering {} local file(s) not in the project", occasion_text(occasion),
            folder_reference, names.size());
  for (const std::string& name : names) {
    (void)engine.watch_sender.send(WatchMessage{folder_reference, stdfs::path(name), WatchKind::Changed});
  }
}

std::uint64_t local_changes_waiting(SyncEngine& engine, const std::string& folder_reference) {
  std::uint64_t count = engine.watch_sender.queued_changes(folder_reference);
  count += engine.running_upload_jobs
               .with_lock([&](const std::map<std::string, std::size_t>& running) {
                 auto found = running.find(folder_reference);
                 return found == running.end() ? std::size_t{0} : found->second;
               })
               .value_or(0);
  count +=
      engine.watchers
          .with_lock([&](const Watchers& table) {
            auto found = table.watchers.find(folder_reference);
            return found == table.watchers.end() || !found->second ? std::size_t{0} : found->second->pending_count();
          })
          .value_or(0);
  return count;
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
