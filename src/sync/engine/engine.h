#pragma once

// The sync engine's managed state and the operations on a link's runtime record,
// its health after an error and the low-disk check.
//
//   SyncEngine engine(services);
//   update_link_runtime(engine, "F1", LinkHealth::syncing());
//   auto applied = handle_link_sync_error(engine, "F1", error);

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/fs/file_system.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "product_api/product_api.h"
#include "sync/engine/folder_watcher.h"
#include "sync/engine/links_file.h"
#include "sync/engine/reachability.h"
#include "sync/engine/watch_channel.h"
#include "sync/ledger/ledger.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/local/volume_space.h"
#include "sync/reconcile/down_entry_ops.h"
#include "sync/reconcile/reconcile_engine.h"
#include "sync/transfer/creation_media.h"
#include "sync/transfer/link_status.h"

namespace tessaran::sync {

inline constexpr std::uint64_t kLowDiskClearBytes = 1'200'000'000;
inline constexpr std::chrono::seconds kSessionPause{300};
inline constexpr std::int64_t kRateLimitCooldownSecs = 60;
inline constexpr std::string_view kSessionExpiredText = "Session expired \u2014 sign in again";
inline constexpr std::string_view kLinksPoisoned = "the sync links lock was poisoned";
inline constexpr std::string_view kLowDiskTitle = "Sync paused \u2014 the disk is almost full";

// The appearance last painted for a folder (colour, project name, state 0-3).
struct PaintedAppearance {
  std::string colour;
  std::string project_name;
  int state = 0;
  bool operator==(const PaintedAppearance&) const = default;
};

// What was asked of a folder since its last full-check pick.
enum class ScheduleState : std::uint8_t { WakeRequested = 0, RecheckRequested = 1, NoRequest = 2 };

// What is true about one folder right now; never stored.
struct LinkRuntime {
  std::optional<PaintedAppearance> painted_appearance;
  LinkHealth health = LinkHealth::starting();
  Clock::SteadyTime due_at;    // light check from here on
  Clock::SteadyTime check_at;  // full check from here on
  std::optional<Clock::SteadyTime> wake_requested_at;
  std::optional<Clock::SteadyTime> last_check_pick_at;
  ScheduleState schedule_state = ScheduleState::NoRequest;
  std::uint64_t downloaded = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t ignored = 0;
  // Downloaded files the last check missed remotely, whose removal the next one confirms.
  std::uint64_t removals_waiting = 0;
  bool reconciling = false;
  bool in_progress = false;  // a command works on the folder
  bool checking = false;     // a light or full check of the sync pass runs
  bool low_on_disk = false;
  // Why the last walk of a recursive link's remote sub-folders failed; none once one succeeds.
  std::optional<std::string> units_walk_error;
};

// A folder of the user's cloud projects chosen ahead of time for the Sync pane's add flow.
struct AddFolderRequest {
  std::string folder_reference;
  std::string folder_name;
  std::string project_reference;
  std::string project_name;
  bool operator==(const AddFolderRequest&) const = default;
};

// A record with its initial values: due in 60 s, fully checked within 600 s.
LinkRuntime new_link_runtime();

// An optional monotonic instant behind a lock of its own.
using IntervalClock = Guarded<std::optional<Clock::SteadyTime>>;

// Folder reference -> what is true about the folder now.
using RuntimeTable = std::unordered_map<std::string, LinkRuntime>;

// What the engine needs from the rest of the program; each may be left empty.
struct SyncEngineServices {
  AppDataResolver app_data_dir;
  // The signed-in account's id, when known.
  std::function<std::optional<std::string>()> signed_in_user_id;
  // A system notification (title, body).
  std::function<Result<void>(const std::string& title, const std::string& body)> show_notification;
  // Events to every window: "tessaran://sync-state-changed" and "tessaran://sync-activity".
  std::function<void(std::string_view event, const std::string& payload)> emit_event;
  // The tray's sync line, on the main thread.
  std::function<void(const TraySyncStatus& status)> post_tray_status;
  // Free space of the volume holding a path.
  std::function<Result<VolumeSpace>(const std::filesystem::path&)> measure_volume;
  // The product API, for project details, the unit walk and resumed uploads.
  TransferContext transfer;
  // The full-listing pass over a link's units ("InitialListing"); absent until the
  // reconciliation is part of the program, and then activation reconciles nothing.
  std::function<void(Ledger& ledger, const SyncLink& link, const std::vector<SyncLink>& units,
                     std::uint64_t rescan_generation, bool skip_downloads)>
      reconcile_initial_listing;
  // Offers a folder's evicted entries again (eviction on a link without a limit).
  std::function<Result<void>(const std::string& folder_reference)> reoffer_evicted_entries;
  // The watched folders and the page sync state into the open pages (unforced).
  std::function<void(const SyncWebState& state)> push_state_to_tabs;
  const VolumeProbe* volume_probe = &real_volume_probe();
  fs::FileSystem* files = &fs::real_file_system();
  FolderWatcherOptions watcher_options;
};

struct EngineTasks;

// Each lock of the engine guards the one value it holds (base/guarded.h); emit_mutex
// guards the order of emissions, not a value. A thread holding one of these locks may
// take another only along an arrow, never against one:
//
//   emit_mutex      -> links, runtime, subtree_owners, units, the ledger (one at a time)
//   activity_cursor -> runtime, subtree_owners, the ledger (one at a time)
//   links           -> runtime
//   rename_holds    -> remote_paths -> units
//
// Every other lock (remote_paths and units alone, session_pause, pending_add_folder,
// watch_receiver, watchers, the interval clocks, kept_counts, the ledger's) is taken last: nothing
// is locked while it is held. No watcher stops and no event goes out under the runtime
// or watcher table.
class SyncEngine {
 public:
  explicit SyncEngine(SyncEngineServices services = {});
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;
  ~SyncEngine();

