#pragma once

// FifoMutex: a mutex that serves its waiters in the order they came, for the video tool's
// long jobs, where an ordinary mutex could keep handing the tool to the newest caller.

#include <cstdint>

#include "base/watched.h"

namespace tessaran::video {

// One holder at a time, served in arrival order, so a steady stream of jobs cannot
// starve an early waiter. Held across blocking work (downloads, tool runs).
class FifoMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();

 private:
  struct Tickets {
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
  };
  Watched<Tickets> tickets_;
};

}  // namespace tessaran::video
