#pragma once

// Guarded<T>: a value and the mutex that guards it, reached only while held, and poisoned
// when a holder unwinds, so no thread goes on with a half-changed value. The first choice for
// state shared between threads; a lock that orders work rather than guarding one value is a
// Mutex from base/thread_annotations.h.

#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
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
//
//   Guarded<std::vector<int>> numbers;
//   if (auto held = numbers.lock()) (*held)->push_back(1);        // several steps
//   const auto count = numbers.with_lock([](auto& n) { return n.size(); });  // one
template <class T>
class Guarded {
  template <class V>
  class Access {
   public:
    Access(Access&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          value_(other.value_),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Access& operator=(Access&&) = delete;
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    ~Access() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_ = true;
      }
    }

    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }
    V& get() const { return *value_; }

   private:
    friend class Guarded;
    Access(const Guarded* owner, V* value, std::unique_lock<std::mutex> lock)
        : owner_(owner), value_(value), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    const Guarded* owner_;
    V* value_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

 public:
  // The value, held until the guard goes.
  using Guard = Access<T>;
  using ConstGuard = Access<const T>;

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock, or gives Poisoned (and releases the lock again at once).
  Expected<Guard, Poisoned> lock() { return take<Guard>(&value_); }
  Expected<ConstGuard, Poisoned> lock() const { return take<ConstGuard>(&value_); }
  // Takes the lock only when nobody holds it: nothing when it is held or poisoned.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || poisoned_) return std::nullopt;
    return Guard(this, &value_, std::move(lock));
  }

  // Runs `fn` on the value under the lock and gives what it gives: an optional of it,
  // empty when the lock is poisoned (for a `fn` that gives nothing: whether it ran).
  template <class F>
  auto with_lock(F&& fn) {
    return run(lock(), std::forward<F>(fn));
  }
  template <class F>
  auto with_lock(F&& fn) const {
    return run(lock(), std::forward<F>(fn));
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
  template <class G, class V>
  Expected<G, Poisoned> take(V* value) const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return tl::unexpected(Poisoned{});
    return G(this, value, std::move(lock));
  }

  template <class G, class F>
  static auto run(Expected<G, Poisoned> held, F&& fn) {
    using R = std::invoke_result_t<F, decltype(*std::declval<G&>())>;
    if constexpr (std::is_void_v<R>) {
      if (!held) return false;
      std::forward<F>(fn)(**held);
      return true;
    } else {
      if (!held) return std::optional<R>();
      return std::optional<R>(std::forward<F>(fn)(**held));
    }
  }

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  T value_{};
};

}  // namespace tessaran