  SyncEngineServices services;

  // The links in file order.
  Guarded<std::vector<SyncLink>> links;

  // The runtime table (the engine lock).
  Guarded<RuntimeTable> runtime;

  // One state emission or forced tab push at a time, so a snapshot taken before a
  // change never reaches the tray, the windows or the tabs after one taken after it.
  Mutex emit_mutex;

  WatcherTable watchers;
  UnitTable units;

  // Link folder reference -> unit folder reference -> remote path.
  Guarded<std::map<std::string, std::map<std::string, std::string>>> remote_paths;

  // Mirrored subfolder -> the recursive link that owns it.
  Guarded<std::map<std::string, std::string>> subtree_owners;

  // The newest activity row announced; held over the whole announcement.
  Guarded<std::int64_t> activity_cursor{0};

  Guarded<std::optional<Clock::SteadyTime>> session_pause;

  LedgerSlot ledger_slot;

  // The add-folder request the Preferences window holds for its Sync pane; taken once.
  Guarded<std::optional<AddFolderRequest>> pending_add_folder;

  std::atomic<bool> sync_enabled{true};
  std::atomic<bool> uploads_enabled{true};
  std::atomic<bool> low_disk{false};
  // While the start-up counts the ledger's folders off the main thread: a state read
  // then answers from what is counted so far, and the pane's read runs off the main thread.
  std::atomic<bool> counting_ledger{false};
  // Set once the start-up's first push went out (after the count, when there is one).
  std::atomic<bool> startup_pushed{false};
  // A push asked by post_sync_state_push whose task has not read the state yet.
  std::atomic<bool> state_push_posted{false};
  // Folder -> the ledger's figures as last read, for a read that may not wait during the count.
  Guarded<std::map<std::string, LinkCounts>> kept_counts;

  // The pass's pick clocks (due, wake, check) and the rename and maintenance clocks.
  std::array<IntervalClock, 3> pick_clocks;
  IntervalClock rename_check_clock;
  IntervalClock maintenance_clock;

  // Unit folder reference -> the remote path whose local move failed.
  Guarded<std::map<std::string, std::string>> rename_holds;

  // Set when a links write failed after a change in memory; the run task writes again.
  std::atomic<bool> links_dirty{false};

  WatchSender watch_sender;
  Guarded<std::optional<WatchReceiver>> watch_receiver;  // taken by the upload dispatcher
  // Folder reference -> its changed-file jobs running now.
  Guarded<std::map<std::string, std::size_t>> running_upload_jobs;

