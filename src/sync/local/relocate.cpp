/*
 * Moves a synced folder on disk and, separately, re-points ledger rows whose content turned up
 * elsewhere. A folder move tries a rename first; across file systems it becomes a copy, then one
 * flush of the volume, then removal of the source, and that order keeps the data in at least one
 * place throughout. The copy fills a list of CopiedItem that the removal walks from front to back.
 * On the ledger side, the content lookups give candidate rows, pick_relocation_source chooses one
 * whose own file is gone, and relocate_ledger_row rewrites a row inside a transaction. Failures
 * come back as Result texts, while clean-up problems are only logged.
 */
#include "sync/local/relocate.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/path_safety.h"
#include "sync/local/local_paths.h"

namespace tessaran::sync {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib::sync::relocate";

// What a copy put in place, in the order it can be undone at the source: the
// files of a folder before the folder itself.
struct CopiedItem {
  stdfs::path source;
  // For a folder, size and mtime stay zero and are not looked at: whether it can go depends only
  // on it being empty by then.
  bool directory = false;
  std::uint64_t size = 0;
  timespec mtime{};
};

// Both parts must match, so that a file rewritten within the same second still shows as changed
// when the file system records nanoseconds.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// `sync_each` false leaves the copies' durability to one sync_volume by the caller.
Result<void> copy_tree_recording(const stdfs::path& source, const stdfs::path& destination,
                                 std::vector<CopiedItem>& copied, fs::FileSystem& files, bool sync_each) {
  // The folder is made before its entries are read, so an empty source folder arrives at the
  // destination too.
  if (auto made = fs::make_folders(files, destination); !made) {
    return fail(fmt::format("Could not create \"{}\": {}", destination.string(), made.error().message()));
  }
  auto entries = files.list_folder(source);
  if (!entries) return fail(fmt::format("Could not read \"{}\": {}", source.string(), entries.error().message()));
  for (const fs::FolderEntry& item : *entries) {
    const stdfs::path entry = source / item.name;
    const stdfs::path target = destination / item.name;
    // lstat describes the entry itself rather than what it points at, which is what lets the next
    // test see a symbolic link at all.
    auto info = files.lstat(entry);
    if (!info) return fail(fmt::format("Could not read \"{}\": {}", source.string(), info.error().message()));
    if (info->type == fs::FileType::Link) {
      // The link is not recorded in `copied`, so it stays at the source and keeps its folders
      // there. With root/a/link, the later removal of `a` fails, then that of `root`, and
      // remove_copied reports 2 items left.
      log::warn(kTarget, "sync: skipped the symbolic link {} while moving the folder", entry.string());
      continue;
    }
    if (info->type == fs::FileType::Folder) {
      // All levels append to the same list, and the first failure ends the whole copy; the caller
      // then clears the destination.
      if (auto copied_dir = copy_tree_recording(entry, target, copied, files, sync_each); !copied_dir)
        return copied_dir;
      continue;
    }
    // Never over something already at the destination.
    if (auto copy = fs::copy_file(files, entry, target, info->mode, sync_each); !copy) {
      return fail(fmt::format("Could not copy \"{}\" to \"{}\": {}", entry.string(), target.string(),
                              copy.error().code.message()));
    }
    // The size and time come from the lstat made before the copy began. A write to the source
    // during or after the copy therefore differs from this record, and remove_copied keeps that
    // file.
    copied.push_back(CopiedItem{entry, false, info->size, info->modified});
    // Seconds and nanoseconds are joined before the cast to the clock's own unit. FileTime counts
    // 100-ns steps, so anything finer than that is not carried over.
    const auto since_epoch =
        std::chrono::seconds(info->modified.tv_sec) + std::chrono::nanoseconds(info->modified.tv_nsec);
    const FileTime when = file_time_from_system(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
    // Dates are a best effort: the contents are already in place, so a failure here does not fail
    // the copy.
    if (auto dated = set_file_times(target, when, std::nullopt, files); !dated) {
      log::debug(kTarget, "sync: could not carry the dates of {}: {}", entry.string(), dated.error());
    }
  }
  // The folder is recorded after everything in it. For root/a/x the list reads x, a, root, so each
  // folder can already be empty when its turn to be removed comes.
  copied.push_back(CopiedItem{source, true, 0, {}});
  return {};
}

// Removes from the source only what the copy took and what has not changed since;
// gives how many items stayed behind.
std::size_t remove_copied(const std::vector<CopiedItem>& copied, fs::FileSystem& files) {
  // The count covers folders as well as files: one changed file in root/a gives 3, for the file,
  // `a` and `root`.
  std::size_t left = 0;
  for (const CopiedItem& item : copied) {
    if (item.directory) {
      // Not recursive: a folder with anything new or uncopied in it stays.
      if (!files.remove(item.source)) ++left;
      continue;
    }
    // The file is looked at again just before removal. One that cannot be read, is no longer a
    // regular file, or differs in size or time is left and counted, since the copy may not hold
    // its present content.
    auto now = files.lstat(item.source);
    if (!now || now->type != fs::FileType::Regular || now->size != item.size || !same_time(now->modified, item.mtime)) {
      ++left;
      continue;
    }
    if (!files.remove(item.source)) ++left;
  }
  return left;
}

// Reads columns by position, so the SELECT lists of both content lookups must keep this order. The
// path is read as required text, which is why both queries ask for `local_rel_path IS NOT NULL`;
// the three optional columns may be null.
Result<ContentMatchRow> read_match(const sqlite::Statement& row) {
  auto id = row_get_int(row, 0);
  auto folder = row_get_text(row, 1);
  auto path = row_get_text(row, 2);
  auto direction = row_get_text(row, 3);
  auto sqid = row_get_optional_text(row, 4);
  auto external = row_get_optional_int(row, 5);
  auto family = row_get_optional_text(row, 6);
  auto state = row_get_text(row, 7);
  // Columns that were read well contribute a null pointer, so the loop returns the error of the
  // first failing column in column order. Only after it may the results be dereferenced.
  for (const std::string* error :
       {id ? nullptr : &id.error(), folder ? nullptr : &folder.error(), path ? nullptr : &path.error(),
        direction ? nullptr : &direction.error(), sqid ? nullptr : &sqid.error(),
        external ? nullptr : &external.error(), family ? nullptr : &family.error(), state ? nullptr : &state.error()}) {
    if (error != nullptr) return fail(*error);
  }
  // Aggregate initialisation goes by position, so these values must follow the declaration order
  // of ContentMatchRow.
  return ContentMatchRow{*id,       std::move(*folder), std::move(*path), std::move(*direction), std::move(*sqid),
                         *external, std::move(*family), std::move(*state)};
}

}  // namespace

void sync_folder_names(const stdfs::path& folder, fs::FileSystem& files) {
  // parent_path() of a bare relative name such as "photos" is empty, and then there is no folder
  // to flush.
  if (folder.empty()) return;
  if (auto synced = files.sync_folder(folder); !synced) {
    log::warn(kTarget, "sync: could not flush the names in {} to disk: {}", folder.string(), synced.error().message());
  }
}

void tidy_old_parent(const stdfs::path& moved, fs::FileSystem& files) {
  const stdfs::path parent = moved.parent_path();
  // The parent of "/" is "/" itself, hence the comparison with `moved`. folder_has_entries is also
  // false for a folder that cannot be listed, so the checks below still have to pass before
  // anything is removed.
  if (parent.empty() || parent == moved || folder_has_entries(parent, files)) return;
  auto info = files.stat(parent);
  if (!info || info->type != fs::FileType::Folder) return;
  if (auto removed = files.remove(parent); !removed) {
    log::debug(kTarget, "sync: left the now-empty folder {} behind ({})", parent.string(), removed.error().message());
  }
}

// The checks run before anything on disk changes. After them come making the target's parent,
// clearing an empty target, and the rename, with the copy as the way across file systems.
Result<void> move_local_folder(const stdfs::path& from, const stdfs::path& to, bool tidy_parent,
                               fs::FileSystem& files) {
  if (auto info = files.stat(from); !info || info->type != fs::FileType::Folder) {
    return fail(
        fmt::format("The current local folder \"{}\" no longer exists, so there is nothing to move.", from.string()));
  }
  // Moving /a/b to /a/b/c would put the folder inside itself, and a copy would keep meeting its
  // own output. Whole components are compared, so /a/b to /a/bc is allowed.
  if (is_strict_component_prefix(normalized_path_components(from), normalized_path_components(to))) {
    return fail(fmt::format("\"{}\" is inside the folder being moved (\"{}\"). Choose a folder outside it.",
                            to.string(), from.string()));
  }
  if (folder_has_entries(to, files)) {
    return fail(fmt::format("\"{}\" already has files in it. Choose a different folder.", to.string()));
  }
  // A rename needs the target's parent to exist. For a bare relative name the parent is empty and
  // nothing has to be made.
  const stdfs::path parent = to.parent_path();
  if (!parent.empty()) {
    if (auto made = fs::make_folders(files, parent); !made) {
      return fail(fmt::format("Could not create \"{}\": {}", parent.string(), made.error().message()));
    }
  }
  // The rename refuses any name that is already taken, even by an empty folder, so an empty target
  // has to go first. lstat keeps a symbolic link at `to` from being treated as a folder here.
  if (auto info = files.lstat(to); info && info->type == fs::FileType::Folder) {
    // Empty by the check above; a plain remove never takes anything that appeared since.
    if (auto removed = files.remove(to); !removed) {
      return fail(fmt::format("Could not reuse \"{}\": {}", to.string(), removed.error().message()));
    }
  }

  const std::error_code renamed = rename_no_replace(from, to, files);
  if (!renamed) {
    // The links file says where the folder went only after its new name is durable.
    sync_folder_names(to.parent_path(), files);
    if (tidy_parent) tidy_old_parent(from, files);
    return {};
  }
  // Only a move across file systems may become a copy; any other refusal (a
  // file in use, no access, something at `to`) leaves both places as they were.
  if (renamed.value() != EXDEV) {
    return fail(fmt::format("Could not move \"{}\" to \"{}\": {}", from.string(), to.string(), renamed.message()));
  }

  std::vector<CopiedItem> copied;
  // One flush of the target's volume after the whole copy, rather than one per
  // file; the source loses nothing before it succeeded.
  auto copy = copy_tree_recording(from, to, copied, files, false);
  if (copy) {
    // The volume flush needs an open handle, and a directory can only be opened for reading.
    // Failing to open it counts as a failed copy, because without the flush the source may not be
    // removed.
    auto root = files.open(to, fs::OpenMode{O_RDONLY | O_DIRECTORY, 0});
    if (!root) {
      copy = fail(fmt::format("Could not flush \"{}\": {}", to.string(), root.error().message()));
    } else {
      if (auto synced = files.sync_volume(*root); !synced) {
        copy = fail(fmt::format("Could not flush \"{}\": {}", to.string(), synced.error().message()));
      }
      (void)files.close(*root);
    }
  }
  // Nothing has been removed from the source at this point, so dropping the partial copy brings
  // back the state before the move, apart from the folders made for the target's parent and an
  // empty target cleared above.
  if (!copy) {
    if (auto cleaned = fs::remove_tree(files, to); !cleaned) {
      log::warn(kTarget, "sync: could not clean up the half-copied folder {} ({})", to.string(),
                cleaned.error().message());
    }
    return copy;
  }
  // Leftovers do not make the move fail: the copied data is durable at `to`. The return comes
  // before the old parent is tidied, since the old folder may still be standing in it.
  if (const std::size_t left = remove_copied(copied, files); left > 0) {
    log::warn(kTarget, "sync: moved the folder to {} but could not remove the old copy at {} ({})", to.string(),
              from.string(),
              fmt::format("{} item(s) were not copied or changed during the move, so they were left in place", left));
    return {};
  }
  if (tidy_parent) tidy_old_parent(from, files);
  return {};
}

Result<std::optional<ContentMatchRow>> find_content_here(Ledger& ledger, std::string_view content_hash,
                                                         std::string_view folder_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto rows = sqlite::query_rows<ContentMatchRow>(
      **conn,
      "SELECT id, folder_reference, local_rel_path, direction, creation_sqid,\n"
      "                    external_id, family_uuid, state\n"
      "             FROM entries\n"
      "             WHERE content_hash = ?1 AND folder_reference = ?2 AND state = 'done'\n"
      "               AND local_rel_path IS NOT NULL\n"
      "             ORDER BY created_at ASC LIMIT 1",
      {content_hash, folder_reference}, read_match);
  if (!rows) return fail(fmt::format("Could not look up the content here: {}", rows.error()));
  // No match is a success holding an empty optional, so callers can tell it from a failed lookup.
  if (rows->empty()) return std::optional<ContentMatchRow>();
  return std::optional<ContentMatchRow>(std::move(rows->front()));
}

Result<std::vector<ContentMatchRow>> find_content_elsewhere(Ledger& ledger, std::string_view content_hash,
                                                            std::string_view folder_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  // The inner query suppresses all results once the folder has a live row with this content, even
  // one without a recorded path. ?1 and ?2 are each used twice, so two bound values fill all four
  // places.
  auto stmt = (*conn)->prepare(
      "SELECT id, folder_reference, local_rel_path, direction, creation_sqid,\n"
      "                    external_id, family_uuid, state\n"
      "             FROM entries\n"
      "             WHERE content_hash = ?1 AND folder_reference != ?2\n"
      "               AND state IN ('done', 'in_progress', 'pending', 'evicted')\n"
      "               AND local_rel_path IS NOT NULL\n"
      "               AND NOT EXISTS (\n"
      "                 SELECT 1 FROM entries AS here\n"
      "                 WHERE here.content_hash = ?1 AND here.folder_reference = ?2\n"
      "                   AND here.state IN ('done', 'in_progress', 'pending', 'evicted'))\n"
      "             ORDER BY created_at ASC LIMIT 32");
  if (!stmt) return fail(fmt::format("Could not look up the content elsewhere: {}", stmt.error()));
  if (auto bound = stmt->bind({content_hash, folder_reference}); !bound) {
    return fail(fmt::format("Could not look up the content elsewhere: {}", bound.error()));
  }
  std::vector<ContentMatchRow> rows;
  // Each step either yields a row or reports the end, and the end is the normal way out. A row is
  // read before the next step, and one unreadable row fails the whole lookup.
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(fmt::format("Could not look up the content elsewhere: {}", more.error()));
    if (!*more) return rows;
    auto row = read_match(*stmt);
    if (!row) return fail(fmt::format("Could not read the content elsewhere: {}", row.error()));
    rows.push_back(std::move(*row));
  }
}

