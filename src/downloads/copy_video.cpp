#include "downloads/copy_video.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_dirs.h"
#include "base/file_names.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "bridge/policy.h"
#include "downloads/downloads.h"
#include "downloads/file_names.h"

namespace tessaran::downloads {
namespace {

namespace stdfs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kCopyTarget = "tessaran_desktop_lib::copy_video";
constexpr std::string_view kReplyTemplate =
    "(() => {\n"
    "  const reply = __COPY_VIDEO_REPLY_JSON__;\n"
    "  try {\n"
    "    window.__tessaranDesktopCopyVideo && window.__tessaranDesktopCopyVideo.resolve(reply && reply.id, reply && "
    "reply.result);\n"
    "  } catch (_e) {\n"
    "  }\n"
    "})();\n";

std::mutex limit_mutex;
std::optional<std::chrono::milliseconds> limit_for_test;  // guarded by limit_mutex

std::chrono::milliseconds copy_limit() {
  std::lock_guard lock(limit_mutex);
  return limit_for_test.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kCopyVideoLimit));
}

// A one-message channel: the sender marks it closed when it goes without sending.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<void>> value;
  bool closed = false;
};

class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->closed = true;
    slot_->ready.notify_all();
  }
  void send(Result<void> result) {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->value) slot_->value = std::move(result);
    slot_->ready.notify_all();
  }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

// Clears the one-copy flag whatever way the task ends.
struct BusyRelease {
  bool released = false;
  void release() {
    if (!released) video::copy_video_busy().store(false);
    released = true;
  }
  ~BusyRelease() { release(); }
};

bool is_copy_video_redirect(const Url& url) {
  return bridge::is_video_cdn_url(url) || bridge::is_local_backend_storage_url(url);
}

}  // namespace

void set_copy_video_limit_for_test(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(limit_mutex);
  limit_for_test = limit;
}

std::string copy_video_reply_json(const std::string& id, std::optional<video::CopyVideoCode> outcome) {
  OrderedJson result = OrderedJson::object();
  if (outcome) {
    result["code"] = std::string(video::copy_video_code_text(*outcome));
    result["ok"] = false;
  } else {
    result["ok"] = true;
  }
  OrderedJson reply = OrderedJson::object();
  reply["id"] = id;
  reply["result"] = result;
  return reply.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void reply_copy_video(const framework::App& app, const std::string& label, const std::string& id,
                      std::optional<video::CopyVideoCode> outcome) {
  auto webview = app.get_webview(label);
  if (!webview) return;
  std::string script(kReplyTemplate);
  constexpr std::string_view kPlaceholder = "__COPY_VIDEO_REPLY_JSON__";
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), copy_video_reply_json(id, outcome));
  if (auto evaluated = webview->eval(script); !evaluated) {
    log::debug(kCopyTarget, "copy-video[{}]: could not answer the page: {}", label, evaluated.error());
  }
}

void prune_copied_videos(const stdfs::path& folder) {
  std::error_code error;
  stdfs::directory_iterator it(folder, error);
  if (error) return;
  struct Copy {
    stdfs::path path;
    timespec modified;
  };
  std::vector<Copy> copies;
  for (const auto& entry : it) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    copies.push_back({entry.path(), info.st_mtim});
  }
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.path > b.path;
  });
  for (std::size_t i = kCopiesKept; i < copies.size(); ++i) {
    if (auto removed = fs::remove_tree(fs::real_file_system(), copies[i].path); !removed) {
      log::debug(kCopyTarget, "copy-video: could not prune an old copy: {}", removed.error().message());
    }
  }
}

