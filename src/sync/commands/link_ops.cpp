/*
 * Carries out the steps the link commands share, from writing the link list to starting an
 * activation pass and wiping what is held about a removed link. The list is saved first, under the
 * links lock that the caller holds; watcher, runtime and ledger work follows once that lock is
 * free. Activation passes run on the blocking pool, while health changes and state events made
 * here come from the calling thread. With sync switched off, an activation only marks the link as
 * paused.
 */
#include "sync/commands/link_ops.h"

#include <algorithm>
#include <set>

#include "base/log/log.h"
#include "base/runtime.h"
#include "sync/engine/activation.h"
#include "sync/engine/link_work.h"
#include "sync/engine/links_file.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/local/link_folder.h"

namespace tessaran::sync {

Result<SyncEngine*> engine_guard_or_error(const framework::App& app) {
  // A null state becomes an error, so a successful result holds a pointer that callers can
  // dereference.
  auto* engine = app.try_state<SyncEngine>();
  if (engine == nullptr) return fail(std::string(kEngineUnavailableText));
  return engine;
}

Result<void> save_sync_links(SyncEngine& engine, const std::vector<SyncLink>& links) {
  auto dir = engine.services.app_data_dir();
  if (!dir) return fail(fmt::format("Could not write the sync links: {}", dir.error()));
  // If the write fails, links_dirty keeps the value it had, and putting the list back is up to the
  // caller.
  auto written = write_sync_links(sync_links_path(*dir), links, *engine.services.files);
  // The list written is the list kept (callers hold the links lock), so the file is current.
  if (written) engine.links_dirty.store(false);
  return written;
}

Result<void> remove_sync_link_and_save(SyncEngine& engine, std::vector<SyncLink>& links,
                                       const std::string& folder_reference) {
  std::vector<SyncLink> backup = links;
  // With no match the unchanged list is still written, and the call succeeds if that write does.
  std::erase_if(links, [&](const SyncLink& link) { return link.folder_reference == folder_reference; });
  if (auto saved = save_sync_links(engine, links); !saved) {
    links = std::move(backup);
    return saved;
  }
  return {};
}

void schedule_link_activation(const framework::App& app, SyncEngine& engine, LinkChange change) {
  // A stop is carried out whether or not sync is on. The health is set before the event goes out,
  // so the event reports the link as paused.
  if (auto* stopped = std::get_if<LinkChange::Stopped>(&change.change)) {
    stop_link_watcher(engine, stopped->folder_reference);
    update_link_runtime(engine, stopped->folder_reference, LinkHealth::paused());
    emit_sync_state_changed(engine);
    return;
  }
  auto* link = std::get_if<SyncLink>(&change.change);
  // LinkChange::none() ends here, with no health change and no event.
  if (link == nullptr) return;
  if (engine.sync_enabled.load()) {
    // The health and the event come before the task starts. They also need the reference, which is
    // gone once the link has been moved into the task.
    update_link_runtime(engine, link->folder_reference, LinkHealth::syncing());
    emit_sync_state_changed(engine);
    run_link_activation_task(app, std::move(*link));
    return;
  }
  update_link_runtime(engine, link->folder_reference, LinkHealth::paused());
  emit_sync_state_changed(engine);
}

std::optional<LinkStatus> find_link_status(SyncEngine& engine, const std::string& folder_reference) {
  // Each call builds the statuses of the whole list to give back one of them.
  for (LinkStatus& status : build_link_statuses(engine)) {
    if (status.link.folder_reference == folder_reference) return std::move(status);
  }
  return std::nullopt;
}

void restore_folder_look(SyncEngine& engine, const std::string& folder_reference) {
  // No icon file is written on Linux; the record alone decides the next repaint.
  (void)engine.runtime.with_lock([&](RuntimeTable& runtime) {
    auto found = runtime.find(folder_reference);
    if (found != runtime.end()) found->second.painted_appearance.reset();
  });
}

void forget_link_state(SyncEngine& engine, const std::string& folder_reference,
                       const std::optional<std::string>& local_path) {
  // Without a path, the painted look and the expected folder are left as they are.
  if (local_path) {
    restore_folder_look(engine, folder_reference);
    expect_link_folder(*local_path, std::nullopt);
  }
  auto ledger = engine.ledger();

  // Moved out before the table entry is erased, because the units' references are needed below to
  // find the subfolders, after the lock is released.
  std::vector<SyncLink> units;
  (void)engine.units.with_lock([&](auto& table) {
    auto found = table.find(folder_reference);
    if (found == table.end()) return;
    units = std::move(found->second);
    table.erase(found);
  });
  (void)engine.remote_paths.with_lock([&](auto& table) { table.erase(folder_reference); });
  (void)engine.subtree_owners.with_lock([&](std::map<std::string, std::string>& owners) {
    // The map goes from a folder to its owner, so this link's subfolders are found by value, not
    // by key.
    std::erase_if(owners, [&](const auto& entry) { return entry.second == folder_reference; });
  });

  // Subfolders are gathered from the units in memory and from the ledger's owner records; one
  // named by both is kept once.
  std::vector<std::string> related;
  for (const SyncLink& unit : units) {
    if (unit.folder_reference != folder_reference &&
        std::find(related.begin(), related.end(), unit.folder_reference) == related.end()) {
      related.push_back(unit.folder_reference);
    }
  }
  if (ledger) {
    if (auto owned = query_subtree_owners(**ledger, folder_reference)) {
      for (std::string& folder : *owned) {
        if (std::find(related.begin(), related.end(), folder) == related.end()) related.push_back(std::move(folder));
      }
    }
  }

  std::set<std::string> linked;
  // The removed link has already left the list, so what remains here are the folders that are
  // links in their own right.
  for (const SyncLink& link : copy_sync_links(engine)) linked.insert(link.folder_reference);

  if (ledger) {
    if (auto forgotten = forget_folder_rows(**ledger, folder_reference); !forgotten) {
      log::warn(kCommandsLogTarget, "sync: could not forget ledger state for {}: {}", folder_reference,
                forgotten.error());
    }
    for (const std::string& folder : related) {
      // A subfolder with its own link loses only its owner mark. If A owned B and C, and C is also
      // a link, the rows of A and B go and those of C stay.
      if (linked.contains(folder)) {
        if (auto cleared = clear_subtree_owner(**ledger, folder); !cleared) {
          log::warn(kCommandsLogTarget, "sync: could not clear subtree owner for still-linked {}: {}", folder,
                    cleared.error());
        }
      } else if (auto forgotten = forget_folder_rows(**ledger, folder); !forgotten) {
        log::warn(kCommandsLogTarget, "sync: could not forget ledger state for {}: {}", folder, forgotten.error());
      }
    }
  }

  (void)engine.runtime.with_lock([&](RuntimeTable& runtime) {
    runtime.erase(folder_reference);
    // Worked out after the erase, from the links that remain, so the engine-wide flag drops when
    // the removed link was the last one low on disk.
    const bool any_low =
        std::any_of(runtime.begin(), runtime.end(), [](const auto& entry) { return entry.second.low_on_disk; });
    engine.low_disk.exchange(any_low);
  });
}

void run_link_activation_task(const framework::App& app, SyncLink link) {
  // The task holds the application, and with it the engine, until the pass ends.
  (void)runtime::global().spawn_blocking([app, link = std::move(link)]() mutable {
    // Looked up again inside the task, which holds a copy of the application rather than a
    // reference to the engine.
    auto* engine = app.try_state<SyncEngine>();
    if (engine == nullptr) return;
    activate_link(*engine, std::move(link));
  });
}

void reactivate_link(const framework::App& app, SyncLink link) {
  auto* engine = app.try_state<SyncEngine>();
  if (engine == nullptr) return;
  // Unlike schedule_link_activation, this sets no syncing health and sends no event before the
  // pass starts.
  if (engine->sync_enabled.load()) return run_link_activation_task(app, std::move(link));
  update_link_runtime(*engine, link.folder_reference, LinkHealth::paused());
  emit_sync_state_changed(*engine);
}

std::optional<std::string> link_local_folder(SyncEngine& engine, const std::string& folder_reference) {
  if (auto link = engine.find_link(folder_reference)) return link->local_path;
  auto owner_reference = lookup_folder_owner(engine, folder_reference);
  if (!owner_reference) return std::nullopt;
  auto owner = engine.find_link(*owner_reference);
  if (!owner) return std::nullopt;
  // The owner's units are searched for the folder's own path. When none matches, the answer is the
  // owner's top folder, so a result can be wider than the folder asked for.
  for (const SyncLink& unit : expand_link_units(engine.units, *owner)) {
    if (unit.folder_reference == folder_reference) return unit.local_path;
  }
  return owner->local_path;
}

}  // namespace tessaran::sync
