#pragma once

// A reply channel: one value, sent once, waited for within a limit. The waiter learns
// the value, that the limit passed, or that every sender is gone without sending (the
// task that held it was dropped unrun, say), so no wait ever hangs on a lost answer.
//
//   auto [sender, receiver] = reply::channel<int>();
//   post_somewhere([sender] { sender.send(42); });
//   Expected<int, reply::NoReply> value = receiver.wait_for(std::chrono::seconds(5));
//
//   // Without holding a thread: the callback runs once, on the sending thread, on a
//   // runtime worker when the limit passes, or at once.
//   receiver.on_reply_within(runtime::global(), limit, [](Expected<int, reply::NoReply> value) { ... });
//
// run_posted_within runs a function through a poster (a main loop's post) and waits for
// its value the same way.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/expected.h"

namespace tessaran::runtime {
class Runtime;  // base/runtime.h, which the caller of on_reply_within includes
}  // namespace tessaran::runtime

namespace tessaran::reply {

// Why a wait ended without a value.
enum class NoReply {
  TimedOut,    // the limit passed first
  SenderGone,  // every sender was dropped without sending
};

// "timed out" or "no answer will come".
std::string_view describe(NoReply why);

// A limit that never passes: a wait for a person, who may leave a dialog open as long as
// they like. Only the blocking waits take it (wait_for, run_posted_within).
inline constexpr std::chrono::nanoseconds kNoLimit = std::chrono::nanoseconds::max();

namespace detail {

template <class T>
class Slot {
 public:
  using Outcome = Expected<T, NoReply>;

  // First send wins; gives whether this one did.
  bool send(T value) {
    std::vector<std::function<void(Outcome)>> waiting;
    {
      std::lock_guard lock(mutex_);
      if (value_ || gone_) return false;
      value_.emplace(std::move(value));
      waiting = std::move(callbacks_);
    }
    changed_.notify_all();
    for (auto& callback : waiting) callback(Outcome(*value_));
    return true;
  }

  void senders_gone() {
    std::vector<std::function<void(Outcome)>> waiting;
    {
      std::lock_guard lock(mutex_);
      if (value_ || gone_) return;
      gone_ = true;
      waiting = std::move(callbacks_);
    }
    changed_.notify_all();
    for (auto& callback : waiting) callback(tl::unexpected(NoReply::SenderGone));
  }

  Outcome wait_for(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    const auto settled = [&] { return value_.has_value() || gone_; };
    if (limit == kNoLimit) {
      changed_.wait(lock, settled);
    } else if (!changed_.wait_for(lock, limit, settled)) {
      return tl::unexpected(NoReply::TimedOut);
    }
    if (value_) return *value_;
    return tl::unexpected(NoReply::SenderGone);
  }

  bool settled() const {
    std::lock_guard lock(mutex_);
    return value_.has_value() || gone_;
  }

  void on_settled(std::function<void(Outcome)> callback) {
    std::unique_lock lock(mutex_);
    if (!value_ && !gone_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
    Outcome outcome = value_ ? Outcome(*value_) : Outcome(tl::unexpected(NoReply::SenderGone));
    lock.unlock();
    callback(std::move(outcome));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;  // set once, then only read
  bool gone_ = false;
  std::vector<std::function<void(Outcome)>> callbacks_;
};

// Shared by a sender's copies: the last one to go tells the slot.
template <class T>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<Slot<T>> shared) : slot(std::move(shared)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() { slot->senders_gone(); }
  std::shared_ptr<Slot<T>> slot;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class WeakSender;

// The sending end. Copies share one channel; the first send wins.
template <class T>
class Sender {
 public:
  bool send(T value) const { return token_->slot->send(std::move(value)); }
  // A sending end that does not count among the senders (see WeakSender).
  WeakSender<T> weak() const;

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::Slot<T>> slot)
      : token_(std::make_shared<detail::SenderToken<T>>(std::move(slot))) {}
  std::shared_ptr<detail::SenderToken<T>> token_;
};

// A sending end kept beside the real ones (to answer for them at an end): keeping it never
// holds up the news that every sender is gone, and once they are, its send does nothing.
template <class T>
class WeakSender {
 public:
  bool send(T value) const {
    auto token = token_.lock();
    return token != nullptr && token->slot->send(std::move(value));
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(std::weak_ptr<detail::SenderToken<T>> token) : token_(std::move(token)) {}
  std::weak_ptr<detail::SenderToken<T>> token_;
};

template <class T>
WeakSender<T> Sender<T>::weak() const {
  return WeakSender<T>(token_);
}

// The waiting end. Copies wait for the same value, each gets a copy of it.
template <class T>
class Receiver {
 public:
  using Outcome = Expected<T, NoReply>;

