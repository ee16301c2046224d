/*
 * Turns a recursive link into a flat list of plain links, one for the link itself and one for each
 * remote subfolder it can mirror. walk_subtree collects the remote folders; plan_sync_units merges
 * them with the previous plan, settles clashes over local folders, makes those folders, and then
 * publishes the result to the engine's tables and the ledger. One rule runs through it: only a
 * complete walk may count a folder as gone, while a truncated one may add but not remove.
 */
#include "sync/engine/units.h"

#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/path_safety.h"
#include "product_api/product_api.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/local/link_folder.h"
#include "sync/local/local_names.h"

namespace tessaran::sync {

namespace {

namespace stdfs = std::filesystem;
using product_api::RemoteFolderEntry;
using product_api::SyncError;

constexpr std::string_view kApiLogTarget = "tessaran_desktop_lib::sync::api";

// `truncated` means `found` is only a part of the subtree, so a folder missing from it may still
// exist.
struct Walk {
  std::vector<RemoteFolderEntry> found;
  bool truncated = false;
};

// Goes breadth first from the root and builds each path from its parent's. An error leaves no
// partial result; hitting a limit gives what was found so far, marked truncated.
Expected<Walk, SyncError> walk_subtree(const product_api::ApiContext& api, const std::string& root) {
  Walk walk;
  // Seeded with the root, so a listing that leads back to it or to a folder already seen cannot
  // loop or add a second entry.
  std::set<std::string> visited{root};
  struct Pending {
    std::string reference;
    std::string path;
    int depth;
  };
  std::deque<Pending> queue{{root, "", 0}};
  bool told_flat = false;
  while (!queue.empty()) {
    const Pending next = queue.front();
    queue.pop_front();
    // The root has depth 0. A folder at depth 12 is already in `found` but its children are not
    // listed, and since it is unknown whether it has any, the walk counts as truncated.
    if (next.depth >= kMaxUnitDepth) {
      walk.truncated = true;
      log::warn(kApiLogTarget, "sync: discover_subtree truncated at max depth {} for root {} ({} folders so far)",
                kMaxUnitDepth, root, walk.found.size());
      continue;
    }
    auto listed = product_api::list_remote_subfolders(api, next.reference);
    if (!listed) {
      // Below the root a 404 means a folder without children, and the walk goes on. At the root,
      // or with another error, the walk fails as a whole: going on would make unseen folders look
      // gone.
      if (next.depth == 0 || product_api::http_status_from_error(listed.error()) != 404) {
        return propagate(listed);
      }
      if (!told_flat) {
        // Logged once per walk, as the same answer may come for every folder.
        told_flat = true;
        log::debug(kApiLogTarget,
                   "sync: the folders-by-parent endpoint has no children for folder {}; treating the subtree of {} "
                   "as flat",
                   next.reference, root);
      }
      continue;
    }
    // A listing cut at the page cap leaves folders unseen: never treat them as gone.
    if (!listed->complete) walk.truncated = true;
    for (const auto& item : listed->data) {
      auto entry = product_api::remote_folder_entry(next.path, item);
      if (!entry) continue;
      // Tested before adding, so exactly 500 folders still make a complete walk; the next usable
      // entry ends it as truncated.
      if (walk.found.size() >= kMaxUnitFolders) {
        walk.truncated = true;
        log::warn(kApiLogTarget, "sync: discover_subtree truncated at max folders {} for root {}", kMaxUnitFolders,
                  root);
        product_api::sort_remote_folder_entries(walk.found);
        return walk;
      }
      if (!visited.insert(entry->reference).second) continue;
      // Queued before the entry is moved into `found`, as the move empties its strings.
      queue.push_back({entry->reference, entry->path, next.depth + 1});
      walk.found.push_back(std::move(*entry));
    }
  }
  product_api::sort_remote_folder_entries(walk.found);
  return walk;
}

}  // namespace

// A failed read is an error, not 0, so a caller can tell it from a generation that was never
// written.
Result<std::uint64_t> read_rescan_generation(Ledger& ledger, std::string_view folder_reference) {
  auto value = get_meta_value(ledger, folder_meta_key(folder_reference, meta_key::kRescanGeneration));
  if (!value) return fail(value.error());
  if (!*value) return 0;
  std::string_view text = **value;
  // One leading plus is accepted: "+7" reads as 7, while "+" alone, "-7" and "7 " read as 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. With out = 1844674407370955161 a digit
    // 5 still fits and gives UINT64_MAX, while a digit 6 makes the limit 1844674407370955160 and
    // the answer 0.
    if (out > (UINT64_MAX - digit) / 10) return 0;
    out = out * 10 + digit;
  }
  return out;
}

