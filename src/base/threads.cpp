/*
 * Starts pthreads that carry a full name and passes exceptions that escape them to one replaceable
 * hook. A heap block takes the name and body to the new thread, which names itself before running
 * the body, so a panic reported there already has its name. The hook is shared between threads
 * under a lock, the name is thread-local, and the fatal handler is an atomic pointer.
 */
#include "base/threads.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <typeinfo>

#include "base/os_error.h"
#include "base/utf8.h"

namespace tessaran::threads {

namespace {

std::shared_mutex hook_mutex;
PanicHook installed_hook;  // guarded by hook_mutex; empty: the default

thread_local std::string thread_name;  // empty: unnamed

void default_hook(std::string_view name, std::string_view what) {
  // Built whole and written in one call, so lines from threads that panic together do not mix.
  std::string line = "thread '" + std::string(name) + "' panicked: " + std::string(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct StartBlock {
  std::string name;
  std::function<void()> body;
};

extern "C" void* thread_entry(void* raw) {
  // Takes back ownership of the block start_thread released, so the name and the body with its
  // captures are freed on this thread.
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(raw));
  set_current_thread_name(std::move(block->name));
  try {
    block->body();
  } catch (...) {
    // The body wrappers catch; this is the last line for one that did not.
    report_panic(describe_current_exception());
  }
  return nullptr;
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  std::unique_lock<std::shared_mutex> lock(hook_mutex);
  installed_hook = std::move(hook);
}

void report_panic(std::string_view what) {
  PanicHook hook;
  {
    std::shared_lock<std::shared_mutex> lock(hook_mutex);
    // Copied here and called after the lock is gone, so a hook may call set_panic_hook without
    // deadlocking.
    hook = installed_hook;
  }
  try {
    if (hook) {
      hook(current_thread_name(), what);
    } else {
      default_hook(current_thread_name(), what);
    }
  } catch (...) {
    // A failing hook must not take the thread down with it.
  }
}

namespace {
std::atomic<FatalPanicHandler> fatal_handler{nullptr};
}  // namespace

void set_fatal_panic_handler(FatalPanicHandler handler) { fatal_handler.store(handler); }

void fatal_panic(std::string_view what) {
  // The handler may end the process itself; if it returns, the panic still goes to the hook.
  if (FatalPanicHandler handler = fatal_handler.load()) handler(what);
  report_panic(what);
  std::fflush(stderr);
  // Skips atexit handlers and static destructors, and need not flush stdio, hence the fflush
  // before it.
  std::_Exit(101);
}

std::string describe_current_exception() {
  try {
    // Rethrows the exception in flight to sort it by type; with none in flight this would call
    // std::terminate.
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? text : "unknown exception";
  } catch (...) {
    return "unknown exception";
  }
}

const std::string& current_thread_name() {
  static const std::string unnamed = "<unnamed>";
  // The reference may be to the thread's own string, so it must not be kept past a renaming or the
  // thread's end.
  return thread_name.empty() ? unnamed : thread_name;
}

void set_current_thread_name(std::string name) {
  // The main thread's OS name is the process's own (ps, top, pkill): it keeps it.
  if (::gettid() != ::getpid()) {
    const std::string os_name = os_thread_name(name);
    // Naming is cosmetic for the OS; a failure changes nothing for us.
    (void)pthread_setname_np(pthread_self(), os_name.c_str());
  }
  thread_name = std::move(name);
}

std::string os_thread_name(std::string_view full_name) {
  std::string_view cut = full_name.substr(0, full_name.find('\0'));
  return std::string(utf8::truncate_to_bytes(cut, kOsThreadNameMax));
}

namespace detail {

static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "a pthread_t must fit the handle");

// The source is left not joinable, so its destructor does not detach the thread that moved here.
RawThread::RawThread(RawThread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), joinable_(std::exchange(other.joinable_, false)) {}

RawThread& RawThread::operator=(RawThread&& other) noexcept {
  if (this != &other) {
    // Gives up the thread held so far, which runs on; overwriting its handle would leave it
    // neither joined nor detached.
    detach();
    handle_ = std::exchange(other.handle_, 0);
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

RawThread::~RawThread() { detach(); }

void RawThread::join() {
  if (!joinable_) return;
  // Cleared so that a second join, or the destructor's detach, never touches a handle already
  // joined.
  joinable_ = false;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

void RawThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(static_cast<pthread_t>(handle_));
}

Result<RawThread> start_thread(std::string name, std::optional<std::size_t> stack_size, std::function<void()> body) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    return fail("failed to spawn thread '" + name + "': " + os_error_text(error));
  }
  if (stack_size) {
    const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    // Raised to the minimum because pthread_attr_setstacksize refuses less: a request for 1 byte
    // gets PTHREAD_STACK_MIN.
    const std::size_t size = *stack_size < minimum ? minimum : *stack_size;
    if (int error = pthread_attr_setstacksize(&attributes, size); error != 0) {
      pthread_attr_destroy(&attributes);
      return fail("failed to spawn thread '" + name + "': " + os_error_text(error));
    }
  }
  // The name is copied, since the message for a failed pthread_create still needs it.
  auto block = std::make_unique<StartBlock>(StartBlock{name, std::move(body)});
  pthread_t handle{};
  // The block stays owned here during the call, so a failure frees it. The error is the return
  // value, not errno.
  int error = pthread_create(&handle, &attributes, thread_entry, block.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail("failed to spawn thread '" + name + "': " + os_error_text(error));
  block.release();  // the thread owns it now
  RawThread thread;
  thread.handle_ = static_cast<unsigned long>(handle);
  thread.joinable_ = true;
  return thread;
}

}  // namespace detail

}  // namespace tessaran::threads
