/*
 * Brings one link from whatever state the disk and the remote service left it in to a watched,
 * listed folder with a settled health. activate_link runs the steps in a fixed order: folder,
 * volume root, reconciling flag, project type, ledger, uploads, watcher, planning, listing, size
 * limit, local rescan, health. Links and runtime records are shared with the rest of the engine,
 * so they are changed under their own locks, while requests to the remote service are made here
 * with neither lock held. The folder helpers and the icon painter also serve the sync cycle, which
 * calls them outside an activation.
 */
#include "sync/engine/activation.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/log/log.h"
#include "sync/engine/dispatcher.h"
#include "sync/engine/eviction.h"
#include "sync/engine/link_identity.h"
#include "sync/engine/renames.h"
#include "sync/engine/schedule.h"
#include "sync/engine/units.h"
#include "sync/transfer/upload_decision.h"

namespace tessaran::sync {

namespace {

namespace stdfs = std::filesystem;
using product_api::SyncError;

constexpr std::string_view kReconcilerTarget = "tessaran_desktop_lib::sync::reconciler";

// project_colour picks an entry by the remainder of the palette's size, so the order and the count
// of 17 are both part of the result: inserting, removing or moving an entry gives existing
// projects another colour.
constexpr std::array<std::string_view, 17> kPalette = {"#dbeafe", "#FAE0CE", "#4ade80", "#5eead4", "#93c5fd", "#e9d5ff",
                                                       "#C0BCB8", "#15803d", "#0f766e", "#2563eb", "#9333ea", "#FF58AE",
                                                       "#362F2B", "#134e4a", "#1e3a8a", "#581c87", "#3F0808"};

// Clears the folder's reconciling flag however the activation ends.
class ReconcilingGuard {
 public:
  ReconcilingGuard(SyncEngine& engine, std::string folder) : engine_(engine), folder_(std::move(folder)) {}
  // Looks the record up instead of creating it, because the folder may have left the table while
  // the activation ran and must not come back through this.
  ~ReconcilingGuard() {
    (void)engine_.runtime.with_lock([&](RuntimeTable& runtime) {
      auto found = runtime.find(folder_);
      if (found != runtime.end()) found->second.reconciling = false;
    });
  }
  ReconcilingGuard(const ReconcilingGuard&) = delete;
  ReconcilingGuard& operator=(const ReconcilingGuard&) = delete;

 private:
  SyncEngine& engine_;
  std::string folder_;
};

bool cooldown_running() { return sync_on_hold(); }

// The UTF-16 code units of UTF-8 text; a malformed byte counts as U+FFFD.
std::u16string to_utf16_lossy(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t point = 0xFFFD;
    std::size_t length = 1;
    // The smallest code point this sequence length may carry; anything below it is an overlong
    // form and is refused. The bytes C0 80 would give 0 against a minimum of 0x80, so they become
    // two U+FFFD, one for each byte.
    std::uint32_t min = 0;
    if (byte < 0x80) {
      point = byte;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2, point = byte & 0x1F, min = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, point = byte & 0x0F, min = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, point = byte & 0x07, min = 0x10000;
    } else {
      length = 0;
    }
    // The whole sequence must lie within the text before the loop reads past the first byte, so a
    // text cut off in the middle of a character is not read beyond its end.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes (0x03 << 6) |
      // 0x29 = 0xE9.
      point = (point << 6) | (next & 0x3F);
    }
    if (length > 1 && (!valid || point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))) {
      valid = false;
    }
    if (length == 0 || !valid) {
      out.push_back(u'\uFFFD');
      // Steps one byte, not the claimed length, so that a valid character right after a broken
      // lead byte is still read.
      i += 1;
      continue;
    }
    if (point >= 0x10000) {
      // Splits the point into a surrogate pair: U+1F600 leaves 0xF600, whose upper ten bits 0x3D
      // give D83D and whose lower ten bits 0x200 give DE00.
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return out;
}

}  // namespace

// Hands on the first error met while building the address, asking or parsing. An answer of another
// shape is no error: it comes back as success with empty fields.
product_api::SyncResult<ProjectDetails> fetch_project_details(const product_api::ApiContext& api,
                                                              std::string_view project_reference) {
  auto path = product_api::api_path_with_reference("/projects/folders/{}", project_reference);
  if (!path) return propagate(path);
  auto url = product_api::api_url(*path);
  if (!url) return propagate(url);
  auto body = product_api::sync_api_request(api, "GET", *url, {}, std::nullopt);
  if (!body) return propagate(body);
  auto json = product_api::parse_api_json(*body);
  if (!json) return propagate(json);
  ProjectDetails details;
  if (json->is_object() && json->contains("data") && (*json)["data"].is_object()) {
    const auto& data = (*json)["data"];
    if (data.contains("name") && data["name"].is_string()) details.name = data["name"].get<std::string>();
    if (data.contains("type") && data["type"].is_string()) details.type = data["type"].get<std::string>();
  }
  return details;
}

