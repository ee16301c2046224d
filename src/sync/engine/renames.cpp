/*
 * Brings project and folder names changed in the web app to the local folders, and keeps links,
 * units and files on disk in step. follow_web_app_renames is one pass: it picks idle links,
 * fetches their names, plans renames, claims the links concerned, renames, then updates paths and
 * reactivates the links. Before the first rename that moves a link's own path, the steps it will
 * take go into "sync-renames.json"; they are dropped once the links file is saved or when no link
 * changed. Planning works on copies of the links, and the real list changes only under the links
 * lock.
 */
#include "sync/engine/renames.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/json_file.h"
#include "base/log/log.h"
#include "base/path_safety.h"
#include "sync/engine/activation.h"
#include "sync/engine/schedule.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/local/local_names.h"
#include "sync/local/local_paths.h"

namespace tessaran::sync {

namespace {

namespace stdfs = std::filesystem;
using product_api::SyncError;

// Normalizes first and drops the empty part after a final separator, so "/a/./b/" and "/a/b" both
// give "/", "a", "b". The path comparisons and the sort order here rest on this form.
std::vector<std::string> components(const stdfs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

// Folds the letters A to Z only; other bytes must match exactly, so accented letters that differ
// in case count as different.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Shallow paths come first because renaming a parent changes where its children are: "/s/Proj" (3
// parts) goes before "/s/Proj/Docs" (4 parts). Equal depths are ordered by component, which makes
// the run order repeatable.
void sort_by_from(std::vector<RenameOp>& ops) {
  std::stable_sort(ops.begin(), ops.end(), [](const RenameOp& a, const RenameOp& b) {
    const auto ca = components(a.from);
    const auto cb = components(b.from);
    if (ca.size() != cb.size()) return ca.size() < cb.size();
    return ca < cb;
  });
}

// The first operation for a source folder wins. Two links under one project folder both plan its
// rename, and a second attempt would find the folder already moved.
void add_unique(std::vector<RenameOp>& ops, RenameOp op) {
  for (const RenameOp& each : ops) {
    if (same_path(each.from, op.from)) return;
  }
  ops.push_back(std::move(op));
}

// Falls back to the stored name when the reference could not be read or when nothing usable is
// left of its name. The name is returned as fetched, not sanitized; plan_folder_rename does that
// for the folder.
std::string usable_or(const std::map<std::string, std::string>& names, const std::string& reference,
                      const std::string& fallback) {
  auto found = names.find(reference);
  if (found == names.end() || !sanitize_name_chars(found->second)) return fallback;
  return found->second;
}

}  // namespace

std::optional<RenameOp> plan_folder_rename(const std::string& folder_reference, const stdfs::path& path,
                                           std::string_view old_name, std::string_view new_name) {
  const std::string safe_old = safe_local_name(old_name);
  const auto fresh = sanitize_name_chars(new_name);
  // Both names are compared in their local form, so a change that sanitizing removes needs no
  // rename.
  if (!fresh || *fresh == safe_old) return std::nullopt;
  const stdfs::path normal = path.lexically_normal();
  stdfs::path last = normal.filename();
  // For "/s/Plans/" the filename is empty, so the name is taken from the parent path, and the
  // parent folder below allows for the same case.
  if (last.empty()) last = normal.parent_path().filename();
  // A folder is renamed only while it still carries the old name, apart from ASCII case. With
  // "Plans" renamed to "Drafts", "/s/plans" becomes "/s/Drafts", but a folder the user called
  // "/s/mine" keeps its name.
  if (last.empty() || !ascii_iequal(last.string(), safe_old)) return std::nullopt;
  const stdfs::path parent = (normal.filename().empty() ? normal.parent_path() : normal).parent_path();
  if (parent.empty()) return std::nullopt;
  const stdfs::path target = parent / *fresh;
  if (!relative_path_inside(parent, target)) return std::nullopt;
  return RenameOp{folder_reference, normal, target};
}

bool same_path(const stdfs::path& a, const stdfs::path& b) { return components(a) == components(b); }

// True when the paths are equal or one lies inside the other: "/a/b" overlaps "/a/b/c" but not
// "/a/bc". An empty path overlaps everything, as no components are compared.
bool paths_overlap(const stdfs::path& a, const stdfs::path& b) {
  const auto ca = components(a);
  const auto cb = components(b);
  const std::size_t n = std::min(ca.size(), cb.size());
  return std::equal(ca.begin(), ca.begin() + static_cast<std::ptrdiff_t>(n), cb.begin());
}

namespace {

// Entries of earlier checks still needed: the link stands at the path before them and
// its folder is not there (a volume that was away at the restart).
Result<std::vector<PendingLinkRename>> unresolved_pending_renames(SyncEngine& engine,
                                                                  const std::vector<SyncLink>& links,
                                                                  const std::set<std::string>& except) {
  auto stored = read_pending_renames(engine);
  // The error is passed on rather than read as an empty list, since the callers would otherwise
  // overwrite or remove entries that are still needed.
  if (!stored) return fail(std::move(stored.error()));
  std::vector<PendingLinkRename> out;
  for (PendingLinkRename& pending : *stored) {
    if (except.contains(pending.folder_reference)) continue;
    // The front state is the path before the renames; read_pending_renames lets through no entry
    // with fewer than two states, so it exists. A link that has moved on, or whose folder can be
    // reached again, no longer needs its entry.
    const bool waiting = std::any_of(links.begin(), links.end(), [&](const SyncLink& link) {
      return link.folder_reference == pending.folder_reference &&
             same_path(link.local_path, pending.states.front().local_path) &&
             !engine.services.files->stat(link.local_path);
    });
    if (waiting) out.push_back(std::move(pending));
  }
  return out;
}

Result<void> write_pending_renames(SyncEngine& engine, std::vector<PendingLinkRename> pending,
                                   const std::vector<SyncLink>& links) {
  auto dir = engine.services.app_data_dir();
  if (!dir) return fail(fmt::format("Could not resolve the app data directory: {}", dir.error()));
  std::set<std::string> fresh;
  for (const PendingLinkRename& each : pending) fresh.insert(each.folder_reference);
  // The file is replaced as a whole, so waiting entries of other links must be carried over. Links
  // with a new entry are left out here, as the new one takes the place of the old.
  auto kept = unresolved_pending_renames(engine, links, fresh);
  if (!kept) return fail(std::move(kept.error()));
  for (PendingLinkRename& each : *kept) pending.push_back(std::move(each));
  nlohmann::ordered_json renames = nlohmann::ordered_json::array();
  for (const PendingLinkRename& each : pending) {
    nlohmann::ordered_json states = nlohmann::ordered_json::array();
    for (const LinkFolderState& state : each.states) {
      states.push_back(
          {{"localPath", state.local_path}, {"projectName", state.project_name}, {"folderName", state.folder_name}});
    }
    renames.push_back({{"folderReference", each.folder_reference}, {"states", std::move(states)}});
  }
  std::string text;
  // The JSON library throws on text that is not UTF-8, which a folder name on disk may hold.
  // Turned into a failure, it makes the rename pass put its renames off.
  try {
    text = json_file::pretty_json(nlohmann::ordered_json{{"version", 1}, {"renames", std::move(renames)}});
  } catch (const nlohmann::json::exception& error) {
    return fail(fmt::format("Could not serialize the pending renames: {}", error.what()));
  }
  auto written = json_file::write_text_file(sync_renames_path(*dir), text, {}, *engine.services.files);
  if (!written) return fail(fmt::format("Could not write the pending renames: {}", written.error().message));
  return {};
}

// Once the links file holds the new paths: only the entries still needed stay.
void drop_pending_renames(SyncEngine& engine, const std::vector<SyncLink>& links) {
  auto dir = engine.services.app_data_dir();
  if (!dir) return;
  const stdfs::path file = sync_renames_path(*dir);
  if (!engine.services.files->lstat(file)) return;
  auto kept = unresolved_pending_renames(engine, links, {});
  if (!kept) {
    log::debug(kSyncLogTarget, "sync: kept the pending renames: {}", kept.error());
    return;
  }
  if (!kept->empty()) {
    // The kept entries were filtered just above, so an empty link list is passed: with no links
    // nothing more is found waiting, and no entry is added twice. If the write fails, the log
    // entry is the only effect here.
    if (auto written = write_pending_renames(engine, std::move(*kept), {}); !written) {
      log::debug(kSyncLogTarget, "sync: could not rewrite the pending renames: {}", written.error());
    }
    return;
  }
  if (auto removed = engine.services.files->remove(file); !removed) {
    log::debug(kSyncLogTarget, "sync: could not remove the pending renames: {}", removed.error().message());
  }
}

}  // namespace

stdfs::path sync_renames_path(const stdfs::path& app_data_dir) { return app_data_dir / "sync-renames.json"; }

// Plays the renames through on paper and records the link's path and names after each step, so
// that a run cut short at a step still matches one of the states. For "/s/Proj/Docs" with Proj
// becoming New and Docs becoming Files, the states are "/s/Proj/Docs", "/s/New/Docs" and
// "/s/New/Files". Links whose own path does not move get no entry.
std::vector<PendingLinkRename> plan_pending_renames(
    const std::vector<SyncLink>& links, const std::vector<RenameOp>& ops,
    const std::map<std::string, std::pair<std::string, std::string>>& changes) {
  std::vector<PendingLinkRename> out;
  for (const SyncLink& link : links) {
    std::vector<RenameOp> mine;
    for (const RenameOp& op : ops) {
      if (op.folder_reference == link.folder_reference) mine.push_back(op);
    }
    if (mine.empty()) continue;
    // The steps must be played in the order the run uses, parents first, or the recorded paths
    // would not match those on disk after a stop.
    sort_by_from(mine);
    std::string project = link.project_name;
    std::string folder = link.folder_name;
    if (auto change = changes.find(link.folder_reference); change != changes.end()) {
      std::tie(project, folder) = change->second;
    }
    PendingLinkRename pending{link.folder_reference, {{link.local_path, link.project_name, link.folder_name}}};
    LinkFolderState now = pending.states.front();
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const RenameOp op = mine[i];
      const stdfs::path path = stdfs::path(now.local_path).lexically_normal();
      if (same_path(op.from, path)) {
        now.folder_name = folder;
        // A link to the project itself has one folder standing for both, so its project name
        // changes in the same step.
        if (link.folder_reference == link.project_reference) now.project_name = project;
      } else if (same_path(op.from, path.parent_path())) {
        now.project_name = project;
      } else {
        continue;  // a unit's folder inside the link
      }
      if (auto moved = rebase_path(path, op.from, op.to)) now.local_path = moved->string();
      pending.states.push_back(now);
      // Later operations follow the folders already renamed, as the rename task does.
      for (std::size_t k = i + 1; k < mine.size(); ++k) {
        // After "/s/Proj" becomes "/s/New", a later step from "/s/Proj/Docs" to "/s/Proj/Files"
        // must read "/s/New/Docs" to "/s/New/Files"; otherwise it would no longer match the link's
        // path.
        if (auto from = rebase_path(mine[k].from, op.from, op.to)) mine[k].from = std::move(*from);
        if (auto to = rebase_path(mine[k].to, op.from, op.to)) mine[k].to = std::move(*to);
      }
    }
    // One state means that only unit folders inside the link move; the link's own path stays valid
    // after a crash.
    if (pending.states.size() < 2) continue;
    // Once all went through, the link takes the new names (also of a folder not renamed).
    pending.states.back().project_name = project;
    pending.states.back().folder_name = folder;
    out.push_back(std::move(pending));
  }
  return out;
}

Result<std::vector<PendingLinkRename>> read_pending_renames(SyncEngine& engine) {
  std::vector<PendingLinkRename> out;
  auto dir = engine.services.app_data_dir();
  if (!dir) return out;
  const json_file::ReadOutcome read = json_file::read_text_file(sync_renames_path(*dir), *engine.services.files);
  // Only a file that exists but cannot be read is a failure. A missing file, an unresolved data
  // folder or a document of another shape gives an empty list.
  if (read.unreadable()) return fail(fmt::format("could not read the pending renames: {}", read.message));
  if (!read.read()) return out;
  const nlohmann::json document = json_depth::parse_bounded<nlohmann::json>(read.text);
  if (!document.is_object() || !document.contains("renames") || !document["renames"].is_array()) return out;
  auto text = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
    return object[key].get<std::string>();
  };
  for (const nlohmann::json& each : document["renames"]) {
    auto reference = text(each, "folderReference");
    if (!reference || !each.contains("states") || !each["states"].is_array()) continue;
    PendingLinkRename pending{*reference, {}};
    for (const nlohmann::json& state : each["states"]) {
      auto path = text(state, "localPath");
      auto project = text(state, "projectName");
      auto folder = text(state, "folderName");
      if (!path || !project || !folder || !stdfs::path(*path).is_absolute()) {
        // One bad or relative state spoils the whole entry, since a gap in the steps could hide
        // the place where a run stopped. Clearing the list makes the size test below drop it.
        pending.states.clear();
        break;
      }
      pending.states.push_back({*path, *project, *folder});
    }
    if (pending.states.size() >= 2) out.push_back(std::move(pending));
  }
  return out;
}

