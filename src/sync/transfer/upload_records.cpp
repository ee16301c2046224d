/*
 * Changes and replaces rows in the sync ledger for uploads: the state of up entries that share a
 * family, and the error rows that tell of a file's failure. The writes here take the ledger's
 * connection first and turn a database failure into a worded error.
 */
#include "sync/transfer/upload_records.h"

#include <fmt/format.h>

#include "sync/local/local_names.h"

namespace tessaran::sync {

// With no creation_sqid, null is bound and COALESCE keeps the stored one, so a later state change
// cannot wipe it. A family without up entries changes no row and still counts as success.
Result<void> set_upload_state_by_family(Ledger& ledger, std::string_view family, std::string_view state,
                                        const std::optional<std::string>& creation_sqid) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  sqlite::Value sqid = creation_sqid ? sqlite::Value(*creation_sqid) : sqlite::Value(nullptr);
  auto changed = ledger_execute_durably(**conn,
                                        "UPDATE entries SET state = ?1, creation_sqid = COALESCE(?2, creation_sqid), "
                                        "updated_at = ?3 WHERE direction = 'up' AND family_uuid = ?4",
                                        {std::string(state), sqid, unix_now_secs(), std::string(family)});
  if (!changed) return fail(fmt::format("Could not update the upload state: {}", changed.error()));
  return {};
}

ActivityRow new_upload_activity(std::string_view folder_reference, std::string_view kind, std::string_view file_name,
                                std::optional<std::string> detail) {
  return new_activity_record(folder_reference, kind, file_name, std::move(detail));
}

// The row is keyed by the bare file name: an error for "a/b.jpg" is stored under "b.jpg". The old
// rows go first, since clearing afterwards would delete the new one too, and a failed clearing
// does not keep the error from being recorded.
product_api::SyncResult<void> record_file_error(Ledger& ledger, std::string_view folder_reference,
                                                std::string_view relative_path, std::string_view detail) {
  const std::string name = file_name_text(std::filesystem::path(std::string(relative_path)));
  (void)clear_file_error_activity(ledger, folder_reference, name);
  auto inserted =
      insert_activity(ledger, new_upload_activity(folder_reference, activity_kind::kError, name, std::string(detail)));
  if (!inserted) return product_api::sync_fail(product_api::SyncError::io(std::move(inserted.error())));
  return {};
}

// Other kinds of activity about the same file stay. No matching row gives 0, not an error.
Result<std::int64_t> clear_file_error_activity(Ledger& ledger, std::string_view folder_reference,
                                               std::string_view file_name) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto deleted =
      ledger_execute(**conn, "DELETE FROM activity WHERE kind = 'error' AND folder_reference = ?1 AND file_name = ?2",
                     {std::string(folder_reference), std::string(file_name)});
  if (!deleted) return fail(fmt::format("Could not clear the file's error activity: {}", deleted.error()));
  return *deleted;
}

}  // namespace tessaran::sync
