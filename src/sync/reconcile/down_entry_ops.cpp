/*
 * Deletes a link's evicted download rows so that a later pass can offer those files again, and
 * supplies helpers that judge an upload's presence, start activity rows and order eviction
 * candidates. The re-offer gathers the link and its subfolders, then deletes rows, raises the
 * generation counter and clears watermarks in one transaction, so none of these changes lands
 * without the others. Only after the commit does it touch the engine's runtime state. The other
 * functions keep no state and can be called in any order.
 */
#include "sync/reconcile/down_entry_ops.h"

#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/path_safety.h"
#include "sync/ledger/ledger_meta.h"

namespace tessaran::sync {

// One leading plus is dropped, but a lone plus is as unreadable as empty text.
std::optional<std::uint64_t> parse_rescan_generation(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently: with value
    // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::uint64_t> reoffer_evicted_entries(ReconcileEngine& engine, Ledger& ledger,
                                              std::string_view link_reference) {
  // The link itself comes first, and the search below keeps a folder from being handled twice if
  // the owners query names it again.
  std::vector<std::string> folders = {std::string(link_reference)};
  auto owned = query_subtree_owners(ledger, link_reference);
  if (!owned) return fail(std::move(owned.error()));
  for (std::string& folder : *owned) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }

  std::uint64_t forgotten = 0;
  {
    auto conn = sync_ledger_connection(ledger);
    if (!conn) return fail(std::move(conn.error()));
    const auto failed = [&](const std::string& cause) {
      return fail(fmt::format("Could not re-offer the evicted entries of \"{}\": {}", link_reference, cause));
    };
    auto tx = sqlite::Transaction::begin(**conn);
    if (!tx) return failed(tx.error());
    for (const std::string& folder : folders) {
      auto deleted = ledger_execute(**conn,
                                    "DELETE FROM entries\n"
                                    "                     WHERE folder_reference = ?1 AND direction = 'down' AND "
                                    "state = ?2",
                                    {folder, "evicted"});
      if (!deleted) return failed(deleted.error());
      forgotten += static_cast<std::uint64_t>(*deleted);
    }
    // With no row deleted there is nothing to save: generation and watermarks stay as they were
    // and the transaction is left uncommitted.
    if (forgotten > 0) {
      const std::string generation_key = folder_meta_key(link_reference, meta_key::kRescanGeneration);
      auto stored = sqlite::query_rows<std::optional<std::string>>(
          **conn, "SELECT value FROM meta WHERE key = ?1", {generation_key},
          [](const sqlite::Statement& row) { return row_get_optional_text(row, 0); });
      if (!stored) return failed(stored.error());
      std::optional<std::uint64_t> current;
      // A missing, NULL or unreadable value leaves current empty, so the count starts again at 1;
      // a stored 7 becomes 8.
      if (!stored->empty() && stored->front()) current = parse_rescan_generation(*stored->front());
      // Saturates rather than wrapping back to a generation a running pass may hold.
      const std::uint64_t next = !current ? 1 : (*current == UINT64_MAX ? UINT64_MAX : *current + 1);
      auto written = ledger_execute(**conn,
                                    "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
                                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                    {generation_key, std::to_string(next)});
      if (!written) return failed(written.error());
      for (const std::string& folder : folders) {
        auto cleared = ledger_execute(**conn, "DELETE FROM meta WHERE key = ?1",
                                      {folder_meta_key(folder, meta_key::kCreationDateStart)});
        if (!cleared) return failed(cleared.error());
      }
      if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
    }
  }

  if (forgotten == 0) {
    log::debug(kSyncLogTarget, "sync: size limit relaxed on {}: nothing was evicted", link_reference);
    return forgotten;
  }
  log::info(kSyncLogTarget,
            "sync: size limit relaxed on {}: forgot {} evicted row(s) and cleared watermarks for a re-list",
            link_reference, forgotten);
  std::optional<bool> paused;
  for (const SyncLink& link : engine.links()) {
    if (link.folder_reference == link_reference) {
      paused = link.paused;
      break;
    }
  }
  // A link the engine does not list leaves paused empty and keeps its health, as a paused one
  // does; the touch below happens either way.
  if (paused && !*paused && engine.sync_enabled()) {
    engine.set_runtime_health(std::string(link_reference), LinkHealth::syncing());
  }
  engine.touch_link_runtime(std::string(link_reference));
  return forgotten;
}

bool entry_local_presence(const UploadedEntryRow& row, const std::string& folder, std::int64_t cutoff,
                          fs::FileSystem& files) {
  // A path that cannot be joined inside the folder is treated like a vanished file and falls
  // through to the moved-away time. The lstat does not follow links, so a symlink in the file's
  // place does not count as the file.
  if (row.local_rel_path) {
    auto path = join_inside(folder, *row.local_rel_path, files);
    if (path) {
      auto info = files.lstat(*path);
      if (info && info->type == fs::FileType::Regular) return true;
    }
  }
  return row.moved_away_at && *row.moved_away_at >= cutoff;
}

ActivityRow new_activity_row(std::string_view folder_reference, std::string_view kind, std::string_view file_name,
                             std::optional<std::string> detail) {
  ActivityRow row = new_activity_record(folder_reference, kind, file_name, std::move(detail));
  row.id = 0;
  row.at = unix_now_secs();
  return row;
}

bool compare_ledger_entries(const EvictionCandidate& a, const EvictionCandidate& b) {
  // A candidate with neither time sorts as 0, ahead of those with a date. A modified time of 50
  // without a created one goes before a created time of 100; equal keys fall to the identifier, so
  // the order is the same on each run.
  const std::int64_t key_a = a.created.value_or(a.modified.value_or(0));
  const std::int64_t key_b = b.created.value_or(b.modified.value_or(0));
  if (key_a != key_b) return key_a < key_b;
  return a.creation_sqid < b.creation_sqid;
}

}  // namespace tessaran::sync