// The caller must hold the links lock, as the file is written from the list it guards. Failure,
// including an unresolved data folder, sets links_dirty, and success clears it.
Result<void> persist_sync_links_locked(SyncEngine& engine, const std::vector<SyncLink>& links) {
  auto dir = engine.services.app_data_dir();
  Result<void> written = dir ? write_sync_links(sync_links_path(*dir), links, *engine.services.files)
                             : fail(fmt::format("Could not resolve the app data directory: {}", dir.error()));
  engine.links_dirty.store(!written);
  return written;
}

void follow_web_app_renames(SyncEngine& engine) {
  const auto now = clock().now_steady();
  const bool due = engine.rename_check_clock
                       .with_lock([&](std::optional<Clock::SteadyTime>& last) {
                         // The time is set under the same lock as the test, so two callers cannot
                         // both start a pass. It is set before the work, so a pass that fails also
                         // waits 300 seconds; a lock that cannot be taken counts as not due.
                         if (last && (*last > now || now - *last < std::chrono::seconds(300))) return false;
                         last = now;
                         return true;
                       })
                       .value_or(false);
  if (!due) return;
  const std::vector<SyncLink> all = copy_sync_links(engine);
  std::vector<SyncLink> checked;
  for (const SyncLink& link : all) {
    auto info = engine.services.files->stat(link.local_path);
    // A link without a reachable folder has nothing to rename, and a runtime state other than 0
    // leaves the link for a later pass.
    if (link.paused || !info || info->type != fs::FileType::Folder) continue;
    if (folder_runtime_state(engine, link.folder_reference) != 0) continue;
    checked.push_back(link);
  }
  if (checked.empty()) return;

  // Current names, each reference read once.
  std::map<std::string, std::string> names;
  std::set<std::string> asked;
  std::vector<std::string> references;
  for (const SyncLink& link : checked) {
    for (const std::string& reference : {link.folder_reference, link.project_reference}) {
      if (asked.insert(reference).second) references.push_back(reference);
    }
  }
  for (const std::string& reference : references) {
    auto details = fetch_project_details(engine.services.transfer.api, reference);
    if (details) {
      if (details->name) names[reference] = *details->name;
      continue;
    }
    const SyncError& error = details.error();
    // These two kinds are treated as trouble with a single reference: its links keep their stored
    // name through usable_or and the loop goes on. Other kinds end the pass, which is harmless
    // here because nothing has been claimed or changed yet.
    if (error.kind() == SyncError::Kind::Io || error.kind() == SyncError::Kind::Api) {
      log::debug(kSyncLogTarget, "sync: could not read the current name of {}: {}", reference,
                 product_api::sync_error_message(error));
      continue;
    }
    if (error.kind() == SyncError::Kind::RateLimited) {
      sync_cooldown_until().store(unix_now_secs() + kRateLimitCooldownSecs);
    }
    log::debug(kSyncLogTarget, "sync: stopped checking for renames this pass ({}); will retry",
               product_api::sync_error_message(error));
    return;
  }

  // Changes and the link and project folder renames.
  std::map<std::string, std::pair<std::string, std::string>> changes;
  std::vector<RenameOp> run;
  for (const SyncLink& link : checked) {
    const std::string project = usable_or(names, link.project_reference, link.project_name);
    const std::string folder = usable_or(names, link.folder_reference, link.folder_name);
    if (project != link.project_name || folder != link.folder_name) changes[link.folder_reference] = {project, folder};
    const stdfs::path path(link.local_path);
    if (link.folder_reference != link.project_reference) {
      if (auto op = plan_folder_rename(link.folder_reference, path, link.folder_name, folder)) add_unique(run, *op);
      const stdfs::path parent = path.lexically_normal().parent_path();
      // The link's parent counts as the project folder only if it bears the old project name,
      // which plan_folder_rename tests. "/" is its own parent and is left out.
      if (!parent.empty() && parent != path.lexically_normal()) {
        if (auto op = plan_folder_rename(link.folder_reference, parent, link.project_name, project)) {
          add_unique(run, *op);
        }
      }
    } else if (auto op = plan_folder_rename(link.folder_reference, path, link.project_name, project)) {
      add_unique(run, *op);
    }
  }
  // Sorted before the unit operations are appended, so link and project folders move ahead of the
  // unit folders inside them.
  sort_by_from(run);

  // Unit folders of recursive links.
  const std::map<std::string, std::string> holds =
      engine.rename_holds.with_lock([](const std::map<std::string, std::string>& held) { return held; })
          .value_or(std::map<std::string, std::string>{});
  for (const SyncLink& link : checked) {
    if (!link.recursive) continue;
    std::map<std::string, std::string> remote;
    const bool known = engine.remote_paths
                           .with_lock([&](const auto& table) {
                             auto found = table.find(link.folder_reference);
                             if (found == table.end()) return false;
                             remote = found->second;
                             return true;
                           })
                           .value_or(false);
    if (!known) continue;
    std::vector<RenameOp> unit_ops;
    for (const SyncLink& unit : expand_link_units(engine.units, link)) {
      if (unit.folder_reference == link.folder_reference) continue;
      auto path = remote.find(unit.folder_reference);
      if (path == remote.end()) continue;
      auto held = holds.find(unit.folder_reference);
      // An earlier rename to this same remote path failed, so it is not tried at each check. Once
      // the remote path changes, the hold no longer matches and the unit is planned again.
      if (held != holds.end() && held->second == path->second) continue;
      const stdfs::path rel = local_rel_path_from_remote(path->second);
      if (rel.empty()) continue;
      auto inside = join_inside(link.local_path, rel.string(), *engine.services.files);
      if (!inside) continue;
      const stdfs::path& target = *inside;
      if (same_path(target, unit.local_path)) continue;
      add_unique(unit_ops, RenameOp{link.folder_reference, unit.local_path, target, link.local_path});
    }
    sort_by_from(unit_ops);
    for (RenameOp& op : unit_ops) run.push_back(std::move(op));
  }
  // Leaves before any link is claimed, so a pass that finds no change does not interrupt syncing.
  if (run.empty() && changes.empty()) return;

  // Only operations of links still there, on their current folders.
  const std::vector<SyncLink> live = copy_sync_links(engine);
  // The list is read again because links may have been removed or moved while the names were being
  // fetched.
  std::erase_if(run, [&](const RenameOp& op) {
    return std::none_of(live.begin(), live.end(), [&](const SyncLink& link) {
      return link.folder_reference == op.folder_reference && paths_overlap(link.local_path, op.from);
    });
  });
  std::vector<std::string> taken;
  std::vector<stdfs::path> busy;
  for (const SyncLink& link : live) {
    auto first = std::find_if(run.begin(), run.end(),
                              [&](const RenameOp& op) { return paths_overlap(op.from, link.local_path); });
    if (first == run.end()) continue;
    // Every live link that overlaps an operation is claimed, not just the one it was planned for,
    // since renaming a shared project folder moves its other links too. Claimed links must reach
    // end_link_work at the bottom.
    if (try_begin_link_work(engine, link.folder_reference)) {
      taken.push_back(link.folder_reference);
      stop_link_watcher(engine, link.folder_reference);
    } else {
      busy.emplace_back(link.local_path);
    }
  }
  std::vector<RenameOp> deferred;
  if (!busy.empty()) {
    std::vector<RenameOp> kept;
    for (RenameOp& op : run) {
      const bool held =
          std::any_of(busy.begin(), busy.end(), [&](const stdfs::path& path) { return paths_overlap(op.from, path); });
      (held ? deferred : kept).push_back(std::move(op));
    }
    run = std::move(kept);
  }
  // The way each link's folder takes goes on file before the first rename: a crash
  // before the links write must not cut the link off from its folder.
  bool journaled = false;
  if (!run.empty()) {
    const auto pending = plan_pending_renames(live, run, changes);
    if (!pending.empty()) {
      if (auto written = write_pending_renames(engine, pending, live); written) {
        journaled = true;
      } else {
        log::warn(kSyncLogTarget, "sync: renames wait for the next check: {}", written.error());
        // Without the stored steps, a crash could separate a link from its folder, so the whole
        // run is put off, including unit renames.
        for (RenameOp& op : run) deferred.push_back(std::move(op));
        run.clear();
      }
    }
  }
  FolderRenameOutcome outcome;
  if (!run.empty()) outcome = apply_folder_renames(run, *engine.services.files);
  if (!deferred.empty()) {
    // A link with a postponed rename keeps its old names too. Storing the new name now would make
    // the next check see no difference, and its folder would stay under the old name for good.
    std::erase_if(changes, [&](const auto& change) {
      auto link = std::find_if(live.begin(), live.end(),
                               [&](const SyncLink& each) { return each.folder_reference == change.first; });
      return link != live.end() && std::any_of(deferred.begin(), deferred.end(), [&](const RenameOp& op) {
               return paths_overlap(link->local_path, op.from);
             });
    });
  }

  // Names and paths in the links, written at once.
  std::vector<SyncLink> changed;
  // The lock is held from the first edit through the save, as persist_sync_links_locked requires,
  // so the file gets one consistent list.
  if (auto held = engine.links.lock()) {
    std::vector<SyncLink>& links = **held;
    for (SyncLink& link : links) {
      bool touched = false;
      if (auto change = changes.find(link.folder_reference); change != changes.end()) {
        if (link.project_name != change->second.first) link.project_name = change->second.first, touched = true;
        if (link.folder_name != change->second.second) link.folder_name = change->second.second, touched = true;
      }
      // Matching goes by path rather than reference, so one rename of "/s/Proj" moves each link
      // below it. The renames are applied in turn, each to the path left by the one before.
      for (const RenameOp& done : outcome.renamed) {
        if (auto moved = rebase_path(link.local_path, done.from, done.to)) {
          if (moved->string() != link.local_path) link.local_path = moved->string(), touched = true;
        }
      }
      if (touched) changed.push_back(link);
    }
    if (!changed.empty()) {
      // On failure the stored steps stay, because the links file still holds the old paths while
      // the folders have moved.
      if (auto written = persist_sync_links_locked(engine, links); !written) {
        log::error(kSyncLogTarget, "sync: renamed local folders but could not persist the new names or paths ({})",
                   written.error());
      } else if (journaled) {
        drop_pending_renames(engine, links);
      }
    } else if (journaled) {
      drop_pending_renames(engine, links);  // nothing was renamed
    }
  }
  (void)engine.units.with_lock([&](std::map<std::string, std::vector<SyncLink>>& table) {
    // Units carry their own copies of the paths, so they must follow the renames as well, or
    // expand_link_units would hand out folders that have moved.
    for (auto& [owner, units] : table) {
      for (SyncLink& unit : units) {
        for (const RenameOp& done : outcome.renamed) {
          if (auto moved = rebase_path(unit.local_path, done.from, done.to)) unit.local_path = moved->string();
        }
      }
    }
  });
  if (!outcome.failed.empty()) {
    // Three locks at once, in the engine's lock order; released before the activity.
    [&] {
      auto rename_holds = engine.rename_holds.lock();
      auto remote_paths = engine.remote_paths.lock();
      auto unit_table = engine.units.lock();
      if (!rename_holds || !remote_paths || !unit_table) return;
      for (const auto& failure : outcome.failed) {
        const auto& op = failure.first;
        auto units = (*unit_table)->find(op.folder_reference);
        auto remote = (*remote_paths)->find(op.folder_reference);
        if (units == (*unit_table)->end() || remote == (*remote_paths)->end()) continue;
        // Only failed unit moves are held back. A failed link or project folder rename gets no
        // hold.
        const bool unit_move = std::any_of(units->second.begin(), units->second.end(), [&](const SyncLink& unit) {
          return unit.folder_reference != op.folder_reference && same_path(unit.local_path, op.from);
        });
        if (!unit_move) continue;
        // The hold covers the unit and the units below it, which the failed move also left in
        // place. With a source of "/s/Docs/a", "/s/Docs/a/b" is held, while "/s/Docs" has fewer
        // components and is passed over.
        for (const SyncLink& unit : units->second) {
          if (!paths_overlap(op.from, unit.local_path) ||
              components(unit.local_path).size() < components(op.from).size()) {
            continue;
          }
          auto path = remote->second.find(unit.folder_reference);
          if (path != remote->second.end()) (**rename_holds)[unit.folder_reference] = path->second;
        }
      }
    }();
    if (auto ledger = engine.ledger()) {
      for (const auto& [op, error] : outcome.failed) {
        const std::string name = op.to.filename().empty() ? op.to.string() : op.to.filename().string();
        const std::string detail = fmt::format(
            "Renamed in the web app, but the local folder \"{}\" could not be renamed: {}", op.from.string(), error);
        if (auto inserted = insert_activity(**ledger, new_activity_record(op.folder_reference, "error", name, detail));
            !inserted) {
          log::debug(kSyncLogTarget, "sync: could not record the failed rename: {}", inserted.error());
        }
      }
      emit_sync_activity(engine, **ledger);
    }
  }
  // All claims are released before the first activation, so a link being activated does not meet a
  // claim this pass still holds on another.
  for (const std::string& reference : taken) end_link_work(engine, reference);
  for (const std::string& reference : taken) {
    // The link is looked up again to get its new path and to skip one removed in the meantime.
    if (auto link = engine.find_link(reference)) activate_link(engine, *link);
  }
  for (const SyncLink& link : changed) {
    // A link with new names but no overlapping rename was not claimed or activated above, so its
    // icon is painted here.
    if (std::find(taken.begin(), taken.end(), link.folder_reference) == taken.end()) {
      paint_folder_icon(engine, link, link.project_type);
    }
  }
  emit_sync_state_changed(engine);
}

}  // namespace tessaran::sync
