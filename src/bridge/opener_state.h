#pragma once

// URLs waiting for the system opener: a page cannot queue more than a few, so a burst
// of popups cannot flood the browser.

#include <atomic>
#include <cstddef>

namespace tessaran::bridge {

struct OpenerState {
  std::atomic<std::size_t> pending{0};
};

}  // namespace tessaran::bridge
