/*
 * Downloads one URL into a new staging file, with retries, and hands the outcome to a callback; it
 * also reads a file name from response headers. start_download_to_staging makes the file and a
 * shared TransferRun, and start_attempt puts run_attempt on the blocking pool. An error worth
 * retrying sets a timer that calls start_attempt again, and every other outcome goes through
 * finish. A StagedDownload owns its file on disk and deletes it when destroyed, unless ownership
 * was moved on. Attempts of one run follow each other, so its fields carry no lock.
 */
#include "downloads/transfer.h"

#include <fcntl.h>
#include <uuid/uuid.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/clock_timer.h"
#include "base/file_names.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "base/system_call.h"
#include "bridge/bridge.h"
#include "sync/sync.h"

namespace tessaran::downloads {
namespace {

// Says whether another attempt could end differently. A 503 may pass and is retried, a 404 is
// final, and kinds not named here count as passing trouble.
bool retried(const http::Error& error) {
  switch (error.kind()) {
    case http::ErrorKind::Builder:
    case http::ErrorKind::Redirect:
    case http::ErrorKind::Aborted:
      return false;
    case http::ErrorKind::Status:
      return error.status() >= 500 && error.status() <= 599;
    default:
      return true;
  }
}

// Without a flag in the options the transfer cannot be cancelled.
bool is_cancelled(const TransferOptions& options) {
  return options.cancelled && options.cancelled->load(std::memory_order_acquire);
}

}  // namespace

http::HttpResult<http::Client> build_download_client(const std::string& user_agent, HostPredicate redirect_ok) {
  http::ClientConfig config;
  config.connect_timeout = kDownloadConnectTimeout;
  config.read_timeout = kDownloadReadTimeout;
  config.https_only = true;
  config.user_agent = user_agent;
  config.redirect = sync::check_redirect_target(kDownloadRedirectLimit, std::move(redirect_ok));
  return http::Client::build(std::move(config));
}

bool is_allowed_download_host(const Url& url) {
  return bridge::is_video_cdn_url(url) || bridge::is_product_cdn_download_url(url) ||
         bridge::is_local_backend_storage_url(url);
}

// An empty path means nothing is owned. The error_code form is used because a destructor must not
// throw.
StagedDownload::~StagedDownload() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// The other path is emptied explicitly: a moved-from path has no promised value, and a leftover
// one would make both objects delete the same file.
StagedDownload::StagedDownload(StagedDownload&& other) noexcept
    : path_(std::exchange(other.path_, {})), headers_(std::move(other.headers_)) {}

StagedDownload& StagedDownload::operator=(StagedDownload&& other) noexcept {
  if (this != &other) {
    // The file held so far is deleted before the new one is taken over. finish relies on this when
    // it assigns an empty StagedDownload to discard a partial file.
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
    path_ = std::exchange(other.path_, {});
    headers_ = std::move(other.headers_);
  }
  return *this;
}

std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of text and the closing NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

Result<StagedDownload> create_staging_file(const std::filesystem::path& folder, fs::File& file, fs::FileSystem& files) {
  const auto path = folder / fmt::format("tessaran-download-{}.part", random_uuid());
  // Only the user can read the file while it fills; place_downloaded_file widens the mode later.
  fs::OpenMode mode = fs::OpenMode::create_new(0600);
  mode.flags |= O_NOFOLLOW;
  auto opened = files.open(path, mode);
  if (!opened) return fail(opened.error().message());
  file = std::move(*opened);
  // Ownership starts only after the open succeeded, so a failed create never deletes a file that
  // was there before.
  return StagedDownload(path);
}

namespace {

// One transfer between its attempts: each attempt is a job on the blocking pool, and the
// wait before the next a timer, so no thread is held while it waits.
struct TransferRun {
  http::Client client;
  Url url;
  TransferOptions options;
  // Borrowed: it must outlive the last attempt, which may run long after the starting call
  // returned.
  fs::FileSystem* files;
  // Opened once and reused by each attempt, which first empties it.
  fs::File file;
  StagedDownload staged;
  std::function<void(Result<StagedDownload>)> done;
  int attempt = 0;
};

void run_attempt(const std::shared_ptr<TransferRun>& run);

void finish(const std::shared_ptr<TransferRun>& run, Result<StagedDownload> outcome) {
  // No staging file outlives a failure, and none stays open once the transfer ended.
  if (!outcome) run->staged = StagedDownload();
  // Closed before the callback runs, so the receiver can move or open the file at once.
  run->file = fs::File();
  // Moved to a local so that what the callback captured is released when finish returns, even if
  // something still holds the run.
  auto done = std::move(run->done);
  done(std::move(outcome));
}

void start_attempt(const std::shared_ptr<TransferRun>& run) {
  auto job = runtime::global().spawn_blocking([run] { run_attempt(run); });
  // A runtime that shut down runs no job: the transfer ends, its done told so.
  job.on_done([run](runtime::JoinResult<void> ran) {
    if (!ran && run->done) finish(run, fail("the transfer was stopped: " + ran.error().message));
  });
}

void run_attempt(const std::shared_ptr<TransferRun>& run) {
  const TransferOptions& options = run->options;
  fs::FileSystem& files = *run->files;
  fs::File& file = run->file;
  StagedDownload& staged = run->staged;
  // Catches a cancel made during the wait, before a new request goes out. In the first attempt the
  // handlers and the test after the stream see it.
  if (run->attempt > 0 && is_cancelled(options)) return finish(run, fail("the transfer was cancelled"));
  const int attempt = ++run->attempt;
  std::error_code reset;
  // Both steps are needed, as ftruncate does not move the offset. After a failure at 5000 bytes,
  // the next write would otherwise land at 5000 with zeros before it.
  if (auto cut = sys::checked(::ftruncate(file.descriptor(), 0)); !cut) {
    reset = cut.error();
  } else if (auto rewound = sys::checked(::lseek(file.descriptor(), 0, SEEK_SET)); !rewound) {
    reset = rewound.error();
  }
  if (reset) return finish(run, fail(fmt::format("reset staging file: {}", reset.message())));
  std::uint64_t bytes = 0;
  // A handler can only return false to stop the stream, so it leaves its reason in one of these
  // for the code below.
  std::optional<http::Error> status_error;
  std::optional<int> unexpected_status;
  std::optional<std::string> write_error;

  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    if (auto error = http::error_for_status(head)) {
      status_error = std::move(*error);
      return false;
    }
    // Covers what error_for_status lets through, such as a 304. This ends the transfer, while a
    // status error may still be retried.
    if (head.status < 200 || head.status > 299) {
      unexpected_status = head.status;
      return false;
    }
    staged.set_headers(head.headers);
    // Emptied as it is called, so a later attempt does not announce the start a second time.
    if (run->options.on_started) std::exchange(run->options.on_started, {})(head);
    return !is_cancelled(options);
  };
  handlers.on_data = [&](std::string_view piece) {
    if (is_cancelled(options)) return false;
    if (auto written = fs::write_all(files, file, piece); !written) {
      write_error = fmt::format("write staging file after {} bytes: {}", bytes, written.error().message());
      return false;
    }
    bytes += piece.size();
    return true;
  };
  http::Request request{.method = "GET", .url = run->url.href()};
  request.on_progress = [&](const http::Progress&) { return !is_cancelled(options); };
  auto answer = run->client.stream(request, handlers);

