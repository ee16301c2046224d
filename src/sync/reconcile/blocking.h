#pragma once

// Runs blocking work (downloads, listings, disk checks, trash moves) on the
// runtime's blocking pool and awaits it; off the runtime it runs inline.
//
//   auto job = [&] { return list_folder_files_page(...); };
//   auto listed = co_await on_blocking_pool(job, lost);
//
// The job and the fallback are named locals passed by reference: the work runs
// while the caller's frame waits, and no temporary lives across the co_await.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/runtime.h"

namespace tessaran::sync {

// `on_lost` turns a task that ended without its value (a panic, a shutdown) into one.
template <class F, class Lost>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F& fn, Lost& on_lost) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return fn();
  auto handle = rt->spawn_blocking([&fn] { return fn(); });
  auto joined = co_await handle.join();
  if (!joined) co_return on_lost(joined.error().message);
  co_return std::move(*joined);
}

// Work started on the blocking pool to run beside the caller's own, and awaited
// later with finish_on_blocking_pool (on every path: the job may point into the
// caller's frame). Off the runtime it has already run.
template <class T>
struct StartedJob {
  std::optional<T> done;
  std::optional<runtime::JoinHandle<T>> running;
};

template <class F>
StartedJob<std::invoke_result_t<F&>> start_on_blocking_pool(F fn) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) return {fn(), std::nullopt};
  return {std::nullopt, rt->spawn_blocking(std::move(fn))};
}

template <class T, class Lost>
asio::awaitable<T> finish_on_blocking_pool(StartedJob<T>& job, Lost& on_lost) {
  if (!job.running) co_return std::move(*job.done);
  auto joined = co_await job.running->join();
  if (!joined) co_return on_lost(joined.error().message);
  co_return std::move(*joined);
}

}  // namespace tessaran::sync
