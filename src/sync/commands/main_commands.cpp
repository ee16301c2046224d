/*
 * Runs the commands that remove a link, set its size limit, read or clear the activity feed,
 * report the sync state and switch uploads. Each starts with engine_guard_or_error and fails if
 * the engine is not there. Commands that change the link list hold its lock only for the edit and
 * the save, and do the watcher, ledger and event work afterwards. Ledger errors in the size limit
 * and feed commands do not fail them: the saved limit stays, and the feed comes back empty.
 */
#include "sync/commands/main_commands.h"

#include <fmt/format.h>

#include "base/json_depth.h"
#include "base/log/log.h"
#include "sync/commands/link_ops.h"
#include "sync/engine/eviction.h"
#include "sync/engine/link_work.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/ledger/ledger_meta.h"

namespace tessaran::sync {

Result<void> remove_sync_link(const framework::App& app, const std::string& folder_reference) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  SyncEngine& engine = **engine_or;
  std::optional<std::string> local_path;
  {
    auto held = engine.links.lock();
    if (!held) return fail(std::string(kEngineUnavailableText));
    std::vector<SyncLink>& links = **held;
    // The path is copied now because the entry is gone after the save, and forget_link_state needs
    // it. For a reference that is not in the list it stays empty, and the steps below still run.
    for (const SyncLink& link : links) {
      if (link.folder_reference == folder_reference) {
        local_path = link.local_path;
        break;
      }
    }
    if (auto removed = remove_sync_link_and_save(engine, links, folder_reference); !removed) return removed;
  }
  // Only once the file no longer holds the link: a failed write leaves it watched.
  stop_link_watcher(engine, folder_reference);
  // The block above has released the links lock by now, as forget_link_state reads the list again.
  forget_link_state(engine, folder_reference, local_path);
  emit_sync_state_changed(engine);
  return {};
}

Result<void> set_sync_link_max_bytes(const framework::App& app, const std::string& folder_reference,
                                     std::optional<std::uint64_t> max_bytes) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  SyncEngine& engine = **engine_or;
  std::optional<std::uint64_t> old_limit;
  // A copy of the link as saved, for the work done after the lock is released, when the list may
  // change under a reference into it.
  SyncLink changed;
  {
    auto held = engine.links.lock();
    if (!held) return fail(std::string(kEngineUnavailableText));
    std::vector<SyncLink>& links = **held;
    auto found = std::find_if(links.begin(), links.end(),
                              [&](const SyncLink& link) { return link.folder_reference == folder_reference; });
    if (found == links.end()) return fail(std::string(kLinkGoneText));
    std::vector<SyncLink> backup = links;
    old_limit = found->max_bytes;
    // 0 and none are both stored as no limit, so a limit set here is above 0.
    found->max_bytes = max_bytes && *max_bytes > 0 ? max_bytes : std::nullopt;
    changed = *found;
    if (auto saved = save_sync_links(engine, links); !saved) {
      links = std::move(backup);
      return fail(saved.error());
    }
  }
  bool reoffered = false;
  auto ledger = engine.ledger();
  if (ledger) {
    // This runs for lowered, raised and cleared limits alike. The report tells whether files were
    // offered again and, if something was held back, the text that becomes the link's error
    // health.
    const EvictionReport report = enforce_folder_size_limit(
        **ledger, changed, engine.units,
        EvictionServices{engine.services.reoffer_evicted_entries,
                         [&engine, ledger = *ledger] { emit_sync_activity(engine, *ledger); }},
        *engine.services.files);
    reoffered = report.reoffered;
    if (report.held_back) update_link_runtime(engine, folder_reference, LinkHealth::error(*report.held_back));
  } else {
    log::warn(kCommandsLogTarget, "sync: could not apply the size limit on {}: {}", folder_reference, ledger.error());
  }
  // From 100 to 200 or to none is a raise; from 200 to 100 is not. Setting a limit where there was
  // none is not one either, because old_limit is empty then.
  const bool raised = old_limit && (!changed.max_bytes || *changed.max_bytes > *old_limit);
  // Without a limit the eviction step has re-offered already.
  if (raised && !reoffered && engine.services.reoffer_evicted_entries) {
    // A failed offer is only logged, as the new limit is already saved and in force.
    if (auto offered = engine.services.reoffer_evicted_entries(folder_reference); !offered) {
      log::warn(kCommandsLogTarget, "sync: could not re-offer evicted files after raising the size limit on {}: {}",
                folder_reference, offered.error());
    }
  }
  emit_sync_state_changed(engine);
  return {};
}

