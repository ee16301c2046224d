/*
 * Decides what becomes of a file in a linked folder and carries the decision out. A decision holds
 * the path, hashes the file and writes a pending ledger row; new content is then uploaded, while
 * known content or a known path is sorted into duplicate, rename, edit or move from another
 * folder. The family written on the row before anything is sent ties the row to its creation, so a
 * later resumption can ask the server whether the upload got through. A registry shared by the
 * whole process keeps two decisions off one path and two uploads off one family.
 */
#include "sync/transfer/upload_decision.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/utf8.h"
#include "base/watched.h"
#include "product_api/product_api.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/local/link_folder.h"
#include "sync/local/local_names.h"
#include "sync/local/relocate.h"
#include "sync/transfer/upload_classify.h"
#include "sync/transfer/upload_records.h"
#include "sync/transfer/uploader.h"

namespace tessaran::sync {
namespace {

// From this size on, hashing a file outlasts a presign's round trip.
constexpr std::uint64_t kEarlyPresignBytes = 4 * 1024 * 1024;

using product_api::sync_error_message;
using product_api::sync_fail;
using product_api::SyncError;
using product_api::SyncResult;

// Bounds the search in find_moved_creation_id, which asks for one page per request; a creation
// beyond page 40 counts as not found.
constexpr std::uint32_t kMovePageWalkLimit = 40;

// Uploads running in this process: by (folder, path) for decisions, by family
// for decisions and resumptions, so one file never gives two creations.
class InFlight {
 public:
  // One registry serves the process, since holds taken by decisions and by resumptions must see
  // each other. C++ builds a function-local static once, even when threads race to the first call.
  static InFlight& instance() {
    static InFlight registry;
    return registry;
  }

  // Waits while a decision for the same path runs, then takes the path. A lock on the
  // path: its wait has no limit, as a mutex's has none.
  void hold_path(const std::pair<std::string, std::string>& key) {
    // The test and the insert are handed over in one call: if two waiters could both see the path
    // free before either took it, both would decide the same file.
    paths_.wait_then([&](const Paths& paths) { return !paths.contains(key); },
                     [&](Paths& paths) { return paths.insert(key).second; });
  }
  void release_path(const std::pair<std::string, std::string>& key) {
    paths_.change([&](Paths& paths) { paths.erase(key); });
  }
  // False when the family is already being uploaded.
  bool try_hold_family(const std::string& family) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The insert reports false when the family is already in the set. A caller that gets false
    // doesn't own the entry and must not release it.
    return families_.insert(family).second;
  }
  void release_family(const std::string& family) {
    std::lock_guard<std::mutex> lock(mutex_);
    families_.erase(family);
  }

 private:
  using Paths = std::set<std::pair<std::string, std::string>>;
  Watched<Paths> paths_;
  std::mutex mutex_;
  std::set<std::string> families_;  // guarded by mutex_
};

// Holds a path for as long as the object lives. The constructor may block its thread without
// limit, so it must run on the blocking pool and not on a coroutine's own thread. Copying is off
// because two destructors would release one key, the second perhaps after another decision had
// taken it.
class PathHold {
 public:
  explicit PathHold(std::pair<std::string, std::string> key) : key_(std::move(key)) {
    InFlight::instance().hold_path(key_);
  }
  ~PathHold() { InFlight::instance().release_path(key_); }
  PathHold(const PathHold&) = delete;
  PathHold& operator=(const PathHold&) = delete;

 private:
  std::pair<std::string, std::string> key_;
};

// Tries to hold a family for the object's lifetime. Unlike PathHold it doesn't wait, so whoever
// may meet a running upload must ask held() before going on.
class FamilyHold {
 public:
  explicit FamilyHold(std::string family) : family_(std::move(family)) {
    held_ = InFlight::instance().try_hold_family(family_);
  }
  ~FamilyHold() {
    // A failed attempt must leave the entry alone: it belongs to the upload that is running, and
    // erasing it would let a third caller in.
    if (held_) InFlight::instance().release_family(family_);
  }
  FamilyHold(const FamilyHold&) = delete;
  FamilyHold& operator=(const FamilyHold&) = delete;
  bool held() const { return held_; }

