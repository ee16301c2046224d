#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tessaran::video {

// One holder at a time, served in arrival order, so a steady stream of jobs cannot
// starve an early waiter. Held across blocking work (downloads, tool runs).
class FifoMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace tessaran::video
