#pragma once

// One local image or video made a creation filed in its link's folder: presign,
// PUT, verify, then the creation request (image) or the video upload and the
// family lookup (video), then the move into the folder. The exchanges are runtime
// coroutines: each request runs on the blocking pool, and the waits between tries
// are timers by the clock in force, holding no thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/fs/file_system.h"
#include "base/http/client.h"
#include "base/runtime.h"
#include "product_api/product_api.h"
#include "sync/transfer/creation_media.h"
#include "sync/transfer/upload_classify.h"

namespace tessaran::sync {

inline constexpr std::string_view kUploaderLogTarget = "tessaran_desktop_lib::sync::uploader";

// Waits `duration` plus 0-249 ms (the wall clock's nanoseconds within the second,
// mod 250, in ms) on a timer by the clock in force, so tests move time instead of waiting.
asio::awaitable<void> wait_with_jitter(std::chrono::milliseconds duration);
// The jitter wait_with_jitter would add now.
std::chrono::milliseconds upload_jitter();

// What a pooled job does, which names its failure when it never ran or panicked.
enum class UploadTask {
  Exchange,  // ledger work of a decision: API "the upload was stopped: ..."
  Request,   // a product API request, its cookie lookup first: API "cookie lookup task panicked: ..."
  FileRead,  // reading the local file: I/O "file read task panicked: ..."
};

// Runs one blocking exchange `fn` (a SyncResult) on the runtime's blocking pool; the
// calling coroutine waits holding no thread. Off the runtime it runs inline.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_upload_pool(F fn, UploadTask task = UploadTask::Exchange) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return fn();
  auto handle = rt->spawn_blocking(std::move(fn));
  auto joined = co_await handle.join();
  if (!joined) {
    using product_api::SyncError;
    const std::string& why = joined.error().message;
    switch (task) {
      case UploadTask::Request:
        co_return product_api::sync_fail(SyncError::api("cookie lookup task panicked: " + why));
      case UploadTask::FileRead:
        co_return product_api::sync_fail(SyncError::io("file read task panicked: " + why));
      case UploadTask::Exchange:
        break;
    }
    co_return product_api::sync_fail(SyncError::api("the upload was stopped: " + why));
  }
  co_return std::move(*joined);
}

// move_creations_to_folder with up to 3 attempts (waits 0.8 s, 1.6 s + jitter);
// SessionExpired ends it at once.
asio::awaitable<product_api::SyncResult<void>> file_upload_into_folder(const TransferContext& context,
                                                                       std::string folder_reference,
                                                                       std::int64_t creation_id);

// product_api's upload_http_client, its error as "request failed: {}": the PUT of
// the bytes and the video upload request.
product_api::SyncResult<http::Client> uploader_http_client();

// A local file an upload sends from disk: read while the PUT goes out and hashed on the
// way, so that no upload holds a whole file in memory. Bytes other than the `sha256` the
// upload was decided on (or fewer than `size`) end the upload before a creation is made,
// with kChangedWhileSent; a read that fails ends it with kUnreadableWhileSent.
struct UploadFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;               // lower-case hex; empty: only the size is held to
  fs::FileSystem* files = nullptr;  // the real file system when null
  // The link's folder `path` lies below: read through a handle of it (never through a link).
  std::filesystem::path link_folder{};
};
inline constexpr std::string_view kChangedWhileSent = "the file changed while it was uploaded";
// The start of the Io error of a streamed file that could not be read: "could not read {path}: {why}".
inline constexpr std::string_view kUnreadableWhileSent = "could not read ";

// Bytes in memory (small bodies, tests) or a file streamed from disk.
using UploadBody = std::variant<std::string, UploadFile>;

// A presign asked while the decision still hashed the file, for the class the file would be
// uploaded as; the upload takes it only for that same MIME type, and asks anew when it failed.
struct EarlyPresign {
  std::string mime_type;
  runtime::JoinHandle<product_api::SyncResult<product_api::Presign>> answer;
};
// Asks it on the blocking pool, with a copy of the context's API settings (it may outlive the
// decision that dropped it); none off the runtime.
std::optional<EarlyPresign> start_early_presign(const TransferContext& context, std::string mime_type);

struct UploadRequest {
  UploadBody bytes;
  std::string folder_reference;
  std::string name;       // upload_creation_name; images only
  std::string file_name;  // file_name_text; videos only
  std::string mime_type;
  std::string family;  // 36 lower-case characters
  UploadKind kind = UploadKind::Image;
  // Told the creation's identifier once it exists, before it is filed into the folder:
  // from then on a listing of the folder may show it.
  std::function<void(const std::string& identifier)> on_created = {};
  std::optional<EarlyPresign> early_presign = std::nullopt;
};

// The creation's identifier, or the first error (Io kChangedWhileSent when a streamed
// file was not what it was decided on). Writes nothing to the ledger. The
// caller keeps `context` alive until the coroutine ends.
asio::awaitable<product_api::SyncResult<std::string>> upload_local_file(const TransferContext& context,
                                                                        UploadRequest request);

// POST <product home>/api/video/upload/video with its own five headers, in order:
// Accept, Cookie (sent even when empty), Content-Type, Referer, User-Agent.
product_api::SyncResult<http::Request> video_upload_request(const TransferContext& context, std::string_view family,
                                                            std::string_view file_name, std::string_view temporal_path);
// Sends it on `client` and maps the answer (401/419, 429, other statuses).
product_api::SyncResult<void> send_video_upload_on(const http::Client& client, const http::Request& request);
// video_upload_request sent on uploader_http_client.
product_api::SyncResult<void> send_video_upload_request(const TransferContext& context, std::string_view family,
                                                        std::string_view file_name, std::string_view temporal_path);

// The file name without its last extension, else file_name_text of the path.
std::string upload_creation_name(const std::filesystem::path& path);

// A new random family: 36 lower-case characters.
std::string new_family_text();
// Whether `text` is a UUID; the parser's error otherwise.
Result<void> parse_family_text(std::string_view text);

}  // namespace tessaran::sync
