/*
 * Gathers the stored start-up state into one LoadedStateFiles and, separately, judges from the
 * sign-out marker's text whether a sign-out was recent. The two functions share no state.
 */
#include "app/state_files.h"

#include <charconv>

#include "base/utf8.h"
#include "feedback/feedback.h"

namespace tessaran::app {

LoadedStateFiles read_state_files(const Result<std::filesystem::path>& download_settings_path,
                                  const Result<std::filesystem::path>& app_data_dir, fs::FileSystem& files) {
  LoadedStateFiles loaded;
  loaded.downloads = downloads::read_download_settings(download_settings_path, files);
  loaded.notifications = notifications::read_notification_preferences(app_data_dir, files);
  loaded.keep_running_in_tray = false;
  // The two readers above take the folder as a Result and have already run; without a folder,
  // onboarding and theme stay empty and the tray setting stays false.
  if (!app_data_dir) return loaded;
  loaded.onboarding = onboarding::read_onboarding_state(*app_data_dir, files);
  auto snapshot_path = feedback::shell_settings_snapshot_path(*app_data_dir);
  if (snapshot_path) {
    // Only the exact text "true" turns this on.
    loaded.keep_running_in_tray = feedback::stored_shell_setting(*snapshot_path, kKeepRunningInTraySetting) == "true";
    auto theme = feedback::stored_shell_setting(*snapshot_path, kThemeSetting);
    if (theme == "light" || theme == "dark" || theme == "system") loaded.theme = std::move(theme);
  }
  return loaded;
}

std::optional<std::int64_t> recent_sign_out_from_marker(std::string_view text, std::int64_t now_secs) {
  auto trimmed = utf8::trim_white_space(text);
  // Zero also stands for "not a number" and is refused with negative values below.
  std::int64_t value = 0;
  if (!trimmed.empty()) {
    std::string_view digits = trimmed;
    // from_chars does not accept a leading plus, so one is removed: "+1700" reads as 1700.
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // "+-5" and the like are not numbers; from_chars alone would take "-5".
    const bool sign_twice = trimmed.front() == '+' && !digits.empty() && digits.front() == '-';
    // The whole text must be used up: "12a" stops at the letter and leaves value at 0, as does a
    // number too large for 64 bits.
    if (error == std::errc{} && end == digits.data() + digits.size() && !digits.empty() && !sign_twice) value = parsed;
  }
  if (value <= 0) return std::nullopt;
  // A marker from the future (a wrong or skewed clock) is not a recent sign-out.
  if (value > now_secs) return std::nullopt;
  const std::int64_t age = now_secs - value;  // no overflow: 0 < value <= now_secs
  // With now_secs 1000, marker 941 (age 59) is returned and 940 (age 60) is not.
  if (age >= 60) return std::nullopt;
  return value;
}

}  // namespace tessaran::app
