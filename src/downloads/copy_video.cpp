/*
 * Downloads a video into the app's cache and puts the file on the clipboard, then tells the page
 * how it went. spawn_copy_video starts copy_video_task on a blocking task; the task makes a
 * private folder, fetches into staging under a time limit, places the file, prunes older copies
 * and writes the clipboard. Each outcome goes through one `finished` callback, which clears the
 * busy flag, logs, and runs a reply script in the webview. An empty outcome means success, and a
 * code names the failure.
 */
#include "downloads/copy_video.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_dirs.h"
#include "base/file_names.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "bridge/bridge.h"
#include "downloads/downloads.h"
#include "downloads/file_names.h"
#include "session/session.h"

namespace tessaran::downloads {
namespace {

namespace stdfs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kCopyTarget = "tessaran_desktop_lib::copy_video";
// The guard makes the script do nothing on a page without the hook, and the catch swallows an
// exception thrown by the hook.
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

// Read once per copy, when its timer is set, so a changed test limit does not affect a copy
// already under way.
std::chrono::milliseconds copy_limit() {
  std::lock_guard lock(limit_mutex);
  return limit_for_test.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kCopyVideoLimit));
}

// Clears the one-copy flag whatever way the task ends.
struct BusyRelease {
  // Makes a second release do nothing. Without it the destructor, running after an explicit
  // release, could clear the flag while a newer copy holds it.
  bool released = false;
  void release() {
    if (!released) video::copy_video_busy().store(false);
    released = true;
  }
  ~BusyRelease() { release(); }
};

// Passed to build_download_client as its address check; passing either of the two bridge tests is
// enough.
bool is_copy_video_redirect(const Url& url) {
  return bridge::is_video_cdn_url(url) || bridge::is_local_backend_storage_url(url);
}

}  // namespace

// An empty value restores the normal limit.
void set_copy_video_limit_for_test(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(limit_mutex);
  limit_for_test = limit;
}

// Success for id "7" gives {"id":"7","result":{"ok":true}}; a failure puts "code" before
// "ok":false. Bytes that are not valid UTF-8 are replaced, so an odd id cannot make the dump
// throw.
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
  // The webview may have closed during the download; there is then no one to answer.
  auto webview = app.get_webview(label);
  if (!webview) return;
  std::string script(kReplyTemplate);
  constexpr std::string_view kPlaceholder = "__COPY_VIDEO_REPLY_JSON__";
  // The template must keep this placeholder: without it find returns npos and replace throws. The
  // JSON goes in unquoted, as a JavaScript object literal.
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), copy_video_reply_json(id, outcome));
  if (auto evaluated = webview->eval(script); !evaluated) {
    log::debug(kCopyTarget, "copy-video[{}]: could not answer the page: {}", label, evaluated.error());
  }
}

// Removes all but the newest kCopiesKept copy folders. A folder that cannot be read ends the call
// quietly, and a failed removal is only logged, because neither should spoil the copy in progress.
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
    // lstat does not follow links, so a link to a folder is skipped along with plain files and is
    // neither counted nor removed.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    copies.push_back({entry.path(), info.st_mtim});
  }
  // Newest first, down to the nanosecond. The path settles equal times, so the order does not
  // depend on how the directory was listed.
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.path > b.path;
  });
  // Starts past the kept ones: if three were kept out of five, indexes 3 and 4 would go.
  for (std::size_t i = kCopiesKept; i < copies.size(); ++i) {
    if (auto removed = fs::remove_tree(fs::real_file_system(), copies[i].path); !removed) {
      log::debug(kCopyTarget, "copy-video: could not prune an old copy: {}", removed.error().message());
    }
  }
}

