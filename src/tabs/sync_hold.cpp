#include "tabs/sync_hold.h"

#include "sync/sync.h"

namespace tessaran::tabs {

// One hold for the program: the one the sync engine reads.
std::int64_t raise_sync_start_hold(std::int64_t until) { return sync::raise_sync_start_hold(until); }

}  // namespace tessaran::tabs