std::string project_colour(std::string_view project_reference, const std::optional<std::string>& project_type) {
  if (project_type == "project_default") return "#FACC15";
  std::uint32_t h = 5381;
  // Unsigned 32-bit arithmetic wraps around here. For the reference "1" the round gives 5381 * 33
  // = 177573, and the xor with 49 makes it 177556.
  for (char16_t unit : to_utf16_lossy(project_reference)) h = (h * 33) ^ unit;
  h ^= h >> 16;
  h *= 0x85EBCA6BU;
  h ^= h >> 13;
  h *= 0xC2B2AE35U;
  h ^= h >> 16;
  const auto signed_h = static_cast<std::int32_t>(h);
  // The hash is read as signed and made positive in 64 bits, since negating the lowest int32 would
  // overflow in 32. A hash of 0xFFFFFFFF is -1 and picks entry 1, "#FAE0CE"; 0x80000000 becomes
  // 2147483648, whose remainder by 17 is 9, "#2563eb".
  const std::uint32_t magnitude = signed_h < 0 ? static_cast<std::uint32_t>(-(static_cast<std::int64_t>(signed_h)))
                                               : static_cast<std::uint32_t>(signed_h);
  return std::string(kPalette[magnitude % kPalette.size()]);
}

void paint_folder_icon(SyncEngine& engine, const SyncLink& link, const std::optional<std::string>& project_type) {
  const std::string colour = project_colour(link.project_reference, project_type);
  auto runtime = engine.runtime.lock();
  if (!runtime) return;
  LinkRuntime& record = link_runtime_entry(**runtime, link.folder_reference);
  // 0 is the plain look and covers the health kinds not named below, 1 is a running activation, 2
  // paused and 3 trouble. Syncing alone is not enough for 1: the light and full checks set
  // checking, not reconciling, and so keep the plain look.
  int state = 0;
  switch (record.health.kind()) {
    case LinkHealth::Kind::Syncing:
      state = record.reconciling ? 1 : 0;
      break;
    case LinkHealth::Kind::Paused:
      state = 2;
      break;
    case LinkHealth::Kind::Error:
    case LinkHealth::Kind::Issue:
      state = 3;
      break;
    default:
      break;
  }
  PaintedAppearance appearance{colour, link.project_name, state};
  if (record.painted_appearance == appearance) return;
  record.painted_appearance = std::move(appearance);
}

bool recreate_link_folder(SyncEngine& engine, const SyncLink& link) {
  const VolumeProbe& probe = *engine.services.volume_probe;
  fs::FileSystem& files = *engine.services.files;
  std::optional<stdfs::path> root;
  if (link.volume_root) root = *link.volume_root;
  // A folder is made only for Missing. On Unreachable, for instance a volume that is not mounted,
  // a new folder at that path would be an empty one in place of the real files, so the answer is
  // false and the disk stays untouched.
  switch (link_folder_reachability(link.local_path, root, probe)) {
    case FolderReachability::Present:
      return true;
    case FolderReachability::Unreachable:
      return false;
    case FolderReachability::Missing:
      break;
  }
  if (auto made = fs::make_folders(files, link.local_path); !made) {
    log::warn(kReconcilerTarget, "sync: could not recreate the deleted link folder {}: {}", link.local_path,
              made.error().message());
    return false;
  }
  log::info(kReconcilerTarget, "sync: recreated the deleted link folder {} so its files download again",
            link.local_path);
  // The program's own new folder is the link's from now on.
  if (auto taken = take_link_folder_identity(engine, link.folder_reference); !taken) {
    // A failure here is only logged: the folder exists and can be used, so the result stays true.
    log::warn(kReconcilerTarget, "sync: could not take the identity of the recreated folder {}: {}", link.local_path,
              taken.error());
  }
  return true;
}

