// The health records, the neighbours' defaults, diagnostics and the restart prompt.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/background_threads.h"
#include "base/lifecycle.h"
#include "base/threads.h"
#include "base/url/url.h"
#include "config/config.h"
#include "crash/crash.h"
#include "framework/plugins/plugins.h"
#include "health/health.h"
#include "health/health_internal.h"
#include "i18n/i18n.h"
#include "platform/system_memory.h"

namespace tessaran::health {

std::string_view visibility_text(WebviewVisibility visibility) {
  switch (visibility) {
    case WebviewVisibility::Hidden:
      return "hidden";
    case WebviewVisibility::Visible:
      return "visible";
    // Breaks out instead of returning, so this case shares its text with a value outside the
    // enumeration. With no default label, a compiler that checks enum switches can point out a new
    // enumerator.
    case WebviewVisibility::Undetermined:
      break;
  }
  return "unknown visibility";
}

std::string_view failure_kind_name(std::int32_t kind) {
  switch (kind) {
    // The literals 0 to 3 are the same numbers as the kind constants in health.h; change both
    // together.
    case 0:
      return "BrowserProcessExited";
    case 1:
      return "RenderProcessExited";
    case 2:
      return "RenderProcessUnresponsive";
    case 3:
      return "FrameRenderProcessExited";
    case 4:
      return "UtilityProcessExited";
    case 5:
      return "SandboxHelperProcessExited";
    case 6:
      return "GpuProcessExited";
    case 7:
      return "PpapiPluginProcessExited";
    case 8:
      return "PpapiBrokerProcessExited";
    case 9:
      return "UnknownProcessExited";
    default:
      return "UnrecognizedKind";
  }
}

// The cookie reader and the two time callbacks stay empty here too. Calling an empty std::function
// throws, so whoever uses an optional neighbour has to test it first.
HealthNeighbours default_neighbours() {
  HealthNeighbours n;
  n.webview_reload = [](const framework::App& app, const std::string& label) -> Result<void> {
    auto webview = app.get_webview(label);
    if (!webview) return fail(fmt::format("webview `{}` not found", label));
    return webview->reload();
  };
  n.emit_to_main = [](const framework::App& app, std::string_view event, framework::Json payload) -> Result<void> {
    // Looks the window up first so that a vanished shell window comes back as an error the caller
    // can act on.
    if (!app.get_webview(kMainLabel)) return fail("the shell window is gone");
    return app.emit_to(kMainLabel, event, std::move(payload));
  };
  n.restart = [](const framework::App& app) { return framework::plugins::request_restart(app); };
  n.exit_app = [](const framework::App& app, int code) { app.exit(code); };
  // _Exit runs no destructors or atexit handlers and need not write out buffered streams, so
  // reports must be flushed before this is called.
  n.end_process = [](int code) { std::_Exit(code); };
  n.flush_reports = [](std::chrono::milliseconds limit) {
    if (auto client = crash::current_crash_client()) (void)client->flush(limit);
  };
  // Background threads: the end of the run stops and waits for them.
  n.start_thread = [](std::function<void()> body) {
    return threads::spawn_background("health", std::move(body)).has_value();
  };
  n.start_named_thread = [](std::string name, std::function<void()> body) {
    return threads::spawn_background(std::move(name), std::move(body)).has_value();
  };
  n.prompt_texts = [](const framework::App& app) {
    auto copy = i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>());
    const auto& d = copy.translations.dialogs;
    return PromptTexts{d.webviewRuntimeLostTitle, d.webviewRuntimeLostBody, d.webviewRuntimeLostRelaunch,
                       d.webviewRuntimeLostQuit};
  };
  n.ask = [](const framework::App& app, const platform::MessageBoxSpec& spec) -> Result<bool> {
    // The task holds app and spec by value, so it doesn't depend on this frame if the wait gives
    // up first. The outer result tells whether the main thread answered in time; the inner one is
    // the dialog's own answer.
    auto answer = app.run_on_main_within(framework::kPersonAnswerLimit,
                                         [app, spec] { return app.platform().shell().message_box(spec); });
    if (!answer) return propagate(answer);
    return *answer;
  };
  return n;
}

HealthState::HealthState(HealthNeighbours given)
    : neighbours(std::move(given)), process_start(process_start_instant()) {}

void install_health(framework::AppBuilder& builder, HealthNeighbours neighbours) {
  builder.emplace_state<HealthState>(std::move(neighbours));
}

HealthState* health_state(const framework::App& app) { return app.try_state<HealthState>(); }