 private:
  std::string family_;
  bool held_ = false;
};

// Reduces each link to the names and path that choosing a relocation source and wording the
// activity text work from. The order of the links is kept.
std::vector<RelocationLink> relocation_links(const std::vector<SyncLink>& links) {
  std::vector<RelocationLink> out;
  out.reserve(links.size());
  for (const SyncLink& link : links) {
    out.push_back(RelocationLink{link.folder_reference, link.folder_name, link.project_name, link.local_path});
  }
  return out;
}

// A failed look counts as "no", so callers can't tell a missing file from one that couldn't be
// examined.
bool is_regular_file(const std::string& link_folder, const std::filesystem::path& path, fs::FileSystem& files) {
  auto info = lstat_below(link_folder, path, files);
  return info && info->type == fs::FileType::Regular;
}

// Size and time alone would miss a replaced file. An editor that saves to a temporary file and
// renames it over the old one gives the path another inode, even if the length and the time stamp
// match.
bool same_file_state(const fs::FileInfo& a, const fs::FileInfo& b) {
  return a.type == b.type && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec && a.inode == b.inode && a.device == b.device;
}

// For places that already have an error to return: a failed activity row is logged, so that it
// doesn't hide the first error.
void store_activity_ignoring_error(Ledger& ledger, const ActivityRow& row) {
  auto inserted = insert_activity(ledger, row);
  if (!inserted) log::warn(kUploaderLogTarget, "sync: could not store an activity row: {}", inserted.error());
}

// For places where the activity row is part of the result: failing to store it becomes the
// caller's error.
SyncResult<void> store_activity(Ledger& ledger, const ActivityRow& row) {
  auto inserted = insert_activity(ledger, row);
  if (!inserted) return sync_fail(SyncError::io(std::move(inserted.error())));
  return {};
}

// Stage A: the ledger checks and the write-ahead under one lock hold. True when
// the row was written (a new file), false when the content or path is known.
SyncResult<bool> write_ahead(Ledger& ledger, const SyncLink& link, const std::string& path_text,
                             const std::string& family, const std::string& hash, std::uint64_t size,
                             std::int64_t mtime) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return sync_fail(SyncError::io(std::move(conn.error())));
  const std::int64_t now = unix_now_secs();
  auto count = [&](std::string_view sql, const sqlite::Params& params) {
    return sqlite::query_row<std::int64_t>(**conn, sql, params,
                                           [](const sqlite::Statement& row) { return row_get_int(row, 0); });
  };
  // The content is looked for in all folders, not just this one. Failed and ignored rows don't
  // count, so a file whose upload failed can be tried again. If the same photo lands under two
  // names at once, the second decision finds the first one's pending row here and inserts nothing.
  auto global = count(
      "SELECT COUNT(1) FROM entries WHERE content_hash = ?1 AND state IN ('done', 'in_progress', 'pending', 'evicted')",
      {hash});
  if (!global)
    return sync_fail(SyncError::io(fmt::format("Could not check the global hash index: {}", global.error())));
  if (*global > 0) return false;
  // An earlier refusal must not stick, as the file or the folder's settings may have changed
  // since: a video refused while video was off is judged anew once it is on. The delete has to
  // come before the next count, which includes 'ignored' and would otherwise stop at the old
  // refusal.
  auto forgot = ledger_execute(**conn,
                               "DELETE FROM entries WHERE folder_reference = ?1 AND local_rel_path = ?2 "
                               "AND direction = 'up' AND state = 'ignored'",
                               {link.folder_reference, path_text});
  if (!forgot) return sync_fail(SyncError::io(fmt::format("Could not forget a rejected upload: {}", forgot.error())));
  // Catches a path whose content is new but which already has a row, such as an edited file that
  // was synced before. 'failed' is not in the list, so a failed upload doesn't block its path.
  // After the delete above, 'ignored' can match only rows of another direction.
  auto known = count(
      "SELECT COUNT(1) FROM entries WHERE folder_reference = ?1 AND local_rel_path = ?2 "
      "AND state IN ('pending', 'in_progress', 'ignored', 'done', 'evicted')",
      {link.folder_reference, path_text});
  if (!known) return sync_fail(SyncError::io(fmt::format("Could not check known paths: {}", known.error())));
  if (*known > 0) return false;
  // On disk before the upload starts: the restart finds its creation by this family.
  auto inserted = ledger_execute_durably(
      **conn,
      "INSERT INTO entries (folder_reference, direction, family_uuid, local_rel_path, size, "
      "mtime, content_hash, state, missing_count, created_at, updated_at) "
      "VALUES (?1, 'up', ?2, ?3, ?4, ?5, ?6, 'pending', 0, ?7, ?7)",
      {link.folder_reference, family, path_text, static_cast<std::int64_t>(size), mtime, hash, now});
  auto written = write_ahead_upload(inserted);
  if (!written) return sync_fail(SyncError::io(std::move(written.error())));
  return true;
}

// The Io kind covers many failures, so this one is told by its exact text. The uploader's wording
// is therefore part of the contract: a changed message would turn the skip into a failed upload.
bool changed_while_sent(const SyncError& error) {
  return error.kind() == SyncError::Kind::Io && error.text() == kChangedWhileSent;
}

bool unreadable_while_sent(const SyncError& error) {
  // Compared by its beginning, so that text following the fixed part, such as a cause, doesn't
  // matter.
  return error.kind() == SyncError::Kind::Io && error.text().starts_with(kUnreadableWhileSent);
}

// Names the creation on the row as soon as it exists: a listing that shows it before the
// upload is recorded done then finds it to be this folder's own upload.
std::function<void(const std::string&)> note_creation(Ledger& ledger, const std::string& family) {
  // The family is copied because the callback runs after this function has returned. The ledger is
  // kept by reference and must outlive the upload.
  return [&ledger, family](const std::string& identifier) {
    // The state stays pending, since the upload isn't finished yet. A failure is only logged: the
    // final marking stores the identifier again.
    if (auto noted = set_upload_state_by_family(ledger, family, entry_state::kPending, identifier); !noted) {
      log::warn(kUploaderLogTarget, "sync: could not note creation {} of upload {}: {}", identifier, family,
                noted.error());
    }
  };
}

