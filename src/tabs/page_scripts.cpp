/*
 * Builds the list of scripts a product tab's page is given, and the smaller script that pushes a
 * theme change. Templates have their placeholders filled with the bridge token, theme, locale,
 * hosts and current work, and each finished script is then wrapped so that it acts only in the top
 * frame. Values that come from outside are checked or reduced to fixed words before they are put
 * into script text. An unacceptable locale fails the whole list, while an unusable current work
 * merely leaves its script out.
 */
#include "tabs/page_scripts.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "boot_monitor.js.h"
#include "clipboard_bridge.js.h"
#include "copy_video_api.js.h"
#include "current_work.js.h"
#include "desktop_marker.js.h"
#include "error_log.js.h"
#include "event_bridge.js.h"
#include "export_api.js.h"
#include "image_retry.js.h"
#include "link_interception.js.h"
#include "locale.js.h"
#include "locale/locale.h"
#include "logout_probe.js.h"
#include "network_monitor.js.h"
#include "notifications_api.js.h"
#include "pinch_zoom_guard.js.h"
#include "ready.js.h"
#include "select_all_bridge.js.h"
#include "server_error_probe.js.h"
#include "tab_shortcut_bridge.js.h"
#include "tab_url_reporter.js.h"
#include "tabs/bridge_token.h"
#include "theme.js.h"
#include "theme_push.js.h"
#include "theme_reporter.js.h"
#include "video_frames_api.js.h"

namespace tessaran::tabs {

namespace {

constexpr std::string_view kTokenPlaceholder = "__SHELL_BRIDGE_TOKEN__";
constexpr std::string_view kThemePlaceholder = "__THEME__";
constexpr std::string_view kPinnedPlaceholder = "__PINNED_SECTION__";
constexpr std::string_view kCurrentWorkPlaceholder = "__CURRENT_WORK_JSON__";
constexpr std::string_view kWebDomainPlaceholder = "__PRODUCT_WEB_DOMAIN__";
constexpr std::string_view kCdnHostPlaceholder = "__CONTENT_CDN_HOST__";
constexpr std::string_view kCopyVideoTimeoutMs = "270000";

bool is_reference_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// One to 128 ASCII letters, digits, hyphens or underscores: no quote, backslash or space can reach
// the script text through a reference.
bool is_reference_token(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), is_reference_byte);
}

std::string fill_template(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    bool replaced = false;
    for (const auto& [placeholder, value] : values) {
      // The first pair in list order that matches here wins, and an empty placeholder is skipped
      // because it would match everywhere without moving on. The inserted value is not scanned
      // again in this pass: `a__THEME__b` with `dark` gives `adarkb`, and a placeholder inside a
      // value would stay as it is.
      if (!placeholder.empty() && text.substr(at, placeholder.size()) == placeholder) {
        out += value;
        at += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[at++]);
  }
  return out;
}

// An unknown label gives an empty string, so the label's own text reaches the script only when it
// equals one of these words.
std::string pinned_section_of_label(std::string_view label) {
  static constexpr std::array<std::string_view, 5> kPinned = {"home", "tools", "explore", "projects", "library"};
  return std::find(kPinned.begin(), kPinned.end(), label) != kPinned.end() ? std::string(label) : std::string();
}

std::string wrap_main_frame_script(std::string_view script) {
  std::string out = "if (window.top === window.self) {\n";
  out += script;
  // The newline before the brace matters: a script ending in a `//` comment would otherwise
  // swallow the brace.
  out += "\n}\n";
  return out;
}

std::string copy_video_script() {
  return fill_template(scripts::kCopyVideoApi, {{"__COPY_VIDEO_SUPPORTED__", "true"},
                                                {"__COPY_VIDEO_TIMEOUT_MS__", std::string(kCopyVideoTimeoutMs)}});
}

std::optional<std::string> current_work_script(const std::optional<TabCurrentWork>& work) {
  // The project is required and the folder is not. Project `p1` with folder `a/b` still gives a
  // script, holding {"projectReference":"p1","folderReference":null}, because the slash fails the
  // check; a bad project gives no script at all.
  if (!work || !is_reference_token(work->project_reference)) return std::nullopt;
  nlohmann::ordered_json value = {{"projectReference", work->project_reference}, {"folderReference", nullptr}};
  if (work->folder_reference && is_reference_token(*work->folder_reference)) {
    value["folderReference"] = *work->folder_reference;
  }
  return fill_template(scripts::kCurrentWork, {{kCurrentWorkPlaceholder, value.dump()}});
}

// Anything but `light` or `system` becomes `dark`, an empty text included. The result may view the
// caller's text, so it must not outlive it.
std::string_view script_theme_word(std::string_view theme) {
  if (theme == "light" || theme == "system") return theme;
  return "dark";
}

Result<std::vector<std::string>> tab_page_scripts(const TabScriptInputs& inputs) {
  using namespace scripts;
  // The locale is checked by the encoder: one of the 26 ids, byte for byte.
  auto locale_script = locale::encode_locale_literal(kLocale, inputs.locale);
  if (!locale_script) return propagate(locale_script);

  const std::string& token = bridge_token();
  auto with_token = [&token](std::string_view text) { return fill_template(text, {{kTokenPlaceholder, token}}); };

  std::vector<std::string> filled;
  // 22 scripts are always added, and the current work makes 23. The order of the pushes is the
  // order of the returned list.
  filled.reserve(23);
  filled.emplace_back(kErrorLog);
  filled.push_back(with_token(kReady));
  filled.emplace_back(kDesktopMarker);
  filled.push_back(std::move(*locale_script));
  filled.push_back(with_token(kNetworkMonitor));
  filled.emplace_back(kImageRetry);
  filled.push_back(fill_template(kTheme, {{kThemePlaceholder, std::string(script_theme_word(inputs.theme))}}));
  filled.push_back(with_token(kThemeReporter));
  filled.push_back(with_token(kEventBridge));
  filled.emplace_back(kTabUrlReporter);
  filled.push_back(fill_template(kBootMonitor, {{kCdnHostPlaceholder, TESSARAN_CDN_HOST}}));
  filled.emplace_back(kServerErrorProbe);
  filled.push_back(fill_template(kLogoutProbe, {{kWebDomainPlaceholder, TESSARAN_PRODUCT_WEB_DOMAIN}}));
  filled.emplace_back(kTabShortcutBridge);
  filled.emplace_back(kClipboardBridge);
  filled.emplace_back(kExportApi);
  filled.emplace_back(kVideoFramesApi);
  filled.push_back(copy_video_script());
  filled.emplace_back(kNotificationsApi);
  filled.emplace_back(kSelectAllBridge);
  filled.emplace_back(kPinchZoomGuard);
  // The pinned section is one of five fixed words (or empty), filled before the token.
  filled.push_back(
      with_token(fill_template(kLinkInterception, {{kPinnedPlaceholder, pinned_section_of_label(inputs.label)}})));
  if (auto work = current_work_script(inputs.current_work)) filled.push_back(std::move(*work));

  std::vector<std::string> wrapped;
  wrapped.reserve(filled.size());
  // Wrapped last, in one place, so a script added above cannot miss the top-frame guard.
  for (const auto& script : filled) wrapped.push_back(wrap_main_frame_script(script));
  return wrapped;
}

// Unlike the tab scripts, this one is returned without the top-frame wrapper.
std::string theme_push_script(std::string_view theme) {
  return fill_template(scripts::kThemePush, {{kThemePlaceholder, std::string(script_theme_word(theme))}});
}

std::string_view pinch_zoom_guard_script() { return scripts::kPinchZoomGuard; }

}  // namespace tessaran::tabs
