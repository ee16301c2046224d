/*
 * Carries a download started by a page from its URL to a finished file, and holds the events,
 * notices and save dialog used on the way. download_url_to_file settles a name and folder, asking
 * the person first when the settings say so, then starts a transfer into a staging folder. The
 * transfer's callbacks announce the start, put the file in its final place and report the end.
 * Notices go through functions installed at setup and kept behind a mutex. The save dialog also
 * records the picked folder so that it can open there next time.
 */
#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "bridge/bridge.h"
#include "downloads/downloads.h"
#include "downloads/file_names.h"
#include "downloads/internal.h"
#include "session/session.h"
#include "tabs/tabs.h"

namespace tessaran::downloads {
namespace {

namespace stdfs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kLibTarget = "tessaran_desktop_lib";

std::mutex neighbours_mutex;
DownloadNeighbours installed_neighbours;  // guarded by neighbours_mutex

// Lossy text for JSON: invalid UTF-8 never reaches the serializer.
std::string text(std::string_view value) { return utf8::to_valid_lossy(value); }

}  // namespace

DownloadNeighbours installed_download_neighbours() { return download_neighbours(); }

// Returns a copy made under the lock. Callers run the copied functions after the lock is released,
// so a slow notice blocks nobody and a notice that reads or installs neighbours does not deadlock.
DownloadNeighbours download_neighbours() {
  std::lock_guard lock(neighbours_mutex);
  return installed_neighbours;
}

void install_download_neighbours(DownloadNeighbours neighbours) {
  std::lock_guard lock(neighbours_mutex);
  installed_neighbours = std::move(neighbours);
}

void reset_download_neighbours_for_test() { install_download_neighbours({}); }

void notify_download_started(const framework::App& app, const std::string& file_name) {
  if (auto notify = download_neighbours().notify_download_started) return notify(app, file_name);
  log::debug(kDownloadsTarget, "downloads: no start notice for {} (notices are not in the program)", file_name);
}

void build_notice(const framework::App& app, const std::string& file_name, const std::string& path, bool success) {
  // The `false` is the export flag: notices sent from here are for ordinary downloads.
  if (auto notice = download_neighbours().build_notice) return notice(app, false, file_name, path, success);
  log::debug(kDownloadsTarget, "downloads: no finished notice for {} success={} (notices are not in the program)",
             file_name, success);
}

// ---- events

std::string download_started_json(std::string_view url, std::string_view file_name) {
  // The ordered JSON type writes keys in the order they are assigned, so moving these lines
  // changes the text.
  OrderedJson payload = OrderedJson::object();
  payload["url"] = text(url);
  payload["fileName"] = text(file_name);
  return payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string download_finished_json(const DownloadFinishedPayload& finished) {
  OrderedJson payload = OrderedJson::object();
  payload["url"] = text(finished.url);
  payload["path"] = text(finished.path);
  payload["fileName"] = text(finished.file_name);
  payload["success"] = finished.success;
  payload["origin"] = finished.origin == DownloadOrigin::Webview ? "webview" : "video-export";
  return payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<void> emit_download_started(const framework::App& app, std::string_view url, std::string_view file_name) {
  // Builds the text first and parses it back, so the event carries the same fields and the same
  // repaired UTF-8 as the JSON function gives.
  return app.emit_to("main", kDownloadStartedEvent,
                     json_depth::parse_bounded<framework::Json>(download_started_json(url, file_name)));
}

Result<void> emit_download_finished(const framework::App& app, const DownloadFinishedPayload& payload) {
  return app.emit_to("main", kDownloadFinishedEvent,
                     json_depth::parse_bounded<framework::Json>(download_finished_json(payload)));
}

// ---- save dialog

void remember_save_dialog_folder(const framework::App& app, const stdfs::path& folder) {
  // Rebuilds the list with the newest folder in front: A, B, C with B picked becomes B, A, C. The
  // result is compared with `settings`, which therefore stays unchanged.
  const auto settings = load_download_settings(app);
  auto next = settings;
  next.previous_directories.clear();
  // True for the configured download folder and for folders already in the new list. It looks at
  // `next` by reference, so entries added during the loop below count too, and duplicates in the
  // old list collapse.
  auto excluded = [&](const stdfs::path& path) {
    if (settings.directory && same_path(path, *settings.directory)) return true;
    for (const auto& kept : next.previous_directories) {
      if (same_path(kept, path)) return true;
    }
    return false;
  };
  if (!excluded(folder)) next.previous_directories.push_back(folder);
  for (const auto& old : settings.previous_directories) {
    if (same_path(old, folder) || excluded(old)) continue;
    next.previous_directories.push_back(old);
  }
  // The newest folder is in front, so the cut drops the ones used longest ago.
  if (next.previous_directories.size() > kMaxPreviousDownloadDirectories) {
    next.previous_directories.resize(kMaxPreviousDownloadDirectories);
  }
  next.last_ask_directory = folder;
  // Picking the same folder again usually changes nothing, and returning here spares a write of
  // the settings file.
  if (next.previous_directories == settings.previous_directories && settings.last_ask_directory &&
      same_path(*settings.last_ask_directory, folder)) {
    return;
  }
  // A failed save is logged and no more: the person's pick stands, and the download goes on.
  if (auto saved = save_download_settings(app, next); !saved) {
    log::warn(kDownloadsTarget, "downloads: could not remember the save-dialog folder ({})", saved.error());
  }
}

Result<std::optional<stdfs::path>> run_save_dialog(const framework::App& app, const std::string& suggested) {
  const auto settings = load_download_settings(app);
  std::optional<stdfs::path> start;
  // The remembered folder is used only while it passes the folder check. Otherwise the normal
  // download folder is resolved, and if that gives none too, the dialog gets no start folder.
  if (settings.last_ask_directory && require_absolute_download_folder(*settings.last_ask_directory)) {
    start = settings.last_ask_directory;
  } else {
    start = resolve_download_directory(app);
  }
  const auto extension = usable_file_extension(suggested);
  if (!extension) {
    log::debug(kDownloadsTarget, "downloads: save dialog has no format to enforce (file_name={})",
               OrderedJson(text(suggested)).dump());
  }
  platform::SaveFileSpec spec;
  if (app.get_window("main")) spec.parent_label = "main";
  spec.start_folder = start;
  spec.default_name = suggested;
  if (extension) {
    std::string display(*extension);
    // Affects the label alone, so "mp4" is shown as "MP4" while the filter keeps the original
    // spelling. The cast to unsigned char matters because toupper is undefined for negative
    // values.
    for (char& c : display) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    spec.filters.push_back(platform::FileFilter{display, {std::string(*extension)}});
  }
  // The dialog runs on the main thread while this thread waits. The closure holds copies of `app`
  // and `spec`, so it does not depend on this stack frame if the wait ends first.
  auto answer = app.run_on_main_within(framework::kPersonAnswerLimit,
                                       [app, spec] { return app.platform().shell().pick_save_file(spec); });
  if (!answer) {
    log::warn(kDownloadsTarget, "downloads: save dialog ended without a reply (panel thread dropped the sender)");
    return propagate(answer);
  }
  // The answer has three layers: the outer one fails when the main thread gave no reply, the
  // middle one when the dialog itself failed, and an empty inner one means the person cancelled.
  // Callers tell the last from the others, so they must not be merged.
  if (!*answer) return propagate(*answer);
  if (!**answer) return std::optional<stdfs::path>();
  stdfs::path picked = ***answer;
  if (extension) {
    const auto picked_name = picked.filename().string();
    const auto dot = picked_name.rfind('.');
    // Case is ignored and a leading dot does not count. With "mp4" expected, "clip.MP4" passes,
    // but "clip.mov" and "clip" do not and become "clip.mov.mp4" and "clip.mp4".
    const bool matches = dot != std::string::npos && dot != 0 &&
                         utf8::equals_ignore_ascii_case(std::string_view(picked_name).substr(dot + 1), *extension);
    if (!matches) {
      // The name now differs from the one the person confirmed in the dialog, so a free path is
      // looked up instead of taking over a file they were never asked about.
      auto free = free_download_path(picked.parent_path(), picked_name + "." + std::string(*extension));
      if (!free) {
        log::warn(kDownloadsTarget, "downloads: {}", free.error());
        return fail(free.error());
      }
      picked = *free;
    }
  }
  // Comes after the extension step, so a pick that ends in an error is not remembered.
  if (picked.has_parent_path()) remember_save_dialog_folder(app, picked.parent_path());
  return std::optional<stdfs::path>(std::move(picked));
}

// ---- page-started downloads

namespace {

void report_download_finished(const framework::App& app, const Url& url, const std::string& path,
                              const std::string& name, bool success) {
  // The notice comes first and does not depend on the event, whose failure is ignored: a missing
  // window must not change how the download ends.
  build_notice(app, name, path, success);
  (void)emit_download_finished(app, DownloadFinishedPayload{url.href(), path, name, success, DownloadOrigin::Webview});
}

}  // namespace

void download_url_to_file(const framework::App& app, const Url& url, std::function<void()> ended) {
  const std::string shown = bridge::loggable_url(url);
  log::debug(kLibTarget, "native download requested: url={}", shown);
  // What the transfer's hooks and its end share.
  struct Download {
    framework::App app;
    Url url;
    std::string shown;
    // Starts as the name from the URL and is replaced by the picked file's name when the dialog is
    // used. `started_name` stays empty until the response head arrives.
    std::string name;
    std::optional<stdfs::path> chosen;
    std::optional<stdfs::path> folder;
    std::optional<std::string> started_name;
    std::function<void()> ended;
    // Reports first and runs `ended` last, so the caller's follow-up sees a download already
    // announced. Each end except a cancelled dialog goes through here.
    void end(const std::string& path, const std::string& shown_name, bool success) const {
      report_download_finished(app, url, path, shown_name, success);
      if (ended) ended();
    }
  };
  // Shared ownership, because the transfer's callbacks each hold a copy and may run after this
  // function has returned.
  auto download =
      std::make_shared<Download>(Download{app, url, shown, download_file_name(url, ""), {}, {}, {}, std::move(ended)});
  const auto settings = load_download_settings(app);
  if (settings.ask_each_time) {
    // The question comes before any request is made, so the suggested name can rest on the URL
    // alone and not on the response headers.
    auto chosen = run_save_dialog(app, download->name);
    if (!chosen) {
      log::warn(kLibTarget, "native download not started: the save dialog failed: {} url={}", chosen.error(), shown);
      return download->end("", download->name, false);
    }
    download->chosen = std::move(*chosen);
    if (!download->chosen) {
      log::debug(kLibTarget, "native download cancelled by user: url={}", shown);
      // Cancelling is not a failure: there is no notice and no finished event, but `ended` must
      // still run so that the caller can release whatever it holds.
      if (download->ended) download->ended();
      return;
    }
    // The person may have changed the name in the dialog, so the announced name follows the pick.
    if (auto last = path_text(download->chosen->filename()); !last.empty()) download->name = one_component_name(last);
    if (download->chosen->has_parent_path()) download->folder = download->chosen->parent_path();
  } else {
    download->folder = resolve_download_directory(app);
  }
  // Covers both ways to get here without a folder: a picked path without a parent, and a download
  // folder that could not be resolved.
  if (!download->folder) {
    log::warn(kLibTarget, "native download failed: destination directory unavailable");
    return download->end("", download->name, false);
  }
  auto client = build_download_client(session::shell_user_agent(false), is_allowed_download_host);
  if (!client) {
    log::warn(kLibTarget, "native download failed: could not build HTTP client url={}", shown);
    return download->end("", download->name, false);
  }
  TransferOptions options;
  options.on_started = [download](const http::ResponseHead& head) {
    std::string announced = download->name;
    // A picked name stands. Otherwise the Content-Disposition name, when there is one, takes
    // precedence over the URL's, and one_component_name keeps it from adding folders to the path.
    if (!download->chosen) {
      if (auto disposition = content_disposition_file_name(head.headers)) announced = one_component_name(*disposition);
    }
    // Kept for the completion callback, so that the finished report and the file on disk use the
    // name announced here.
    download->started_name = announced;
    (void)emit_download_started(download->app, download->url.href(), announced);
    notify_download_started(download->app, announced);
  };
  auto staging = download_staging_folder(app.identifier());
  if (!staging) {
    log::warn(kLibTarget, "native download failed: {}", staging.error());
    return download->end("", download->name, false);
  }
  start_download_to_staging(*client, url, *staging, std::move(options), [download](Result<StagedDownload> staged) {
    // A transfer that failed before its response head never set `started_name`, so the earlier
    // name is reported.
    const std::string final_name = download->started_name.value_or(download->name);
    if (!staged) {
      log::warn(kLibTarget, "native download failed: {}", staged.error());
      return download->end("", final_name, false);
    }
    // A picked place is replaced (the dialog asked); an automatic name never is.
    auto free =
        download->chosen ? Result<stdfs::path>(*download->chosen) : free_download_path(*download->folder, final_name);
    // Reached with an error only for automatic names, since a picked place is wrapped as a success
    // above.
    if (!free) {
      log::warn(kLibTarget, "native download failed: {}", free.error());
      return download->end("", final_name, false);
    }
    const stdfs::path target = *free;
    auto placed =
        place_downloaded_file(staged->path(), target, download->chosen ? Placement::Replace : Placement::NoReplace);
    if (!placed) {
      log::warn(kLibTarget, "native download failed: install error={}", placed.error());
      // Unlike the earlier failures, which report an empty path, this one has a target to name.
      return download->end(path_text(target), final_name, false);
    }
    // From here on `placed` is used and not `target`, because it is the path that placing the file
    // reported back.
    log::debug(kLibTarget, "native download finished: url={} path={} success=true", download->shown,
               path_text(*placed));
    (void)download->app.run_on_main_within(framework::kMainThreadAnswerLimit, [owner = download->app, path = *placed] {
      return owner.platform().shell().add_recent_document(path);
    });
    // Runs whatever came of adding the recent document: the file is already in place, so that step
    // cannot turn the download into a failure.
    download->end(path_text(*placed), final_name, true);
  });
}

// The closure copies `app` and `url`, since the caller's references may be gone when the pool runs
// it. No `ended` is passed, so the end shows in the notice and event alone.
void spawn_native_download(const framework::App& app, const Url& url) {
  (void)runtime::global().spawn_blocking([app, url] { download_url_to_file(app, url); });
}

}  // namespace tessaran::downloads
