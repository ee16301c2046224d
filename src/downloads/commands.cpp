/*
 * Backs the page's commands for the download folder, the ask-each-time switch, the
 * recent-downloads menu and showing a finished file in the file manager. add_download_commands
 * binds command names to handlers; a handler reads its arguments, rejects the call on a bad one,
 * and otherwise answers with a result. The settings handlers load the stored settings, save only
 * when something changed, and answer with a freshly built folder view. Folders that
 * set_download_directory moves to the previous list stay valid roots for reveal_download, so older
 * downloads can still be shown. The recent list lives in app state behind a lock, written by
 * set_recent_downloads_menu and copied out by recent_download_items.
 */
#include <unistd.h>

#include <fcntl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "base/system_call.h"
#include "base/utf8.h"
#include "bridge/bridge.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"

namespace tessaran::downloads {
namespace {

namespace stdfs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

// An id such as "recent-download-3" passes the check in set_recent_downloads_menu; "download-3"
// makes it refuse the whole list.
constexpr std::string_view kRecentPrefix = "recent-download-";

// ---- the download folder view

Result<framework::Json> download_directory_view(const framework::App& app) {
  const auto settings = load_download_settings(app);
  // Three states matter here: empty means no folder was chosen, an error means one was chosen but
  // cannot be used, and a value means downloads go there.
  const auto chosen =
      settings.directory ? std::optional(require_absolute_download_folder(*settings.directory)) : std::nullopt;
  // Without a system Downloads folder there is no default to show or fall back on. It is made
  // only when downloads go there.
  const bool chosen_in_use = chosen && *chosen;
  const auto system = chosen_in_use ? system_downloads_folder(app) : system_downloads_folder_in_use(app);
  if (!system) return fail("Could not resolve the Downloads folder.");
  const std::string system_text = path_text(*system);
  OrderedJson view = OrderedJson::object();
  // Both paths start as the system folder, and "path" is overwritten only when the chosen folder
  // is usable.
  view["path"] = system_text;
  view["defaultPath"] = system_text;
  view["chosenPath"] = nullptr;
  view["warning"] = nullptr;
  if (settings.directory) {
    view["chosenPath"] = path_text(*settings.directory);
    if (chosen_in_use) {
      view["path"] = path_text(*settings.directory);
    } else {
      // The choice stays visible while the fallback is in use: with /mnt/usb chosen but unusable,
      // "chosenPath" is /mnt/usb, "path" stays the system folder, and the warning joins the
      // check's error to this sentence.
      view["warning"] = chosen->error() + ", Downloads go to the default folder for now.";
    }
  }
  view["askEachTime"] = settings.ask_each_time;
  // The ordered object becomes the bridge's JSON type by way of text. The replace handler swaps
  // bytes that are not valid UTF-8 for a substitute character, where the default handler would
  // throw; Linux paths can hold such bytes.
  return json_depth::parse_bounded<framework::Json>(view.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

// Creates and removes a probe file: O_EXCL|O_NOFOLLOW, a random name, so nothing
// already there (a planted link above all) is opened or truncated.
Result<void> probe_writable(const stdfs::path& folder) {
  const auto probe = folder / fmt::format(".tessaran-write-test-{}-{}", ::getpid(), random_uuid().substr(0, 8));
  // Creating a real file finds problems that permission bits do not show, such as a read-only
  // mount. The system error goes into the message the user sees.
  const auto fd = sys::checked(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return fail(fmt::format("Tessaran cannot save files in \"{}\" ({}). Choose another folder.", path_text(folder),
                            fd.error().message()));
  }
  ::unlink(probe.c_str());
  ::close(*fd);
  return {};
}

void get_download_directory(framework::Invoke& call) {
  auto view = download_directory_view(call.app());
  // Preferences shows that it has no folder to show; the log says why.
  if (!view) log::warn(kDownloadsTarget, "downloads: no download folder to show: {}", view.error());
  // The view is moved away here, so the log line has to read its error first.
  call.answer(std::move(view));
}

// Checks the new folder fully before touching the settings, so a rejected call leaves the stored
// choice as it was. A path that is absent, or blank after trimming, leaves `next` empty, which
// means going back to the system folder.
void set_download_directory(framework::Invoke& call) {
  auto path = call.optional_arg<std::string>("path");
  if (!path) return call.reject(path.error());
  const framework::App app = call.app();
  std::optional<stdfs::path> next;
  if (*path) {
    auto trimmed = utf8::trim_white_space(**path);
    if (!trimmed.empty()) next = stdfs::path(std::string(trimmed));
  }
  if (next) {
    // The path's form is checked before the probe, which creates a file in the folder.
    if (auto checked = require_absolute_download_folder(*next); !checked) return call.reject(checked.error());
    if (auto probed = probe_writable(*next); !probed) return call.reject(probed.error());
  }
  const auto settings = load_download_settings(app);
  // Unchanged means no choice before and none now, or the same folder again. The save is then
  // skipped, but the caller still gets the current view.
  const bool unchanged =
      (!next && !settings.directory) || (next && settings.directory && same_path(*next, *settings.directory));
  if (!unchanged) {
    auto updated = settings;
    updated.directory = next;
    updated.previous_directories.clear();
    // Looks at the list as it grows, so a folder added a moment ago is also recognised as a
    // duplicate.
    auto listed = [&](const stdfs::path& candidate) {
      for (const auto& kept : updated.previous_directories) {
        if (same_path(kept, candidate)) return true;
      }
      return false;
    };
    // The folder being left goes to the front, which keeps the list ordered from most to least
    // recently used.
    if (settings.directory && (!next || !same_path(*settings.directory, *next))) {
      updated.previous_directories.push_back(*settings.directory);
    }
    // Carries the older folders over without the new choice and without repeats. With A in use and
    // [B, C] stored, choosing B gives [A, C]; going back to the system folder gives [A, B, C].
    for (const auto& old : settings.previous_directories) {
      if ((next && same_path(old, *next)) || listed(old)) continue;
      updated.previous_directories.push_back(old);
    }
    // Cutting from the end drops the folders left longest ago. Files in a dropped folder are no
    // longer accepted by reveal_download unless another root covers them.
    if (updated.previous_directories.size() > kMaxPreviousDownloadDirectories) {
      updated.previous_directories.resize(kMaxPreviousDownloadDirectories);
    }
    if (auto saved = save_download_settings(app, updated); !saved) return call.reject(saved.error());
  }
  call.answer(download_directory_view(app));
}

// Writes the settings only when the switch really changes, and answers with the same view as the
// folder commands.
void set_download_ask_each_time(framework::Invoke& call) {
  auto ask = call.arg<bool>("askEachTime");
  if (!ask) return call.reject(ask.error());
  const framework::App app = call.app();
  auto settings = load_download_settings(app);
  if (settings.ask_each_time != *ask) {
    settings.ask_each_time = *ask;
    if (auto saved = save_download_settings(app, settings); !saved) return call.reject(saved.error());
  }
  call.answer(download_directory_view(app));
}

// Only returns the picked folder; nothing is saved until the page passes it to
// set_download_directory. The handler returns at once, and the copied responder answers when the
// task ends.
void pick_download_directory(framework::Invoke& call) {
  const framework::App app = call.app();
  auto responder = call.responder();
  const std::string parent = call.caller().window_label;
  auto start = resolve_download_directory(app);
  // The wait for the person's answer blocks its thread, so it happens on a blocking task while the
  // dialog itself runs on the main thread.
  auto task = runtime::global().spawn_blocking([app, parent, start]() -> Result<std::optional<stdfs::path>> {
    platform::FolderPickSpec spec;
    spec.parent_label = parent;
    spec.start_folder = start;
    auto picked = app.run_on_main_within(framework::kPersonAnswerLimit,
                                         [app, spec] { return app.platform().shell().pick_folder(spec); });
    if (!picked) return propagate(picked);
    return *picked;
  });
  task.on_done([responder](runtime::JoinResult<Result<std::optional<stdfs::path>>> done) {
    // There are three layers to unwrap in order: whether the task finished, whether the picker
    // ran, and whether a folder was picked. The page gets an error only for the first, and null
    // for the other two.
    if (!done) return responder.reject(fmt::format("The folder picker task panicked: {}", done.error().message));
    // A picker that could not be shown answers as a cancel.
    if (!*done || !**done) return responder.resolve(nullptr);
    responder.resolve(framework::Json(path_text(***done)));
  });
}

// ---- recent downloads

Result<RecentDownloadMenuItem> read_menu_item(const framework::Json& value) {
  // Accepts an item as an object or as a pair: {"id": "recent-download-1", "label": "clip.mp4"}
  // and ["recent-download-1", "clip.mp4"] give the same result. A field of the wrong type is
  // reported as missing, and other keys are ignored.
  if (value.is_object()) {
    auto id = value.find("id");
    auto label = value.find("label");
    if (id == value.end() || !id->is_string()) return fail("missing field `id`");
    if (label == value.end() || !label->is_string()) return fail("missing field `label`");
    return RecentDownloadMenuItem{id->get<std::string>(), label->get<std::string>()};
  }
  if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string()) {
    return RecentDownloadMenuItem{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  return fail("invalid type: expected struct RecentDownloadMenuItem");
}

// One bad entry fails the whole list, so a partial menu is never passed on.
Result<std::vector<RecentDownloadMenuItem>> read_menu_items(const framework::Json& value) {
  if (!value.is_array()) return fail("invalid type: expected a sequence");
  std::vector<RecentDownloadMenuItem> items;
  for (const auto& entry : value) {
    auto item = read_menu_item(entry);
    if (!item) return propagate(item);
    items.push_back(std::move(*item));
  }
  return items;
}

void set_recent_downloads_menu_command(framework::Invoke& call) {
  auto items = call.arg_with<std::vector<RecentDownloadMenuItem>>("items", read_menu_items);
  if (!items) return call.reject(items.error());
  call.answer(set_recent_downloads_menu(call.app(), *items));
}

void open_recent_download(framework::Invoke& call) {
  auto path = call.arg<std::string>("path");
  if (!path) return call.reject(path.error());
  call.answer(reveal_download(call.app(), *path));
}

}  // namespace

// Returns a copy, so callers use the list without holding the lock. Missing state or a failed lock
// reads as an empty list.
std::vector<RecentDownloadMenuItem> recent_download_items(const framework::App& app) {
  auto* state = app.try_state<RecentDownloads>();
  if (state == nullptr) return {};
  auto held = state->items.lock();
  if (!held) return {};
  return **held;
}

// Every id is checked before anything is stored, so one wrong id leaves the previous list in
// place.
Result<void> set_recent_downloads_menu(const framework::App& app, const std::vector<RecentDownloadMenuItem>& items) {
  for (const auto& item : items) {
    if (item.id.size() < kRecentPrefix.size() || item.id.compare(0, kRecentPrefix.size(), kRecentPrefix) != 0) {
      return fail("Recent download menu ids must use the reserved prefix");
    }
  }
  auto* state = app.try_state<RecentDownloads>();
  if (state == nullptr) return fail("Native menus are not available");
  {
    // This block ends the lock before the menus are refreshed; a refresh that reads the list
    // through recent_download_items can then take it.
    auto held = state->items.lock();
    if (!held) return fail("Recent downloads are unavailable");
    **held = items;
  }
  // The menus keep their own copy and hold the submenus back while a popup is open; they
  // are always handed the list, so the replay after the popup shows it.
  const auto neighbours = download_neighbours();
  if (neighbours.refresh_recent_downloads_menus) return neighbours.refresh_recent_downloads_menus(app);
  log::debug(kDownloadsTarget, "downloads: recent downloads stored; no menus to re-fill yet");
  return {};
}

// Reveals a file only if it lies under a folder that downloads use or have used: the system
// folder, the chosen one, the previous ones or the staging folder.
Result<void> reveal_download(const framework::App& app, const std::string& path) {
  const auto settings = load_download_settings(app);
  std::vector<stdfs::path> candidates;
  if (auto system = system_downloads_folder(app)) candidates.push_back(*system);
  if (settings.directory) candidates.push_back(*settings.directory);
  for (const auto& previous : settings.previous_directories) candidates.push_back(previous);
  if (auto staging = download_staging_folder(app.identifier())) candidates.push_back(*staging);
  std::vector<stdfs::path> roots;
  for (const auto& candidate : candidates) {
    std::error_code error;
    // Resolves links and ".." in the roots so they compare with the resolved file path. A folder
    // that is gone or unreachable is skipped and does not fail the call; two names for one folder
    // give one root.
    auto canonical = stdfs::canonical(candidate, error);
    if (error) continue;
    if (std::find(roots.begin(), roots.end(), canonical) == roots.end()) roots.push_back(canonical);
  }
  if (roots.empty()) return fail("Could not resolve the downloads folder");
  std::error_code error;
  // The file is resolved before the comparison. "/home/u/Downloads/../notes.txt" becomes
  // "/home/u/notes.txt" and is refused, as is a link inside a root that points outside it.
  const auto file = stdfs::canonical(stdfs::path(path), error);
  if (error) return fail("The downloaded file no longer exists");
  const bool inside =
      std::any_of(roots.begin(), roots.end(), [&](const stdfs::path& root) { return fs::is_at_or_below(file, root); });
  if (!inside) return fail("The file is outside the downloads folder");
  if (auto started = bridge::spawn_reveal_in_file_manager(app, file); !started) {
    return fail(fmt::format("Could not reveal the file: {}", started.error()));
  }
  return {};
}

// Stops at the first command the table refuses and returns that error; commands added before it
// are not taken back.
Result<void> add_download_commands(framework::CommandTable& table) {
  using framework::RunOn;
  const std::pair<const char*, std::pair<RunOn, framework::CommandHandler>> commands[] = {
      {"get_download_directory", {RunOn::Main, get_download_directory}},
      {"set_download_directory", {RunOn::Main, set_download_directory}},
      {"set_download_ask_each_time", {RunOn::Main, set_download_ask_each_time}},
      {"pick_download_directory", {RunOn::Task, pick_download_directory}},
      {"set_recent_downloads_menu", {RunOn::Main, set_recent_downloads_menu_command}},
      {"open_recent_download", {RunOn::Main, open_recent_download}},
  };
  for (const auto& [name, entry] : commands) {
    if (auto added = table.add(name, entry.first, entry.second); !added) return added;
  }
  return {};
}

}  // namespace tessaran::downloads
