#pragma once

// The bodies of the link commands, callable without the bridge (the commands decode
// their arguments and run these off the main thread).

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "sync/transfer/transfer_records.h"

namespace tessaran::sync {

struct AddLinkRequest {
  std::string folder_reference;
  std::string folder_name;
  std::string project_reference;
  std::string project_name;
  std::string local_parent_path;
  bool recursive = false;
  std::optional<SyncFilters> filters;
  std::optional<std::uint64_t> max_bytes;
  std::optional<bool> allow_existing;
};

// The new link's status as JSON text, or the refusal. Blocks (file system, ledger, owner lookup).
[[nodiscard]] Result<std::string> add_sync_link(const framework::App& app, const AddLinkRequest& request);

// Pauses or resumes the link; writes "sync-links.json" first.
[[nodiscard]] Result<void> set_sync_link_paused(const framework::App& app, const std::string& folder_reference,
                                                bool paused);

}  // namespace tessaran::sync
