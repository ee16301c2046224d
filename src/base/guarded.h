#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include <tl/expected.hpp>

#include "base/expected.h"

namespace tessaran {

// Returned when a Guarded<T> was poisoned; each caller maps it to its own text
// ("the sync ledger connection lock was poisoned").
struct Poisoned {};

// A value behind a mutex that is poisoned when a holder unwinds by an exception
// while holding it. From then on every lock() fails at once, so code never goes
// on with a value that was left half-changed.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock, or gives Poisoned (and releases the lock again at once).
  Expected<Guard, Poisoned> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return tl::unexpected(Poisoned{});
    return Guard(this, std::move(lock));
  }

  bool is_poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

  // Test hook: behave as if a holder had unwound while holding the lock.
  void poison_for_test() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace tessaran