// An upload whose file left its path meanwhile: its row follows the untracked file
// beside it that holds the uploaded bytes (a rename); with none, its re-download is held
// as for a file that left.
SyncResult<void> follow_moved_upload(Ledger& ledger, const SyncLink& link, const std::string& family,
                                     const std::filesystem::path& relative_path, const std::string& hash,
                                     std::uint64_t size, fs::FileSystem& files) {
  // Only the folder the file was in is searched, without its subfolders. For a file at the top the
  // parent is empty and the linked folder itself is listed. A file moved to another folder is
  // therefore not found here and takes the moved_away_at branch below.
  const std::filesystem::path parent = relative_path.parent_path();
  std::optional<std::string> moved_to;
  if (auto entries = files.list_folder_info(std::filesystem::path(link.local_path) / parent)) {
    for (const fs::FolderEntryInfo& entry : *entries) {
      // The cheap tests come first: type, size and name cost nothing more, the ledger costs a
      // query, and hashing reads the whole file. Only files of exactly the uploaded size get that
      // far.
      if (entry.info.type != fs::FileType::Regular || entry.info.size != size || entry.name.starts_with('.')) continue;
      const std::string candidate = utf8::to_valid_lossy((parent / entry.name).string());
      {
        // The connection lives in this inner block so that the ledger isn't held while the
        // candidate is hashed.
        auto conn = sync_ledger_connection(ledger);
        if (!conn) return sync_fail(SyncError::io(std::move(conn.error())));
        auto tracked = sqlite::query_row<std::int64_t>(
            **conn, "SELECT COUNT(1) FROM entries WHERE folder_reference = ?1 AND local_rel_path = ?2",
            {link.folder_reference, candidate}, [](const sqlite::Statement& row) { return row_get_int(row, 0); });
        // A query that fails is treated like a tracked file. Pointing this row at a path that
        // another row may own would be worse than missing the rename.
        if (!tracked || *tracked > 0) continue;
      }
      // The file is opened by its raw name, while the ledger gets the valid UTF-8 text in
      // candidate; the two differ when the name holds broken bytes.
      auto content =
          stream_sha256_hex(link.local_path, std::filesystem::path(link.local_path) / parent / entry.name, files);
      if (content && *content == hash) {
        moved_to = candidate;
        break;
      }
    }
  }
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return sync_fail(SyncError::io(std::move(conn.error())));
  // If a.jpg became b.jpg with the same hash, the row's path becomes b.jpg and b.jpg isn't taken
  // for a new file. With no match, or when the folder couldn't be listed, the path stays and
  // moved_away_at is set. The row is found by family, which still fits when its path no longer
  // does.
  auto changed = moved_to ? ledger_execute(**conn,
                                           "UPDATE entries SET local_rel_path = ?2, updated_at = ?3 "
                                           "WHERE direction = 'up' AND family_uuid = ?1",
                                           {family, *moved_to, unix_now_secs()})
                          : ledger_execute(**conn,
                                           "UPDATE entries SET moved_away_at = ?2, updated_at = ?2 "
                                           "WHERE direction = 'up' AND family_uuid = ?1",
                                           {family, unix_now_secs()});
  if (!changed) return sync_fail(SyncError::io(fmt::format("Could not follow a moved upload: {}", changed.error())));
  if (moved_to) {
    log::info(kUploaderLogTarget, "sync: {} was renamed to {} while it was uploaded; its row follows it",
              utf8::to_valid_lossy(relative_path.string()), *moved_to);
  }
  return {};
}

// The decision's own pending row, when nothing was sent for it.
void forget_own_row(Ledger& ledger, const std::string& family) {
  // Without a connection the row simply stays pending, and a later resumption can settle it.
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return;
  // The state filter protects a row that has already been settled: one marked done, failed or
  // ignored is kept.
  auto deleted = ledger_execute(
      **conn, "DELETE FROM entries WHERE direction = 'up' AND family_uuid = ?1 AND state IN ('pending', 'in_progress')",
      {family});
  if (!deleted) log::warn(kUploaderLogTarget, "sync: could not forget an unsent upload: {}", deleted.error());
}

