// The Ctrl watcher: tells the shell page whether Ctrl is held while the shell window is in
// front, looking only when the toolkit says a key or the active window changed and emitting
// only changes. No thread and no timer: an idle program does nothing here.

#include <memory>

#include "base/log/log.h"
#include "health/health.h"
#include "health/health_internal.h"
#include "health/watchers.h"

namespace tessaran::health {
namespace {

constexpr std::string_view kModifierWatchTarget = "tessaran_desktop_lib::modifier_watch";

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

void start_modifier_watch(const framework::App& app) {
  // Main thread, for the run's backend: the notices come there, and the listener goes with
  // the backend. It holds the application weakly.
  auto last = std::make_shared<bool>(false);
  const bool watching = app.with_live_platform([&](platform::Platform& backend) {
    backend.system().watch_modifier_keys([weak = framework::WeakApp(app), last] {
      const auto live = weak.lock();
      if (!live) return;
      if (const auto next = modifier_watch_step(*live, *last)) *last = *next;
    });
  });
  if (!watching) {
    log::warn(kModifierWatchTarget, "modifier-watch: the desktop has ended; Ctrl is not watched");
    return;
  }
  log::debug(kModifierWatchTarget, "modifier-watch: Ctrl is watched through the desktop's key and focus notices");
}

}  // namespace tessaran::health
