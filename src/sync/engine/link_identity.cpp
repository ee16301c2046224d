/*
 * Compares the folder now at a link's path with the identity stored for the link, so that work
 * goes on only in the same folder. check_link_folder compares, and stores an identity that is new;
 * hold_if_folder_replaced puts its failure text into the link's health and also compares it with
 * the text already shown. take_link_folder_identity makes no comparison and adopts the folder it
 * finds. Storing goes through store_identity, which holds the links lock while it changes and
 * writes them.
 */
#include "sync/engine/link_identity.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "base/log/log.h"
#include "sync/engine/cycle.h"
#include "sync/engine/renames.h"
#include "sync/engine/schedule.h"
#include "sync/local/link_folder.h"

namespace tessaran::sync {

namespace {

namespace stdfs = std::filesystem;

// Stores `identity` as the link's (when its folder is still at `local_path`) and writes
// the links when it changed.
Result<void> store_identity(SyncEngine& engine, const std::string& folder_reference, const std::string& local_path,
                            const LinkedFolderId& identity) {
  auto held = engine.links.lock();
  if (!held) return fail(std::string(kLinksPoisoned));
  std::vector<SyncLink>& links = **held;
  for (SyncLink& each : links) {
    // The path is compared as well: the identity was read outside this lock, and a link moved
    // since then must not receive the old folder's.
    if (each.folder_reference != folder_reference || !same_path(each.local_path, local_path)) continue;
    if (each.folder_identity == identity) return {};
    each.folder_identity = identity;
    // A failed write leaves the links dirty: the run task writes them again.
    return persist_sync_links_locked(engine, links);
  }
  // No match means the link was removed or moved in the meantime, which is no error here.
  return {};
}

}  // namespace

Result<void> check_link_folder(SyncEngine& engine, const SyncLink& given) {
  // The stored link: a pass's copy may predate the identity's first taking.
  const std::optional<SyncLink> stored = engine.find_link(given.folder_reference);
  const SyncLink& link = stored ? *stored : given;
  const stdfs::path root(link.local_path);
  fs::FileSystem& files = *engine.services.files;
  auto found = link_folder_identity(root, files);
  if (!found) {
    if (is_link_folder_moved(found.error())) {
      if (link.folder_identity) expect_link_folder(root, link.folder_identity);
      return fail(link_folder_moved_text(root));
    }
    if (found.error() == std::errc::no_such_file_or_directory) {
      return fail(fmt::format(fmt::runtime(kMissingFolderText), link.local_path));
    }
    return fail(fmt::format("Could not open the local folder \"{}\": {}", link.local_path, found.error().message()));
  }
  if (link.folder_identity && !same_folder(*link.folder_identity, *found)) {
    expect_link_folder(root, link.folder_identity);
    return fail(link_folder_moved_text(root));
  }
  // An empty optional is unequal to any value, so this covers the first taking as well as a
  // changed identity that same_folder still accepts.
  if (link.folder_identity != *found) {
    if (link.folder_identity) {
      log::info(kSyncLogTarget, "sync: the volume of {} has a new device number; keeping the folder", link.local_path);
    }
    // A failed store is only logged; the identity found is still expected below and the check goes
    // on.
    if (auto stored_now = store_identity(engine, link.folder_reference, link.local_path, *found); !stored_now) {
      log::warn(kSyncLogTarget, "sync: could not store the identity of {}: {}", link.local_path, stored_now.error());
    }
  }
  expect_link_folder(root, *found);
  // Every name below the folder is opened through openat2: a system that refuses it would
  // fail each file alone, so the link says it once here instead.
  auto probe = open_below(root, root, fs::OpenMode{O_PATH | O_DIRECTORY, 0}, files);
  if (!probe && is_unsafe_opening_refused(probe.error())) return fail(unsafe_opening_text(root));
  if (!probe && is_link_folder_moved(probe.error())) return fail(link_folder_moved_text(root));
  return {};
}

bool hold_if_folder_replaced(SyncEngine& engine, const SyncLink& link) {
  auto checked = check_link_folder(engine, link);
  if (checked) return true;
  const std::string& folder = link.folder_reference;
  // Must come before update_link_runtime replaces the shown text: a failure the link already shows
  // is not logged again.
  if (current_link_health(engine, folder).error_text() != checked.error()) {
    log::warn(kSyncLogTarget, "sync: holding {}: {}", folder, checked.error());
  }
  stop_link_watcher(engine, folder);
  update_link_runtime(engine, folder, LinkHealth::error(checked.error()));
  emit_sync_state_changed(engine);
  return false;
}

Result<void> take_link_folder_identity(SyncEngine& engine, const std::string& folder_reference) {
  const std::optional<SyncLink> link = engine.find_link(folder_reference);
  if (!link) return {};
  auto found = link_folder_identity(link->local_path, *engine.services.files);
  if (!found) {
    if (is_link_folder_moved(found.error())) return fail(link_folder_moved_text(link->local_path));
    return fail(fmt::format("Could not open the local folder \"{}\": {}", link->local_path, found.error().message()));
  }
  // Expected before it is stored, so a failed write still leaves the new folder as the expected
  // one.
  expect_link_folder(link->local_path, *found);
  return store_identity(engine, folder_reference, link->local_path, *found);
}

}  // namespace tessaran::sync