asio::awaitable<SyncResult<LocalUploadOutcome>> upload_new_file(
    const TransferContext& context, Ledger& ledger, const SyncLink& link, const std::filesystem::path& relative_path,
    const std::filesystem::path& absolute, const std::string& path_text, const std::string& file_name,
    const std::string& family, const std::string& hash, const fs::FileInfo& before, fs::FileSystem& files,
    std::optional<EarlyPresign> early_presign) {
  // Expects the pending row that write_ahead has just stored for this family, and settles it on
  // the way out: ignored after a refusal, deleted when nothing was made, failed after another
  // upload error, done on success. When a ledger write itself fails, the row stays as it was and
  // the error is returned.
  std::string reason;
  std::optional<UploadClass> accepted;
  // Asked before the classification, so a file in a mirrored subfolder gets that reason even if
  // its type or size would be refused as well.
  if (in_mirrored_subfolder(link.recursive, relative_path)) {
    reason = std::string(kMirroredSubfolderRefusal);
  } else {
    auto judged = classify_upload_file(relative_path, before.size, link.filters);
    if (auto* refusal = std::get_if<std::string>(&judged)) {
      reason = std::move(*refusal);
    } else {
      accepted = std::get<UploadClass>(judged);
    }
  }
  if (!accepted) {
    // The refused row is kept as ignored and not deleted; write_ahead removes it when the path is
    // next considered.
    if (auto marked = set_upload_state_by_family(ledger, family, entry_state::kIgnored, std::nullopt); !marked) {
      co_return sync_fail(SyncError::io(std::move(marked.error())));
    }
    if (auto recorded = record_file_error(ledger, link.folder_reference, path_text, reason); !recorded) {
      co_return sync_fail(std::move(recorded.error()));
    }
    co_return LocalUploadOutcome(Refused{std::move(reason)});
  }

  // The file goes out from disk as it is read, hashed on the way: bytes other than the
  // ones hashed (a file still being written) end the upload before anything is made.
  auto now = lstat_below(link.local_path, absolute, files);
  // The hash was computed after `before` was taken. If the state still matches, hash, size and
  // file belong together; if not, the hash may describe a mix of old and new bytes. The row goes,
  // so that its hash can't pass for known content when the file is judged again.
  if (!now || !same_file_state(*now, before)) {
    forget_own_row(ledger, family);
    co_return LocalUploadOutcome(Skipped{"the file changed while it was read; it is judged again when it settles"});
  }
  // The request carries the hash and size decided on, against which the bytes are compared as they
  // are read. It also holds a bare pointer to `files`, which stays valid because the upload is
  // awaited right below.
  UploadRequest request{UploadFile{absolute, before.size, hash, &files, link.local_path},
                        link.folder_reference,
                        upload_creation_name(relative_path),
                        file_name,
                        accepted->mime_type,
                        family,
                        accepted->kind,
                        note_creation(ledger, family),
                        std::move(early_presign)};
  auto uploaded = co_await upload_local_file(context, std::move(request));
  // Nothing was made from bytes that were not the ones decided on, or not read whole.
  if (!uploaded && changed_while_sent(uploaded.error())) {
    forget_own_row(ledger, family);
    co_return LocalUploadOutcome(Skipped{"the file changed while it was read; it is judged again when it settles"});
  }
  // The row is dropped here too, but the caller gets an error and not a skip. This and the test
  // for changed bytes must come before the general branch, which would keep the row as failed.
  if (!uploaded && unreadable_while_sent(uploaded.error())) {
    forget_own_row(ledger, family);
    co_return sync_fail(std::move(uploaded.error()));
  }
  // Something may have reached the server, so the row stays, marked failed. It blocks neither its
  // hash nor its path in write_ahead, so the file can be tried again. The result of the marking is
  // dropped because the upload's own error is the one to report.
  if (!uploaded) {
    (void)set_upload_state_by_family(ledger, family, entry_state::kFailed, std::nullopt);
    store_activity_ignoring_error(ledger, new_upload_activity(link.folder_reference, activity_kind::kError, file_name,
                                                              sync_error_message(uploaded.error())));
    co_return sync_fail(std::move(uploaded.error()));
  }

  // Done is recorded before any activity row. If storing the activity then fails, the ledger still
  // knows the content and the file isn't sent twice.
  if (auto marked = set_upload_state_by_family(ledger, family, entry_state::kDone, *uploaded); !marked) {
    co_return sync_fail(SyncError::io(std::move(marked.error())));
  }
  // Tidying only: the upload stands whether or not the old error rows can be removed, so a failure
  // is just logged.
  auto cleared = clear_file_error_activity(ledger, link.folder_reference, file_name);
  if (!cleared) {
    log::warn(kUploaderLogTarget, "sync: could not clear the earlier didn't-sync rows of {}: {}", file_name,
              cleared.error());
  } else if (*cleared > 0) {
    log::debug(kUploaderLogTarget, "sync: {} synced; cleared {} earlier didn't-sync row(s)", file_name, *cleared);
  }
  if (auto stored = store_activity(
          ledger, new_upload_activity(link.folder_reference, activity_kind::kUploaded, file_name, std::nullopt));
      !stored) {
    co_return sync_fail(std::move(stored.error()));
  }
  // A file changed or moved while it went up: the creation is filed and holds the bytes
  // that were read, so the row keeps it (left unclaimed, it would come back as a second
  // file). A moved file takes the row along; an edited one is judged again as an edit.
  auto after = lstat_below(link.local_path, absolute, files);
  if (!after) {
    // Following the file may hash several candidates, so it runs on the pool. The lambda refers to
    // this coroutine's variables, which stay alive because it is awaited at once.
    auto follow = [&]() -> SyncResult<void> {
      return follow_moved_upload(ledger, link, family, relative_path, hash, before.size, files);
    };
    if (auto followed = co_await on_upload_pool(follow); !followed) co_return sync_fail(std::move(followed.error()));
  } else if (!same_file_state(*after, before)) {
    log::info(kUploaderLogTarget, "sync: {} changed while it was uploaded; the version read went up", file_name);
    // The row keeps the hash of the version that was sent. The path is then synced with other
    // content than the disk holds, the same state known_content reports with this text.
    if (auto recorded = record_file_error(ledger, link.folder_reference, path_text, kEditNotUploaded); !recorded) {
      co_return sync_fail(std::move(recorded.error()));
    }
  }
  co_return LocalUploadOutcome(Uploaded{std::move(*uploaded)});
}

// The numeric id of a creation moved in from another synced folder.
asio::awaitable<SyncResult<std::optional<std::int64_t>>> find_moved_creation_id(const TransferContext& context,
                                                                                const ContentMatchRow& row,
                                                                                const std::string& identifier) {
  // The sources are tried from cheapest to dearest: the id in the ledger, one lookup by family,
  // then a walk through the source folder's pages. An empty result means "not found", which the
  // caller words as a move that couldn't be made; an error ends the decision.
  if (row.external_id) co_return std::optional<std::int64_t>(*row.external_id);
  // An expired session or a rate limit says nothing about this creation, and further requests
  // would meet the same answer. They are passed up, whereas other failures merely leave the id
  // unknown.
  auto stops = [](const SyncError& error) {
    return error.kind() == SyncError::Kind::SessionExpired || error.kind() == SyncError::Kind::RateLimited;
  };
  if (row.family_uuid) {
    auto lookup = [&] { return product_api::find_family_creations(context.api, *row.family_uuid); };
    // A failed lookup, another identifier or an unusable id falls through to the page walk.
    auto found = co_await on_upload_pool(lookup, UploadTask::Request);
    if (!found) {
      if (stops(found.error())) co_return sync_fail(std::move(found.error()));
      log::warn(kUploaderLogTarget, "sync: could not resolve creation {} by family: {}", identifier,
                sync_error_message(found.error()));
    } else if (*found && (*found)->identifier == identifier && (*found)->id) {
      if (auto id = json_value_as_i64(*(*found)->id)) co_return std::optional<std::int64_t>(*id);
    }
  }
  product_api::FilesPager pager;
  // The walk goes through the folder the row still belongs to, since the creation hasn't been
  // filed into the new one yet. It ends at a match, a failed request, the pager's last page or the
  // page limit.
  for (std::uint32_t page = 1; page <= kMovePageWalkLimit; ++page) {
    auto list = [&] {
      return product_api::list_folder_files_page(context.api, row.folder_reference, page, std::nullopt);
    };
    auto listed = co_await on_upload_pool(list, UploadTask::Request);
    if (!listed) {
      if (stops(listed.error())) co_return sync_fail(std::move(listed.error()));
      log::warn(kUploaderLogTarget, "sync: could not list {} to find creation {}: {}", row.folder_reference, identifier,
                sync_error_message(listed.error()));
      co_return std::optional<std::int64_t>();
    }
    for (const product_api::FileItem& item : listed->data) {
      if (item.creation && item.creation->identifier == identifier) {
        // The creation was found but carries no id, so later pages have nothing to add.
        if (!item.creation->id) co_return std::optional<std::int64_t>();
        co_return json_value_as_i64(*item.creation->id);
      }
    }
    // The pager gives an error, true for another page or false at the end. An error here is logged
    // and counts as not found.
    auto next = pager.after_page(page, *listed);
    if (!next) {
      log::warn(kUploaderLogTarget, "sync: could not list {} to find creation {}: {}", row.folder_reference, identifier,
                sync_error_message(next.error()));
      co_return std::optional<std::int64_t>();
    }
    if (!*next) co_return std::optional<std::int64_t>();
  }
  co_return std::optional<std::int64_t>();
}