bool units_planned(SyncEngine& engine, const SyncLink& link) {
  if (!link.recursive) return true;
  return engine.units
      .with_lock([&](const std::map<std::string, std::vector<SyncLink>>& table) {
        auto found = table.find(link.folder_reference);
        // A finished plan holds at least the link itself, so an empty list counts as not planned.
        return found != table.end() && !found->second.empty();
      })
      .value_or(false);
}

// The order matters: the previous plan is copied before the tables are overwritten, clashes are
// settled before folders are made, and the ledger comes last. Failures to make a folder or to
// write the ledger are logged and leave the plan as it is.
std::vector<SyncLink> plan_sync_units(SyncEngine& engine, const product_api::ApiContext& api, const SyncLink& link) {
  if (!link.recursive) return {link};
  const std::string& root = link.folder_reference;
  // Folders that are links of their own. They are not mirrored here, nor brought back from an old
  // plan, and their ledger rows are kept from being forgotten below.
  std::set<std::string> top_level;
  for (const SyncLink& other : copy_sync_links(engine)) {
    if (other.folder_reference != root) top_level.insert(other.folder_reference);
  }
  // Stays null when the ledger cannot be opened; planning then works from memory alone.
  Ledger* ledger = nullptr;
  if (auto opened = engine.ledger()) ledger = *opened;

  auto walked = walk_subtree(api, root);
  // Sets the walk's error on the link's runtime record, or clears it after a walk that worked.
  const auto note_walk = [&](std::optional<std::string> error) {
    (void)engine.runtime.with_lock(
        [&](RuntimeTable& runtime) { link_runtime_entry(runtime, root).units_walk_error = std::move(error); });
  };
  if (!walked) {
    if (walked.error().kind() == SyncError::Kind::RateLimited) {
      // The cooldown is stored before the fallback plan is returned, so it already stands when the
      // caller goes on.
      sync_cooldown_until().store(unix_now_secs() + kRateLimitCooldownSecs);
    }
    const std::string message = product_api::sync_error_message(walked.error());
    log::warn(kUnitsLogTarget, "sync: could not discover the remote subtree for {}: {}", root, message);
    note_walk(message);
    // Nothing was published yet, so a failed walk leaves owners, units and remote paths as they
    // were.
    return expand_link_units(engine.units, link);
  }
  note_walk(std::nullopt);
  const Walk& walk = *walked;
  if (walk.truncated) {
    log::warn(kUnitsLogTarget, "sync: the remote subtree for {} was truncated; some subfolders may not mirror", root);
  }

  // Copied out, so the lock is not held during the file work below.
  std::optional<std::vector<SyncLink>> previous_units;
  (void)engine.units.with_lock([&](const auto& table) {
    auto found = table.find(root);
    if (found != table.end()) previous_units = found->second;
  });
  std::optional<std::map<std::string, std::string>> previous_paths;
  (void)engine.remote_paths.with_lock([&](const auto& table) {
    auto found = table.find(root);
    if (found != table.end()) previous_paths = found->second;
  });

  std::vector<SyncLink> units{link};
  for (const RemoteFolderEntry& entry : walk.found) {
    const stdfs::path relative = local_rel_path_from_remote(entry.path);
    // An empty relative path would join to the link's own folder, and two units would share it.
    if (relative.empty()) {
      log::warn(kUnitsLogTarget,
                "sync: dropping remote subfolder {} of {} \u2014 its relative path sanitized to empty, which would "
                "duplicate the root",
                entry.reference, root);
      continue;
    }
    if (entry.reference == root) continue;
    if (top_level.contains(entry.reference)) {
      log::warn(kUnitsLogTarget,
                "sync: not mirroring remote subfolder {} of {} \u2014 it is already a top-level sync link",
                entry.reference, root);
      continue;
    }
    auto local = join_inside(link.local_path, relative.string(), *engine.services.files);
    if (!local) {
      log::warn(kUnitsLogTarget, "sync: dropping remote subfolder {} of {} \u2014 its path escapes the link folder: {}",
                entry.reference, root, local.error());
      continue;
    }
    // Starts as a copy of the link, so settings not changed below carry over. A unit is not
    // recursive, because its own subfolders are units already, and `link_folder` keeps the way
    // back to the link's folder.
    SyncLink unit = link;
    unit.folder_reference = entry.reference;
    unit.folder_name = entry.name;
    unit.local_path = local->string();
    unit.recursive = false;
    unit.max_bytes.reset();
    unit.link_folder = link.local_path;
    units.push_back(std::move(unit));
  }

  if (previous_units) {
    // After a truncated walk a missing folder may merely be unseen, so its old unit stays. After a
    // complete one it is left out.
    if (walk.truncated) {
      for (const SyncLink& old : *previous_units) {
        const bool present = std::any_of(units.begin(), units.end(), [&](const SyncLink& unit) {
          return unit.folder_reference == old.folder_reference;
        });
        if (!present && !top_level.contains(old.folder_reference)) units.push_back(old);
      }
    }
    for (SyncLink& unit : units) {
      for (const SyncLink& old : *previous_units) {
        if (old.folder_reference == unit.folder_reference) {
          // The local folder stays the one first planned: if the remote folder A is renamed to B,
          // the unit gets the new name but keeps syncing into the local A.
          unit.local_path = old.local_path;
          break;
        }
      }
    }
  }

  // Two units on one local folder would act on each other's files: a unit that already
  // had the folder keeps it, otherwise the earlier one does.
  {
    auto kept_from_before = [&](const SyncLink& unit) {
      return previous_units && std::any_of(previous_units->begin(), previous_units->end(), [&](const SyncLink& old) {
               return old.folder_reference == unit.folder_reference;
             });
    };
    std::set<std::string> claimed;
    // A first pass reserves the folders of known units, so that a new unit earlier in the list
    // cannot take them. Paths are normalized: "a/./b" and "a/b" are one folder.
    for (const SyncLink& unit : units) {
      if (kept_from_before(unit)) claimed.insert(stdfs::path(unit.local_path).lexically_normal().string());
    }
    std::set<std::string> taken;
    std::vector<SyncLink> distinct;
    for (SyncLink& unit : units) {
      const std::string local = stdfs::path(unit.local_path).lexically_normal().string();
      const bool ours = kept_from_before(unit);
      // If a known unit has "Art" and a new folder listed before it also maps to "Art", the new
      // one is dropped. Between two new ones, or two known ones, the earlier wins.
      if (taken.contains(local) || (!ours && claimed.contains(local))) {
        log::warn(kUnitsLogTarget,
                  "sync: dropping remote subfolder {} of {} \u2014 another subfolder already maps to {}",
                  unit.folder_reference, root, unit.local_path);
        continue;
      }
      taken.insert(local);
      distinct.push_back(std::move(unit));
    }
    units = std::move(distinct);
  }

  // Taken from the final units, so dropped folders get no owner. The root is left out, as it does
  // not own itself.
  std::vector<std::string> mirrored;
  for (const SyncLink& unit : units) {
    if (unit.folder_reference != root) mirrored.push_back(unit.folder_reference);
  }
  const std::set<std::string> mirrored_set(mirrored.begin(), mirrored.end());

  std::map<std::string, std::string> paths{{root, ""}};
  for (const RemoteFolderEntry& entry : walk.found) {
    if (mirrored_set.contains(entry.reference)) paths[entry.reference] = entry.path;
  }
  // Units carried over from the old plan are not in this walk's result, so their remote paths come
  // from the old table.
  if (walk.truncated && previous_paths) {
    for (const SyncLink& unit : units) {
      if (paths.contains(unit.folder_reference)) continue;
      auto old = previous_paths->find(unit.folder_reference);
      paths[unit.folder_reference] = old == previous_paths->end() ? std::string() : old->second;
    }
  }

  // Made below a handle of the link's folder: a sub-folder replaced by a link is not made through.
  // The link's own folder is the person's choice, made as it is.
  if (auto info = engine.services.files->stat(link.local_path); !info) {
    if (auto made = fs::make_folders(*engine.services.files, link.local_path); !made) {
      log::warn(kUnitsLogTarget, "sync: could not create local folder {} for {}: {}", link.local_path, root,
                made.error().message());
    }
  }
  // A unit whose folder cannot be made stays in the plan; only the failure is logged.
  if (auto below = LinkFolder::open(link.local_path, *engine.services.files)) {
    for (const SyncLink& unit : units) {
      if (auto made = below->check_folder(unit.local_path, true); !made) {
        log::warn(kUnitsLogTarget, "sync: could not create local folder {} for {}: {}", unit.local_path,
                  unit.folder_reference, made.error());
      }
    }
  }

  (void)engine.subtree_owners.with_lock([&](std::map<std::string, std::string>& owners) {
    // A complete walk first removes this root's old owners, so folders no longer mirrored lose
    // theirs. After a truncated walk entries are only added or overwritten. Folders of other roots
    // stay unless mirrored here.
    if (!walk.truncated) std::erase_if(owners, [&](const auto& entry) { return entry.second == root; });
    for (const std::string& reference : mirrored) owners[reference] = root;
  });
  (void)engine.units.with_lock([&](auto& table) { table[root] = units; });
  (void)engine.remote_paths.with_lock([&](auto& table) { table[root] = paths; });

  if (ledger != nullptr) {
    // Tries each folder even after a failure, and removes nothing, which makes it fit for the
    // cases where removal is not allowed.
    auto persist_owners = [&] {
      for (const std::string& reference : mirrored) {
        if (auto set = set_subtree_owner(*ledger, reference, root); !set) {
          log::warn(kUnitsLogTarget, "sync: could not persist subtree owner for {}: {}", reference, set.error());
        }
      }
    };
    if (walk.truncated) {
      persist_owners();
    } else {
      bool clear_failed = false;
      if (auto old = query_subtree_owners(*ledger, root)) {
        for (const std::string& reference : *old) {
          // A folder that became a link of its own gives up its owner here, before the forgetting
          // below: otherwise it would count as an owned folder no longer mirrored, and its rows
          // would go.
          if (!top_level.contains(reference)) continue;
          if (auto cleared = clear_subtree_owner(*ledger, reference); !cleared) {
            clear_failed = true;
            log::warn(kUnitsLogTarget, "sync: could not clear subtree owner for still-linked {}: {}", reference,
                      cleared.error());
          }
        }
      }
      // With an owner still standing, forgetting could take the rows of a folder that is now its
      // own link, so this round only adds.
      if (clear_failed) {
        persist_owners();
      } else {
        std::optional<std::string> first_error;
        // Asked again, because the clearing above changed the answer.
        auto old = query_subtree_owners(*ledger, root);
        if (!old) {
          first_error = old.error();
        } else {
          for (const std::string& reference : *old) {
            if (mirrored_set.contains(reference)) continue;
            // Goes on after a failure; the first error is kept for one warning at the end.
            if (auto forgot = forget_folder_rows(*ledger, reference); !forgot && !first_error) {
              first_error = forgot.error();
            }
          }
          for (const std::string& reference : mirrored) {
            if (auto set = set_subtree_owner(*ledger, reference, root); !set && !first_error) {
              first_error = set.error();
            }
          }
        }
        if (first_error) {
          log::warn(kUnitsLogTarget, "sync: could not reconcile subtree owners for {}: {}", root, *first_error);
        }
      }
    }
  }
  return units;
}

}  // namespace tessaran::sync