  // Read before the stream's own answer, which also fails when a handler stops it: a full disk
  // would otherwise look like a network error and be retried.
  if (write_error) return finish(run, fail(*write_error));
  if (unexpected_status) {
    return finish(run, fail(fmt::format("unexpected HTTP status {}", http::status_text(*unexpected_status))));
  }
  // Also applies when the whole body arrived: a cancelled transfer gives no file.
  if (is_cancelled(options)) return finish(run, fail("the transfer was cancelled"));
  std::optional<http::Error> error = std::move(status_error);
  // The status error comes first because the stream's error may say no more than that the handler
  // stopped it.
  if (!error && !answer) error = answer.error();
  if (!error) {
    // A file system may report a delayed write error only at close, so success is not announced
    // before this.
    if (auto closed = files.close(file); !closed) {
      return finish(run, fail(fmt::format("write staging file after {} bytes: {}", bytes, closed.error().message())));
    }
    return finish(run, std::move(staged));
  }
  const std::string text =
      fmt::format("attempt={}/{} bytes={} error={}", attempt, kMaxDownloadAttempts, bytes, error->describe());
  log::warn(kTransferTarget, "native download transport: {}", text);
  if (!retried(*error) || attempt >= kMaxDownloadAttempts) return finish(run, fail(text));
  // The wait grows by one unit per attempt: with a unit of 1 s, 1 s after the first and 2 s after
  // the second. The lambda keeps the run, and so its open file, alive meanwhile.
  runtime::after_by_clock(runtime::global(), options.backoff_unit * attempt, [run] { start_attempt(run); });
}

}  // namespace

void start_download_to_staging(http::Client client, Url url, const std::filesystem::path& folder,
                               TransferOptions options, std::function<void(Result<StagedDownload>)> done,
                               fs::FileSystem& files) {
  auto run = std::make_shared<TransferRun>(
      TransferRun{std::move(client), std::move(url), std::move(options), &files, {}, {}, std::move(done)});
  auto created = create_staging_file(folder, run->file, files);
  // Here `done` is called on the caller's thread before this function returns, so the caller must
  // not hold a lock that `done` takes.
  if (!created) return finish(run, fail(fmt::format("create staging file: {}", created.error())));
  run->staged = std::move(*created);
  start_attempt(run);
}

std::optional<std::string> content_disposition_filename_value(std::string_view value) {
  return file_names::content_disposition_parameter(value, "filename");
}

std::optional<std::string> content_disposition_file_name(const http::Headers& headers) {
  auto value = headers.get("Content-Disposition");
  if (!value) return std::nullopt;
  // One byte outside tab and printable ASCII, such as raw UTF-8, rejects the whole header, and the
  // caller must find a name elsewhere.
  for (unsigned char c : *value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  auto raw = content_disposition_filename_value(*value);
  if (!raw) return std::nullopt;
  std::string_view text = *raw;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Quotes go after the outer blanks, so " 'clip.mp4' " becomes "clip.mp4". Blanks inside the
  // quotes are left for the cleaning step.
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  std::string name = file_names::clean_outside_file_name(text);
  // A colon still in the name is replaced: "12:30.mp4" becomes "12_30.mp4".
  for (char& c : name) {
    if (c == ':') c = '_';
  }
  // "." and ".." name no file of their own; the rule leaves neither.
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace tessaran::downloads
