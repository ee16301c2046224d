#include "tabs/sync_hold.h"

#include "sync/sync.h"

namespace tessaran::tabs {

// One hold for the program: the one the sync engine reads.
std::atomic<std::int64_t>& sync_start_hold_until() { return sync::sync_start_hold_until(); }

std::int64_t raise_sync_start_hold(std::int64_t until) { return sync::raise_sync_start_hold(until); }

}  // namespace tessaran::tabs
