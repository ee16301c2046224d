#pragma once

// Carrying an analytics event from a shell page into one product tab, whose page
// receiver logs it. Only three sync event names pass, and the event's JSON text is
// capped at 8192 bytes.
//
//   auto properties = read_shell_event_properties(args["properties"]);  // error: invalid-args text
//   forward_shell_event(name, *properties, webviews_with_urls, hooks);   // always answers null

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tessaran::app {

inline constexpr std::size_t kMaxShellEventJsonBytes = 8192;
inline constexpr std::string_view kBrazeEventPlaceholder = "__BRAZE_EVENT_JSON__";

// Exact comparison with the fixed list.
bool is_forwarded_shell_event(std::string_view name);

// The `properties` argument: absent or null is none; an object is kept; any other
// kind fails with the reader's type message (for the invalid-args text).
Result<std::optional<nlohmann::json>> read_shell_event_properties(const nlohmann::json* value);

// {"name":...,"properties":...} compact, keys in byte order at every level; nothing
// when it cannot be written (text that is not UTF-8) or is longer than the cap.
std::optional<std::string> shell_event_json(std::string_view name, const std::optional<nlohmann::json>& properties);

// The delivery script with the event's JSON text in place of the placeholder.
std::string braze_delivery_script(std::string_view event_json);

struct WebviewUrl {
  std::string label;
  std::optional<std::string> url;  // none when the runtime could not read it
};

// The product tab, first by label in byte order, that shows a product page.
std::optional<std::string> choose_forward_target(const std::vector<WebviewUrl>& webviews,
                                                 const std::function<bool(std::string_view)>& is_product_tab_label,
                                                 const std::function<bool(std::string_view)>& is_product_url);

struct ForwardHooks {
  std::function<bool(std::string_view)> is_product_tab_label;
  std::function<bool(std::string_view)> is_product_url;
  // Hands a script to the webview with this label, without waiting for its result.
  std::function<Result<void>(std::string_view label, const std::string& script)> eval;
  // One line to the process's standard error stream.
  std::function<void(const std::string& line)> stderr_line;
};

// Steps after decoding: drops unknown names, oversized events and the no-tab case
// quietly; a failed hand-over writes "Could not mirror the shell event {} to Braze: {}".
void forward_shell_event(std::string_view name, const std::optional<nlohmann::json>& properties,
                         const std::vector<WebviewUrl>& webviews, const ForwardHooks& hooks);

}  // namespace tessaran::app