  // Blocks at most `limit` (kNoLimit: until it settles).
  Outcome wait_for(std::chrono::nanoseconds limit) const { return slot_->wait_for(limit); }

  // A value was sent or every sender is gone.
  bool settled() const { return slot_->settled(); }

  // Runs `callback` once, with the value or SenderGone, on the thread that settles the
  // channel (at once when it is settled). No limit: for an answer that may take as long
  // as it takes, and always comes or goes. Holds no thread while it waits.
  void on_reply(std::function<void(Outcome)> callback) const { slot_->on_settled(std::move(callback)); }

  // Runs `callback` once: with the value or SenderGone on the thread that settles the
  // channel (at once when it is settled), or with TimedOut on a worker of `runtime`
  // once `limit` passed. Holds no thread while it waits.
  template <class Runtime = runtime::Runtime>
  void on_reply_within(Runtime& runtime, std::chrono::steady_clock::duration limit,
                       std::function<void(Outcome)> callback) const {
    struct Once {
      std::once_flag flag;
      std::function<void(Outcome)> callback;
      std::mutex timer_mutex;
      std::function<void()> cancel_timer;  // guarded by timer_mutex
    };
    auto once = std::make_shared<Once>();
    once->callback = std::move(callback);
    auto deliver = [once](Outcome outcome) {
      std::call_once(once->flag, [&] {
        {
          std::lock_guard lock(once->timer_mutex);
          if (once->cancel_timer) once->cancel_timer();
        }
        auto call = std::move(once->callback);
        call(std::move(outcome));
      });
    };
    {
      std::lock_guard lock(once->timer_mutex);
      auto timer = runtime.after(limit, [deliver] { deliver(tl::unexpected(NoReply::TimedOut)); });
      once->cancel_timer = [timer]() mutable { timer.cancel(); };
    }
    slot_->on_settled(deliver);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  static_assert(std::is_copy_constructible_v<T>, "a reply is copied to each waiter");
  auto slot = std::make_shared<detail::Slot<T>>();
  return {Sender<T>(slot), Receiver<T>(slot)};
}

// What a function gives as a reply: its value, or std::monostate for void.
template <class F>
using ReplyOf = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>;

// Runs `fn` through `post` (which runs a task later on some thread, or drops it) and
// waits at most `limit` for its value. A task dropped unrun gives SenderGone at once.
template <class F, class Post>
auto run_posted_within(Post&& post, std::chrono::nanoseconds limit, F fn)
    -> Expected<std::invoke_result_t<F&>, NoReply> {
  using R = std::invoke_result_t<F&>;
  auto [sender, receiver] = channel<ReplyOf<F>>();
  // The task holds the only sender, so a task dropped unrun ends the wait.
  std::forward<Post>(post)(std::function<void()>([sender = std::move(sender), fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      sender.send(std::monostate{});
    } else {
      sender.send(fn());
    }
  }));
  auto outcome = receiver.wait_for(limit);
  if (!outcome) return propagate(outcome);
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

}  // namespace tessaran::reply
