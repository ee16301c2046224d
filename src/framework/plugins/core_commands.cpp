/*
 * Serves the built-in app, window and webview commands that pages invoke. handle_command picks a
 * family by the prefix of the full key, and the family's method first checks that it knows the
 * command, then resolves the target, then acts and answers. Window commands act on the caller's
 * own window, and webview commands on webviews in that window, with the caller's labels taken from
 * the call's Caller record. Returning true means the call has been answered, with a value or an
 * error, and false means it was left alone. Focus is remembered from window events, so those must
 * reach the plugin for is_focused to be right.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/log/log.h"
#include "framework/plugins/decode.h"
#include "framework/plugins/plugins.h"

namespace tessaran::framework::plugins {
namespace {

constexpr std::string_view kLogTarget = "tessaran_desktop_lib::framework::plugins::core";

Json position_json(double x, double y) { return Json{{"x", x}, {"y", y}}; }
Json size_json(double width, double height) { return Json{{"width", width}, {"height", height}}; }

Result<void> check_label(const std::string& label) {
  // The empty test is needed because all_of is true for an empty range. Taking each character as
  // unsigned char keeps isalnum defined for bytes above 127.
  bool ok = !label.empty() && std::all_of(label.begin(), label.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!ok) return fail("Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return {};
}

// {"Logical": {a, b}} or {"Physical": {a, b}}: the two numbers, in logical pixels.
Result<std::pair<double, double>> decode_dual(const Json& value, std::string_view a, std::string_view b, double scale) {
  // The variant's name is the object's single key. Requiring a size of one also makes begin()
  // valid to read.
  if (!value.is_object() || value.size() != 1) return fail(invalid_type_reason(value, "enum"));
  auto it = value.begin();
  bool physical = it.key() == "Physical";
  if (!physical && it.key() != "Logical") {
    return fail(fmt::format("unknown variant `{}`, expected `Physical` or `Logical`", it.key()));
  }
  const Json& data = it.value();
  if (!data.is_object()) return fail(invalid_type_reason(data, "a map"));
  double out[2] = {0, 0};
  std::string_view keys[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    // Both fields must be present, but extra fields in the inner object are ignored.
    auto field = data.find(std::string(keys[i]));
    if (field == data.end()) return fail(fmt::format("missing field `{}`", keys[i]));
    auto number = ArgDecoder<double>::decode(*field);
    if (!number) return fail(std::move(number.error()));
    // Physical values are divided by the scale and logical ones pass unchanged: at scale 1.5, a
    // physical x of 300 becomes 200.
    out[i] = physical ? *number / scale : *number;
  }
  return std::pair{out[0], out[1]};
}

Result<platform::ResizeEdge> decode_edge(const Json& value) {
  auto name = detail::decode_variant(
      value, {"East", "North", "NorthEast", "NorthWest", "South", "SouthEast", "SouthWest", "West"});
  if (!name) return fail(std::move(name.error()));
  // Built once, on first use. The names here and in the list above must stay the same, since at()
  // throws for a name the map lacks.
  static const std::map<std::string, platform::ResizeEdge> edges = {
      {"East", platform::ResizeEdge::East},           {"North", platform::ResizeEdge::North},
      {"NorthEast", platform::ResizeEdge::NorthEast}, {"NorthWest", platform::ResizeEdge::NorthWest},
      {"South", platform::ResizeEdge::South},         {"SouthEast", platform::ResizeEdge::SouthEast},
      {"SouthWest", platform::ResizeEdge::SouthWest}, {"West", platform::ResizeEdge::West}};
  return edges.at(*name);
}

// Holds the application info given at construction and the last known focus state of each window
// that has reported one.
class CoreCommands final : public Plugin {
 public:
  explicit CoreCommands(AppInfo info) : info_(std::move(info)) {}
  std::string name() const override { return "core-commands"; }
  // These names match the prefixes tested in handle_command; a new family needs an entry here and
  // a branch there.
  std::vector<std::string> core_command_families() const override { return {"app", "window", "webview"}; }

  void on_window_event(App&, const std::string& label, WindowEvent& event) override {
    // The latest event wins. Several windows may have entries, each under its own label.
    if (event.kind == WindowEvent::Kind::Focused) focused_[label] = event.focused;
    // Dropping the entry stops a later window with the same label from inheriting the old focus
    // state.
    if (event.kind == WindowEvent::Kind::Destroyed) focused_.erase(label);
  }

  bool handle_command(Invoke& call, std::string_view command) override {
    // The family is read from the full key, because the short command does not carry it:
    // "plugin:window|show" goes to window_command whatever the other families define.
    std::string_view key = call.command();
    if (key.starts_with("plugin:app|")) return app_command(call, command);
    if (key.starts_with("plugin:window|")) return window_command(call, command);
    if (key.starts_with("plugin:webview|")) return webview_command(call, command);
    return false;
  }

 private:
  // These answers come from memory and cannot fail, so they resolve directly without a Result.
  bool app_command(Invoke& call, std::string_view command) {
    if (command == "name") return call.resolve(info_.name), true;
    if (command == "version") return call.resolve(info_.version), true;
    if (command == "identifier") return call.resolve(info_.identifier), true;
    if (command == "framework_version") return call.resolve(info_.framework_version), true;
    if (command == "supports_multiple_windows") return call.resolve(true), true;
    return false;
  }

  // The window a window command acts on: the caller's own. Naming another window is
  // refused, so a page can only show, hide or close the window it lives in.
  static Result<Window> own_window(const Invoke& call) {
    // An absent or null label means the caller's own window. A label of the wrong type fails here,
    // before any window is looked up.
    auto label = call.optional_arg<std::string>("label");
    if (!label) return fail(std::move(label.error()));
    const std::string& own = call.caller().window_label;
    // Naming the own window explicitly is accepted; the first test covers the absent label and the
    // second compares the text.
    if (*label && **label != own) {
      return fail(fmt::format("window `{}` cannot be controlled from window `{}`", **label, own));
    }
    // The lookup can come back empty even for the caller's own label, so the result is tested
    // before it is dereferenced.
    auto window = call.app().get_window(own);
    if (!window) return fail(fmt::format("window `{}` not found", own));
    return *window;
  }

  bool window_command(Invoke& call, std::string_view command) {
    // Gates the command before own_window runs; otherwise an unknown command with a bad label
    // would be rejected here instead of being returned as not handled. A new command needs an
    // entry in this list as well as a branch below.
    static const std::vector<std::string_view> known = {"show",
                                                        "hide",
                                                        "close",
                                                        "destroy",
                                                        "minimize",
                                                        "unminimize",
                                                        "maximize",
                                                        "unmaximize",
                                                        "toggle_maximize",
                                                        "internal_toggle_maximize",
                                                        "set_focus",
                                                        "set_title",
                                                        "is_visible",
                                                        "is_minimized",
                                                        "is_maximized",
                                                        "is_focused",
                                                        "start_dragging",
                                                        "start_resize_dragging",
                                                        "scale_factor",
                                                        "inner_size",
                                                        "outer_position",
                                                        "available_monitors",
                                                        "get_all_windows"};
    if (std::find(known.begin(), known.end(), command) == known.end()) return false;

    // Placed before own_window because it targets no single window; a label argument is not even
    // read.
    if (command == "get_all_windows") return call.resolve(call.app().window_labels()), true;
    auto window = own_window(call);
    // The refusal is itself the answer, so the command counts as handled.
    if (!window) return call.reject(window.error()), true;

    if (command == "show") return call.answer(window->show()), true;
    if (command == "hide") return call.answer(window->hide()), true;
    if (command == "close") return call.answer(window->close()), true;
    if (command == "destroy") return call.answer(window->destroy()), true;
    if (command == "minimize") return call.answer(window->minimize()), true;
    if (command == "unminimize") return call.answer(window->unminimize()), true;
    if (command == "maximize") return call.answer(window->maximize()), true;
    if (command == "unmaximize") return call.answer(window->unmaximize()), true;
    if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
      auto maximized = window->is_maximized();
      // This tests whether the query failed, not whether the window is maximized. On failure the
      // window is left as it was.
      if (!maximized) return call.reject(maximized.error()), true;
      // The state just read selects the opposite action: a maximized window is restored, and one
      // that is not is maximized.
      return call.answer(*maximized ? window->unmaximize() : window->maximize()), true;
    }
    if (command == "set_focus") return call.answer(window->set_focus()), true;
    if (command == "set_title") {
      // The title is required: an absent or null value is rejected and the window keeps its title.
      auto title = call.arg<std::string>("value");
      if (!title) return call.reject(title.error()), true;
      return call.answer(window->set_title(*title)), true;
    }
    if (command == "is_visible") return call.answer(window->is_visible()), true;
    if (command == "is_minimized") return call.answer(window->is_minimized()), true;
    if (command == "is_maximized") return call.answer(window->is_maximized()), true;
    if (command == "is_focused") {
      // Answered from the recorded events and not by asking the window. A window that has not yet
      // reported focus has no entry and reads as false.
      auto it = focused_.find(window->label());
      return call.resolve(it != focused_.end() && it->second), true;
    }
    if (command == "start_dragging") return call.answer(window->start_dragging()), true;
    if (command == "start_resize_dragging") {
      // decode_edge gives just the reason; arg_with adds the key and command name, so the error
      // can be passed on unchanged.
      auto edge = call.arg_with<platform::ResizeEdge>("value", decode_edge);
      if (!edge) return call.reject(edge.error()), true;
      return call.answer(window->start_resize_dragging(*edge)), true;
    }
    if (command == "scale_factor") return call.answer(window->scale_factor()), true;
    if (command == "inner_size") {
      // Handled apart from the plain answers because the platform's struct has to be turned into a
      // JSON object by size_json first.
      auto size = window->inner_size();
      if (!size) return call.reject(size.error()), true;
      return call.resolve(size_json(size->width, size->height)), true;
    }
    if (command == "outer_position") {
      auto position = window->outer_position();
      if (!position) return call.reject(position.error()), true;
      return call.resolve(position_json(position->x, position->y)), true;
    }
    if (command == "available_monitors") {
      auto monitors = window->available_monitors();
      if (!monitors) return call.reject(monitors.error()), true;
      // Starts as an array so that no monitors gives [] and not null.
      Json list = Json::array();
      for (const auto& monitor : *monitors) {
        list.push_back(Json{{"name", monitor.name},
                            {"position", position_json(monitor.position.x, monitor.position.y)},
                            {"size", size_json(monitor.size.width, monitor.size.height)},
                            {"scaleFactor", monitor.scale_factor}});
      }
      return call.resolve(std::move(list)), true;
    }
    // Not reached while each name in the list above has a branch. A listed name without one would
    // end here, unanswered.
    return false;
  }

  // The webview a webview command acts on: the caller's own, or one in the caller's
  // window (the shell page manages the tabs laid over it).
  static Result<Webview> reachable_webview(const Invoke& call) {
    auto label = call.optional_arg<std::string>("label");
    if (!label) return fail(std::move(label.error()));
    // Without a label the command targets the webview that made the call.
    std::string target = label->value_or(call.caller().webview_label);
    auto webview = call.app().get_webview(target);
    if (!webview) return fail(fmt::format("webview `{}` not found", target));
    // Compares the windows and not the labels, so one webview may manage a sibling in the same
    // window. This comes after the lookup, so an unknown label is reported as not found.
    if (webview->window_label() != call.caller().window_label) {
      return fail(
          fmt::format("webview `{}` cannot be controlled from window `{}`", target, call.caller().window_label));
    }
    return *webview;
  }

  bool webview_command(Invoke& call, std::string_view command) {
    // Serves as the same gate as in window_command, but here it also matters for the end of the
    // method, where a command that matched nothing earlier is taken to be a setter.
    static const std::vector<std::string_view> known = {
        "get_all_webviews", "create_webview",       "webview_close",    "webview_show",
        "webview_hide",     "set_webview_focus",    "set_webview_zoom", "webview_position",
        "webview_size",     "set_webview_position", "set_webview_size", "internal_toggle_devtools"};
    if (std::find(known.begin(), known.end(), command) == known.end()) return false;

    if (command == "get_all_webviews") {
      // An explicit array, so that an empty result is sent as [] and not null.
      Json labels = Json::array();
      for (const auto& label : call.app().webview_labels()) {
        auto webview = call.app().get_webview(label);
        // Keeps just the webviews in the caller's window, the same set that reachable_webview lets
        // the caller act on.
        if (webview && webview->window_label() == call.caller().window_label) labels.push_back(label);
      }
      return call.resolve(std::move(labels)), true;
    }
    // Must come before reachable_webview: the new webview does not exist yet, and its label sits
    // inside options and not at the top level.
    if (command == "create_webview") return create_webview(call), true;

    auto webview = reachable_webview(call);
    if (!webview) return call.reject(webview.error()), true;
    if (command == "webview_close") return call.answer(webview->close()), true;
    if (command == "webview_show") return call.answer(webview->show()), true;
    if (command == "webview_hide") return call.answer(webview->hide()), true;
    if (command == "set_webview_focus") return call.answer(webview->set_focus()), true;
    if (command == "internal_toggle_devtools") return call.answer(webview->open_devtools()), true;
    if (command == "set_webview_zoom") {
      auto zoom = call.arg<double>("value");
      if (!zoom) return call.reject(zoom.error()), true;
      // Zero, negative and non-finite factors are refused before they reach the webview; 0.5 and 2
      // pass.
      if (!std::isfinite(*zoom) || *zoom <= 0) {
        return call.reject(invalid_args_text("value", call.command(),
                                             invalid_value_reason(Json(*zoom), "a positive zoom factor"))),
               true;
      }
      return call.answer(webview->set_zoom(*zoom)), true;
    }

    // The four commands left all need the current bounds and the scale, so both are read once here
    // and a failure of either ends the call.
    auto bounds = webview->bounds();
    if (!bounds) return call.reject(bounds.error()), true;
    auto scale = webview->window().scale_factor();
    if (!scale) return call.reject(scale.error()), true;
    if (command == "webview_position") {
      // Bounds are held in logical pixels while the page gets whole physical ones: x = 100.5 at
      // scale 1.5 is 150.75, sent as 151.
      return call.resolve(position_json(std::round(bounds->x * *scale), std::round(bounds->y * *scale))), true;
    }
    if (command == "webview_size") {
      return call.resolve(size_json(std::round(bounds->width * *scale), std::round(bounds->height * *scale))), true;
    }
    // Just the two setters remain at this point, so anything that is not the position is the size.
    bool position = command == "set_webview_position";
    // The lambda chooses the field names and supplies the scale, so both setters share one path.
    // It runs inside arg_with, which keeps its captured references valid.
    auto value = call.arg_with<std::pair<double, double>>("value", [&](const Json& raw) {
      return position ? decode_dual(raw, "x", "y", *scale) : decode_dual(raw, "width", "height", *scale);
    });
    if (!value) return call.reject(value.error()), true;
    // Starting from the current bounds keeps the half that is not being set: moving a webview
    // leaves its size alone, and resizing leaves its position.
    platform::LogicalRect rect = *bounds;
    if (position) {
      rect.x = value->first;
      rect.y = value->second;
    } else {
      // Finiteness is tested separately because comparisons with NaN are false and would let it
      // through. The sign check applies to sizes alone; a position may be negative.
      if (!std::isfinite(value->first) || !std::isfinite(value->second) || value->first < 0 || value->second < 0) {
        return call.reject(invalid_args_text("value", call.command(), "a size cannot be negative")), true;
      }
      rect.width = value->first;
      rect.height = value->second;
    }
    return call.answer(webview->set_bounds(rect)), true;
  }

  // A child webview in the caller's own window.
  static void create_webview(Invoke& call) {
    // Each early return below has already rejected the call, and the caller then returns true.
    // Fields are read in a fixed order, so with several bad ones the first decides the error text.
    auto options = detail::object_arg(call, "options");
    if (!options) return call.reject(options.error());
    auto label = detail::required_field<std::string>(call, "options", *options, "label");
    if (!label) return call.reject(label.error());
    auto url = detail::required_field<std::string>(call, "options", *options, "url");
    if (!url) return call.reject(url.error());
    auto window_label = detail::optional_field<std::string>(call, "options", *options, "windowLabel");
    if (!window_label) return call.reject(window_label.error());
    // Filled in the order of keys, so indexes 0 and 1 are the position and 2 and 3 the size, which
    // the size check and the bounds below rely on.
    double numbers[4] = {0, 0, 0, 0};
    const char* keys[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
      // All four numbers are required; there is no default position or size.
      auto number = detail::required_field<double>(call, "options", *options, keys[i]);
      if (!number) return call.reject(number.error());
      numbers[i] = *number;
    }
    auto transparent = detail::optional_field<bool>(call, "options", *options, "transparent");
    if (!transparent) return call.reject(transparent.error());
    auto focus = detail::optional_field<bool>(call, "options", *options, "focus");
    if (!focus) return call.reject(focus.error());

    // Checked before the label is compared with capabilities or used to create anything.
    if (auto valid = check_label(*label); !valid) return call.reject(valid.error());
    // A page could otherwise take a label that carries another webview's permissions.
    if (call.app().label_named_by_capability(*label)) {
      log::warn(kLogTarget, "webview: a page asked for the reserved label `{}`", *label);
      return call.reject(fmt::format("the webview label `{}` is reserved", *label));
    }
    const std::string& own = call.caller().window_label;
    // The field is optional and can only repeat the caller's own window; leaving it out means the
    // same.
    if (*window_label && **window_label != own) {
      return call.reject(fmt::format("a webview cannot be added to window `{}` from window `{}`", **window_label, own));
    }
    // Just the width and height are checked, so a webview may start at a negative position.
    if (numbers[2] < 0 || numbers[3] < 0) {
      return call.reject(invalid_args_text("options", call.command(), "a size cannot be negative"));
    }
    platform::ChildWebviewSpec spec;
    // label and url are moved from here on, so later messages must not use them.
    spec.webview.label = std::move(*label);
    spec.webview.url = std::move(*url);
    // Both flags are off unless the page asks for them.
    spec.webview.transparent = transparent->value_or(false);
    spec.webview.focus = focus->value_or(false);
    spec.bounds = {numbers[0], numbers[1], numbers[2], numbers[3]};
    // The parent is the caller's own label and not the page's windowLabel, though the check above
    // made them equal when one was given.
    auto added = call.app().add_child_webview(own, std::move(spec));
    if (!added) {
      // A refusal is logged as well as returned, so it leaves a trace even if the page ignores the
      // error.
      log::warn(kLogTarget, "webview: page-created webview refused: {}", added.error());
      return call.reject(added.error());
    }
    call.resolve(nullptr);
  }

  AppInfo info_;
  // Main thread only: window events and commands both run there.
  std::map<std::string, bool> focused_;
};

}  // namespace

// The class is local to this translation unit, so this factory is the way to obtain it.
std::unique_ptr<Plugin> core_commands(AppInfo info) { return std::make_unique<CoreCommands>(std::move(info)); }

}  // namespace tessaran::framework::plugins