// True when the path is synced ('done') with another content than `hash`.
SyncResult<bool> synced_with_other_content(Ledger& ledger, const std::string& folder_reference,
                                           const std::string& path_text, const std::string& hash) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return sync_fail(SyncError::io(std::move(conn.error())));
  // Rows without a hash are left out, as there is nothing to compare. If the row holds hash A and
  // the file now has hash B, the count is 1 and the answer is true.
  auto count = sqlite::query_row<std::int64_t>(
      **conn,
      "SELECT COUNT(1) FROM entries WHERE folder_reference = ?1 AND local_rel_path = ?2 AND state = 'done' "
      "AND content_hash IS NOT NULL AND content_hash <> ?3",
      {folder_reference, path_text, hash}, [](const sqlite::Statement& row) { return row_get_int(row, 0); });
  if (!count) return sync_fail(SyncError::io(fmt::format("Could not check known paths: {}", count.error())));
  return *count > 0;
}

asio::awaitable<SyncResult<LocalUploadOutcome>> known_content(const TransferContext& context, Ledger& ledger,
                                                              const SyncLink& link, const std::vector<SyncLink>& links,
                                                              const std::filesystem::path& relative_path,
                                                              const std::string& path_text,
                                                              const std::string& file_name, const std::string& hash,
                                                              fs::FileSystem& files) {
  // Reached when write_ahead stored no row. This folder is asked first, because a match here needs
  // no request to the server; only then are the other folders considered.
  auto here = find_content_here(ledger, hash, link.folder_reference);
  if (!here) co_return sync_fail(SyncError::io(std::move(here.error())));
  if (*here) {
    const ContentMatchRow& row = **here;
    if (row.local_rel_path == path_text) co_return LocalUploadOutcome(Skipped{std::string(kAlreadyHere)});
    // If the file the row names still exists, the new path is a second copy and the row stays with
    // the first. If it is gone, this is a rename: after a.jpg became b.jpg, the row is pointed at
    // b.jpg and nothing is uploaded.
    if (is_regular_file(link.local_path, std::filesystem::path(link.local_path) / row.local_rel_path, files)) {
      co_return LocalUploadOutcome(Skipped{std::string(kAlreadyHere)});
    }
    if (auto moved = relocate_ledger_row(ledger, row.id, link.folder_reference, path_text); !moved) {
      co_return sync_fail(SyncError::io(std::move(moved.error())));
    }
    log::info(kUploaderLogTarget, "sync: {} renamed to {} in {}; its ledger row follows", row.local_rel_path, path_text,
              link.folder_reference);
    co_return LocalUploadOutcome(Skipped{"renamed in place; the ledger row follows the file"});
  }

  auto elsewhere = find_content_elsewhere(ledger, hash, link.folder_reference);
  if (!elsewhere) co_return sync_fail(SyncError::io(std::move(elsewhere.error())));
  const auto labels = relocation_links(links);
  std::optional<ContentMatchRow> source;
  // Files in mirrored subfolders are not moved in, just as upload_new_file doesn't upload them.
  // Leaving the source empty sends them to the branch below.
  if (!in_mirrored_subfolder(link.recursive, relative_path)) source = pick_relocation_source(*elsewhere, labels, files);
  if (!source) {
    // Neither lookup knows the content, which leaves the path as what stopped write_ahead.
    if (elsewhere->empty()) {
      // New content at a path already synced: an edit, which is not sent; the activity says so.
      auto edited = synced_with_other_content(ledger, link.folder_reference, path_text, hash);
      if (!edited) co_return sync_fail(std::move(edited.error()));
      if (*edited) {
        if (auto recorded = record_file_error(ledger, link.folder_reference, path_text, kEditNotUploaded); !recorded) {
          co_return sync_fail(std::move(recorded.error()));
        }
      }
      co_return LocalUploadOutcome(Skipped{std::string(kAlreadyTracked)});
    }
    // Several folders may hold the content; the text names the first match only.
    const ContentMatchRow& first = elsewhere->front();
    const std::string detail = fmt::format(
        "already in Tessaran as \"{}\" in {}; Sync doesn't upload a second copy — move or copy it in Tessaran instead",
        file_name_text(std::filesystem::path(first.local_rel_path)),
        relocate_activity_text(labels, first.folder_reference));
    if (auto recorded = record_file_error(ledger, link.folder_reference, path_text, detail); !recorded) {
      co_return sync_fail(std::move(recorded.error()));
    }
    co_return LocalUploadOutcome(Skipped{std::string(kAlreadyTracked)});
  }

  // Stage D: moved in from another synced folder.
  const std::string identifier = source->creation_sqid.value_or("");
  const std::string source_label = relocate_activity_text(labels, source->folder_reference);
  auto id = co_await find_moved_creation_id(context, *source, identifier);
  // Only an expired session or a rate limit arrives here as an error. Nothing has been changed
  // yet, so the file can be decided again later.
  if (!id) co_return sync_fail(std::move(id.error()));
  // The refusal is recorded and returned as a skip with the same text. The ledger row isn't
  // touched, so it goes on describing the file in the source folder, where the creation still is.
  auto cannot_move = [&](const std::string& reason) -> SyncResult<LocalUploadOutcome> {
    const std::string detail =
        fmt::format("couldn't move it to this folder in Tessaran ({}); it stays in {}", reason, source_label);
    if (auto recorded = record_file_error(ledger, link.folder_reference, path_text, detail); !recorded) {
      return sync_fail(std::move(recorded.error()));
    }
    return LocalUploadOutcome(Skipped{detail});
  };
  if (!*id) co_return cannot_move("its id is unknown");
  // The server is changed before the ledger. If the filing fails, the row still names the source
  // folder, which remains true; the other order would leave a row claiming a move that didn't
  // happen.
  auto filed = co_await file_upload_into_folder(context, link.folder_reference, **id);
  if (!filed) {
    const auto kind = filed.error().kind();
    if (kind == SyncError::Kind::SessionExpired || kind == SyncError::Kind::RateLimited) {
      co_return sync_fail(std::move(filed.error()));
    }
    co_return cannot_move(sync_error_message(filed.error()));
  }
  if (auto moved = relocate_ledger_row(ledger, source->id, link.folder_reference, path_text); !moved) {
    co_return sync_fail(SyncError::io(std::move(moved.error())));
  }
  (void)clear_file_error_activity(ledger, link.folder_reference, file_name);
  // The row names the creation as well as the file, and its detail says which folder the file came
  // from.
  auto row = activity_with_creation_reference(new_upload_activity(link.folder_reference, activity_kind::kMoved,
                                                                  file_name, fmt::format("from {}", source_label)),
                                              identifier);
  if (auto stored = store_activity(ledger, row); !stored) co_return sync_fail(std::move(stored.error()));
  log::info(kUploaderLogTarget, "sync: moved creation {} from {} to {} in Tessaran", identifier,
            source->folder_reference, link.folder_reference);
  co_return LocalUploadOutcome(Moved{identifier});
}

}  // namespace

