/*
 * Carries a download that the webview itself performs from its request to its final place. The
 * request handler picks a target and a write path, records both in PendingDownloads under the
 * request's id and hands the write path back; the finish handler takes that record out, marks the
 * file, moves it to the target when the two paths differ, and reports the end. With ask_each_time
 * a successful file waits in the staging folder while the save dialog runs on the blocking pool,
 * and the report follows the answer. The shared map is used under its lock, which is released
 * before file work starts.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/file_names.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "bridge/bridge.h"
#include "downloads/download_state.h"
#include "downloads/downloads.h"
#include "downloads/file_names.h"
#include "downloads/internal.h"

namespace tessaran::downloads {
namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kLibTarget = "tessaran_desktop_lib";

std::string download_url_for_log(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed ? bridge::loggable_url(*parsed) : std::string("<unparseable-url>");
}

std::string file_name_text(const stdfs::path& path) { return path_text(path.filename()); }

// The entry leaves the map with its first reader, so a second finish for the same id finds
// nothing. A missing state, a lock not obtained and an unknown id give the same empty answer,
// which the finish handler covers with the path the webview reports.
std::optional<PendingWebviewDownload> take_pending(const framework::App& app, std::uint64_t id) {
  auto* state = app.try_state<PendingDownloads>();
  if (state == nullptr) return std::nullopt;
  auto held = state->downloads.lock();
  if (!held) return std::nullopt;
  auto it = (*held)->find(id);
  if (it == (*held)->end()) return std::nullopt;
  // Moved out first: the erase below destroys the map's own value.
  auto entry = std::move(it->second);
  (*held)->erase(it);
  return entry;
}

// The error_code overload keeps a failed delete from throwing; the callers are already on a
// failure path and go on regardless.
void remove_quietly(const stdfs::path& path) {
  std::error_code ignored;
  stdfs::remove(path, ignored);
}

// The shell is called on the main thread, with a limit on the wait. The answer is dropped, so a
// refused entry does not turn a good download into a failed one.
void add_recent(const framework::App& app, const stdfs::path& path) {
  (void)app.run_on_main_within(framework::kMainThreadAnswerLimit,
                               [app, path] { return app.platform().shell().add_recent_document(path); });
}

void finish_webview_download(const framework::App& app, const std::string& url, const std::string& path,
                             const std::string& name, bool success) {
  (void)emit_download_finished(app, DownloadFinishedPayload{url, path, name, success, DownloadOrigin::Webview});
}

}  // namespace

platform::DownloadDecision handle_webview_download_requested(const framework::App& app,
                                                             const platform::DownloadRequest& request) {
  const std::string shown = download_url_for_log(request.url);
  log::debug(kLibTarget, "download requested: url={}", shown);
  auto parsed = Url::parse(request.url);
  const std::string name =
      parsed ? download_file_name(*parsed, request.proposed.string())
             : one_component_name(file_names::clean_outside_file_name(path_text(request.proposed.filename())));
  // Read once here and stored with the entry, so a change of the setting while the download runs
  // does not affect this one. When set, the bytes go to the staging folder and the place is asked
  // for after the finish.
  const bool ask = load_download_settings(app).ask_each_time;
  std::optional<stdfs::path> folder;
  if (!ask) {
    folder = resolve_download_directory(app);
  } else if (auto staging = download_staging_folder(app.identifier())) {
    folder = *staging;
  } else {
    log::warn(kLibTarget, "webview download refused: {}", staging.error());
  }
  if (!folder) return platform::DownloadDecision{true, std::nullopt};
  // Downloads still running hold their paths, so two of one name keep their files.
  std::vector<stdfs::path> spoken_for;
  // Targets and write paths are both collected: a running download's target may not be on disk
  // yet, and a disk check alone would offer its name again. They are copied, so the lock is not
  // held while free_download_path searches.
  if (auto* state = app.try_state<PendingDownloads>()) {
    if (auto held = state->downloads.lock()) {
      for (const auto& [id, pending] : **held) {
        spoken_for.push_back(pending.target_path);
        spoken_for.push_back(pending.write_path);
      }
    }
  }
  const auto free = free_download_path(*folder, name, [&](const stdfs::path& path) {
    return std::any_of(spoken_for.begin(), spoken_for.end(), [&](const stdfs::path& held) { return held == path; });
  });
  if (!free) {
    log::warn(kLibTarget, "download: could not prepare destination url={} error={}", shown, free.error());
    return {};
  }
  const stdfs::path& target = *free;
  stdfs::path write_path = target;
  // If something stands at the target by now, the webview writes to a part path beside it. The
  // differing pair is what later makes the finish handler install the file; with equal paths it
  // has nothing to move.
  if (is_taken(target)) {
    auto part = part_path_beside(target);
    if (!part) {
      log::warn(kLibTarget, "download: could not prepare destination url={} error={}", shown, part.error());
      return {};
    }
    write_path = *part;
  }
  (void)emit_download_started(app, request.url, file_name_text(target));
  // Recorded before the decision is returned, so that the finish handler can look the pair up by
  // id.
  if (auto* state = app.try_state<PendingDownloads>()) {
    if (auto held = state->downloads.lock()) (**held)[request.id] = PendingWebviewDownload{write_path, target, ask};
  }
  notify_download_started(app, file_name_text(target));
  return platform::DownloadDecision{true, write_path};
}

void handle_webview_download_finished(const framework::App& app, const platform::DownloadFinished& finished) {
  const std::string shown = download_url_for_log(finished.url);
  log::debug(kLibTarget, "download finished: url={} path={} success={}", shown,
             finished.path ? fmt::format("Some({:?})", finished.path->string()) : std::string("None"),
             finished.success);
  const auto entry = take_pending(app, finished.id);
  // The reported path wins for the source, the recorded one for the target. With write path
  // a.part, target a.pdf and no reported path, a.part is installed as a.pdf. With a reported path
  // but no entry both are that path, so neither a move nor a save dialog follows.
  const std::optional<stdfs::path> source = finished.path ? finished.path
                                            : entry       ? std::optional<stdfs::path>(entry->write_path)
                                                          : std::nullopt;
  std::optional<stdfs::path> target = entry ? std::optional<stdfs::path>(entry->target_path) : finished.path;
  if (!source || !target) {
    log::warn(kLibTarget, "download finished with no path/recorded entry: url={} success={}", shown, finished.success);
    return;
  }
  bool success = finished.success;
  // Marked before the install, so the move handles a file that already carries its mark.
  if (success) mark_downloaded_file(*source);
  if (!same_path(*source, *target)) {
    if (success) {
      // NoReplace protects a file that took the target's name during the download. The path that
      // comes back becomes the target, and the notice and the event below use it.
      auto installed = install_downloaded_file(*source, *target, Placement::NoReplace);
      if (installed) {
        target = *installed;
      } else {
        remove_quietly(*source);
        log::warn(kLibTarget, "download failed: could not install url={} error={}", shown, installed.error());
        success = false;
      }
    } else if (finished.path) {
      // Only a file the webview says it wrote; a path it never got is left alone.
      remove_quietly(*source);
    }
  }
  // A failed download skips the dialog and is reported below. The task gets copies because
  // `finished` belongs to the caller, and the return leaves the notice and the event to the
  // deferred function, so they are not sent twice.
  if (success && entry && entry->ask_each_time) {
    (void)runtime::global().spawn_blocking(
        [app, path = *target, url = finished.url] { finish_deferred_webview_download(app, path, url); });
    return;
  }
  const std::string name = file_name_text(*target);
  if (success) {
    add_recent(app, *target);
  } else {
    log::warn(kLibTarget, "download failed: url={} file_name={}", shown, name);
  }
  build_notice(app, name, path_text(*target), success);
  finish_webview_download(app, finished.url, path_text(*target), name, success);
}

namespace {

// Never left in the private staging folder: a free name in the download folder (the
// staged place when there is none).
stdfs::path rescue_into_download_folder(const framework::App& app, const stdfs::path& target, std::string_view name) {
  if (auto folder = resolve_download_directory(app)) {
    if (auto free = free_download_path(*folder, name)) {
      if (auto placed = place_downloaded_file(target, *free, Placement::NoReplace)) return *placed;
    }
  }
  // Reached when the folder, the free name or the placement fails; the caller then reports the
  // place where the file still is.
  return target;
}

void report_kept_download(const framework::App& app, const std::string& url, const stdfs::path& path) {
  const std::string name = file_name_text(path);
  add_recent(app, path);
  build_notice(app, name, path_text(path), true);
  finish_webview_download(app, url, path_text(path), name, true);
}

void finish_unasked_webview_download(const framework::App& app, const stdfs::path& target, const std::string& url) {
  report_kept_download(app, url, rescue_into_download_folder(app, target, file_name_text(target)));
}

}  // namespace

void finish_deferred_webview_download(const framework::App& app, const stdfs::path& target, const std::string& url) {
  // The answer has three forms: an error when the dialog itself failed, an empty optional when the
  // user cancelled, and otherwise the chosen path.
  const auto answer = run_save_dialog(app, file_name_text(target));
  if (!answer) {
    // Only the person's own cancel deletes a finished download: after a dialog that
    // failed, the file goes to the download folder under a free name.
    log::warn(kDownloadsTarget, "download: the save dialog failed ({}); the file is kept url={}", answer.error(),
              download_url_for_log(url));
    return finish_unasked_webview_download(app, target, url);
  }
  const std::optional<stdfs::path>& chosen = *answer;
  if (!chosen) {
    // remove gives false without an error when the file is already gone, so the warning is kept
    // for a real failure.
    std::error_code error;
    if (!stdfs::remove(target, error) && error) {
      log::warn(kDownloadsTarget,
                "download: could not delete the staged file after a cancelled save url={} path={} error={}",
                download_url_for_log(url), target.string(), error.message());
    }
    log::debug(kDownloadsTarget, "download cancelled by user at the deferred save prompt: url={}",
               download_url_for_log(url));
    // A cancel ends with an event whose path and name are empty; no notice is built and no recent
    // entry added.
    return finish_webview_download(app, url, "", "", false);
  }
  stdfs::path final_path = target;
  if (!same_path(*chosen, target)) {
    // The user picked this place in a dialog that asked before replacing.
    auto moved = install_downloaded_file(target, *chosen, Placement::Replace);
    // A second try, by copying. The copy is a new file, so it is marked again instead of relying
    // on the mark set on the staged one. `moved` then holds the copy's result, so the error logged
    // below is the copy's.
    if (!moved) {
      moved = copy_install_downloaded_file(target, *chosen, Placement::Replace);
      if (moved) mark_downloaded_file(*moved);
    }
    if (moved) {
      final_path = *moved;
    } else {
      // The rescue asks for the name chosen in the dialog, not the staged one. The report below
      // still says success, with whichever path came back.
      final_path = rescue_into_download_folder(app, target, file_name_text(*chosen));
      log::warn(kDownloadsTarget,
                "download: could not move the finished file to the chosen folder url={} error={}; it stays at {}",
                download_url_for_log(url), moved.error(), final_path.string());
    }
  }
  report_kept_download(app, url, final_path);
}

}  // namespace tessaran::downloads
