#pragma once

// What becomes of a new or changed local file of a synced folder: recorded
// ahead as a pending up entry and uploaded once, never sent again when the
// ledger knows its content (a download's echo, a copy, a rename, a move from
// another synced folder), or refused with a reason in the folder's activity.
// Also the resumption of uploads that never reached their end.
//
// Each call is a runtime coroutine: the ledger is read and written on its worker, the
// file and the API on the blocking pool, and the waits between an exchange's tries are
// timers (uploader.h). The caller keeps every argument alive until it ends; from a
// thread off the runtime, runtime::global().block_on runs one.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/fs/file_system.h"
#include "base/result.h"
#include "base/runtime.h"
#include "framework/app.h"
#include "product_api/product_api.h"
#include "sync/ledger/ledger.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/transfer/creation_media.h"
#include "sync/transfer/transfer_records.h"

namespace tessaran::sync {

struct Uploaded {
  std::string identifier;
  bool operator==(const Uploaded&) const = default;
};
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};
struct Moved {
  std::string identifier;
  bool operator==(const Moved&) const = default;
};
using LocalUploadOutcome = std::variant<Uploaded, Refused, Skipped, Moved>;

inline constexpr std::string_view kMirroredSubfolderRefusal =
    "Uploads from mirrored subfolders aren't supported yet — move this file to the folder root to upload it.";
inline constexpr std::string_view kAlreadyTracked = "content hash or path already tracked by the ledger (anti-echo)";
inline constexpr std::string_view kAlreadyHere = "content already in this folder (anti-echo)";
inline constexpr std::string_view kNoLongerThere = "the file is no longer there";
inline constexpr std::string_view kEditNotUploaded =
    "changed after it synced; Sync doesn't upload a new version of a file already in Tessaran — save it under a new "
    "name to upload it";
inline constexpr std::string_view kFileErrorsClearedEvent = "tessaran://sync-file-errors-cleared";

// Decides and carries out the upload of `relative_path` below the link's folder.
// A second call for a path whose decision is running waits for it to end first.
asio::awaitable<product_api::SyncResult<LocalUploadOutcome>> consider_local_upload(
    const TransferContext& context, Ledger& ledger, const SyncLink& link, const std::vector<SyncLink>& links,
    const std::filesystem::path& relative_path, fs::FileSystem& files = fs::real_file_system());

// A file in a subfolder of a recursive link.
bool in_mirrored_subfolder(bool recursive, const std::filesystem::path& relative_path);

// {"folderReference": ..., "fileName": ...}.
nlohmann::ordered_json file_errors_cleared_payload(std::string_view folder_reference, std::string_view file_name);

// Drives the folder's pending up entries to an end, oldest first; SessionExpired
// stops at once, other errors are logged and the next entry follows.
asio::awaitable<product_api::SyncResult<void>> resume_pending_uploads(const TransferContext& context, Ledger& ledger,
                                                                      const SyncLink& link,
                                                                      fs::FileSystem& files = fs::real_file_system());
// One entry; passes over an entry whose upload is running in this process.
asio::awaitable<product_api::SyncResult<void>> resume_pending_upload(const TransferContext& context, Ledger& ledger,
                                                                     const SyncLink& link, const PendingUploadRow& row,
                                                                     fs::FileSystem& files = fs::real_file_system());

// Runs upload work to its end from a thread that is no runtime worker (a pass, a
// command's job, a test); a task the runtime dropped is "the upload was stopped: ...".
template <class T>
product_api::SyncResult<T> block_on_upload(asio::awaitable<product_api::SyncResult<T>> work) {
  auto joined = runtime::global().block_on(std::move(work));
  if (!joined) {
    return product_api::sync_fail(product_api::SyncError::api("the upload was stopped: " + joined.error().message));
  }
  return std::move(*joined);
}

// The SHA-256 of a regular file read in 64 KiB blocks, through a handle of the link's
// folder it lies below (no link followed on the way).
Result<std::string> stream_sha256_hex(const std::filesystem::path& link_folder, const std::filesystem::path& path,
                                      fs::FileSystem& files);

}  // namespace tessaran::sync
