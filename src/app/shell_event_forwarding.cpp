/*
 * Mirrors a fixed set of named events from a shell page into one product webview.
 * forward_shell_event runs the whole path in order: name check, JSON text, target choice, script,
 * then the hand-over through the eval hook. An event that fails a step before the hand-over is
 * dropped without a message. Nothing is kept between calls.
 */
#include "app/shell_event_forwarding.h"

#include <array>

#include <fmt/format.h>

#include "base/strict_json.h"

namespace tessaran::app {
namespace {

constexpr std::array<std::string_view, 3> kForwardedEvents{"desktop_sync_window_opened", "desktop_sync_action",
                                                           "desktop_sync_folder_opened"};

// The event's JSON stands here unquoted, as a JavaScript object literal. A page without the
// receiver does nothing, and an exception from the receiver is swallowed, so neither is reported
// back by the script.
constexpr std::string_view kDeliveryScript =
    "(() => {\n"
    "  const event = __BRAZE_EVENT_JSON__;\n"
    "  try {\n"
    "    const receiver = window.__tessaranDesktopBraze;\n"
    "    if (receiver && typeof receiver.logShellEvent === \"function\") {\n"
    "      receiver.logShellEvent(event);\n"
    "    }\n"
    "  } catch (_) {}\n"
    "})();";

}  // namespace

bool is_forwarded_shell_event(std::string_view name) {
  for (auto forwarded : kForwardedEvents) {
    if (forwarded == name) return true;
  }
  return false;
}

Result<std::optional<nlohmann::json>> read_shell_event_properties(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::optional<nlohmann::json>{};
  if (value->is_object()) return std::optional<nlohmann::json>{*value};
  // The reader is built only to word the type error; no value is read through it.
  auto reader = strict_json::Reader::from_value(*value);
  return fail(reader.invalid_type("a map").message);
}

std::optional<std::string> shell_event_json(std::string_view name, const std::optional<nlohmann::json>& properties) {
  // nlohmann::json keeps object members in std::map order, which is byte order.
  nlohmann::json event = nlohmann::json::object();
  event["name"] = std::string(name);
  // Without properties the key is left out instead of written as null; an empty object is still
  // written as {}.
  if (properties) event["properties"] = *properties;
  std::string text;
  try {
    text = event.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8 cannot be written
  }
  // The cap counts the bytes of the whole text, name and braces included: 8192 passes, 8193 is
  // dropped.
  if (text.size() > kMaxShellEventJsonBytes) return std::nullopt;
  return text;
}

std::string braze_delivery_script(std::string_view event_json) {
  std::string script(kDeliveryScript);
  // The template must keep the placeholder, since replace throws when find gives npos. Only the
  // first match is replaced, so the same word inside the event's own text stays.
  const auto at = script.find(kBrazeEventPlaceholder);
  script.replace(at, kBrazeEventPlaceholder.size(), event_json);
  return script;
}

std::optional<std::string> choose_forward_target(const std::vector<WebviewUrl>& webviews,
                                                 const std::function<bool(std::string_view)>& is_product_tab_label,
                                                 const std::function<bool(std::string_view)>& is_product_url) {
  std::optional<std::string> target;
  for (const auto& webview : webviews) {
    if (!is_product_tab_label(webview.label) || !webview.url || !is_product_url(*webview.url)) continue;
    // std::string compares as unsigned bytes, a prefix first.
    if (!target || webview.label < *target) target = webview.label;
  }
  return target;
}

void forward_shell_event(std::string_view name, const std::optional<nlohmann::json>& properties,
                         const std::vector<WebviewUrl>& webviews, const ForwardHooks& hooks) {
  if (!is_forwarded_shell_event(name)) return;
  auto event_json = shell_event_json(name, properties);
  if (!event_json) return;
  auto target = choose_forward_target(webviews, hooks.is_product_tab_label, hooks.is_product_url);
  if (!target) return;
  if (auto evaluated = hooks.eval(*target, braze_delivery_script(*event_json)); !evaluated) {
    hooks.stderr_line(fmt::format("Could not mirror the shell event {} to Braze: {}", name, evaluated.error()));
  }
}

}  // namespace tessaran::app
