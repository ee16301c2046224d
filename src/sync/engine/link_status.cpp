/*
 * Turns the state of links into what is shown of them: JSON for one link, and a single state for
 * the tray. link_status_to_json extends the object sync_link_to_json makes for the links file with
 * health and counters. derive_tray_sync_status first tallies over the whole list and then picks
 * one state by rank.
 */
#include "sync/transfer/link_status.h"

#include <fmt/format.h>

#include "sync/engine/links_file.h"

namespace tessaran::sync {

// The last case leaves the switch, so a value outside the enum also gets the general code.
std::string_view link_issue_code(LinkIssue issue) {
  switch (issue) {
    case LinkIssue::FolderMissing:
      return "folder_missing";
    case LinkIssue::NoAccess:
      return "no_access";
    case LinkIssue::ServerError:
      return "server_error";
    case LinkIssue::Unreachable:
      return "unreachable";
    case LinkIssue::RateLimited:
      return "rate_limited";
    case LinkIssue::RequestFailed:
      break;
  }
  return "request_failed";
}

// Plain states become a bare string, while the two failures become an object with one member, such
// as {"issue": "no_access"}, so a reader must accept both forms.
nlohmann::ordered_json LinkHealth::to_json() const {
  switch (kind_) {
    case Kind::Starting:
      return "starting";
    case Kind::Idle:
      return "idle";
    case Kind::Syncing:
      return "syncing";
    case Kind::Paused:
      return "paused";
    case Kind::Error:
      return nlohmann::ordered_json{{"error", text_}};
    case Kind::Issue:
      break;
  }
  return nlohmann::ordered_json{{"issue", std::string(link_issue_code(issue_))}};
}

Result<std::string> link_status_to_json(const LinkStatus& status) {
  nlohmann::ordered_json out = sync_link_to_json(status.link);
  out["health"] = status.health.to_json();
  out["downloaded"] = status.downloaded;
  out["uploaded"] = status.uploaded;
  out["pending"] = status.pending;
  out["ignored"] = status.ignored;
  out["failed"] = status.failed;
  out["syncedBytes"] = status.synced_bytes;
  out["evicted"] = status.evicted;
  out["volumeFreeBytes"] = status.volume_free_bytes;
  out["volumeTotalBytes"] = status.volume_total_bytes;
  out["waiting"] = status.waiting;
  // dump throws on a string that is not valid UTF-8, which a folder's path can hold on Linux; the
  // exception becomes a failed result.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

std::string_view tray_sync_state_name(TraySyncState state) {
  switch (state) {
    case TraySyncState::NoFolders:
      return "noFolders";
    case TraySyncState::Attention:
      return "attention";
    case TraySyncState::Syncing:
      return "syncing";
    case TraySyncState::Starting:
      return "starting";
    case TraySyncState::AllPaused:
      return "allPaused";
    case TraySyncState::UpToDateWithPaused:
      return "upToDateWithPaused";
    case TraySyncState::UpToDate:
      break;
  }
  return "upToDate";
}

TraySyncStatus derive_tray_sync_status(const std::vector<LinkStatus>& links) {
  using Kind = LinkHealth::Kind;
  if (links.empty()) return {TraySyncState::NoFolders, std::nullopt};
  std::uint64_t attention = 0;
  std::uint64_t paused = 0;
  bool syncing = false;
  bool starting = false;
  for (const LinkStatus& status : links) {
    const Kind kind = status.health.kind();
    // Counts links, not files: one link with 5 failed files adds 1.
    if (kind == Kind::Error || kind == Kind::Issue || status.failed > 0) ++attention;
    // Files waiting on a paused link do not make the tray show syncing.
    const bool active = !status.link.paused && kind != Kind::Paused;
    if (kind == Kind::Syncing || (active && status.waiting > 0)) syncing = true;
    if (kind == Kind::Starting) starting = true;
    if (status.link.paused || kind == Kind::Paused) ++paused;
  }
  // The order of these tests is the ranking: one failing link outweighs others that are syncing,
  // and both outweigh pauses.
  if (attention > 0) return {TraySyncState::Attention, attention};
  if (syncing) return {TraySyncState::Syncing, std::nullopt};
  if (starting) return {TraySyncState::Starting, std::nullopt};
  if (paused == links.size()) return {TraySyncState::AllPaused, std::nullopt};
  // With 1 of 3 links paused and the rest idle, this returns the count 1.
  if (paused > 0) return {TraySyncState::UpToDateWithPaused, paused};
  return {TraySyncState::UpToDate, std::nullopt};
}

}  // namespace tessaran::sync