namespace {

// Where a link whose folder is gone may find it: a rename ran on disk but its links
// write was lost (a crash between the two). First the places the pending renames name,
// the furthest first (the names may have changed again since); then the places its
// current remote names give, with or without the project folder renamed.
Result<std::vector<LinkFolderState>> renamed_folder_candidates(SyncEngine& engine, const SyncLink& link,
                                                               bool ask_remote) {
  auto pending_renames = read_pending_renames(engine);
  if (!pending_renames) return fail(std::move(pending_renames.error()));
  std::vector<LinkFolderState> out;
  for (const PendingLinkRename& pending : *pending_renames) {
    if (pending.folder_reference != link.folder_reference ||
        !same_path(pending.states.front().local_path, link.local_path)) {
      continue;
    }
    // The first state is the path the link still has, so it is left out and the rest are taken
    // backwards: states A, B, C give C, then B. A list with one state adds nothing. There must be
    // at least one, since front() above reads it.
    out.insert(out.end(), pending.states.rbegin(), pending.states.rend() - 1);
  }
  if (!ask_remote) return out;
  // A failed request, or an answer without a name, falls back to the stored name, so that name
  // counts as unchanged and the search goes on.
  auto name_of = [&](const std::string& reference, const std::string& stored) {
    auto details = fetch_project_details(engine.services.transfer.api, reference);
    return details && details->name ? *details->name : stored;
  };
  const std::string folder_name = name_of(link.folder_reference, link.folder_name);
  const std::string project_name = link.folder_reference == link.project_reference
                                       ? folder_name
                                       : name_of(link.project_reference, link.project_name);
  stdfs::path path = stdfs::path(link.local_path).lexically_normal();
  if (path.filename().empty()) path = path.parent_path();
  if (link.folder_reference != link.project_reference) {
    // A sub-folder lies inside its project's folder, so either or both may have moved. With
    // Old/Docs now called New/Papers, the candidates are New/Papers, then New/Docs with the stored
    // folder name, as that part would not have moved on disk.
    stdfs::path renamed = path;
    std::optional<LinkFolderState> project_only;
    if (auto op = plan_folder_rename(link.folder_reference, path.parent_path(), link.project_name, project_name)) {
      renamed = op->to / path.filename();
      project_only = LinkFolderState{renamed.string(), project_name, link.folder_name};
    }
    if (auto op = plan_folder_rename(link.folder_reference, renamed, link.folder_name, folder_name)) {
      out.push_back({op->to.string(), project_name, folder_name});
    } else if (project_only) {
      project_only->folder_name = folder_name;
    }
    if (project_only) out.push_back(std::move(*project_only));
  } else if (auto op = plan_folder_rename(link.folder_reference, path, link.project_name, project_name)) {
    out.push_back({op->to.string(), project_name, folder_name});
  }
  return out;
}

}  // namespace

// An entry of whatever type at the stored path ends the search, and finding no candidate is
// success too: link then stays unchanged and recreate_link_folder decides next. Success therefore
// does not mean that the folder exists.
Result<void> adopt_renamed_link_folder(SyncEngine& engine, SyncLink& link, bool ask_remote) {
  auto present = engine.services.files->stat(link.local_path);
  if (present) return {};
  std::vector<SyncLink> others = copy_sync_links(engine);
  std::erase_if(others, [&](const SyncLink& each) { return each.folder_reference == link.folder_reference; });
  auto candidates = renamed_folder_candidates(engine, link, ask_remote);
  if (!candidates) return fail(std::move(candidates.error()));
  std::optional<LinkFolderState> found;
  for (LinkFolderState& candidate : *candidates) {
    if (same_path(candidate.local_path, link.local_path)) continue;
    // Never another link's folder, nor one inside or around it.
    if (std::any_of(others.begin(), others.end(),
                    [&](const SyncLink& other) { return paths_overlap(other.local_path, candidate.local_path); })) {
      continue;
    }
    auto info = engine.services.files->stat(candidate.local_path);
    if (!info || info->type != fs::FileType::Folder) continue;
    found = std::move(candidate);
    break;
  }
  if (!found) return {};
  auto held = engine.links.lock();
  if (!held) return {};
  for (SyncLink& each : **held) {
    // The links were not locked during the search, so the entry must still have both the reference
    // and the old path; one removed or moved meanwhile is left alone, and link keeps its old path.
    if (each.folder_reference != link.folder_reference || each.local_path != link.local_path) continue;
    each.local_path = found->local_path;
    each.project_name = found->project_name;
    each.folder_name = found->folder_name;
    link = each;
    log::info(kSyncLogTarget, "sync: {} was renamed on disk to {} before a restart; following it",
              link.folder_reference, link.local_path);
    if (auto written = persist_sync_links_locked(engine, **held); !written) {
      log::warn(kSyncLogTarget, "sync: could not persist the renamed folder: {}", written.error());
    }
    return {};
  }
  return {};
}

