#pragma once

// The upload calls of the product API: a presigned slot, the PUT of the bytes to
// it, the check that they arrived, the creation made of them and the move of
// creations into a folder. Each call is one exchange that blocks its thread;
// nothing here retries (the sync uploader does).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/file_system.h"
#include "base/http/client.h"
#include "product_api/api_client.h"
#include "product_api/api_records.h"

namespace tessaran::product_api {

struct Presign {
  std::string upload_url;
  std::string path;  // the temporal path named by verify and the creation request

  bool operator==(const Presign&) const = default;
};

// {"upload_url", "path"} or the two texts as an array; duplicates and trailing text refused.
Result<Presign> read_presign(std::string_view text);

// POST "/temporal-upload-url" with {"mime_type": mime} or {}.
SyncResult<Presign> presign_upload(const ApiContext& context, const std::optional<std::string>& mime_type);

// What an error answer to the PUT shows: error_body_snippet (HTML blanked), or
// the first 300 characters as they are (the sync uploader's form).
enum class PutSnippet { ErrorBodySnippet, First300 };

// PUT `bytes` with Content-Type only on `client`. A URL that is not https is
// refused before anything is sent; no text carries the URL.
SyncResult<void> put_presigned_bytes(const http::Client& client, std::string bytes, std::string_view upload_url,
                                     std::string_view content_type, PutSnippet snippet);
// The same with any body (a file streamed from disk).
// `on_progress` may cancel it (see ApiContext::cancel_on_stop).
SyncResult<void> put_presigned_body(const http::Client& client, http::Body body, std::string_view upload_url,
                                    std::string_view content_type, PutSnippet snippet,
                                    std::function<bool(const http::Progress&)> on_progress = {});

// 10 s to connect, 300 s per request, no redirects, https only; built once. The
// one client of every upload exchange: the PUT of the bytes and the sync's video
// upload request.
http::HttpResult<http::Client> upload_http_client();
// upload_http_client, its error as "upload PUT failed: {}".
SyncResult<http::Client> presigned_upload_client();

// put_presigned_bytes on presigned_upload_client with error_body_snippet.
SyncResult<void> upload_to_presigned_url(std::string bytes, std::string_view upload_url, std::string_view content_type);

// POST "/temporal-upload-url/verify"; true only for a JSON boolean "exists" that is true.
SyncResult<bool> verify_upload(const ApiContext& context, std::string_view temporal_path);

// POST "/creations" with X-Folder-Reference; the answer is the bare creation.
SyncResult<Creation> create_upload_creation(const ApiContext& context, std::string_view folder_reference,
                                            std::string_view temporal_path, std::string_view family,
                                            std::string_view name);

// PUT "/projects/bulk/folders/{folder}/move-to" with {"files_external_ids": ids}.
SyncResult<void> move_creations_to_folder(const ApiContext& context, std::string_view folder_reference,
                                          const std::vector<std::int64_t>& ids);

}  // namespace tessaran::product_api
