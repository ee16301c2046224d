/*
 * Carries out the commands that switch Sync on or off, wake a folder, and open synced items on the
 * computer or in the main window. Each command needs the engine and fails without it, while menus,
 * windows and the file manager are reached through the callbacks in SyncCommandNeighbours. Opening
 * a local file relies on the ledger entry for its relative path and on the link for its folder.
 * Opening inside the app sends the reference to the main window as an event, after checking that
 * this computer knows it.
 */
#include "sync/commands/item_commands.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log/log.h"
#include "base/path_safety.h"
#include "base/utf8.h"
#include "sync/commands/link_ops.h"
#include "sync/engine/schedule.h"
#include "sync/transfer/down_entries.h"

namespace tessaran::sync {

namespace {

constexpr std::string_view kNotSyncedLocallyText = "This creation is not synced locally";

// Accepts 1 to 64 ASCII letters, digits, "-" or "_": "a_B-9" passes, while "a/b", an empty text or
// 65 characters fail. The explicit ranges keep the result independent of the locale.
bool is_creation_reference(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The window is shown before the event is sent, so it stays shown even when sending fails.
Result<void> show_in_main(const framework::App& app, std::string_view event, const std::string& text,
                          const SyncCommandNeighbours& shell) {
  shell.show_main_window(app);
  if (auto emitted = shell.emit_text_to_main(app, event, text); !emitted) {
    return fail("Could not reach the main window: " + emitted.error());
  }
  return {};
}

}  // namespace

Result<void> set_sync_flag_enabled(const framework::App& app, bool enabled, const SyncCommandNeighbours& shell) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  SyncEngine& engine = **engine_or;
  // Swapping and reading the old value in one atomic step means that, of two calls switching the
  // flag the same way at once, only one sees the change.
  const bool old = engine.sync_enabled.exchange(enabled);
  if (old == enabled) {
    log::info(kCommandsLogTarget, "sync: flag_enabled={} (unchanged)", enabled);
  } else {
    log::info(kCommandsLogTarget, "sync: flag_enabled={} (was {})", enabled, old);
  }
  // The two directions differ on purpose of the conditions: switching on repeats the menu and
  // prewarm calls even when the flag was already on, while switching off acts only if it was on
  // before.
  if (enabled) {
    shell.apply_sync_menu_visibility(app, true);
    shell.spawn_sync_window_prewarm(app);
  } else if (old) {
    shell.apply_sync_menu_visibility(app, false);
    shell.close_hidden_preferences(app);
  }
  // Sent even when the flag did not change.
  emit_sync_state_changed(engine);
  return {};
}

Result<void> wake_sync_folder(const framework::App& app, const std::string& folder_reference, bool snapshot) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  SyncEngine& engine = **engine_or;
  if (snapshot) {
    const auto now = clock().now_steady();
    // With the flag off, no check is brought forward, but the folder is still touched below.
    if (engine.sync_enabled.load()) {
      // A folder synced inside another link is scheduled under that link: if A owns B, waking B
      // changes the record of A. Without an owner the folder's own reference is the key.
      const std::string key = lookup_folder_owner(engine, folder_reference).value_or(folder_reference);
      (void)engine.runtime.with_lock([&](RuntimeTable& runtime) {
        LinkRuntime& record = link_runtime_entry(runtime, key);
        // Only an idle record becomes a wake request; any other schedule state is kept, so a
        // repeated wake does not set it back.
        if (record.schedule_state == ScheduleState::NoRequest) record.schedule_state = ScheduleState::WakeRequested;
        // Only ever earlier: a check already due sooner stays.
        record.check_at = next_folder_due(now, record.check_at, record.last_check_pick_at);
      });
    }
  }
  // Runs after the lock on the runtime table is released, and with or without `snapshot`.
  touch_link_runtime(engine, folder_reference);
  return {};
}