namespace {

// The error text when the watcher could not start.
std::optional<std::string> start_link_watcher(SyncEngine& engine, const SyncLink& link) {
  auto watcher = FolderWatcher::start(link, engine.watch_sender, engine.services.watcher_options);
  if (!watcher) {
    log::warn(kSyncLogTarget, "sync: could not start the local watcher for {}: {}", link.folder_reference,
              watcher.error());
    return fmt::format("Could not watch the local folder for uploads: {}", watcher.error());
  }
  keep_folder_watcher(engine, link.folder_reference, std::move(*watcher));
  return std::nullopt;
}

}  // namespace

void activate_link(SyncEngine& engine, SyncLink link) {
  const std::string folder = link.folder_reference;
  const VolumeProbe& probe = *engine.services.volume_probe;

  // A paused link only shows it.
  if (link.paused) {
    update_link_runtime(engine, folder, LinkHealth::paused());
    paint_folder_icon(engine, link, link.project_type);
    return;
  }
  // The local folder.
  if (auto adopted = adopt_renamed_link_folder(engine, link); !adopted) {
    (void)handle_link_sync_error(engine, folder, SyncError::io(std::move(adopted.error())));
    return;
  }
  if (!recreate_link_folder(engine, link)) {
    // plan_sync_cycle looks for the words "no longer exists" in this text to know that the loss
    // has been shown, so a change of wording has to be made there as well.
    update_link_runtime(
        engine, folder,
        LinkHealth::error(fmt::format("The local folder \"{}\" no longer exists. Reconnect it or remove this link.",
                                      link.local_path)));
    emit_sync_state_changed(engine);
    return;
  }
  // The folder linked, and none put in its place; said once on the link.
  if (!hold_if_folder_replaced(engine, link)) return;
  // Volume roots of every link that lacks one.
  if (auto held = engine.links.lock()) {
    std::vector<SyncLink>& links = **held;
    bool changed = false;
    for (SyncLink& each : links) {
      if (each.volume_root) continue;
      auto info = engine.services.files->stat(each.local_path);
      if (!info || info->type != fs::FileType::Folder) continue;
      if (auto root = link_volume_root(each.local_path, probe)) {
        each.volume_root = root->string();
        changed = true;
      }
    }
    if (changed) {
      if (auto written = persist_sync_links_locked(engine, links); !written) {
        log::debug(kSyncLogTarget, "sync: could not persist the links' volumes: {}", written.error());
      }
    }
    // The loop changed the engine's entries, not this copy. The path is compared too, in its
    // normalised form, so a root is not taken from an entry that now points elsewhere.
    if (!link.volume_root) {
      for (const SyncLink& each : links) {
        if (each.folder_reference == folder &&
            stdfs::path(each.local_path).lexically_normal() == stdfs::path(link.local_path).lexically_normal()) {
          link.volume_root = each.volume_root;
          break;
        }
      }
    }
  }
  // One activation per folder at a time.
  const bool begun = engine.runtime
                         .with_lock([&](RuntimeTable& runtime) {
                           // Test and set happen under one lock, so of two activations started
                           // together one gets the folder. A table that cannot be locked counts as
                           // not begun.
                           LinkRuntime& record = link_runtime_entry(runtime, folder);
                           if (record.reconciling) return false;
                           record.reconciling = true;
                           return true;
                         })
                         .value_or(false);
  if (!begun) {
    log::info(kSyncLogTarget, "sync: folder {} is already reconciling; skipping this activation", folder);
    return;
  }
  // Built only once the flag is ours: on the skipped path above it would clear the flag of the
  // activation that holds it.
  ReconcilingGuard guard(engine, folder);

  update_link_runtime(engine, folder, LinkHealth::syncing());
  emit_sync_state_changed(engine);

  // Project type.
  std::optional<std::string> project_type = link.project_type;
  if (!project_type) {
    auto details = fetch_project_details(engine.services.transfer.api, link.project_reference);
    if (!details) {
      if (details.error().kind() == SyncError::Kind::RateLimited) {
        sync_cooldown_until().store(unix_now_secs() + kRateLimitCooldownSecs);
      }
      log::debug(kSyncLogTarget, "sync: could not read the type of project {}: {}", link.project_reference,
                 product_api::sync_error_message(details.error()));
    } else if (details->type) {
      project_type = details->type;
      (void)engine.links.with_lock([&](std::vector<SyncLink>& links) {
        bool changed = false;
        // One answer fills every link of the same project that has no type yet, which saves them a
        // request of their own. The local link is not updated, hence the separate project_type for
        // the two icon paints.
        for (SyncLink& each : links) {
          if (each.project_reference == link.project_reference && !each.project_type) {
            each.project_type = details->type;
            changed = true;
          }
        }
        if (!changed) return;
        if (auto written = persist_sync_links_locked(engine, links); !written) {
          log::debug(kSyncLogTarget, "sync: could not persist the project type: {}", written.error());
        }
      });
    }
  }
  paint_folder_icon(engine, link, project_type);

  // Ledger.
  auto opened = engine.ledger();
  if (!opened) {
    update_link_runtime(engine, folder, LinkHealth::error(opened.error()));
    emit_sync_state_changed(engine);
    return;
  }
  Ledger& ledger = **opened;

  // Uploads go out under the signed-in account: never under another one than the link's.
  bool uploads = engine.uploads_enabled.load();
  if (uploads && link.owner_user_id && engine.services.signed_in_user_id) {
    const auto signed_in = engine.services.signed_in_user_id();
    if (signed_in && *signed_in != *link.owner_user_id) {
      (void)handle_link_sync_error(engine, folder, SyncError::account_mismatch());
      uploads = false;
    }
  }

  // Pending uploads.
  if (uploads) {
    if (auto resumed =
            block_on_upload(resume_pending_uploads(engine.services.transfer, ledger, link, *engine.services.files));
        !resumed) {
      (void)handle_link_sync_error(engine, folder, resumed.error());
    }
    emit_sync_activity(engine, ledger);
  }
  // The watcher, before the first download: a file renamed or removed meanwhile is
  // followed, not fetched again under its old name at the next full check.
  std::optional<std::string> watch_error;
  // The error is kept back until after the listing and the size limit, whose own health updates
  // could hide it.
  if (uploads) watch_error = start_link_watcher(engine, link);
  const bool may_download = check_low_disk_space(engine, link);
  bool downloads_held = !may_download || cooldown_running();
  std::uint64_t generation = 0;
  if (auto read = read_rescan_generation(ledger, folder)) generation = *read;
  std::vector<SyncLink> units;
  if (!cooldown_running()) {
    // Planned while the disk is low too: the checks that follow once there is space
    // again then list every mirrored folder, not the root alone.
    std::vector<SyncLink> planned = plan_sync_units(engine, engine.services.transfer.api, link);
    if (!downloads_held) units = std::move(planned);
  }
  // A cooldown started while planning holds the downloads too.
  downloads_held = downloads_held || cooldown_running();
  if (engine.services.reconcile_initial_listing) {
    engine.services.reconcile_initial_listing(ledger, link, units, generation, downloads_held);
  } else {
    log::debug(kSyncLogTarget, "sync: no reconciliation in this build; folder {} is not listed", folder);
  }
  const EvictionReport evicted =
      enforce_folder_size_limit(ledger, link, engine.units,
                                EvictionServices{engine.services.reoffer_evicted_entries,
                                                 [&engine, &ledger] { emit_sync_activity(engine, ledger); }},
                                *engine.services.files);
  // These errors are set after the listing and in this order, so with several troubles the
  // watcher's text is the last one written.
  if (evicted.held_back) update_link_runtime(engine, folder, LinkHealth::error(*evicted.held_back));
  if (!may_download) update_link_runtime(engine, folder, LinkHealth::error(free_space_floor_message()));
  if (watch_error) update_link_runtime(engine, folder, LinkHealth::error(*watch_error));
  // What lies in the folder untracked (put there while the program was closed, or a
  // change a stop lost) is offered now, not on the next "Sync now".
  if (uploads) rescan_untracked_local_files(engine, folder, RescanOccasion::Activation);
  // Final health.
  const LinkHealth health = current_link_health(engine, folder);
  const auto kind = health.kind();
  // Idle is given only to a link without trouble. While a cooldown that held the downloads still
  // runs, the health stays as it is, so the link does not look finished; if the cooldown has run
  // out by now, idle is set.
  if (kind != LinkHealth::Kind::Error && kind != LinkHealth::Kind::Issue && !(downloads_held && cooldown_running())) {
    update_link_runtime(engine, folder, LinkHealth::idle());
  }
  paint_folder_icon(engine, link, project_type);
  emit_sync_state_changed(engine);
}

}  // namespace tessaran::sync