// Takes the first candidate that qualifies, so the order of `candidates` decides;
// find_content_elsewhere gives them oldest first.
std::optional<ContentMatchRow> pick_relocation_source(const std::vector<ContentMatchRow>& candidates,
                                                      const std::vector<RelocationLink>& links, fs::FileSystem& files) {
  for (const ContentMatchRow& row : candidates) {
    // The candidates may also be in progress, pending or evicted. Only a finished row with a
    // creation_sqid can be moved.
    if (row.state != "done" || !row.creation_sqid) continue;
    for (const RelocationLink& link : links) {
      if (link.folder_reference != row.folder_reference) continue;
      // A stored path that would lead out of the link's folder never qualifies.
      auto file = join_inside(link.local_path, row.local_rel_path, files);
      // Leaves the link loop only: the first link with the row's folder_reference settles this
      // candidate, and the search goes on with the next one.
      if (!file) break;
      auto info = files.stat(*file);
      // A regular file still at its recorded place means the content is a second copy rather than
      // a moved one, so the row stays. A failed stat, or anything other than a regular file there,
      // counts as gone.
      if (!info || info->type != fs::FileType::Regular) return row;
      break;
    }
  }
  return std::nullopt;
}

std::string relocate_activity_text(const std::vector<RelocationLink>& links, std::string_view folder_reference) {
  for (const RelocationLink& link : links) {
    if (link.folder_reference != folder_reference) continue;
    // Project "Garden" with folder "Plans" gives "Garden › Plans"; when both are "Plans", the name
    // appears once.
    if (link.project_name != link.folder_name) return fmt::format("{} › {}", link.project_name, link.folder_name);
    return link.folder_name;
  }
  return "another synced folder";
}

