#pragma once

// A value behind its mutex that waiters watch: every change goes through change(), which
// wakes them, and a wait names what it waits for. The one place outside the runtime
// where threads wait for each other's state (a queue's next item, a count back to zero,
// a turn), so no condition variable is written by hand.
//
//   Watched<std::deque<Job>> queue;
//   queue.change([&](auto& jobs) { jobs.push_back(job); });
//   auto next = queue.wait_then([](auto& jobs) { return !jobs.empty(); },
//                               [](auto& jobs) { auto job = jobs.front(); jobs.pop_front(); return job; });
//   bool idle = running.wait_for(std::chrono::seconds(5), [](int n) { return n == 0; });

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessaran {

template <class T>
class Watched {
 public:
  Watched() = default;
  explicit Watched(T value) : value_(std::move(value)) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  // Runs `fn` on the value under the lock, then wakes every waiter. Gives what `fn` gives.
  template <class F>
  auto change(F&& fn) -> std::invoke_result_t<F&, T&> {
    std::lock_guard lock(mutex_);
    Wake wake{changed_};
    return fn(value_);
  }

  // Runs `fn` on the value under the lock; wakes nobody.
  template <class F>
  auto read(F&& fn) const -> std::invoke_result_t<F&, const T&> {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

  // Waits at most `limit` until `ready(value)` holds; gives whether it did.
  template <class P>
  bool wait_for(std::chrono::nanoseconds limit, P ready) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready(std::as_const(value_)); });
  }

  // Waits at most `limit` until `ready(value)` holds, then runs `then(value)` as a
  // change under the same lock and gives its result; nothing when the limit passed first.
  template <class P, class F>
  auto wait_for_then(std::chrono::nanoseconds limit, P ready, F then) -> std::optional<std::invoke_result_t<F&, T&>> {
    std::unique_lock lock(mutex_);
    Wake wake{changed_};
    if (!changed_.wait_for(lock, limit, [&] { return ready(std::as_const(value_)); })) return std::nullopt;
    return then(value_);
  }

  // Waits without a limit, then runs `then(value)` as a change under the lock. Only for a
  // worker's own loop waiting for its next piece of work, whose `ready` also holds once
  // its owner asks it to stop (a closed queue).
  template <class P, class F>
  auto wait_then(P ready, F then) -> std::invoke_result_t<F&, T&> {
    std::unique_lock lock(mutex_);
    Wake wake{changed_};
    changed_.wait(lock, [&] { return ready(std::as_const(value_)); });
    return then(value_);
  }

 private:
  // Wakes the waiters while the lock is still held: a waiter that sees the change may
  // destroy this value at once (a counter at exit, a gate on the stack), so the wake
  // must not touch it after the lock is released.
  struct Wake {
    std::condition_variable& changed;
    ~Wake() { changed.notify_all(); }
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  T value_{};
};

}  // namespace tessaran
