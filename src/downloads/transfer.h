#pragma once

// The transfer of one HTTPS URL into a private staging file: a client of its own,
// three attempts with back-off, redirects checked hop by hop. It knows nothing of
// download folders, names or events; callers place the file (placement.h).
//
//   auto client = build_download_client(session::shell_user_agent(false), is_allowed_download_host);
//   start_download_to_staging(*client, url, *download_staging_folder(app.identifier()), {},
//                             [target](Result<StagedDownload> staged) {
//                               if (staged) place_downloaded_file(staged->path(), target);  // the record deletes what
//                               is left
//                             });

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_system.h"
#include "base/http/client.h"
#include "base/result.h"
#include "base/url/url.h"

namespace tessaran::downloads {

inline constexpr int kMaxDownloadAttempts = 3;
inline constexpr std::size_t kDownloadRedirectLimit = 3;
inline constexpr std::chrono::seconds kDownloadConnectTimeout{5};
inline constexpr std::chrono::seconds kDownloadReadTimeout{30};
inline constexpr std::string_view kTransferTarget = "tessaran_desktop_lib::download_transfer";

using HostPredicate = std::function<bool(const Url&)>;

// A client for one transfer: https only, 5 s to connect, 30 s per read, no total
// limit, redirects decided by `redirect_ok` (at most three).
http::HttpResult<http::Client> build_download_client(const std::string& user_agent, HostPredicate redirect_ok);

// The page downloads' redirect test: the video CDN, the product's download CDN, or
// the cloud storage of a local backend.
bool is_allowed_download_host(const Url& url);

// Owns a staging file: removes whatever is still at its path when it goes.
class StagedDownload {
 public:
  StagedDownload() = default;
  explicit StagedDownload(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagedDownload();
  StagedDownload(StagedDownload&& other) noexcept;
  StagedDownload& operator=(StagedDownload&& other) noexcept;
  StagedDownload(const StagedDownload&) = delete;
  StagedDownload& operator=(const StagedDownload&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The head of the answer whose body is in the file.
  const http::Headers& headers() const { return headers_; }
  void set_headers(http::Headers headers) { headers_ = std::move(headers); }

 private:
  std::filesystem::path path_;
  http::Headers headers_;
};

// "tessaran-download-<uuid>.part" in `folder`, made O_CREAT|O_EXCL|O_NOFOLLOW, 0600.
Result<StagedDownload> create_staging_file(const std::filesystem::path& folder, fs::File& file,
                                           fs::FileSystem& files = fs::real_file_system());

struct TransferOptions {
  // Waiting after failed attempt n is n units (through the clock in force).
  std::chrono::milliseconds backoff_unit{1000};
  // Called once, with the first 2xx answer, before any body byte is written.
  std::function<void(const http::ResponseHead&)> on_started;
  // Set by the caller to abandon the transfer (checked between pieces).
  std::shared_ptr<std::atomic<bool>> cancelled;
};

// Starts the transfer: each attempt runs on the blocking pool, and the wait between
// attempts is a runtime timer by the clock in force, holding no thread. `done` gets the
// record (file closed) or the error text ("create staging file: …", "unexpected HTTP
// status …", "attempt=3/3 bytes=0 error=…"), once, on a blocking-pool thread (at once
// on the calling thread when the staging file cannot be made). `on_started` runs on the
// attempt's thread.
void start_download_to_staging(http::Client client, Url url, const std::filesystem::path& folder,
                               TransferOptions options, std::function<void(Result<StagedDownload>)> done,
                               fs::FileSystem& files = fs::real_file_system());

// The filename parameter of a Content-Disposition header, cleaned by the rule for names
// from outside (no leading dot, no control or bidi-control characters, no separators).
std::optional<std::string> content_disposition_file_name(const http::Headers& headers);
// The filename parameter's value as sent (a quoted one unescaped).
std::optional<std::string> content_disposition_filename_value(std::string_view value);

// A fresh version-4 UUID, lower case with hyphens.
std::string random_uuid();

}  // namespace tessaran::downloads
