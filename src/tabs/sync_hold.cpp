#include "tabs/sync_hold.h"

namespace tessaran::tabs {

std::atomic<std::int64_t>& sync_start_hold_until() {
  static std::atomic<std::int64_t> hold{0};
  return hold;
}

std::int64_t raise_sync_start_hold(std::int64_t until) {
  auto& hold = sync_start_hold_until();
  std::int64_t current = hold.load();
  while (current < until && !hold.compare_exchange_weak(current, until)) {
  }
  return current < until ? until : current;
}

}  // namespace tessaran::tabs
