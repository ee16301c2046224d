#pragma once

// Holding a link to the folder the person linked. A link's folder opened by its path could
// be another folder than the one linked (renamed away, and a link or another folder put
// at its path): before a pass works in it, the folder at the path must be the one whose
// identity the link keeps (sync/local/linked_folder_id.h). A link without one yet (linked
// by an older version) takes the folder's at its first check. When it is not, the link
// shows why, its watcher stops, and the pass touches nothing; the next pass looks again,
// so a folder put back syncs on. The program's own move takes the new folder's identity.
//
//   if (!hold_if_folder_replaced(engine, link)) return;   // the link shows why

#include <string>

#include "base/result.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

// Ok when the link's folder is the one linked and the system lets the program open files
// safely below it; else the text the link shows ("The folder ... was replaced or moved",
// the missing folder's, or the refused openat2's). Sets the identity the *_below calls
// expect of the folder.
[[nodiscard]] Result<void> check_link_folder(SyncEngine& engine, const SyncLink& link);

// check_link_folder, with a failure shown on the link (its health, its watcher stopped,
// the state sent); true when the pass may go on.
bool hold_if_folder_replaced(SyncEngine& engine, const SyncLink& link);

// The folder now at the link's path is the link's from now on (the program made it, or
// moved the link's folder there): its identity is stored in the links and expected.
[[nodiscard]] Result<void> take_link_folder_identity(SyncEngine& engine, const std::string& folder_reference);

}  // namespace tessaran::sync
