/*
 * Reads, writes and deletes the ledger's named values in the `meta` table, and removes what is
 * stored for one folder. Per-folder keys are built by folder_meta_key and taken apart again by
 * parse_subtree_owner_key, so the two must agree on the key's shape. Each function that touches
 * the database takes the ledger connection for itself and puts its own message in front of an
 * SQLite error.
 */
#include "sync/ledger/ledger_meta.h"

#include <fmt/format.h>

namespace tessaran::sync {

namespace {
// Both have to match the format in folder_meta_key, and the suffix is meta_key::kSubtreeOwner with
// its colon. If one changes alone, the owner keys are no longer recognised.
constexpr std::string_view kFolderPrefix = "folder:";
constexpr std::string_view kOwnerSuffix = ":subtree_owner";
}  // namespace

std::string folder_meta_key(std::string_view folder_reference, std::string_view name) {
  return fmt::format("folder:{}:{}", folder_reference, name);
}

Result<std::optional<std::string>> get_meta_value(Ledger& ledger, std::string_view key) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto rows = sqlite::query_rows<std::string>(**conn, "SELECT value FROM meta WHERE key = ?1", {key},
                                              [](const sqlite::Statement& row) { return row_get_text(row, 0); });
  if (!rows) return fail(fmt::format("Could not read meta \"{}\": {}", key, rows.error()));
  // A missing row gives none and is not an error; a key stored with an empty value gives an empty
  // string.
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows->front()));
}

Result<void> set_meta_value(Ledger& ledger, std::string_view key, std::string_view value) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto written = ledger_execute(**conn,
                                "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
                                "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                {key, value});
  if (!written) return fail(fmt::format("Could not write meta \"{}\": {}", key, written.error()));
  return {};
}

std::optional<std::string> parse_subtree_owner_key(std::string_view key) {
  // The shortest valid key has 7 + 14 + 1 = 22 characters, as in "folder:a:subtree_owner". The
  // check has to come first: "folder:subtree_owner" has 20, and its one colon would satisfy both
  // prefix and suffix, so the length worked out below would wrap around. A reference may itself
  // hold colons, since just the two ends are cut off.
  if (key.size() < kFolderPrefix.size() + kOwnerSuffix.size() + 1) return std::nullopt;
  if (key.substr(0, kFolderPrefix.size()) != kFolderPrefix) return std::nullopt;
  if (key.substr(key.size() - kOwnerSuffix.size()) != kOwnerSuffix) return std::nullopt;
  const std::string_view reference =
      key.substr(kFolderPrefix.size(), key.size() - kFolderPrefix.size() - kOwnerSuffix.size());
  if (reference.empty()) return std::nullopt;
  return std::string(reference);
}

Result<std::vector<std::string>> query_subtree_owners(Ledger& ledger, std::string_view owner_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  // The pattern is a constant; every key it finds is checked again exactly below.
  auto stmt = (*conn)->prepare("SELECT key FROM meta\n                 WHERE key LIKE ?1 AND value = ?2");
  if (!stmt) return fail(fmt::format("Could not query subtree owners: {}", stmt.error()));
  if (auto bound = stmt->bind({fmt::format("folder:%:{}", meta_key::kSubtreeOwner), owner_reference}); !bound) {
    return fail(fmt::format("Could not query subtree owners: {}", bound.error()));
  }
  std::vector<std::string> owned;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(fmt::format("Could not read subtree owner key: {}", more.error()));
    if (!*more) return owned;
    auto key = row_get_text(*stmt, 0);
    if (!key) return fail(fmt::format("Could not read subtree owner key: {}", key.error()));
    // LIKE ignores ASCII letter case and reads the "_" in "subtree_owner" as any one character, so
    // the query can return keys of another shape. Those are skipped without an error.
    if (auto reference = parse_subtree_owner_key(*key)) owned.push_back(std::move(*reference));
  }
}

Result<void> clear_subtree_owner(Ledger& ledger, std::string_view folder_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto deleted = ledger_execute(**conn, "DELETE FROM meta WHERE key = ?1",
                                {folder_meta_key(folder_reference, meta_key::kSubtreeOwner)});
  if (!deleted)
    return fail(fmt::format("Could not clear subtree owner for \"{}\": {}", folder_reference, deleted.error()));
  return {};
}

Result<void> forget_folder_rows(Ledger& ledger, std::string_view folder_reference) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto tx = sqlite::Transaction::begin(**conn);
  if (!tx) return fail(fmt::format("Could not forget the folder: {}", tx.error()));
  // On a connection prepared by keep_link_counts, the delete trigger takes each removed entry out
  // of the folder's figures within this transaction, so they need no separate reset.
  if (auto r = ledger_execute(**conn, "DELETE FROM entries WHERE folder_reference = ?1", {folder_reference}); !r) {
    return fail(fmt::format("Could not forget the folder's entries: {}", r.error()));
  }
  if (auto r = ledger_execute(**conn, "DELETE FROM activity WHERE folder_reference = ?1", {folder_reference}); !r) {
    return fail(fmt::format("Could not forget the folder's activity: {}", r.error()));
  }
  // Exact keys: a reference holding "%", "_" or other letter case must never
  // reach the keys of another folder.
  Params keys;
  // The statement below has one placeholder for each name in kPerFolder; a fifth name needs a
  // fifth placeholder.
  for (auto name : meta_key::kPerFolder) keys.emplace_back(folder_meta_key(folder_reference, name));
  if (auto r = ledger_execute(**conn, "DELETE FROM meta WHERE key IN (?1, ?2, ?3, ?4)", keys); !r) {
    return fail(fmt::format("Could not forget the folder's watermarks: {}", r.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return fail(fmt::format("Could not forget the folder: {}", committed.error()));
  }
  return {};
}

}  // namespace tessaran::sync