// Reads in pieces of 64 KiB, so memory use doesn't grow with the file. The result is 64 lower-case
// hex digits, the form the ledger's content_hash is compared in. It blocks while reading, so
// callers in coroutines run it on the pool.
Result<std::string> stream_sha256_hex(const std::filesystem::path& link_folder, const std::filesystem::path& path,
                                      fs::FileSystem& files) {
  auto opened = open_below(link_folder, path, fs::OpenMode::read(), files);
  if (!opened) return fail(opened.error().message());
  // The unique_ptr frees the digest context on every way out, including a read that fails halfway.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return fail(std::string("SHA-256 unavailable"));
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto got = files.read(*opened, buffer.data(), buffer.size());
    if (!got) return fail(got.error().message());
    // A read of zero bytes is the end of the file. An empty file ends here at once and gets the
    // hash of no data, not an error.
    if (*got == 0) break;
    EVP_DigestUpdate(digest.get(), buffer.data(), *got);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), out, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 gives 10 and 7, hence "a7".
    text.push_back(kHex[out[i] >> 4]);
    text.push_back(kHex[out[i] & 0x0F]);
  }
  return text;
}

bool in_mirrored_subfolder(bool recursive, const std::filesystem::path& relative_path) {
  if (!recursive) return false;
  const std::filesystem::path parent = relative_path.parent_path();
  // With recursive on, "trip/a.jpg" has the parent "trip" and gives true, while "a.jpg" has an
  // empty parent and gives false. With recursive off, both give false.
  return parent.begin() != parent.end();
}

nlohmann::ordered_json file_errors_cleared_payload(std::string_view folder_reference, std::string_view file_name) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["folderReference"] = folder_reference;
  payload["fileName"] = file_name;
  return payload;
}

