#pragma once

// Brings one remote file of a synced folder onto the local disk: ledger checks,
// the plan, the media URL, the local name, the transfer into an exclusive
// partial file with SHA-256, placement that never replaces another file, and
// the ledger and activity records.
//
//   NamingConventionCache names;  // shared by the calls of one reconciliation
//   auto outcome = download_creation(context, ledger, link, item, names, ++sequence);
//
// Every call blocks its thread for the whole transfer: the reconciliation runs
// its (up to four) calls on the runtime's blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_system.h"
#include "base/http/client.h"
#include "base/result.h"
#include "product_api/product_api.h"
#include "sync/ledger/ledger.h"
#include "sync/local/link_folder.h"
#include "sync/transfer/creation_media.h"
#include "sync/transfer/naming.h"
#include "sync/transfer/transfer_records.h"

namespace tessaran::sync {

inline constexpr std::string_view kDownloaderLogTarget = "tessaran_desktop_lib::sync::downloader";
inline constexpr std::uint64_t kDefaultMaxFileBytes = 8'589'934'592ULL;  // 8 GiB
inline constexpr std::string_view kOverLimitText = "larger than this folder's per-file size limit";

// Resolved naming conventions by project reference; never holds a failure.
struct NamingConventionCache {
  std::mutex mutex;
  std::map<std::string, NamingConvention> conventions;  // guarded by mutex
};

// `link` may be a unit of a recursive link: every file call goes through a handle of its
// link's folder (LinkFolder), and a unit folder replaced by a link fails with
// replaced_folder_text, nothing written. `transferred`, when set, is called once the
// answer's bytes are in (or the transfer failed), before they are flushed and placed: from
// then on the call uses no connection (but for a second transfer when the bytes on disk no
// longer hash as received). A download placed is "done" after flush_placed_names.
product_api::SyncResult<DownloadOutcome> download_creation(const TransferContext& context, Ledger& ledger,
                                                           const SyncLink& link, const product_api::FileItem& item,
                                                           NamingConventionCache& names, std::uint32_t sequence,
                                                           fs::FileSystem& files = fs::real_file_system(),
                                                           const std::function<void()>& transferred = {});

// Syncs each folder downloads placed files in since the last call, once for the batch,
// so that their names outlive a power cut, then records those downloads "done"; false when
// a folder could not be synced (logged). Until then a placed download's entry is in progress.
bool flush_placed_names(Ledger& ledger);

// Downloads a stop cut short after their move into place, before their folder's sync made
// them "done": an in-progress entry of the link's own folder whose recorded file is there
// with its recorded bytes is done once the folder is synced (left as it is, the start-up's
// reset would leave the file untracked, for the upload side to offer). Answers how many.
std::uint32_t settle_placed_downloads(Ledger& ledger, const std::filesystem::path& root,
                                      std::string_view link_reference,
                                      tessaran::fs::FileSystem& files = tessaran::fs::real_file_system());

// Downloads a crash cut short between their 'done' record and their move into place:
// a partial file under `root` (its folders too, never through a link nor into the
// trash) that holds the recorded bytes of a 'done' entry whose file is absent takes
// that file's name. Any other partial of a creation the ledger has a download entry
// for was cut short mid-transfer (a kill, or a quit while it ran) and is removed; one
// it has none for is not the sync's and stays. Only entries of the folder that holds the
// partial count: `link_reference` directly under `root`, the sub-folders it mirrors below.
// Answers how many files were put in place.
std::uint32_t finish_interrupted_downloads(Ledger& ledger, const std::filesystem::path& root,
                                           std::string_view link_reference,
                                           fs::FileSystem& files = fs::real_file_system());

// 5 s to connect, 60 s between pieces of the answer, 1800 s in all, https only,
// at most 5 redirects and only to the video CDN host.
product_api::SyncResult<http::Client> build_download_client(const TransferContext& context);

// What the transfer into a partial file ended with: a skip or an error in
// `ended` (the partial file then is gone), else the bytes' SHA-256 and count.
struct Transfer {
  std::optional<product_api::SyncResult<DownloadOutcome>> ended;
  std::string hash;
  std::uint64_t received = 0;
};

// GET `url` into `partial`, created exclusively (a leftover regular file of that
// name is replaced once; a link or folder fails), hashed on the way, checked
// against `limit` and the announced length, and flushed to disk; `transferred` (when set)
// is called as the answer ends, before the flush; `on_progress` may cancel the transfer.
Transfer fetch_into_partial(const http::Client& client, const std::string& url, const LinkFolder& folder,
                            const std::filesystem::path& partial, std::uint64_t limit,
                            const std::function<void()>& transferred = {},
                            std::function<bool(const http::Progress&)> on_progress = {});

// The project's convention: from the cache, else fetched once and stored.
product_api::SyncResult<NamingConvention> naming_convention_for(const TransferContext& context,
                                                                NamingConventionCache& names,
                                                                std::string_view project_reference);

// `folder/name` when nothing is there or a regular file with `hash` is; else the
// first free "stem (n).ext" for n from 2 to 999. A folder, link or other
// non-regular entry counts as taken. Fails when every candidate is taken. Looked at
// through `below`, a handle of the link's folder; the first form takes `folder` itself.
Result<std::filesystem::path> free_local_name(const std::filesystem::path& folder, std::string_view name,
                                              std::string_view hash);
Result<std::filesystem::path> free_local_name(const LinkFolder& below, const std::filesystem::path& folder,
                                              std::string_view name, std::string_view hash);
// A regular file (links not followed) whose SHA-256 is `hash`; false on any failure.
bool has_same_content(const std::filesystem::path& path, std::string_view hash);
bool has_same_content(const LinkFolder& folder, const std::filesystem::path& path, std::string_view hash);
// free_local_name's failure as Io "could not resolve a local path for {}: {}".
product_api::SyncResult<std::filesystem::path> resolve_local_path(Result<std::filesystem::path> found,
                                                                  std::string_view name);

// The files downloads put in place, each as its download left it (the newest
// kPlacedDownloadsKept). The folder watcher takes a file it finds at that path still
// as it was left for the download's own arrival, not a change of the user's to upload;
// taking it forgets it. A file moved, rewritten or touched since is no longer taken.
inline constexpr std::size_t kPlacedDownloadsKept = 20'000;
void note_placed_download(const std::filesystem::path& file);
bool take_placed_download(const std::filesystem::path& file, const fs::FileInfo& info);

}  // namespace tessaran::sync
