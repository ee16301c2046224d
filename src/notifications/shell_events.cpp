/*
 * Connects notifications to the shell: it sends events to the main window, runs scripts in
 * webviews, asks about window state and starts delayed tasks. Window work goes through the main
 * thread, directly or by posting. Three replaceable functions sit behind one mutex; callers copy
 * the function under the lock and call it after releasing it, so the function may itself use the
 * setters here.
 */
#include "notifications/shell_events.h"

#include <mutex>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json_depth.h"
#include "base/runtime.h"

namespace tessaran::notifications {
namespace {

constexpr std::string_view kMain = "main";

struct Seams {
  std::mutex mutex;
  DelayRunner delay;
  std::function<void(const framework::App&)> show_main;
  RevealDownload reveal_download;
};

Seams& seams() {
  // Built on first use, so a setter may run during static initialization of another source file.
  static Seams value;
  return value;
}

// The next code point of UTF-8 text, or -1 for a byte that starts none.
std::int32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  // The leading bits of the first byte give the sequence length; 0 marks a continuation or invalid
  // byte. For "é", bytes C3 A9, C3 gives length 2 and the payload 3; adding the low six bits of A9
  // gives 3 * 64 + 41 = 233, U+00E9.
  std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // The length is checked before the following bytes are read, so a sequence cut off at the end
  // stays inside the text. Each failure moves on by one byte, so a caller's loop makes progress.
  if (length == 0 || i + length > text.size()) {
    ++i;
    return -1;
  }
  std::int32_t point = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    const auto follow = static_cast<unsigned char>(text[i + k]);
    if ((follow >> 6) != 0x2) {
      ++i;
      return -1;
    }
    point = (point << 6) | (follow & 0x3F);
  }
  i += length;
  return point;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const auto point = next_code_point(name, i);
    if (point < 0) return false;
    if (point == '-' || point == '/' || point == ':' || point == '_') continue;
    // ICU judges letters and digits, so non-ASCII ones such as "é" pass, while a space or a dot
    // fails. An empty name never enters the loop and is accepted.
    if (u_isalpha(point) == 0 && u_isdigit(point) == 0) return false;
  }
  return true;
}

void write_json_value(const nlohmann::json& value, std::string& out) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw. An indent of -1 keeps the text on one line.
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_json_value(const nlohmann::ordered_json& value, std::string& out) {
  out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> emit_to_main(const framework::App& app, std::string_view event, const nlohmann::json& payload) {
  if (!is_valid_event_name(event)) return fail(fmt::format("invalid event name `{}`", event));
  std::string text;
  write_json_value(payload, text);
  // Read back as an ordered value: the members keep the sorted order they were written in.
  auto ordered = json_depth::parse_bounded<nlohmann::ordered_json>(text);
  if (ordered.is_discarded()) return fail("the payload is not JSON");
  // A missing main window counts as success with nothing sent; a bad name or payload is still
  // reported, because those checks come first.
  if (!app.get_window(kMain)) return {};
  return app.emit_to(kMain, event, std::move(ordered));
}

Result<void> webview_eval(const framework::Webview& webview, const std::string& script) {
  const framework::App app = webview.window().app();
  const std::string label = webview.label();
  // On the main thread the caller gets the real result of the evaluation. From other threads
  // success means only that the script was posted, and a later failure is dropped.
  if (app.is_main_thread()) return app.platform().webviews().eval(label, script);
  app.post_to_main([app, label, script] { (void)app.platform().webviews().eval(label, script); });
  return {};
}

bool ask_window(const framework::App& app, const std::string& label, WindowQuestion question) {
  auto answer = on_main_bounded(app, [app, label, question]() -> Result<bool> {
    auto& windows = app.platform().windows();
    switch (question) {
      case WindowQuestion::Visible:
        return windows.is_visible(label);
      case WindowQuestion::Focused:
        return windows.is_focused(label);
      case WindowQuestion::Minimized:
        return windows.is_minimized(label);
    }
    return false;
  });
  // Three layers must hold: an answer came back, the platform call succeeded, and it said yes. A
  // false result can therefore also mean "unknown", so do not read it as proof of the opposite
  // state.
  return answer && *answer && **answer;
}

bool is_main_window_focused(const framework::App& app) {
  // A window that does not exist is answered here, without a trip to the main thread.
  if (!app.get_window(kMain)) return false;
  return ask_window(app, std::string(kMain), WindowQuestion::Focused);
}

void run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  DelayRunner runner;
  {
    std::lock_guard lock(seams().mutex);
    // Copied so the lock is free before the runner is called: a runner that executes the task at
    // once could otherwise lock the same mutex again through a nested run_after.
    runner = seams().delay;
  }
  if (runner) return runner(delay, std::move(task));
  (void)runtime::global().after(delay, std::move(task));
}

void set_delay_runner_for_test(DelayRunner runner) {
  std::lock_guard lock(seams().mutex);
  seams().delay = std::move(runner);
}

void set_show_main_window(std::function<void(const framework::App& app)> show) {
  std::lock_guard lock(seams().mutex);
  seams().show_main = std::move(show);
}

void set_reveal_download(RevealDownload reveal) {
  std::lock_guard lock(seams().mutex);
  seams().reveal_download = std::move(reveal);
}

Result<void> reveal_download(const framework::App& app, const std::string& path) {
  RevealDownload reveal;
  {
    std::lock_guard lock(seams().mutex);
    reveal = seams().reveal_download;
  }
  // With no function registered this is an ordinary error, since calling an empty std::function
  // would throw.
  if (!reveal) return fail("Revealing downloads is not available");
  return reveal(app, path);
}

void show_main_window(const framework::App& app) {
  std::function<void(const framework::App&)> show;
  {
    std::lock_guard lock(seams().mutex);
    show = seams().show_main;
  }
  // A registered function replaces the default steps entirely; the show, unminimize and focus
  // sequence below runs only without one.
  if (show) return show(app);
  (void)on_main_bounded(app, [app] {
    auto& windows = app.platform().windows();
    (void)windows.show(std::string(kMain));
    (void)windows.unminimize(std::string(kMain));
    (void)windows.set_focus(std::string(kMain));
  });
}

}  // namespace tessaran::notifications