// The same false mismatch as in resume_pending_upload below, once this coroutine holds the
// early presign.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<SyncResult<LocalUploadOutcome>> consider_local_upload(const TransferContext& context, Ledger& ledger,
                                                                      const SyncLink& link,
                                                                      const std::vector<SyncLink>& links,
                                                                      const std::filesystem::path& relative_path,
                                                                      fs::FileSystem& files) {
  // Two forms of the path are used from here on: this text, valid UTF-8, for the ledger and
  // messages, and relative_path with its original bytes for opening the file. They differ when a
  // name isn't valid UTF-8, so the text can't stand in for the path.
  const std::string path_text = utf8::to_valid_lossy(relative_path.string());
  // A second event for this path waits for the running decision, then is decided; the
  // wait is a lock's, so it is made on the blocking pool.
  std::optional<PathHold> path_hold;
  // The hold is built inside the pool step but kept in the coroutine's own optional, so it
  // outlives the step and is released when the whole decision ends, uploads and waits included.
  auto hold_step = [&]() -> SyncResult<void> {
    path_hold.emplace(std::pair{link.folder_reference, path_text});
    return {};
  };
  if (auto held = co_await on_upload_pool(hold_step); !held) co_return sync_fail(std::move(held.error()));

  const std::filesystem::path absolute = std::filesystem::path(link.local_path) / relative_path;
  auto before = lstat_below(link.local_path, absolute, files);
  // Not the folder linked: nothing of it goes up, and the link says why.
  if (!before && is_link_folder_moved(before.error())) {
    co_return sync_fail(SyncError::io(link_folder_moved_text(link.local_path)));
  }
  // This case and the moved folder must be told apart before the general test below, which would
  // report every file as no longer there although the trouble lies with the linked folder.
  if (!before && is_unsafe_opening_refused(before.error())) {
    co_return sync_fail(SyncError::io(unsafe_opening_text(link.local_path)));
  }
  // A link is not the file: its target may lie outside the folder.
  if (!before || before->type != fs::FileType::Regular) {
    co_return LocalUploadOutcome(Skipped{std::string(kNoLongerThere)});
  }
  const std::string file_name = file_name_text(relative_path);
  // A large file's hash takes a while: the presign of the class it would go up as is asked
  // meanwhile, and taken only if the decision then uploads it as that class.
  std::optional<EarlyPresign> early_presign;
  // The bound is 4'194'304 bytes, so a 3 MiB photo is hashed first and asks for its presign later.
  // Mirrored subfolders are left out because their files would be refused anyway.
  if (before->size >= kEarlyPresignBytes && !in_mirrored_subfolder(link.recursive, relative_path)) {
    // Only a forecast for the presign: upload_new_file classifies again and its answer decides. A
    // refusal here is ignored, since that later step records it.
    auto judged = classify_upload_file(relative_path, before->size, link.filters);
    if (const auto* accepted = std::get_if<UploadClass>(&judged)) {
      early_presign = start_early_presign(context, accepted->mime_type);
    }
  }
  auto hash_step = [&]() -> SyncResult<std::string> {
    auto hashed = stream_sha256_hex(link.local_path, absolute, files);
    if (!hashed) {
      return sync_fail(
          SyncError::io(fmt::format("could not read {}: {}", utf8::to_valid_lossy(absolute.string()), hashed.error())));
    }
    return std::move(*hashed);
  };
  // The lambda refers to local variables, which stay alive because the coroutine waits here until
  // the pool has finished.
  auto hash = co_await on_upload_pool(hash_step, UploadTask::FileRead);
  if (!hash) co_return sync_fail(std::move(hash.error()));
  const std::string family = new_family_text();
  // Taken before write_ahead stores the row. A resumption that reads the new pending row straight
  // away finds the family held and leaves the upload to this decision.
  FamilyHold family_hold(family);

  // A modification time before 1970 is negative and is stored as 0.
  auto fresh = write_ahead(ledger, link, path_text, family, *hash, before->size,
                           std::max<std::int64_t>(0, before->modified.tv_sec));
  if (!fresh) co_return sync_fail(std::move(fresh.error()));
  if (*fresh) {
    // The state passed on is the one taken before hashing, against which upload_new_file detects
    // later changes. The path and family holds last until this await returns.
    co_return co_await upload_new_file(context, ledger, link, relative_path, absolute, path_text, file_name, family,
                                       *hash, *before, files, std::move(early_presign));
  }
  // Nothing is uploaded on this path, so an early presign is left unused.
  co_return co_await known_content(context, ledger, link, links, relative_path, path_text, file_name, *hash, files);
}
#pragma GCC diagnostic pop