std::uint64_t whole_seconds(Clock::SteadyTime now, Clock::SteadyTime then) {
  // Without this check a negative difference would wrap to a huge unsigned count. Fractions are
  // dropped below: 59.9 seconds gives 59.
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

// Clamps like whole_seconds but keeps the fraction: 1.5 seconds stays 1,500,000,000 ns.
std::chrono::nanoseconds elapsed(Clock::SteadyTime now, Clock::SteadyTime then) {
  if (now <= then) return std::chrono::nanoseconds(0);
  return now - then;
}

bool claim_restart_decision(HealthState& state, std::string_view what) {
  // The exchange sets the flag and reads its old value in one step, so of two threads arriving
  // together exactly one gets true. The claim isn't given back here, even if the restart later
  // fails.
  if (!state.restart_decided.exchange(true)) return true;
  add_redacted_breadcrumb("webview", fmt::format("{}: a restart was already decided in this run; nothing more", what));
  return false;
}

// ---- registry and rules

void sync_watched_webview_labels(const framework::App& app, const std::vector<std::string>& labels) {
  auto* state = health_state(app);
  if (state == nullptr) return;
  std::set<std::string> present(labels.begin(), labels.end());
  const auto now = clock().now_steady();
  {
    std::lock_guard lock(state->watched_mutex);
    // A label missing from the list loses its start time; if it comes back in a later sync, its
    // age begins again at zero. An empty list clears the registry.
    std::erase_if(state->watched, [&](const auto& entry) { return !present.contains(entry.first); });
    // try_emplace leaves an existing entry alone, so repeated syncs don't reset ages: a label
    // first seen at second 10 and synced again at second 50 keeps 10.
    for (const auto& label : present) state->watched.try_emplace(label, now);
  }
}

std::size_t watched_webview_count(const framework::App& app) {
  auto* state = health_state(app);
  if (state == nullptr) return 0;
  std::lock_guard lock(state->watched_mutex);
  return state->watched.size();
}

std::uint64_t process_uptime_seconds(const framework::App& app) {
  auto* state = health_state(app);
  // Falls back to the real process start, so uptime can be read even when health isn't installed.
  const auto start = state ? state->process_start : process_start_instant();
  return whole_seconds(clock().now_steady(), start);
}

// Works on truncated seconds: at 59.9 seconds the uptime counts as 59 and the answer is still no.
bool uptime_allows_restart(const framework::App& app) { return process_uptime_seconds(app) >= 60; }

WebviewVisibility webview_visibility(const framework::App& app, const std::string& label) {
  auto webview = app.get_webview(label);
  // A missing webview and a failed visibility query both give Undetermined, so neither is mistaken
  // for a hidden webview.
  if (!webview) return WebviewVisibility::Undetermined;
  auto shown = webview->is_visible();
  if (!shown) return WebviewVisibility::Undetermined;
  return *shown ? WebviewVisibility::Visible : WebviewVisibility::Hidden;
}

// ---- diagnostics

std::string loggable_webview_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return "<unparseable>";
  // Must come before the scheme test, which would shorten this to "about:".
  if (url->href() == "about:blank") return url->href();
  // The shell's own pages keep their place too; other schemes may name local files or
  // carry tokens in their paths.
  if (url->scheme() != "http" && url->scheme() != "https" && url->scheme() != config::kShellAssetScheme) {
    return url->scheme() + ":";
  }
  // Works on a copy and strips whatever may carry secrets: of /a?q=1#top only /a stays, and user
  // name and password go as well.
  Url copy = *url;
  copy.set_query(std::nullopt);
  copy.set_fragment(std::nullopt);
  copy.set_password("");
  copy.set_username("");
  return copy.href();
}

std::vector<LogField> webview_diagnostic_fields(const framework::App& app, const std::string& label) {
  std::vector<LogField> fields;
  auto* state = health_state(app);
  const auto now = clock().now_steady();
  // Stays "unknown" for an unregistered label, since 0 would read as a webview just created.
  std::string age = "unknown";
  std::uint64_t failures = 0;
  if (state != nullptr) {
    {
      // The inner block releases this mutex before the ledger's is taken. The two are never held
      // together here, so no lock order is needed.
      std::lock_guard lock(state->watched_mutex);
      if (auto it = state->watched.find(label); it != state->watched.end()) {
        age = std::to_string(whole_seconds(now, it->second));
      }
    }
    std::lock_guard lock(state->ledger_mutex);
    // Uses find because operator[] would create a failure record merely by reading.
    if (auto it = state->ledger.failures.find(label); it != state->ledger.failures.end()) {
      failures = it->second.failure_count;
    }
  }
  fields.push_back({"webview.age_seconds", age});
  fields.push_back({"webview.failure_count", std::to_string(failures)});
  fields.push_back({"webview.live_count", std::to_string(app.webview_labels().size())});
  fields.push_back({"process.uptime_seconds", std::to_string(process_uptime_seconds(app))});
  if (auto webview = app.get_webview(label)) {
    if (auto url = webview->url()) fields.push_back({"webview.url", loggable_webview_url(*url)});
  }
  return fields;
}

