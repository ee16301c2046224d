/*
 * Stores a link's new filters and, when they let through more than the old ones, makes the engine
 * look again at what was turned away. set_sync_link_filters normalizes the request, saves the link
 * list under the links lock and then copies the filters to the link's units. Only when
 * is_filter_relaxation finds a widening does it go on to the ledger, where ignored download rows
 * and watermarks are deleted for the folder and its subtree. Ignored upload rows are read, not
 * deleted, and become messages on the engine's watch channel. Failures after the save are logged,
 * and the command still succeeds.
 */
#include "sync/commands/link_filters.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/path_safety.h"
#include "sync/commands/link_ops.h"
#include "sync/engine/units.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/reconcile/down_entry_ops.h"

namespace tessaran::sync {

namespace {

// Sorting comes before std::unique, which drops only neighbouring repeats. For example {5, 0, 3,
// 5, -1} becomes {5, 3, 5}, then {3, 5, 5}, then {3, 5}.
std::vector<std::int64_t> normalize_ids(std::vector<std::int64_t> ids) {
  std::erase_if(ids, [](std::int64_t id) { return id <= 0; });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The restrict flag with an empty list counts as a filter too, and against it any id is new. Going
// from {1, 2} to {2} gives false, to {2, 3} gives true because of the 3, and to no filter at all
// gives true. With no filter before, nothing can be wider, so the answer is false.
bool id_filter_relaxed(const std::vector<std::int64_t>& before_ids, bool before_restrict,
                       const std::vector<std::int64_t>& after_ids, bool after_restrict) {
  const bool before_on = before_restrict || !before_ids.empty();
  if (!before_on) return false;
  const bool after_on = after_restrict || !after_ids.empty();
  if (!after_on) return true;
  return std::any_of(after_ids.begin(), after_ids.end(), [&](std::int64_t id) {
    return std::find(before_ids.begin(), before_ids.end(), id) == before_ids.end();
  });
}

}  // namespace

SyncFilters normalize_sync_filters(SyncFilters filters) {
  // An unset optional never equals a plain value, so only a stored 0 is reset here.
  if (filters.max_file_bytes == std::uint64_t{0}) filters.max_file_bytes.reset();
  filters.status_ids = normalize_ids(std::move(filters.status_ids));
  filters.tag_ids = normalize_ids(std::move(filters.tag_ids));
  return filters;
}

bool is_filter_relaxation(const SyncFilters& before, const SyncFilters& after) {
  // A kind counts only when it goes from off to on. One such switch is enough, even if another
  // kind is turned off in the same change.
  const bool kinds = (!before.images && after.images) || (!before.video && after.video) ||
                     (!before.audio && after.audio) || (!before.models && after.models) ||
                     (!before.designs && after.designs);
  // With no old limit there is nothing to raise. From 100 to 200 or to no limit is a relaxation;
  // from 100 to 50, or staying at 100, is not.
  const bool size = before.max_file_bytes && (!after.max_file_bytes || *after.max_file_bytes > *before.max_file_bytes);
  // The last two flags restrict, so they count the other way round from the kinds: going from on
  // to off is the relaxation.
  return kinds || size ||
         id_filter_relaxed(before.status_ids, before.restrict_statuses, after.status_ids, after.restrict_statuses) ||
         id_filter_relaxed(before.tag_ids, before.restrict_tags, after.tag_ids, after.restrict_tags) ||
         (before.liked_only && !after.liked_only) || (before.exclude_uploads && !after.exclude_uploads);
}

Result<void> clear_folder_watermark(Ledger& ledger, std::string_view folder_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(conn.error());
  // Deleting a key that has no row is no error in SQL, so a folder without a watermark counts as
  // cleared.
  if (auto deleted = ledger_execute(**conn, "DELETE FROM meta WHERE key = ?1",
                                    {folder_meta_key(folder_reference, meta_key::kCreationDateStart)});
      !deleted) {
    return fail(fmt::format("Could not clear the watermark for \"{}\": {}", folder_reference, deleted.error()));
  }
  return {};
}

Result<std::uint64_t> forget_ignored_entries(Ledger& ledger, std::string_view folder_reference) {
  // The folder itself leads the list, and the search below keeps a folder from being handled twice
  // if the ledger names it again.
  std::vector<std::string> folders{std::string(folder_reference)};
  auto owned = query_subtree_owners(ledger, folder_reference);
  if (!owned) return fail(owned.error());
  for (std::string& folder : *owned) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  // The generation is raised for folder_reference alone, not for its subtree folders. If a delete
  // below fails, the raised number stays and the caller gets the error instead of a total.
  auto generation = read_rescan_generation(ledger, folder_reference);
  if (!generation) return fail(generation.error());
  if (auto raised = set_meta_value(ledger, folder_meta_key(folder_reference, meta_key::kRescanGeneration),
                                   std::to_string(*generation + 1));
      !raised) {
    return fail(raised.error());
  }
  std::uint64_t total = 0;
  for (const std::string& folder : folders) {
    {
      // The block ends this connection handle before clear_folder_watermark asks the ledger for
      // its own.
      auto conn = sync_ledger_connection(ledger);
      if (!conn) return fail(conn.error());
      auto deleted = ledger_execute(**conn,
                                    "DELETE FROM entries\n"
                                    "             WHERE folder_reference = ?1 AND direction = 'down' AND state = "
                                    "'ignored'",
                                    {folder});
      if (!deleted)
        return fail(fmt::format("Could not forget ignored entries for \"{}\": {}", folder, deleted.error()));
      // A negative count would turn into a huge unsigned number, so it is added as 0.
      total += static_cast<std::uint64_t>(std::max<std::int64_t>(*deleted, 0));
    }
    // A failure ends the loop, so the folders after this one keep their rows and watermarks.
    if (auto cleared = clear_folder_watermark(ledger, folder); !cleared) return fail(cleared.error());
  }
  return total;
}

Result<std::vector<std::optional<std::string>>> query_ignored_uploads(Ledger& ledger,
                                                                      std::string_view folder_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(conn.error());
  // The path is read by position below: local_rel_path is column 4, counting from 0, so this
  // column order and that index must change together.
  auto stmt = (**conn).prepare_cached(
      "SELECT id, folder_reference, family_uuid, creation_sqid, local_rel_path, size, mtime, content_hash, state, "
      "created_at, updated_at FROM entries\n"
      "                 WHERE folder_reference = ?1 AND direction = 'up' AND state = 'ignored'\n"
      "                 ORDER BY created_at ASC");
  if (!stmt) return fail(fmt::format("Could not query ignored uploads: {}", stmt.error()));
  if (auto bound = stmt->bind({std::string(folder_reference)}); !bound) {
    return fail(fmt::format("Could not query ignored uploads: {}", bound.error()));
  }
  std::vector<std::optional<std::string>> paths;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(fmt::format("Could not query ignored uploads: {}", more.error()));
    // A false step means the rows have run out, and this is the one exit that gives a list.
    if (!*more) return paths;
    // A NULL path stays in the list as an empty optional, which rejected_upload_events passes
    // over.
    auto path = row_get_optional_text(*stmt, 4);
    if (!path) return fail(fmt::format("Could not read ignored uploads: {}", path.error()));
    paths.push_back(std::move(*path));
  }
}

std::vector<WatchMessage> rejected_upload_events(const std::vector<std::optional<std::string>>& paths,
                                                 const SyncLink& link) {
  std::vector<WatchMessage> events;
  for (const auto& path : paths) {
    if (!path) continue;
    const std::filesystem::path relative(*path);
    // In a recursive link "a.jpg" goes on and "sub/a.jpg" is passed over; in any other link both
    // go on to the checks below.
    if (link.recursive && relative.has_parent_path()) continue;
    // Ledger text never leads out of the link's folder.
    auto file = join_inside(link.local_path, *path);
    if (!file) continue;
    std::error_code error;
    // symlink_status looks at the entry itself, so a symbolic link is skipped even when it points
    // to a regular file. With the error code given, a missing file fails the test instead of
    // throwing.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(*file, error))) continue;
    // The message carries the path relative to the link's folder, not the joined path used for the
    // checks.
    events.push_back(WatchMessage{link.folder_reference, relative, WatchKind::Changed});
  }
  return events;
}

Result<void> set_sync_link_filters(const framework::App& app, const std::string& folder_reference,
                                   const SyncFilters& filters) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  SyncEngine& engine = **engine_or;
  const SyncFilters wanted = normalize_sync_filters(filters);
  SyncFilters old;
  {
    auto held = engine.links.lock();
    if (!held) return fail(std::string(kEngineUnavailableText));
    std::vector<SyncLink>& links = **held;
    auto found = std::find_if(links.begin(), links.end(),
                              [&](const SyncLink& link) { return link.folder_reference == folder_reference; });
    if (found == links.end()) return fail(std::string(kLinkGoneText));
    // Taken before the change, so that a failed write can put the list in memory back. The lock is
    // held from the lookup to the save, so no other holder of it meets unsaved filters.
    std::vector<SyncLink> backup = links;
    old = found->filters;
    found->filters = wanted;
    if (auto saved = save_sync_links(engine, links); !saved) {
      links = std::move(backup);
      return fail(saved.error());
    }
  }
  (void)engine.units.with_lock([&](auto& table) {
    // Units are SyncLink values with filters of their own, so they need the new ones as well. A
    // link without an entry in the table has nothing to update.
    if (auto units = table.find(folder_reference); units != table.end()) {
      for (SyncLink& unit : units->second) unit.filters = wanted;
    }
  });
  // Equal or narrower filters skip the ledger work and go straight to the state event.
  if (is_filter_relaxation(old, wanted)) {
    auto ledger = engine.ledger();
    Result<std::uint64_t> forgotten =
        ledger ? forget_ignored_entries(**ledger, folder_reference) : Result<std::uint64_t>(fail(ledger.error()));
    if (!forgotten) {
      log::warn(kCommandsLogTarget, "sync: could not re-evaluate ignored files after filter change on {}: {}",
                folder_reference, forgotten.error());
    } else {
      log::info(kSyncLogTarget,
                "sync: filter relaxation on {}: forgot {} ignored row(s) and cleared watermarks for a re-list",
                folder_reference, *forgotten);
      // The forgetting above deletes only down rows, so the ignored up rows are still there to
      // read. With uploads switched off nothing is offered.
      if (auto link = engine.find_link(folder_reference); link && engine.uploads_enabled.load()) {
        auto paths = query_ignored_uploads(**ledger, folder_reference);
        if (!paths) {
          log::warn(kSyncLogTarget, "sync: could not read the rejected uploads of {}: {}", folder_reference,
                    paths.error());
        }
        // A failed read counts as an empty list, so the status update below still happens.
        const auto events = rejected_upload_events(paths ? *paths : std::vector<std::optional<std::string>>{}, *link);
        if (!events.empty()) {
          log::info(kSyncLogTarget, "sync: filter relaxation on {}: re-offering {} rejected upload(s)",
                    folder_reference, events.size());
        }
        for (const WatchMessage& event : events) {
          if (!engine.watch_sender.send(event)) {
            log::warn(kSyncLogTarget, "sync: could not re-offer a rejected upload: {}", "the upload channel is closed");
          }
        }
      }
      // A paused link, or any link while sync is off, keeps its health and its ignored count.
      // Otherwise the count returns to 0, since the ignored down rows were just deleted.
      if (auto link = engine.find_link(folder_reference); link && !link->paused && engine.sync_enabled.load()) {
        update_link_runtime(engine, folder_reference, LinkHealth::syncing());
        (void)engine.runtime.with_lock(
            [&](RuntimeTable& runtime) { link_runtime_entry(runtime, folder_reference).ignored = 0; });
      }
      touch_link_runtime(engine, folder_reference);
    }
  }
  // Sent after each saved change, also when the ledger work failed, and with the links lock
  // already released.
  emit_sync_state_changed(engine);
  return {};
}

}  // namespace tessaran::sync