Result<void> relocate_ledger_row(Ledger& ledger, std::int64_t id, std::string_view new_folder_reference,
                                 std::string_view new_rel_path) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  // The three statements stand or fall together: a failure must never leave the
  // destination's old row deleted while the moved row stays where it was.
  auto tx = sqlite::Transaction::begin(**conn);
  // The commit is the last step, so each early return below leaves the transaction uncommitted.
  if (!tx) return fail(fmt::format("Could not move the ledger row: {}", tx.error()));
  auto sqid = sqlite::query_row<std::optional<std::string>>(
      **conn, "SELECT creation_sqid FROM entries WHERE id = ?1", {id},
      [](const sqlite::Statement& row) { return row_get_optional_text(row, 0); });
  // A missing row is let through here, because the UPDATE below reports it by changing no rows.
  if (!sqid && sqid.error() != sqlite::kNoRows) {
    return fail(fmt::format("Could not read the ledger row to move: {}", sqid.error()));
  }
  // Without a creation_sqid there is nothing to match an older row by. `id != ?3` spares the row
  // being moved, which could match the DELETE itself when it is a down row already in the
  // destination folder.
  if (sqid && *sqid) {
    auto cleared =
        ledger_execute(**conn,
                       "DELETE FROM entries\n"
                       "                 WHERE folder_reference = ?1 AND direction = 'down' AND creation_sqid = ?2\n"
                       "                   AND id != ?3",
                       {new_folder_reference, **sqid, id});
    if (!cleared) return fail(fmt::format("Could not clear the destination's old row: {}", cleared.error()));
  }
  // A row found in its new place is neither moved away nor missing, so both marks are reset along
  // with the new path.
  auto moved = ledger_execute(**conn,
                              "UPDATE entries\n"
                              "                 SET folder_reference = ?2, local_rel_path = ?3, moved_away_at = NULL,\n"
                              "                     missing_count = 0, updated_at = ?4\n"
                              "                 WHERE id = ?1",
                              {id, new_folder_reference, new_rel_path, unix_now_secs()});
  if (!moved) return fail(fmt::format("Could not move the ledger row: {}", moved.error()));
  // Zero changed rows means the id is gone, and returning before the commit turns that into an
  // error instead of a silent success.
  if (*moved == 0) return fail(std::string("the ledger row to move no longer exists"));
  if (auto committed = tx->commit(); !committed) {
    return fail(fmt::format("Could not move the ledger row: {}", committed.error()));
  }
  return {};
}

// Only the error text changes; a good id passes through as it is.
Result<std::int64_t> write_ahead_upload(const Result<std::int64_t>& inserted) {
  if (!inserted) return fail(fmt::format("Could not write ahead the upload: {}", inserted.error()));
  return *inserted;
}

}  // namespace tessaran::sync