std::vector<LogField> memory_snapshot_fields(const Expected<platform::MemoryInfo, std::string>& memory) {
  if (!memory) return {{"system_memory.snapshot", "unavailable"}};
  constexpr std::uint64_t kMiB = 1'048'576;
  std::vector<LogField> fields{{"system_memory.snapshot", "available"},
                               {"system_memory.total_mb", std::to_string(memory->total_bytes / kMiB)},
                               {"system_memory.available_mb", std::to_string(memory->available_bytes / kMiB)}};
  // A total of zero would divide by zero, so the percentage is left out.
  if (memory->total_bytes != 0) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Caps the product instead of letting it overflow. Normally 4,000 of 16,000 bytes gives
    // 400,000 / 16,000 = 25; the min below holds the result at 100 if more is available than the
    // total.
    const std::uint64_t times_hundred = memory->available_bytes > kMax / 100 ? kMax : memory->available_bytes * 100;
    fields.push_back({"system_memory.available_percent",
                      std::to_string(std::min<std::uint64_t>(times_hundred / memory->total_bytes, 100))});
  }
  return fields;
}

std::vector<LogField> system_memory_snapshot(const framework::App& app) {
  auto memory = app.run_on_main_within(framework::kMainThreadAnswerLimit,
                                       [app] { return platform::read_system_memory_status(app.platform().system()); });
  // A main-thread wait that failed takes the same shape as a failed read, so both are reported as
  // "unavailable".
  if (!memory) return memory_snapshot_fields(tl::unexpected(memory.error()));
  return memory_snapshot_fields(*memory);
}

// ---- prompt

void spawn_runtime_lost_prompt(const framework::App& app) {
  auto* state = health_state(app);
  if (state == nullptr) return;
  // Claimed before the thread starts, so a second loss of the runtime can't open a second prompt.
  if (!claim_restart_decision(*state, "restart prompt")) return;
  auto& n = state->neighbours;
  // Asking blocks until the main thread has shown the dialog and got an answer, so it runs on its
  // own thread, not the caller's.
  if (n.start_thread([app] { prompt_runtime_lost_restart(app); })) return;
  // Nobody can ask: end in order rather than run on without a web runtime.
  log::error(log::kRootTarget, "The restart prompt could not start; exiting");
  n.flush_reports(std::chrono::seconds(2));
  n.exit_app(app, 0);
}

void prompt_runtime_lost_restart(const framework::App& app) {
  auto* state = health_state(app);
  if (state == nullptr) return;
  auto& n = state->neighbours;
  const PromptTexts texts = n.prompt_texts(app);
  platform::MessageBoxSpec spec;
  spec.title = texts.title;
  spec.body = texts.body;
  spec.kind = platform::MessageKind::Error;
  // Ok carries the relaunch text and Cancel the quit text, so a true answer below means relaunch.
  spec.buttons = platform::MessageButtons::OkCancel;
  spec.ok_label = texts.relaunch;
  spec.cancel_label = texts.quit;
  auto answer = n.ask(app, spec);
  // Done before the branches because each of them may end the process.
  n.flush_reports(std::chrono::seconds(2));
  if (!answer) {
    // The dialog could not answer (the loop may be gone): end here.
    log::error(log::kRootTarget, "The restart prompt got no answer ({}); exiting", answer.error());
    n.end_process(0);
    // A test's end_process returns; without this return the code would go on to read an answer
    // that doesn't exist.
    return;
  }
  if (*answer) {
    // After a successful request there is nothing more to do; only a refused restart falls back to
    // the orderly exit.
    if (auto restarted = n.restart(app); !restarted) {
      log::error(log::kRootTarget, "Could not restart after losing the web runtime: {}", restarted.error());
      n.exit_app(app, 0);
    }
    return;
  }
  n.exit_app(app, 0);
}

}  // namespace tessaran::health
