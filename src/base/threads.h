#pragma once

// Named threads and the panic hook.
//
// A thread keeps its full name for logs (`current_thread_name()`); the OS only
// takes 15 bytes, so it gets the name cut on a UTF-8 boundary. An exception that
// escapes a thread body (or a runtime task) is a "panic": it is handed to the panic
// hook and ends only that thread.
//
//   auto thread = threads::spawn_named_thread("context-builder", [] { return build(); },
//                                              8 * 1024 * 1024);
//   if (!thread) return fail(thread.error());
//   Result<Context> context = thread->join();

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace tessaran::threads {

// Linux keeps at most this many bytes of a thread's name.
inline constexpr std::size_t kOsThreadNameMax = 15;

// The panic hook: told the full name of the thread and what escaped it.
using PanicHook = std::function<void(std::string_view thread_name, std::string_view what)>;

// Replaces the hook; an empty function restores the default, which writes one line
// "thread '<name>' panicked: <what>" to stderr. Safe to call from any thread.
void set_panic_hook(PanicHook hook);

// Hands `what` to the hook under the calling thread's name. The hook runs on the
// calling thread; an exception from the hook itself is swallowed.
void report_panic(std::string_view what);

// A panic the process does not survive, from code below the program (a broken
// built-in table). The program installs how it ends (report, flush the crash reports,
// close the log); without one the panic is reported and the process ends with 101.
using FatalPanicHandler = void (*)(std::string_view what);
void set_fatal_panic_handler(FatalPanicHandler handler);
[[noreturn]] void fatal_panic(std::string_view what);

// Text for the exception being handled (call inside a catch block only).
std::string describe_current_exception();

// The calling thread's full name: the name it was spawned with, the one set by
// set_current_thread_name, or "<unnamed>".
const std::string& current_thread_name();

// Names the calling thread (full name here, shortened name for the OS). The main
// thread calls it once with "main", which names it in logs only: its OS name is the
// process's name and stays as it is.
void set_current_thread_name(std::string name);

// The name the OS gets: at most 15 bytes, cut on a UTF-8 boundary, no NUL.
std::string os_thread_name(std::string_view full_name);

namespace detail {

// One started thread, joinable until joined or detached.
class RawThread {
 public:
  RawThread() = default;
  RawThread(RawThread&& other) noexcept;
  RawThread& operator=(RawThread&& other) noexcept;
  RawThread(const RawThread&) = delete;
  RawThread& operator=(const RawThread&) = delete;
  ~RawThread();  // detaches a thread that is still joinable

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  friend Result<RawThread> start_thread(std::string name, std::optional<std::size_t> stack_size,
                                        std::function<void()> body);
  unsigned long handle_ = 0;  // pthread_t
  bool joinable_ = false;
};

// Starts `body` on a new thread named `name`; `body` must not throw (the callers
// below wrap it). Fails with the OS's text when the thread cannot be created.
Result<RawThread> start_thread(std::string name, std::optional<std::size_t> stack_size, std::function<void()> body);

template <class T>
struct ThreadOutcome {
  std::optional<Result<T>> value;
};

}  // namespace detail

// A running named thread whose body returns T. Dropping the object detaches the
// thread (it runs on to its end unwatched); join() waits and hands back the body's value,
// or "thread '<name>' panicked: <what>" when an exception escaped it.
template <class T>
class NamedThread {
 public:
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&&) noexcept = default;

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }

  // Waits for the thread. Calling it twice, or after detach(), gives an error.
  Result<T> join() {
    if (!thread_.joinable()) return fail(fmt_not_joinable());
    thread_.join();
    if (!outcome_->value) return fail(fmt_not_joinable());
    return std::move(*outcome_->value);
  }

  void detach() { thread_.detach(); }

  // Made by spawn_named_thread.
  NamedThread(std::string name, detail::RawThread thread, std::shared_ptr<detail::ThreadOutcome<T>> outcome)
      : name_(std::move(name)), thread_(std::move(thread)), outcome_(std::move(outcome)) {}

 private:
  std::string fmt_not_joinable() const { return "thread '" + name_ + "' is not joinable"; }

  std::string name_;
  detail::RawThread thread_;
  std::shared_ptr<detail::ThreadOutcome<T>> outcome_;
};

// Starts `body` on a new thread. `stack_size` in bytes (the OS default when absent).
// An exception escaping `body` is reported through the panic hook and ends only this
// thread. Failure to create the thread is the returned error.
template <class F>
auto spawn_named_thread(std::string name, F&& body, std::optional<std::size_t> stack_size = std::nullopt)
    -> Result<NamedThread<std::invoke_result_t<std::decay_t<F>&>>> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  auto outcome = std::make_shared<detail::ThreadOutcome<T>>();
  std::function<void()> wrapped = [outcome, fn = std::forward<F>(body)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        outcome->value.emplace();
      } else {
        outcome->value.emplace(fn());
      }
    } catch (...) {
      std::string what = describe_current_exception();
      report_panic(what);
      outcome->value.emplace(fail("thread '" + current_thread_name() + "' panicked: " + what));
    }
  };
  auto thread = detail::start_thread(name, stack_size, std::move(wrapped));
  if (!thread) return fail(std::move(thread.error()));
  return NamedThread<T>(std::move(name), std::move(*thread), std::move(outcome));
}

}  // namespace tessaran::threads
