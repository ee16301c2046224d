// The headless desktop's loop, its gate on every operation (thread check, injected
// failures, the record of what was called) and the failure controls.

#include "platform/headless/headless_platform.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/log/log.h"
#include "platform/headless/headless_internal.h"

namespace tessaran::platform::headless {

// ---------------------------------------------------------------------------
// Construction and the loop

HeadlessPlatform::HeadlessPlatform() : main_thread_(std::this_thread::get_id()) {
  monitors_.push_back(Monitor{"HEADLESS-1", {0, 0}, {1920, 1080}, 1.0});
}

HeadlessPlatform::~HeadlessPlatform() = default;

void HeadlessPlatform::do_set_host(PlatformHost* host) {
  std::lock_guard lock(mutex_);
  host_ = host;
}

PlatformHost& HeadlessPlatform::host() const {
  std::lock_guard lock(mutex_);
  if (host_ == nullptr) std::abort();  // a test drove a page before building an app on us
  return *host_;
}

// The checked entry refused `call` for its thread before it reached us: kept on record.
void HeadlessPlatform::on_refused(std::string_view call) {
  auto op = op_named(call);
  if (!op) return;
  std::lock_guard lock(mutex_);
  operations_.push_back(*op);
  refused_.push_back(*op);
}

// The thread was checked at the entry (platform.h); what is left is the record and the
// failures a test asked for.
Result<void> HeadlessPlatform::gate_locked(Op op) {
  operations_.push_back(op);
  auto it = failures_.find(op);
  if (it == failures_.end()) return {};
  std::string text = it->second.text;
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return fail(std::move(text));
}

Result<void> HeadlessPlatform::gate(Op op) {
  std::lock_guard lock(mutex_);
  return gate_locked(op);
}

void HeadlessPlatform::post(std::function<void()> task) {
  loop_.change([&](Loop& loop) { loop.tasks.push_back(std::move(task)); });
}

bool HeadlessPlatform::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::size_t HeadlessPlatform::pump() {
  if (!is_main_thread()) {
    // Tasks would run on the wrong thread; no way to go on that keeps the test meaningful.
    std::fprintf(stderr, "headless: the loop may only be run on the main thread\n");
    std::abort();
  }
  // Taken one at a time, so a loop run inside a task (a test's body, a popup's modal
  // loop) runs the tasks queued behind it instead of leaving them until it returns.
  const std::size_t queued = loop_.read([](const Loop& loop) { return loop.tasks.size(); });
  std::size_t ran = 0;
  for (; ran < queued; ++ran) {
    std::function<void()> task = loop_.change([](Loop& loop) -> std::function<void()> {
      if (loop.tasks.empty()) return {};
      auto next = std::move(loop.tasks.front());
      loop.tasks.pop_front();
      return next;
    });
    if (!task) break;
    if (!task_timer_) {
      task();
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    task();
    task_timer_(std::chrono::steady_clock::now() - started);
  }
  return ran;
}

void HeadlessPlatform::run_until_idle() {
  while (pump() > 0) {
  }
}

bool HeadlessPlatform::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    run_until_idle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    (void)loop_.wait_for(std::chrono::milliseconds(2), [](const Loop& loop) { return !loop.tasks.empty(); });
  }
}

void HeadlessPlatform::set_task_timer(std::function<void(std::chrono::steady_clock::duration)> timer) {
  task_timer_ = std::move(timer);
}

std::optional<int> HeadlessPlatform::quit_code() const {
  return loop_.read([](const Loop& loop) { return loop.quit_code; });
}

int HeadlessPlatform::run() {
  for (;;) {
    run_until_idle();
    if (auto code = quit_code()) return *code;
    (void)loop_.wait_for(std::chrono::milliseconds(50),
                         [](const Loop& loop) { return !loop.tasks.empty() || loop.quit_code.has_value(); });
  }
}

void HeadlessPlatform::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    operations_.push_back(Op::LoopQuit);
  }
  loop_.change([&](Loop& loop) {
    if (!loop.quit_code) loop.quit_code = code;
  });
}

Result<void> HeadlessPlatform::do_register_uri_scheme(const std::string& scheme, const SchemeOptions& options) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::RegisterUriScheme); !ok) return ok;
  if (schemes_.insert_or_assign(scheme, options).second) scheme_order_.push_back(scheme);
  return {};
}

void HeadlessPlatform::fail_operation(Op op, std::string text, int times) {
  std::lock_guard lock(mutex_);
  failures_[op] = FailRule{std::move(text), times};
}

void HeadlessPlatform::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::vector<Op> HeadlessPlatform::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::size_t HeadlessPlatform::operation_count(Op op) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(operations_.begin(), operations_.end(), op));
}

std::vector<Op> HeadlessPlatform::refused_calls() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

}  // namespace tessaran::platform::headless