// GCC 12 at -O2 inlines Asio's frame allocation (aligned_alloc) into this coroutine but not the
// frame's own operator delete (which frees it with free), and takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<SyncResult<void>> resume_pending_upload(const TransferContext& context, Ledger& ledger,
                                                        const SyncLink& link, const PendingUploadRow& row,
                                                        fs::FileSystem& files) {
  // An entry whose upload runs right now (a decision, another resumption) is left to it.
  FamilyHold family_hold(row.family_uuid);
  if (!family_hold.held()) {
    log::debug(kUploaderLogTarget, "sync: upload {} is running; not resuming it now", row.family_uuid);
    co_return SyncResult<void>();
  }
  const std::string path_text = row.local_rel_path.value_or("");
  const std::string file_name = file_name_text(std::filesystem::path(path_text));
  const std::string& family = row.family_uuid;
  auto mark = [&](std::string_view state, const std::optional<std::string>& sqid) -> SyncResult<void> {
    if (auto marked = set_upload_state_by_family(ledger, family, state, sqid); !marked) {
      return sync_fail(SyncError::io(std::move(marked.error())));
    }
    return {};
  };

  // The server is asked first because the process may have ended after the creation was made but
  // before the row was marked done. Uploading without asking would then make a second one.
  auto lookup = [&] { return product_api::find_family_creations(context.api, family); };
  auto found = co_await on_upload_pool(lookup, UploadTask::Request);
  // Without an answer it is unknown whether the creation exists, so the row stays pending for
  // another attempt.
  if (!found) co_return sync_fail(std::move(found.error()));
  if (*found) {
    const product_api::Creation& creation = **found;
    const std::string identifier = creation.identifier.value_or("");
    const auto id = creation.id ? json_value_as_i64(*creation.id) : std::nullopt;
    std::optional<SyncError> filing_error;
    if (id) {
      // The row doesn't say whether the earlier run got as far as filing, so the filing is
      // requested again.
      auto filed = co_await file_upload_into_folder(context, link.folder_reference, *id);
      if (!filed) filing_error = std::move(filed.error());
    }
    if (!id || filing_error) {
      // Without an id the creation cannot be filed: that is a failure, not a success.
      const std::string reason = filing_error ? sync_error_message(*filing_error) : std::string("its id is unknown");
      log::warn(kUploaderLogTarget, "sync: resumed upload {} exists remotely but move-to failed: {}", family, reason);
      // Here the activity comes before the state. If it can't be stored, the row remains pending
      // and the resumption is repeated, so the user still gets to hear of it.
      if (auto stored = store_activity(
              ledger, new_upload_activity(link.folder_reference, activity_kind::kError, file_name,
                                          fmt::format("uploaded but could not be filed into the folder: {}", reason)));
          !stored) {
        co_return stored;
      }
      // The identifier is kept on the failed row, since the creation does exist on the server.
      co_return mark(entry_state::kFailed, identifier);
    }
    if (auto marked = mark(entry_state::kDone, identifier); !marked) co_return marked;
    co_return store_activity(
        ledger, new_upload_activity(link.folder_reference, activity_kind::kUploaded, file_name, std::nullopt));
  }

  // Checked only now because finishing an existing creation needs no local file; from here on the
  // content must be read from disk.
  if (!row.local_rel_path) {
    if (auto marked = mark(entry_state::kFailed, std::nullopt); !marked) co_return marked;
    co_return sync_fail(SyncError::io("pending upload entry has no local_rel_path"));
  }
  const std::filesystem::path absolute = std::filesystem::path(link.local_path) / path_text;
  // A missing file fails the row for good instead of leaving it pending. The failure is told
  // through the activity, and the function reports success if that is stored.
  if (!is_regular_file(link.local_path, absolute, files)) {
    if (auto marked = mark(entry_state::kFailed, std::nullopt); !marked) co_return marked;
    co_return store_activity(ledger,
                             new_upload_activity(link.folder_reference, activity_kind::kError, file_name,
                                                 std::string("local file is missing, cannot resume the upload")));
  }
  // The size is judged before the content is held in memory.
  auto info = lstat_below(link.local_path, absolute, files);
  // The file can vanish between the two looks. This case returns an error and leaves the row
  // pending.
  if (!info) {
    co_return sync_fail(SyncError::io(
        fmt::format("could not stat {}: {}", utf8::to_valid_lossy(absolute.string()), info.error().message())));
  }
  // The folder's present settings apply, not those from when the row was written. If images were
  // turned off in between, the row becomes ignored and the reason is recorded.
  auto judged = classify_upload_file(std::filesystem::path(path_text), info->size, link.filters);
  if (auto* refusal = std::get_if<std::string>(&judged)) {
    if (auto marked = mark(entry_state::kIgnored, std::nullopt); !marked) co_return marked;
    co_return record_file_error(ledger, link.folder_reference, path_text, *refusal);
  }
  // Only the check matters here; the text itself is what gets sent. A row with a malformed family
  // is reported and left as it is.
  if (auto parsed = parse_family_text(family); !parsed) {
    co_return sync_fail(
        SyncError::io(fmt::format("ledger has an invalid family uuid \"{}\": {}", family, parsed.error())));
  }
  const UploadClass& accepted = std::get<UploadClass>(judged);
  // The hash comes from the row and isn't computed again: comparing it with the bytes as they are
  // read shows whether this is still the file the row was written for. No early presign is passed,
  // as there is no hashing to overlap with.
  UploadRequest request{UploadFile{absolute, info->size, row.content_hash.value_or(""), &files, link.local_path},
                        link.folder_reference,
                        upload_creation_name(std::filesystem::path(path_text)),
                        file_name,
                        accepted.mime_type,
                        family,
                        accepted.kind,
                        note_creation(ledger, family)};
  auto uploaded = co_await upload_local_file(context, std::move(request));
  if (!uploaded && changed_while_sent(uploaded.error())) {
    // Not the content the row was written for: it is judged afresh as the file it is now.
    forget_own_row(ledger, family);
    co_return SyncResult<void>();
  }
  // Other errors, an unreadable file among them, mark the row failed, so it is no longer pending.
  // The upload's error is returned even if the marking or the activity fails.
  if (!uploaded) {
    (void)set_upload_state_by_family(ledger, family, entry_state::kFailed, std::nullopt);
    store_activity_ignoring_error(ledger, new_upload_activity(link.folder_reference, activity_kind::kError, file_name,
                                                              sync_error_message(uploaded.error())));
    co_return sync_fail(std::move(uploaded.error()));
  }
  // As with a new upload, done is recorded before the activity, so a failed activity row can't
  // cause a second upload.
  if (auto marked = mark(entry_state::kDone, *uploaded); !marked) co_return marked;
  co_return store_activity(
      ledger, new_upload_activity(link.folder_reference, activity_kind::kUploaded, file_name, std::nullopt));
}

#pragma GCC diagnostic pop

asio::awaitable<SyncResult<void>> resume_pending_uploads(const TransferContext& context, Ledger& ledger,
                                                         const SyncLink& link, fs::FileSystem& files) {
  // Not the folder linked, or no name below it can be opened safely: every row would fail
  // as if its file were gone, so they all wait, pending, for the folder to be usable.
  if (auto root = open_below(link.local_path, link.local_path, fs::OpenMode{O_PATH | O_DIRECTORY, 0}, files); !root) {
    if (is_link_folder_moved(root.error())) co_return sync_fail(SyncError::io(link_folder_moved_text(link.local_path)));
    // Tested apart from the moved folder so that the user gets the text that fits.
    if (is_unsafe_opening_refused(root.error())) {
      co_return sync_fail(SyncError::io(unsafe_opening_text(link.local_path)));
    }
  }
  // Other failures to open the folder don't stop the run; the rows are tried and settled one by
  // one.
  auto rows = query_pending_uploads(ledger, link.folder_reference);
  if (!rows) co_return sync_fail(SyncError::io(std::move(rows.error())));
  // Rows are resumed one after another, each awaited before the next begins.
  for (const PendingUploadRow& row : *rows) {
    // The engine is ending: each row left would only fail on the stopped ledger, one by one.
    if (context.api.stopped()) co_return sync_fail(SyncError::io(std::string(kLedgerStopping)));
    auto step = co_await resume_pending_upload(context, ledger, link, row, files);
    if (step) continue;
    // An expired session would fail the remaining rows too, so the loop ends and they stay
    // pending. Other errors concern a single row: they are logged and the next row is tried.
    if (step.error().kind() == SyncError::Kind::SessionExpired) co_return step;
    log::warn(kUploaderLogTarget, "sync: resuming pending upload failed (family={}, rel_path={}): {}", row.family_uuid,
              row.local_rel_path ? fmt::format("Some(\"{}\")", *row.local_rel_path) : std::string("None"),
              sync_error_message(step.error()));
  }
  // Reaching the end counts as success even if some rows failed, as those have been logged.
  co_return SyncResult<void>();
}

}  // namespace tessaran::sync