  // The dispatcher thread and the engine's detached tasks, ended with the engine.
  std::shared_ptr<EngineTasks> tasks;

  // A copy of the link with this folder reference.
  std::optional<SyncLink> find_link(std::string_view folder_reference);
  [[nodiscard]] Result<Ledger*> ledger();

 private:
  explicit SyncEngine(SyncEngineServices services, WatchChannel channel);
};

// The process-wide times (Unix seconds) until which the sync holds off: the cooldown
// after server trouble and the start hold (raised at start and by new product tabs).
std::atomic<std::int64_t>& sync_cooldown_until();
std::atomic<std::int64_t>& sync_start_hold_until();
inline constexpr std::int64_t kStartHoldSecs = 15;
inline constexpr std::int64_t kCooldownSecs = 60;
// Raises the start hold to `until` unless it lies later already; gives the value in force.
std::int64_t raise_sync_start_hold(std::int64_t until);
// True while the wall clock is below either. A value further ahead than it can ever
// be set (a clock stepped back) counts as passed, so sync never stops for good.
bool sync_on_hold();

// A copy of the links, in file order (none when their lock is poisoned).
std::vector<SyncLink> copy_sync_links(SyncEngine& engine);

// The record of the folder, created with its initial values when absent.
LinkRuntime& link_runtime_entry(RuntimeTable& runtime, const std::string& folder_reference);

void update_link_runtime(SyncEngine& engine, const std::string& folder_reference, LinkHealth health);
// Asks for the folder's owning link to be looked at; keeps the first request's time.
void touch_link_runtime(SyncEngine& engine, const std::string& folder_reference);
// The recursive link that owns a mirrored subfolder.
std::optional<std::string> lookup_folder_owner(SyncEngine& engine, const std::string& folder_reference);
std::map<std::string, std::string> snapshot_subtree_owners(SyncEngine& engine);
// The folder's health; starting when it has no record (none is created).
LinkHealth current_link_health(SyncEngine& engine, const std::string& folder_reference);

// The health a failed step gives a link.
LinkHealth classify_sync_error(const product_api::SyncError& error);

// Applies the error to the link and the engine; gives the error applied (AccountMismatch
// in place of a 403 when another account is signed in).
product_api::SyncError handle_link_sync_error(SyncEngine& engine, const std::string& folder_reference,
                                              product_api::SyncError error);

// True when the link may download: enough free space, or it cannot be measured.
bool check_low_disk_space(SyncEngine& engine, const SyncLink& link);

void stop_folder_watchers(SyncEngine& engine);

// One status per link, in list order: health and counts from the runtime records, the
// ledger's figures when the ledger is open (it is never opened here), the volume's space.
std::vector<LinkStatus> build_link_statuses(SyncEngine& engine);
// How a read of the ledger's figures meets a ledger lock that someone holds: waits for it,
// or (for the main thread) gives nothing instead, unless the start-up count holds it: then
// the figures read before, as a read during the count would give what it counted so far.
enum class LedgerWait : std::uint8_t { Wait, IfFree };
std::optional<std::vector<LinkStatus>> build_link_statuses(SyncEngine& engine, LedgerWait wait);

// The state as pages see it, and its compact JSON form in a fixed member order.
SyncWebState build_sync_web_state(SyncEngine& engine);
// Nothing when `wait` is IfFree and the ledger is held (see build_link_statuses).
std::optional<SyncWebState> build_sync_web_state(SyncEngine& engine, LedgerWait wait);
[[nodiscard]] Result<std::string> web_sync_state_json(const SyncWebState& state);

// The tray line, "tessaran://sync-state-changed" with the whole state, and the push into the pages.
void emit_sync_state_changed(SyncEngine& engine);
// The same from an engine task, for a thread that must not wait for the state's reads (a
// watcher's). Asks made before that task reads the state share its push.
void post_sync_state_push(SyncEngine& engine);
// One "tessaran://sync-activity" per activity row newer than the cursor; counts them.
void emit_sync_activity(SyncEngine& engine, Ledger& ledger);

}  // namespace tessaran::sync
