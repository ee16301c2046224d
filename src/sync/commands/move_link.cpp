/*
 * Moves a link's local folder under another parent and points the link at the new place.
 * move_sync_link checks the target, drops gone links that overlap it and waits a short while for
 * other work on the link to end. It then claims the link while the files move on the blocking
 * pool, and stores the new path afterwards. The links lock is not held across a co_await, so the
 * link is looked up again by its reference after the move. The claim ends before the link is
 * activated again, at the old path if the move failed and at the new one if it succeeded.
 */
#include <chrono>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/runtime.h"
#include "sync/commands/destination.h"
#include "sync/commands/link_ops.h"
#include "sync/commands/move_link.h"
#include "sync/engine/link_path_validation.h"
#include "sync/engine/link_work.h"
#include "sync/engine/links_file.h"
#include "sync/local/link_folder.h"
#include "sync/local/local_paths.h"
#include "sync/local/relocate.h"

namespace tessaran::sync {

namespace {

using namespace std::chrono_literals;

// With 250 ms between tries and a limit of 3 s, a link that stays busy is waited on for about 12
// pauses before the move is refused.
constexpr auto kReconcilingRetry = 250ms;
// Long enough for a light check to end; a first download or a full check can take
// minutes, which the person should not sit out to learn the move is refused.
constexpr auto kReconcilingWaitLimit = 3s;
constexpr std::string_view kAlreadyMovingText = "This folder is already being moved.";
constexpr std::string_view kStillSyncingText =
    "This folder is syncing right now. Try moving it again once it is up to date.";

struct Displaced {
  std::string folder_reference;
  std::string local_path;
};

// On Linux the same folder is the same bytes: "Photos" and "photos" are two folders.
bool paths_equal(const std::string& a, const std::string& b) {
  return normalized_path_components(a) == normalized_path_components(b);
}

// A link that has left the list gives kLinkGoneText, so the move can return this result as it is.
Result<std::string> status_text(SyncEngine& engine, const std::string& folder_reference) {
  auto status = find_link_status(engine, folder_reference);
  if (!status) return fail(std::string(kLinkGoneText));
  return link_status_to_json(*status);
}

}  // namespace

// Works on a copy: the links to keep go to remaining, new_folder is validated against those, and
// the list in memory is replaced only after the file is written. An error on the way therefore
// leaves the list as it was. The caller gets the reference and path of each dropped link and has
// to stop its watcher and forget its state, which must wait until the lock taken here is released.
Result<std::vector<std::pair<std::string, std::string>>> drop_gone_overlapping_links(
    SyncEngine& engine, const std::vector<std::string>& gone, const std::string& new_folder,
    const std::string& moved_reference) {
  auto held = engine.links.lock();
  if (!held) return fail(std::string(kEngineUnavailableText));
  std::vector<SyncLink>& links = **held;
  std::vector<std::pair<std::string, std::string>> displaced;
  std::vector<SyncLink> remaining;
  for (const SyncLink& link : links) {
    if (refs_contain_link(gone, link)) {
      displaced.emplace_back(link.folder_reference, link.local_path);
    } else {
      remaining.push_back(link);
    }
  }
  auto checked = validate_link_path(remaining, new_folder, moved_reference);
  if (!checked) return fail(checked.error());
  // Warnings do not stop the move; only a failed validation does.
  for (const std::string& warning : *checked) log::warn(kCommandsLogTarget, "sync: {}", warning);
  // With nothing to drop, the target is still validated and the list still written.
  if (auto saved = save_sync_links(engine, remaining); !saved) return fail(saved.error());
  links = std::move(remaining);
  return displaced;
}

void rebase_unit_paths(SyncEngine& engine, const std::string& folder_reference, const std::string& old_folder,
                       const std::string& new_folder) {
  // When the table cannot be locked or has no entry for the link, the unit paths stay as they are.
  auto table = engine.units.lock();
  if (!table) return;
  auto found = (*table)->find(folder_reference);
  if (found == (*table)->end()) return;
  for (SyncLink& unit : found->second) {
    // The unit at the link's top folder takes the new path whole, and deeper ones keep their part
    // below it. Moving /a/Photos to /b/Photos turns /a/Photos/2020 into /b/Photos/2020. A unit for
    // which rebase_path gives nothing keeps its path.
    if (paths_equal(unit.local_path, old_folder)) {
      unit.local_path = new_folder;
    } else if (auto moved = rebase_path(unit.local_path, old_folder, new_folder)) {
      unit.local_path = moved->string();
    }
  }
}

// The parameters are values, not references, because they have to live in the coroutine across its
// suspensions. The copy of app also serves the re-activation at the end.
asio::awaitable<Result<std::string>> move_sync_link(framework::App app, std::string folder_reference,
                                                    std::string parent_text) {
  const std::string parent = trim_parent_text(parent_text);
  if (parent.empty()) co_return fail("Choose the folder to move this into.");
  if (auto checked = check_link_parent_folder(parent); !checked) co_return fail(checked.error());
  auto engine_or = engine_guard_or_error(app);
  if (!engine_or) co_return fail(engine_or.error());
  SyncEngine& engine = **engine_or;

  // Tested before the lookup, so an unusable list is reported as an unavailable engine and not as
  // a missing link.
  if (engine.links.is_poisoned()) co_return fail(std::string(kEngineUnavailableText));
  auto old_link = engine.find_link(folder_reference);
  if (!old_link) co_return fail(std::string(kLinkGoneText));
  // This decides how the new path is built and, later, whether move_local_folder is asked to tidy
  // the old parent.
  const bool project_root = old_link->folder_reference == old_link->project_reference;
  const std::string new_folder = link_folder_path(parent, old_link->project_name, old_link->folder_name, project_root);
  if (auto inside = ensure_link_path_inside(parent, new_folder); !inside) co_return fail(inside.error());
  // A folder already in place returns its status here, before any link is dropped or any watcher
  // stopped.
  if (paths_equal(new_folder, old_link->local_path)) co_return status_text(engine, folder_reference);

  std::vector<std::string> gone;
  {
    auto held = engine.links.lock();
    if (!held) co_return fail(std::string(kEngineUnavailableText));
    std::vector<SyncLink>& links = **held;
    // The block ends right after this to free the lock, which drop_gone_overlapping_links takes
    // again.
    gone = record_link_paths(links, new_folder, folder_reference);
  }
  auto displaced = drop_gone_overlapping_links(engine, gone, new_folder, folder_reference);
  if (!displaced) co_return fail(displaced.error());
  for (const auto& [reference, path] : *displaced) {
    log::info(kCommandsLogTarget, "sync: dropped the gone overlapping link {} before moving {}", reference,
              folder_reference);
    // By now the saved list no longer holds this link and the links lock is free, as
    // forget_link_state requires.
    stop_link_watcher(engine, reference);
    forget_link_state(engine, reference, path);
  }

  // A move under way is refused at once; a short pass working on the link is waited
  // out, a long one refused in its own words.
  const auto give_up_at = std::chrono::steady_clock::now() + kReconcilingWaitLimit;
  for (;;) {
    // Claiming the link and testing that it is idle are one call. Any answer other than Begun or
    // Busy leads to a pause and another try, and the deadline is tested after the try, so at least
    // one is made.
    const LinkWorkStart start = begin_link_work_when_idle(engine, folder_reference);
    if (start == LinkWorkStart::Begun) break;
    if (start == LinkWorkStart::Busy) co_return fail(std::string(kAlreadyMovingText));
    if (std::chrono::steady_clock::now() >= give_up_at) co_return fail(std::string(kStillSyncingText));
    co_await runtime::sleep_for(kReconcilingRetry);
  }
  LinkWorkGuard guard(engine, folder_reference);

  // The watcher stops before the files start to move, and the link is watched again only through a
  // later activation.
  stop_link_watcher(engine, folder_reference);
  if (!old_link->paused) update_link_runtime(engine, folder_reference, LinkHealth::syncing());
  emit_sync_state_changed(engine);

  const bool tidy_parent = !project_root;
  // The task owns its copies of the paths and the file service, so it needs nothing from this
  // coroutine's frame while it runs.
  auto task = runtime::global().spawn_blocking(
      [from = old_link->local_path, to = new_folder, tidy_parent, files = engine.services.files] {
        return move_local_folder(from, to, tidy_parent, *files);
      });
  auto joined = co_await task.join();
  // A task that broke and a move that failed end up in the same result, so both take the recovery
  // path below.
  Result<void> moved = joined ? std::move(*joined) : fail("The move task panicked: " + joined.error().message);
  if (!moved) {
    // The guard ends first, so the re-activation's pass is never skipped.
    guard.end();
    // The list has not been touched yet, so the copy taken at the start still carries the old path
    // to go back to.
    reactivate_link(app, *old_link);
    co_return fail(moved.error());
  }

  std::optional<SyncLink> updated;
  {
    auto held = engine.links.lock();
    if (!held) co_return fail(std::string(kEngineUnavailableText));
    std::vector<SyncLink>& links = **held;
    // The lock was free during the move, so the list may have changed, and old_link is only a
    // copy.
    auto found = std::find_if(links.begin(), links.end(),
                              [&](const SyncLink& link) { return link.folder_reference == folder_reference; });
    if (found != links.end()) {
      found->local_path = new_folder;
      found->volume_root.reset();
      // The folder moved on purpose is the link's where it is now; one that cannot be opened
      // now takes its identity at its next check.
      expect_link_folder(old_link->local_path, std::nullopt);
      found->folder_identity.reset();
      if (auto identity = link_folder_identity(new_folder, *engine.services.files)) {
        found->folder_identity = *identity;
        expect_link_folder(new_folder, *identity);
      }
      // Copied before the save, because a failed write does not undo the move: the link goes on
      // with its new path either way.
      updated = *found;
      if (auto saved = save_sync_links(engine, links); !saved) {
        // The move stays done; the run task writes the links again.
        engine.links_dirty.store(true);
        log::error(kCommandsLogTarget, "sync: moved {} to {} but could not persist the new path ({})", folder_reference,
                   new_folder, saved.error());
      }
    }
  }
  // Empty only when the link left the list while its files were moving; there is then nothing to
  // rebase or activate.
  if (!updated) co_return fail(std::string(kLinkGoneText));
  // The units get their new paths before the claim ends, so the pass started below does not meet
  // the old ones.
  rebase_unit_paths(engine, folder_reference, old_link->local_path, new_folder);
  restore_folder_look(engine, folder_reference);
  guard.end();
  reactivate_link(app, *updated);
  co_return status_text(engine, folder_reference);
}

}  // namespace tessaran::sync
