#pragma once

// The application context: everything fixed when the program is built, gathered into
// one record that the application builder hands to the framework.
//
//   auto context = config::generate_context();          // on the 8 MiB context thread
//   if (!context) fatal(context.error());              // a broken build: exit 101
//   builder.identifier(context->configuration.identifier)
//          .local_scheme(std::string(config::kShellAssetScheme))
//          .register_uri_scheme(std::string(config::kShellAssetScheme),
//                               config::asset_scheme_handler(shared_context));
//
// Nothing here reads disk, registry or network at run time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "config/assets.h"
#include "framework/acl/authority.h"

namespace tessaran::config {

// The scheme the shell's own pages are served from: "tessaran-shell://localhost/".
inline constexpr std::string_view kShellAssetScheme = "tessaran-shell";
inline constexpr std::string_view kShellOrigin = "tessaran-shell://localhost";

// ---------------------------------------------------------------------------
// Semantic version

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  std::string to_string() const;
  bool operator==(const SemanticVersion&) const = default;
};

// Three dot-separated decimal numbers without leading zeros, optionally "-pre" and
// "+build" identifiers.
[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

// ---------------------------------------------------------------------------
// Application configuration

// A window the framework would create at start. The list is empty: setup creates the
// shell window itself.
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  bool visible = true;
  bool decorations = true;
};

struct AssetProtocolConfig {
  bool enabled = false;
  std::vector<std::string> scope;  // empty
};

struct SecurityConfig {
  std::string csp;                     // nine directives, each ended by ";"
  std::optional<std::string> dev_csp;  // none: development builds use `csp`
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;  // the framework adds nonces and hashes
  AssetProtocolConfig asset_protocol;
  std::vector<std::string> capabilities;                     // {"default"}
  std::vector<std::pair<std::string, std::string>> headers;  // none
  bool isolation = false;                                    // pages call the bridge directly
};

struct AppConfig {
  std::vector<WindowConfig> windows;  // empty
  SecurityConfig security;
  bool with_global_api = false;
  bool tray_icon = false;  // the tray is created by setup
};

struct BuildConfig {
  std::string dev_url;        // "http://localhost:5173/", checked as an absolute URL
  std::string frontend_dist;  // "../dist"
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::string license;               // "LicenseRef-proprietary"
  std::string webview_install_mode;  // "downloadBootstrapper"
  bool webview_install_silent = true;
};

// Facility name -> its JSON settings ("deep-link", "updater").
using PluginSettings = std::map<std::string, nlohmann::json, std::less<>>;

struct ApplicationConfiguration {
  std::string product_name;  // "Tessaran"
  std::string version;       // "1.5.0"
  std::string identifier;    // "com.drovane.tessaran.desktop"
  AppConfig app;
  BuildConfig build;
  BundleConfig bundle;
  PluginSettings plugins;
};

// The configuration as compiled in (config/app.json with the build settings filled
// in). Fails only on a broken build.
[[nodiscard]] Result<ApplicationConfiguration> application_configuration();

// ---------------------------------------------------------------------------
// Package information and icon

struct PackageInformation {
  std::string name;  // the product name
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;  // "tessaran-desktop"
};

// 16 x 16 RGBA, rows from the top, read-only program data.
struct IconImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The default window icon (the 16-pixel image of icons/icon.ico).
IconImage default_window_icon();
// The secondary windows' icon: icons/512x512.png, a 512 x 512 RGBA PNG file.
std::span<const std::uint8_t> window_icon_png();

// ---------------------------------------------------------------------------
// The context

struct ApplicationContext {
  ApplicationConfiguration configuration;
  PackageInformation package_info;
  std::optional<IconImage> default_window_icon;
  std::optional<IconImage> tray_icon;                        // none
  std::unique_ptr<acl::Authority> authority;                 // manifests and `default`
  std::optional<std::vector<std::string>> page_api_scripts;  // none
  std::shared_ptr<const AssetProvider> assets;
};

// Builds the context in the fixed order; the first value that does not parse stops it
// with a text naming that value (the caller ends the process with exit code 101).
[[nodiscard]] Result<ApplicationContext> generate_context(const EmbeddedAssets& assets = embedded_assets());

}  // namespace tessaran::config
