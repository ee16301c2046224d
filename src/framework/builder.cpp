/*
 * Collects an application's settings through chained calls and turns them into an initialized core
 * behind an App handle. The setters only store values; checks wait for the build call, which
 * consumes the builder. That call first refuses clashing states, plugin names and command
 * families, all before it touches the platform. It then fills a new core, makes it the platform's
 * host, registers the URI schemes and initializes the plugins last. A refused check, scheme or
 * plugin comes back as a BuildError instead of an App.
 */
#include <algorithm>
#include <array>
#include <set>

#include "base/log/log.h"
#include "base/runtime.h"
#include "framework/app.h"
#include "framework/app_core.h"

namespace tessaran::framework {

namespace {
// Does double duty: plugins cannot take these names, yet the command families they may answer are
// drawn from the same list. An entry added here therefore closes a name and opens a family.
constexpr std::array<std::string_view, 10> kReservedPluginNames = {"core", "event", "window", "webview", "app",
                                                                   "path", "menu",  "tray",   "image",   "resources"};
}

// Repeating a setter overwrites a single value, while plugins, schemes and duplicate states
// accumulate in call order.
struct AppBuilder::Parts {
  std::string identifier;
  std::string local_scheme;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::shared_ptr<AccessControl> access;
  InvokeHandler invoke_handler;
  std::vector<std::tuple<std::string, SchemeHandler, platform::SchemeOptions>> schemes;
  SetupHook setup;
  RunEventHandler run_handler;
  WindowEventHandler window_handler;
  FatalHandler fatal;
  std::vector<std::string> duplicate_states;
};

AppBuilder::AppBuilder() : states_(std::make_shared<StateRegistry>()), parts_(std::make_unique<Parts>()) {}
// Defaulted here because deleting Parts through unique_ptr needs its full definition. A moved-from
// builder holds null parts, so its setters must not be called.
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::identifier(std::string id) {
  parts_->identifier = std::move(id);
  return *this;
}
AppBuilder& AppBuilder::local_scheme(std::string scheme) {
  // The unsigned char parameter matters, as std::tolower is undefined for negative char values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  parts_->local_scheme = std::move(scheme);
  return *this;
}
AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::access_control(std::shared_ptr<AccessControl> access) {
  parts_->access = std::move(access);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::register_uri_scheme(std::string scheme, SchemeHandler handler,
                                            platform::SchemeOptions options) {
  parts_->schemes.emplace_back(std::move(scheme), std::move(handler), options);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_run_event(RunEventHandler handler) {
  parts_->run_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  parts_->window_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::on_fatal(FatalHandler handler) {
  parts_->fatal = std::move(handler);
  return *this;
}

// Records the clash without failing; the build then refuses, naming the first one recorded.
void AppBuilder::note_duplicate_state(const char* type_name) { parts_->duplicate_states.emplace_back(type_name); }

Expected<App, BuildError> AppBuilder::build(platform::Platform& platform) && {
  auto refuse = [](std::string text) { return tl::unexpected(BuildError{std::nullopt, std::move(text)}); };
  if (!parts_->duplicate_states.empty()) {
    return refuse(fmt::format("state `{}` is managed twice", parts_->duplicate_states.front()));
  }
  std::set<std::string> names;
  for (const auto& plugin : parts_->plugins) {
    std::string name = plugin->name();
    if (std::find(kReservedPluginNames.begin(), kReservedPluginNames.end(), name) != kReservedPluginNames.end()) {
      return refuse(fmt::format("plugin name `{}` is reserved", name));
    }
    if (!names.insert(name).second) return refuse(fmt::format("plugin `{}` is registered twice", name));
  }
  std::set<std::string> families;
  for (const auto& plugin : parts_->plugins) {
    for (const auto& family : plugin->core_command_families()) {
      bool reserved =
          std::find(kReservedPluginNames.begin(), kReservedPluginNames.end(), family) != kReservedPluginNames.end();
      // A family must be on the reserved list, but not `core` or `event`: `window` passes, while
      // `event` and an unlisted name such as `notes` are refused.
      if (!reserved || family == "core" || family == "event") {
        return refuse(fmt::format("plugin `{}` cannot answer the command family `{}`", plugin->name(), family));
      }
      if (!families.insert(family).second) {
        return refuse(fmt::format("the command family `{}` is answered twice", family));
      }
    }
  }

  auto core = std::make_shared<detail::AppCore>(platform, states_);
  core->identifier = std::move(parts_->identifier);
  core->local_scheme = std::move(parts_->local_scheme);
  core->access = std::move(parts_->access);
  core->invoke_handler = std::move(parts_->invoke_handler);
  core->setup = std::move(parts_->setup);
  core->run_handler = std::move(parts_->run_handler);
  core->window_handler = std::move(parts_->window_handler);
  core->fatal = std::move(parts_->fatal);
  core->spawner = [](std::function<void()> task) {
    // The handle is dropped: the task runs on its own and answers for itself.
    runtime::global().spawn(std::move(task));
  };
  // Comes before the schemes and plugins, so plugins initialize with the host already set. The raw
  // pointer shares no ownership of the core.
  platform.set_host(core.get());

  for (auto& [scheme, handler, options] : parts_->schemes) {
    if (auto registered = platform.register_uri_scheme(scheme, options); !registered) {
      return refuse(fmt::format("could not register the URI scheme `{}`: {}", scheme, registered.error()));
    }
    // Reached only once the platform has accepted the scheme; a later entry with the same name
    // replaces the earlier handler.
    core->schemes[scheme] = std::move(handler);
  }

  // Plugins start in order; each sees the ones before it already started.
  App app = core->handle();
  for (auto& plugin : parts_->plugins) {
    Result<void> started = plugin->initialize(app);
    // Read before the move below leaves `plugin` null, since the error text still needs it.
    std::string name = plugin->name();
    // Added after initialize returns, so during that call the core lists only earlier plugins. A
    // failed plugin is handed over too.
    core->plugins.push_back(std::move(plugin));
    if (!started) {
      return tl::unexpected(
          BuildError{name, fmt::format("failed to initialize plugin `{}`: {}", name, started.error())});
    }
  }
  parts_->plugins.clear();
  return app;
}

}  // namespace tessaran::framework
