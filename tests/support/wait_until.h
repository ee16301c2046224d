#pragma once

// The one way a test waits for what another thread or process does: `ready` is asked
// again every `every` until it holds or `limit` passed (then once more). The limit is a deadline for a
// test that would otherwise hang, never a timing assertion: give it room.
//
//   ASSERT_TRUE(wait_until([&] { return server.requests() == 2; }, 30s));

#include <chrono>
#include <thread>

namespace tessaran::testing {

template <class Ready>
bool wait_until(Ready&& ready, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace tessaran::testing