Result<nlohmann::ordered_json> sync_activity(const framework::App& app, std::uint32_t limit) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto ledger = (*engine_or)->ledger();
  if (!ledger) {
    log::warn(kCommandsLogTarget, "sync: could not read the activity feed: {}", ledger.error());
    return out;
  }
  // The ledger is obtained first and the slot is asked for a reader only after that; with no
  // reader the query runs on the ledger itself.
  Ledger* reader = (*engine_or)->ledger_slot.reader();
  auto rows = query_recent_activity(reader != nullptr ? *reader : **ledger, limit);
  if (!rows) return out;
  // Each row becomes JSON text and is parsed back into a value under a depth bound. The array
  // keeps the order in which the query gave the rows.
  for (const ActivityRow& row : *rows)
    out.push_back(json_depth::parse_bounded<nlohmann::ordered_json>(activity_item_to_json(row)));
  return out;
}

Result<void> clear_activity_errors(const framework::App& app, const std::optional<std::string>& folder_reference) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  auto ledger = (*engine_or)->ledger();
  // From here on trouble is logged and reported as success; only a missing engine reaches the
  // caller as an error.
  if (!ledger) {
    log::warn(kCommandsLogTarget, "sync: could not open the ledger to clear errors: {}", ledger.error());
    return {};
  }
  std::string sql = "DELETE FROM activity WHERE kind = 'error'";
  Params params;
  if (folder_reference) {
    // If the owned folders cannot be read, the delete still goes ahead for the folder itself.
    auto owned = query_subtree_owners(**ledger, *folder_reference);
    std::vector<std::string> folders = owned ? std::move(*owned) : std::vector<std::string>{};
    folders.push_back(*folder_reference);
    std::string marks;
    for (std::string& folder : folders) {
      // One mark is added with each value, so the two stay in step. If A owns B and C, the list is
      // B, C, A and the marks are "?, ?, ?". The folder itself is always in the list, so IN never
      // gets an empty one.
      marks += marks.empty() ? "?" : ", ?";
      params.emplace_back(std::move(folder));
    }
    // Only the question marks are formatted into the statement; the references travel as bound
    // values.
    sql = fmt::format("DELETE FROM activity WHERE kind = 'error' AND folder_reference IN ({})", marks);
  }
  auto conn = sync_ledger_connection(**ledger);
  if (!conn) {
    log::warn(kCommandsLogTarget, "sync: could not clear the error feed: {}", conn.error());
    return {};
  }
  if (auto done = ledger_execute(**conn, sql, params); !done) {
    log::warn(kCommandsLogTarget, "sync: could not clear the error feed: {}",
              fmt::format("Could not clear the error feed: {}", done.error()));
  }
  return {};
}

Result<std::string> sync_web_state(const framework::App& app) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  // The same state and text as the pushed event's.
  return web_sync_state_json(build_sync_web_state(**engine_or));
}

Result<std::optional<std::string>> sync_web_state_if_free(const framework::App& app) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  auto state = build_sync_web_state(**engine_or, LedgerWait::IfFree);
  // A missing state is passed on as a successful empty optional, so the caller can tell "not now"
  // from an error.
  if (!state) return std::optional<std::string>();
  auto json = web_sync_state_json(*state);
  if (!json) return fail(std::move(json.error()));
  return std::optional<std::string>(std::move(*json));
}

Result<void> set_sync_uploads_enabled(const framework::App& app, bool enabled) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  SyncEngine& engine = **engine_or;
  // The exchange sets the switch and gives its old value in one atomic step. If two callers turn
  // uploads on at once, only one of them sees false and sends the event.
  const bool old = engine.uploads_enabled.exchange(enabled);
  if (old == enabled) {
    log::debug(kCommandsLogTarget, "sync: uploads_enabled={} (unchanged)", enabled);
    return {};
  }
  log::info(kCommandsLogTarget, "sync: uploads_enabled={} (was {})", enabled, old);
  emit_sync_state_changed(engine);
  return {};
}

}  // namespace tessaran::sync
