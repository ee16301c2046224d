/*
 * Adds a sync link, and pauses or resumes an existing one. Adding checks the paths before it asks
 * for the engine, then drops overlapping links whose folders are gone, saves the new list, makes
 * the local folder and schedules activation. Both commands edit the list under the lock of
 * engine.links and put a backup back when saving fails. Watchers, link state and activation are
 * handled after that lock is released, so a refused save leaves them as they were.
 */
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/file_system.h"
#include "base/log/log.h"
#include "sync/commands/destination.h"
#include "sync/commands/link_commands.h"
#include "sync/commands/link_ops.h"
#include "sync/engine/link_identity.h"
#include "sync/engine/link_path_validation.h"
#include "sync/engine/link_work.h"
#include "sync/ledger/ledger_meta.h"

namespace tessaran::sync {

namespace {

// Copied out of the list because the cleanup runs later, when the entry has left the list and the
// lock is released.
struct Displaced {
  std::string folder_reference;
  std::string local_path;
};

// Asks the owner lookup first and then the owner noted in the ledger. Without an open ledger, or
// when the note cannot be read, the answer rests on the lookup alone.
bool synced_inside_another_link(SyncEngine& engine, const std::string& folder_reference) {
  if (lookup_folder_owner(engine, folder_reference)) return true;
  Ledger* ledger = engine.ledger_slot.get();
  if (ledger == nullptr) return false;
  auto owner = get_meta_value(*ledger, folder_meta_key(folder_reference, meta_key::kSubtreeOwner));
  return owner && owner->has_value();
}

LinkStatus starting_status(SyncLink link) {
  LinkStatus status;
  status.link = std::move(link);
  status.health = LinkHealth::starting();
  return status;
}

}  // namespace

Result<std::string> add_sync_link(const framework::App& app, const AddLinkRequest& request) {
  const std::string parent = trim_parent_text(request.local_parent_path);
  if (parent.empty()) return fail("Choose the folder on this computer where this should sync.");
  if (auto checked = check_link_parent_folder(parent); !checked) return fail(checked.error());
  // Equal references mean the project itself is linked, so the path gets no second part. With
  // parent "/home/a/Sync", project "Site" and folder "Docs", and names that need no change, the
  // result is "/home/a/Sync/Site" for the root and "/home/a/Sync/Site/Docs" otherwise.
  const bool project_root = request.folder_reference == request.project_reference;
  const std::string folder = link_folder_path(parent, request.project_name, request.folder_name, project_root);
  // The parent was checked before the two names were joined to it, so the finished path is tested
  // again before the disk is read there.
  if (auto inside = ensure_link_path_inside(parent, folder); !inside) return fail(inside.error());
  if (auto usable = check_link_destination(folder, request.allow_existing.value_or(false)); !usable) {
    return fail(usable.error());
  }

  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  SyncEngine& engine = **engine_or;

  SyncLink link;
  link.folder_reference = request.folder_reference;
  link.folder_name = request.folder_name;
  link.project_reference = request.project_reference;
  link.project_name = request.project_name;
  if (engine.services.signed_in_user_id) link.owner_user_id = engine.services.signed_in_user_id();
  link.local_path = folder;
  link.created_at = unix_now_secs();
  link.recursive = request.recursive;
  // Zero counts as no limit given, and link.max_bytes keeps its default.
  if (request.max_bytes && *request.max_bytes > 0) link.max_bytes = request.max_bytes;
  if (request.filters) link.filters = *request.filters;

  (void)engine.ledger();
  // The ledger() call above is there to open the ledger, because the check reads only a ledger
  // that is already in the slot. Failing to open it does not stop the add.
  if (synced_inside_another_link(engine, link.folder_reference)) {
    return fail(fmt::format("\"{}\" is already synced inside another link. Remove that link before adding it again.",
                            link.folder_name));
  }

  std::vector<std::string> gone;
  {
    auto held = engine.links.lock();
    if (!held) return fail(std::string(kEngineUnavailableText));
    std::vector<SyncLink>& links = **held;
    // The references collected here decide which links the next block drops. The lock is taken
    // anew there, so that block filters the list as it stands by then.
    gone = record_link_paths(links, folder, std::nullopt);
  }

  std::vector<Displaced> displaced;
  {
    auto held = engine.links.lock();
    if (!held) return fail(std::string(kEngineUnavailableText));
    std::vector<SyncLink>& links = **held;
    std::vector<SyncLink> backup = links;
    // The new list is built apart from `links`, so the refusals below can return without undoing
    // anything.
    std::vector<SyncLink> remaining;
    for (const SyncLink& each : links) {
      if (refs_contain_link(gone, each)) {
        displaced.push_back({each.folder_reference, each.local_path});
      } else {
        remaining.push_back(each);
      }
    }
    // Only the links that stay are searched. A link to the same remote folder whose local folder
    // is gone was sorted out above and does not block adding it again.
    for (const SyncLink& each : remaining) {
      if (each.folder_reference == link.folder_reference) {
        return fail(fmt::format(
            "\"{}\" is already linked (as \"{}\" in this app). Remove the existing link before adding it again.",
            link.folder_name, each.folder_name));
      }
    }
    auto checked = validate_link_path(remaining, folder, std::nullopt);
    if (!checked) return fail(checked.error());
    for (const std::string& warning : *checked) log::warn(kCommandsLogTarget, "sync: {}", warning);
    remaining.push_back(link);
    links = std::move(remaining);
    // The list in memory is already replaced here. Restoring the backup on failure keeps memory
    // from showing a link that was not saved.
    if (auto saved = save_sync_links(engine, links); !saved) {
      links = std::move(backup);
      return fail(saved.error());
    }
  }

  // Must come after the save and before the identity and activation steps. A dropped link may have
  // the same folder reference as the new one, and these calls go by that reference, so a later
  // cleanup could hit the new link.
  for (const Displaced& old : displaced) {
    log::info(kCommandsLogTarget, "sync: dropped the gone overlapping link {} before adding {}", old.folder_reference,
              link.folder_name);
    stop_link_watcher(engine, old.folder_reference);
    forget_link_state(engine, old.folder_reference, old.local_path);
  }

  fs::FileSystem& files = *engine.services.files;
  // An existing folder is used as it is. A failed stat also leads to the attempt to create it,
  // whose error is then the one reported.
  if (auto info = files.stat(folder); !info || info->type != fs::FileType::Folder) {
    if (auto made = fs::make_folders(files, folder); !made) {
      std::string text = fmt::format("Could not create the local folder \"{}\": {}", folder, made.error().message());
      auto held = engine.links.lock();
      if (!held) return fail(std::string(kEngineUnavailableText));
      std::vector<SyncLink>& links = **held;
      // The link was saved before its folder existed, so a failure here has to take it out again.
      // Links dropped earlier are not brought back.
      if (auto removed = remove_sync_link_and_save(engine, links, link.folder_reference); !removed) {
        // The link cannot stay without its folder: it leaves memory, and the run task
        // writes the file again.
        std::erase_if(links, [&](const SyncLink& each) { return each.folder_reference == link.folder_reference; });
        engine.links_dirty.store(true);
        text += fmt::format("; {}", removed.error());
      }
      return fail(std::move(text));
    }
  }

  // The folder linked is this one from now on.
  if (auto taken = take_link_folder_identity(engine, link.folder_reference); !taken) {
    // Only a warning: the link is saved and its folder exists, so the add goes on.
    log::warn(kCommandsLogTarget, "sync: could not take the identity of {}: {}", folder, taken.error());
  }
  schedule_link_activation(app, engine, LinkChange::activate(link));
  auto status = find_link_status(engine, link.folder_reference);
  // When no status is found for the link, the reply is built from the local copy and reports it as
  // starting.
  auto json = link_status_to_json(status ? *status : starting_status(link));
  if (!json) return fail(json.error());
  return *json;
}

// Setting the value the link already has is not skipped: the list is saved and the change
// scheduled once more.
Result<void> set_sync_link_paused(const framework::App& app, const std::string& folder_reference, bool paused) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  SyncEngine& engine = **engine_or;
  LinkChange change;
  {
    auto held = engine.links.lock();
    if (!held) return fail(std::string(kEngineUnavailableText));
    std::vector<SyncLink>& links = **held;
    std::vector<SyncLink> backup = links;
    auto found = std::find_if(links.begin(), links.end(),
                              [&](const SyncLink& link) { return link.folder_reference == folder_reference; });
    if (found == links.end()) return fail(std::string(kLinkGoneText));
    found->paused = paused;
    // Built while the lock is held, because `found` points into the list. It is scheduled only
    // after the save succeeded, so a failed save changes nothing in the running engine.
    change = paused ? LinkChange::stopped(folder_reference) : LinkChange::activate(*found);
    if (auto saved = save_sync_links(engine, links); !saved) {
      links = std::move(backup);
      return fail(saved.error());
    }
  }
  schedule_link_activation(app, engine, std::move(change));
  return {};
}

}  // namespace tessaran::sync
