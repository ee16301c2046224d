// The Ctrl watcher: tells the shell page whether Ctrl is held while the shell window is in
// front, sampling every 40 ms and emitting only changes.

#include <atomic>

#include "base/clock.h"
#include "base/log/log.h"
#include "health/health.h"
#include "health/health_internal.h"
#include "health/watchers.h"

namespace tessaran::health {
namespace {

constexpr std::string_view kModifierWatchTarget = "tessaran_desktop_lib::modifier_watch";

std::atomic<bool>& modifier_watch_started() {
  static std::atomic<bool> started{false};
  return started;
}

void emit_held(const framework::App& app, bool held) {
  // Only to the shell window: product pages never learn of a Ctrl press.
  auto* state = health_state(app);
  if (state != nullptr && state->neighbours.emit_to_main) {
    (void)state->neighbours.emit_to_main(app, kModifierHeldEvent, framework::Json(held));
  } else {
    (void)app.emit_to(kMainLabel, kModifierHeldEvent, framework::Json(held));
  }
}

}  // namespace

std::optional<bool> sample_modifier_held(const framework::App& app) {
  // With Ctrl up this is the whole sample: one read of an atomic in the backend.
  bool control = false;
  if (!app.with_live_platform([&](platform::Platform& backend) {
        auto keys = backend.system().modifier_keys();
        control = keys && keys->control;
      })) {
    return std::nullopt;
  }
  if (!control) return false;
  auto window = app.get_window(kMainLabel);
  return window && framework::is_foreground_window(*window);
}

std::optional<bool> modifier_watch_step(const framework::App& app, bool last) {
  const auto held = sample_modifier_held(app);
  if (!held) return std::nullopt;
  if (*held == last) return last;
  emit_held(app, *held);
  return *held;  // also when the emit failed: the next change sends the next event
}

void watch_modifier_keys(const framework::App& app, std::optional<std::uint64_t> samples) {
  bool last = false;
  for (std::uint64_t done = 0; !samples || done < *samples; ++done) {
    clock().sleep_for(kModifierPoll);
    const auto next = modifier_watch_step(app, last);
    if (!next) return;  // the event loop has ended
    last = *next;
  }
}

void start_modifier_watch(const framework::App& app) {
  if (!background_watchers_enabled()) return;
  if (modifier_watch_started().exchange(true)) return;
  auto body = [app] { watch_modifier_keys(app); };
  bool started = false;
  if (auto* state = health_state(app); state != nullptr && state->neighbours.start_named_thread) {
    started = state->neighbours.start_named_thread("modifier-watch", body);
  }
  if (!started) {
    modifier_watch_started().exchange(false);
    log::warn(kModifierWatchTarget, "modifier-watch: could not spawn the Ctrl-state poll thread");
  }
}

void reset_modifier_watch_for_test() { modifier_watch_started().store(false); }

}  // namespace tessaran::health
