#pragma once

// How a link's health and status are shown: the JSON of `LinkStatus`, `LinkHealth`
// and `LinkIssue`, and the tray's one-line summary of all links.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "sync/transfer/transfer_records.h"

namespace tessaran::sync {

// Whether a link's folder is there, gone, or on a volume that cannot be reached now.
enum class FolderReachability { Present, Missing, Unreachable };

enum class LinkIssue { FolderMissing, NoAccess, ServerError, Unreachable, RateLimited, RequestFailed };

std::string_view link_issue_code(LinkIssue issue);

// starting, idle, syncing, paused, an error text or an issue code.
class LinkHealth {
 public:
  enum class Kind { Starting, Idle, Syncing, Paused, Error, Issue };

  // Starting.
  LinkHealth() : kind_(Kind::Starting) {}
  static LinkHealth starting() { return LinkHealth(Kind::Starting); }
  static LinkHealth idle() { return LinkHealth(Kind::Idle); }
  static LinkHealth syncing() { return LinkHealth(Kind::Syncing); }
  static LinkHealth paused() { return LinkHealth(Kind::Paused); }
  static LinkHealth error(std::string text) {
    LinkHealth health(Kind::Error);
    health.text_ = std::move(text);
    return health;
  }
  static LinkHealth issue(LinkIssue issue) {
    LinkHealth health(Kind::Issue);
    health.issue_ = issue;
    return health;
  }

  Kind kind() const { return kind_; }
  const std::string& error_text() const { return text_; }
  LinkIssue issue_code() const { return issue_; }
  bool operator==(const LinkHealth&) const = default;

  // "starting", ..., {"error": text} or {"issue": code}.
  nlohmann::ordered_json to_json() const;

 private:
  explicit LinkHealth(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  LinkIssue issue_ = LinkIssue::RequestFailed;
};

struct LinkStatus {
  SyncLink link;
  LinkHealth health = LinkHealth::starting();
  std::uint64_t downloaded = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t pending = 0;
  std::uint64_t ignored = 0;
  std::uint64_t failed = 0;
  std::uint64_t synced_bytes = 0;
  std::uint64_t evicted = 0;
  std::uint64_t volume_free_bytes = 0;
  std::uint64_t volume_total_bytes = 0;
  // Work known to wait (removals for the next check, local changes not yet decided,
  // uploads pending, mirrored folders not planned): counted only for an idle link.
  std::uint64_t waiting = 0;
};

// Compact JSON: the link's thirteen members, `health`, then the ten counters.
[[nodiscard]] Result<std::string> link_status_to_json(const LinkStatus& status);

enum class TraySyncState { NoFolders, Attention, Syncing, Starting, AllPaused, UpToDateWithPaused, UpToDate };

struct TraySyncStatus {
  TraySyncState state = TraySyncState::NoFolders;
  std::optional<std::uint64_t> count;  // Attention and UpToDateWithPaused
  bool operator==(const TraySyncStatus&) const = default;
};

// "noFolders", "attention", ...: also the key of the tray line's text.
std::string_view tray_sync_state_name(TraySyncState state);

TraySyncStatus derive_tray_sync_status(const std::vector<LinkStatus>& links);

}  // namespace tessaran::sync