// The outer optional is empty when the main thread gave no answer within `wait`; otherwise the
// inner result says whether the write worked.
std::optional<Result<void>> put_file_on_clipboard(const framework::App& app, const stdfs::path& file,
                                                  std::chrono::milliseconds wait) {
  auto written = app.run_on_main_within(wait, [app, file]() {
    Result<void> result = fail("the clipboard was not tried");
    // Tries up to ten times with 15 ms between tries. The break on the tenth avoids a useless last
    // sleep, so the main thread sleeps at most 9 × 15 = 135 ms.
    for (int attempt = 1; attempt <= 10; ++attempt) {
      result = app.platform().shell().clipboard_write_files({file});
      if (result || attempt == 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    return result;
  });
  if (!written) return std::nullopt;
  return std::move(*written);
}

// Every early return calls `finished`, which the page's reply depends on. Until the file is
// placed, a failure also removes the new folder; after that the folder stays, whatever the
// clipboard does.
void copy_video_task(const framework::App& app, const std::string& label, const video::CopyVideoRequest& request,
                     std::function<void(std::optional<video::CopyVideoCode>)> finished) {
  using Code = video::CopyVideoCode;
  (void)label;
  auto cache = app_dirs::app_cache_dir(app.identifier());
  if (!cache) {
    log::warn(kCopyTarget, "copy-video: no app cache directory: {}", cache.error());
    return finished(Code::DownloadFailed);
  }
  const auto copies = *cache / std::string(kCopiedVideosFolder);
  // A random folder per copy keeps the video's own file name, even when an earlier copy has the
  // same one.
  const auto folder = copies / random_uuid();
  if (auto made = fs::make_folders(fs::real_file_system(), folder, 0700); !made) {
    log::warn(kCopyTarget, "copy-video: could not create the copy directory: {}", made.error().message());
    return finished(Code::DownloadFailed);
  }
  // The name comes from the request, so it is cleaned and reduced to one path component before it
  // is joined to the folder.
  const auto target = folder / one_component_name(file_names::clean_outside_file_name(request.file_name));
  auto discard = [folder] {
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
  };

  auto client = build_download_client(session::shell_user_agent(false), is_copy_video_redirect);
  auto staging = download_staging_folder(app.identifier());
  if (!client || !staging) {
    discard();
    return finished(Code::DownloadFailed);
  }
  // The limit: a runtime timer that cancels the transfer when it elapses.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Kept apart from `cancelled` so the callback can tell a timeout from another failed transfer.
  // It is set first, so whoever sees the cancel also sees the reason.
  auto elapsed = std::make_shared<std::atomic<bool>>(false);
  runtime::TimerHandle limit = runtime::global().after(copy_limit(), [cancelled, elapsed] {
    elapsed->store(true);
    cancelled->store(true);
  });
  TransferOptions options;
  options.cancelled = cancelled;
  start_download_to_staging(
      *client, request.url, *staging, options,
      [app, copies, target, discard, elapsed, limit,
       finished = std::move(finished)](Result<StagedDownload> staged) mutable {
        // The transfer is over, so the timer is no longer needed. A download that completed just
        // as the limit elapsed is still used, because the timeout branch also requires `staged` to
        // have failed.
        limit.cancel();
        if (elapsed->load() && !staged) {
          log::warn(kCopyTarget, "copy-video: download still running after {}s, giving up", kCopyVideoLimit.count());
          discard();
          return finished(Code::DownloadFailed);
        }
        if (!staged) {
          discard();
          return finished(Code::DownloadFailed);
        }
        auto placed = place_downloaded_file(staged->path(), target, Placement::NoReplace);
        if (!placed) {
          log::warn(kCopyTarget, "copy-video: could not place the downloaded file: {}", placed.error());
          discard();
          return finished(Code::DownloadFailed);
        }
        // Runs after placing, so the new folder counts among the kept copies.
        prune_copied_videos(copies);
        auto written = put_file_on_clipboard(app, *placed);
        if (!written) {
          log::warn(kCopyTarget, "copy-video: the clipboard write never reported back");
          // The folder is left alone here: the clipboard write may still run later and would then
          // need the file.
          return finished(Code::ClipboardFailed);
        }
        if (!*written) {
          log::warn(kCopyTarget, "copy-video: clipboard write failed: {}", written->error());
          return finished(Code::ClipboardFailed);
        }
        finished(std::nullopt);
      });
}

// The guard is shared by the task and its callback. If both are dropped without `finished` being
// called, the last reference still clears the busy flag.
void spawn_copy_video(const framework::App& app, const std::string& label, const video::CopyVideoRequest& request) {
  auto guard = std::make_shared<BusyRelease>();
  (void)runtime::global().spawn_blocking([app, label, request, guard] {
    copy_video_task(app, label, request, [app, label, request, guard](std::optional<video::CopyVideoCode> outcome) {
      const auto host = request.url.host().value_or("");
      // Released before the reply, so a page that asks for another copy as soon as it hears back
      // does not find the flag still set by this one.
      guard->release();
      if (outcome) {
        log::warn(kCopyTarget, "copy-video[{}]: {} from {} failed: {}", label, request.file_name, host,
                  video::copy_video_code_text(*outcome));
      } else {
        log::info(kCopyTarget, "copy-video[{}]: {} from {} is on the clipboard", label, request.file_name, host);
      }
      reply_copy_video(app, label, request.id, outcome);
    });
  });
}

}  // namespace tessaran::downloads