std::optional<Result<void>> put_file_on_clipboard(const framework::App& app, const stdfs::path& file,
                                                  std::chrono::milliseconds wait) {
  auto slot = std::make_shared<ReplySlot>();
  auto sender = std::make_shared<ReplySender>(slot);
  app.post_to_main([app, file, sender = std::move(sender)]() mutable {
    Result<void> written = fail("the clipboard was not tried");
    for (int attempt = 1; attempt <= 10; ++attempt) {
      written = app.platform().shell().clipboard_write_files({file});
      if (written || attempt == 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    sender->send(std::move(written));
    sender.reset();
  });
  std::unique_lock lock(slot->mutex);
  slot->ready.wait_for(lock, wait, [&] { return slot->value.has_value() || slot->closed; });
  if (!slot->value) return std::nullopt;
  return std::move(*slot->value);
}

std::optional<video::CopyVideoCode> copy_video_task(const framework::App& app, const std::string& label,
                                                    const video::CopyVideoRequest& request) {
  using Code = video::CopyVideoCode;
  (void)label;
  auto cache = app_dirs::app_cache_dir(app.identifier());
  if (!cache) {
    log::warn(kCopyTarget, "copy-video: no app cache directory: {}", cache.error());
    return Code::DownloadFailed;
  }
  const auto copies = *cache / std::string(kCopiedVideosFolder);
  const auto folder = copies / random_uuid();
  if (auto made = fs::make_folders(fs::real_file_system(), folder, 0700); !made) {
    log::warn(kCopyTarget, "copy-video: could not create the copy directory: {}", made.error().message());
    return Code::DownloadFailed;
  }
  const auto target = folder / one_component_name(file_names::clean_outside_file_name(request.file_name));
  auto discard = [&] {
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
  };

  // The limit: a waiter on the blocking pool that cancels the transfer when it elapses.
  struct Limit {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool elapsed = false;
  };
  auto limit = std::make_shared<Limit>();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  const auto allowed = copy_limit();
  (void)runtime::global().spawn_blocking([limit, cancelled, allowed] {
    std::unique_lock lock(limit->mutex);
    if (!limit->done_cv.wait_for(lock, allowed, [&] { return limit->done; })) {
      limit->elapsed = true;
      cancelled->store(true);
    }
  });
  auto client = build_download_client(shell_user_agent(app, false), is_copy_video_redirect);
  Result<StagedDownload> staged = fail("no client");
  if (client) {
    TransferOptions options;
    options.cancelled = cancelled;
    auto staging = download_staging_folder(app.identifier());
    staged = staging ? download_to_staging(*client, request.url, *staging, options)
                     : Result<StagedDownload>(fail(staging.error()));
  }
  bool elapsed = false;
  {
    std::lock_guard lock(limit->mutex);
    limit->done = true;
    elapsed = limit->elapsed;
  }
  limit->done_cv.notify_all();
  if (elapsed && !staged) {
    log::warn(kCopyTarget, "copy-video: download still running after {}s, giving up", kCopyVideoLimit.count());
    discard();
    return Code::DownloadFailed;
  }
  if (!staged) {
    discard();
    return Code::DownloadFailed;
  }
  auto placed = place_downloaded_file(staged->path(), target, Placement::NoReplace);
  if (!placed) {
    log::warn(kCopyTarget, "copy-video: could not place the downloaded file: {}", placed.error());
    discard();
    return Code::DownloadFailed;
  }
  prune_copied_videos(copies);
  auto written = put_file_on_clipboard(app, *placed);
  if (!written) {
    log::warn(kCopyTarget, "copy-video: the clipboard write never reported back");
    return Code::ClipboardFailed;
  }
  if (!*written) {
    log::warn(kCopyTarget, "copy-video: clipboard write failed: {}", written->error());
    return Code::ClipboardFailed;
  }
  return std::nullopt;
}

void spawn_copy_video(const framework::App& app, const std::string& label, const video::CopyVideoRequest& request) {
  auto guard = std::make_shared<BusyRelease>();
  (void)runtime::global().spawn_blocking([app, label, request, guard] {
    const auto host = request.url.host().value_or("");
    const auto outcome = copy_video_task(app, label, request);
    guard->release();
    if (outcome) {
      log::warn(kCopyTarget, "copy-video[{}]: {} from {} failed: {}", label, request.file_name, host,
                video::copy_video_code_text(*outcome));
    } else {
      log::info(kCopyTarget, "copy-video[{}]: {} from {} is on the clipboard", label, request.file_name, host);
    }
    reply_copy_video(app, label, request.id, outcome);
  });
}

}  // namespace tessaran::downloads
