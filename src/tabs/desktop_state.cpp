/*
 * Reads the shared desktop record and the built-in configuration for the other tab code. Each
 * reader takes one guard, copies the value out and lets go, so callers never hold a lock or a
 * reference into guarded data.
 */
#include "tabs/desktop_state.h"

#include "config/config.h"

namespace tessaran::tabs {

DesktopState& desktop_state(const framework::App& app) { return app.state<DesktopState>(); }

DesktopState* try_desktop_state(const framework::App& app) { return app.try_state<DesktopState>(); }

std::string shell_theme(const framework::App& app) {
  auto theme = desktop_state(app).theme.lock();
  if (!theme) return "dark";
  return **theme;
}

// Takes the field itself, so one reader serves both the shell and the content scale.
double current_interface_scale(Guarded<double>& scale) {
  auto value = scale.lock();
  return value ? **value : 1.0;
}

std::optional<std::string> recorded_tab_url(DesktopState& state, const std::string& label) {
  auto urls = state.tab_urls.lock();
  if (!urls) return std::nullopt;
  auto it = (*urls)->find(label);
  if (it == (*urls)->end()) return std::nullopt;
  return it->second;
}

namespace {
// A failed parse is remembered too: every later call returns null without trying again. The
// pointer refers to a static and stays valid.
const config::ApplicationConfiguration* configuration() {
  // The configuration is compiled in; it is parsed once, on first use.
  static const std::optional<config::ApplicationConfiguration> parsed = []() {
    auto read = config::application_configuration();
    return read ? std::optional<config::ApplicationConfiguration>(std::move(*read)) : std::nullopt;
  }();
  return parsed ? &*parsed : nullptr;
}
}  // namespace

std::string app_product_name() {
  const auto* config = configuration();
  // An empty configured name is treated like an absent configuration, so the result is never
  // empty.
  if (config == nullptr || config->product_name.empty()) return "Tessaran Desktop";
  return config->product_name;
}

std::string app_version() {
  const auto* config = configuration();
  return config == nullptr ? std::string() : config->version;
}

}  // namespace tessaran::tabs