Result<void> open_sync_local_path(const framework::App& app, const std::string& folder_reference,
                                  const std::optional<std::string>& creation_reference,
                                  const SyncCommandNeighbours& shell) {
  namespace stdfs = std::filesystem;
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  SyncEngine& engine = **engine_or;
  std::error_code error;
  // Without a creation the link's folder itself is opened, and the ledger is not needed.
  if (!creation_reference) {
    auto local = link_local_folder(engine, folder_reference);
    if (!local) return fail(std::string(kLinkGoneText));
    const stdfs::path folder(*local);
    // The error_code overload does not throw, so a folder that cannot be examined is reported like
    // a missing one.
    if (!stdfs::is_directory(folder, error)) {
      return fail(fmt::format("The local folder \"{}\" no longer exists.", folder.string()));
    }
    if (auto started = shell.open_path_in_thread(app, folder); !started) {
      return fail("Could not open the folder: " + started.error());
    }
    return {};
  }
  if (utf8::trim_white_space(*creation_reference).empty()) return fail("The creation identifier is empty");
  // Never opened here: a ledger not open in this run has nothing synced to show.
  Ledger* ledger = engine.ledger_slot.get();
  if (ledger == nullptr) return fail(std::string(kNotSyncedLocallyText));
  auto entry = load_down_entry(*ledger, folder_reference, *creation_reference);
  // Two layers are tested: the read may fail, or it may succeed and find no entry. Both give the
  // same answer to the user.
  if (!entry || !*entry) return fail(std::string(kNotSyncedLocallyText));
  // Only a finished entry with a recorded path leads to a file; pending, failed and ignored ones
  // are refused.
  if ((*entry)->state != "done" || !(*entry)->local_rel_path) return fail(std::string(kNotSyncedLocallyText));
  auto local = link_local_folder(engine, folder_reference);
  if (!local) return fail(std::string(kNotSyncedLocallyText));
  // Absolute paths, ".." and symbolic links on the way are refused: nothing outside the folder is shown.
  auto file = join_inside(*local, *(*entry)->local_rel_path, *engine.services.files);
  if (!file) return fail(std::string(kNotSyncedLocallyText));
  // The ledger can still say "done" after the user deleted or moved the file, so the disk is asked
  // as well.
  if (!stdfs::is_regular_file(*file, error)) {
    return fail(fmt::format("The local file \"{}\" no longer exists.", file->string()));
  }
  if (auto started = shell.open_path_in_thread(app, *file); !started) {
    return fail("Could not reveal the file: " + started.error());
  }
  return {};
}

Result<void> open_sync_folder_in_app(const framework::App& app, const std::string& folder_reference,
                                     const SyncCommandNeighbours& shell) {
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  // The links alone: their statuses would read the ledger, which the main thread never waits for.
  if (!(**engine_or).find_link(folder_reference)) return fail("That folder is not synced");
  return show_in_main(app, "tessaran://sync-open-folder", folder_reference, shell);
}

Result<void> open_sync_creation_in_app(const framework::App& app, const std::string& creation_reference,
                                       const SyncCommandNeighbours& shell) {
  // The cheap check of the text comes first, so a malformed reference never causes the ledger to
  // be opened.
  if (!is_creation_reference(creation_reference)) return fail("That is not a creation reference");
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) return fail(engine_or.error());
  // Opens the ledger if needed, unlike open_sync_local_path, which only uses one already in the
  // slot.
  auto ledger = (*engine_or)->ledger();
  if (!ledger) return fail("Could not open the sync ledger: " + ledger.error());
  bool synced = false;
  {
    // The connection lives only in this block and is released before the main window is called.
    auto conn = sync_ledger_connection(**ledger);
    if (!conn) return fail(conn.error());
    // EXISTS yields one row holding 0 or 1. Both tables are searched with the same parameter, so a
    // creation found only in the activity list counts as synced too.
    auto found = sqlite::query_row<bool>(
        **conn,
        "SELECT EXISTS(\n                 SELECT 1 FROM entries WHERE creation_sqid = ?1\n                 UNION ALL\n"
        "                 SELECT 1 FROM activity WHERE creation_reference = ?1\n             )",
        Params{creation_reference}, [](const sqlite::Statement& row) -> Result<bool> {
          auto value = sqlite::row_get_int(row, 0);
          if (!value) return fail(value.error());
          return *value != 0;
        });
    if (!found) return fail("Could not look up the creation: " + found.error());
    synced = *found;
  }
  // A reference can be well formed and still unknown here; it is refused before the window is
  // shown.
  if (!synced) return fail("That creation is not one this computer synced");
  return show_in_main(app, "tessaran://sync-open-creation", creation_reference, shell);
}

}  // namespace tessaran::sync
