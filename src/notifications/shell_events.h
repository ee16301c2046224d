#pragma once

// How the notifications reach the shell's webviews and windows: events to the shell
// window `main`, scripts posted into a webview, compact JSON, questions and changes that
// must run on the main thread, and the delays of the grouping and verdict timers.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/app.h"

namespace tessaran::notifications {

// Letters and digits of any script, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// Compact JSON (no white space), objects in the order of their own key map; bytes that
// are not UTF-8 become U+FFFD.
void write_json_value(const nlohmann::json& value, std::string& out);
void write_json_value(const nlohmann::ordered_json& value, std::string& out);

// Emits `payload` (objects with sorted keys) to the window `main`. A bad name is an error
// that names it; no window `main` is no error.
Result<void> emit_to_main(const framework::App& app, std::string_view event, const nlohmann::json& payload);

// Posts the script to the webview's page; the page's result is never read. Fails only
// when the request cannot be posted.
Result<void> webview_eval(const framework::Webview& webview, const std::string& script);

// Runs `fn` on the main thread: inline there, else posted and awaited at most `limit`.
template <class F>
auto on_main_bounded(const framework::App& app, F fn,
                     std::chrono::milliseconds limit = framework::kMainThreadAnswerLimit)
    -> Result<std::invoke_result_t<F&>> {
  return app.run_on_main_within(limit, std::move(fn));
}

// Whether the window is visible, focused or minimized; a failed question counts as false.
enum class WindowQuestion { Visible, Focused, Minimized };
bool ask_window(const framework::App& app, const std::string& label, WindowQuestion question);
// A window labelled `main` exists and is focused.
bool is_main_window_focused(const framework::App& app);

// Runs `task` after `delay` on a runtime timer. Tests install their own runner to move time.
using DelayRunner = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
void run_after(std::chrono::milliseconds delay, std::function<void()> task);
// Tests: nullptr restores the runtime's timers.
void set_delay_runner_for_test(DelayRunner runner);

// What the notifications reach of the application core: bringing the main window
// forward (its saved place, shown and focused). Unset: shown and focused directly.
void set_show_main_window(std::function<void(const framework::App& app)> show);
void show_main_window(const framework::App& app);

// A notice's "Show in folder": the downloads' own reveal, with its checks and its error
// texts. Unset: an error, as nothing here may reveal paths on its own.
using RevealDownload = std::function<Result<void>(const framework::App& app, const std::string& path)>;
void set_reveal_download(RevealDownload reveal);
Result<void> reveal_download(const framework::App& app, const std::string& path);

}  // namespace tessaran::notifications
